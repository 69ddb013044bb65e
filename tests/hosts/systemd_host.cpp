/*
 * Implements SystemdHost by handing each operation to the bash script kScript as a subcommand plus
 * the host directory: boot, destroy, run, init-pid, wait-ended and boot-again. The constructor
 * boots once and sets booted_, boots_ or error_; waitForRebootAndBootAgain adds one to boots_ only
 * after both the end and the new boot succeed. run() wraps a shell string in the script's run
 * subcommand, and installPackages copies files into the root through path() before calling run().
 * rebootReachesOnlyThisHost checks, in order, initPid, the process namespace, the comm of PID 1
 * and finally the view from the broker's namespaces.
 */
#include "hosts/systemd_host.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace qv::testing {
namespace {

const std::string kScript = QV_SYSTEMD_HOST_SCRIPT;
// Making the cached root the first time downloads and unpacks Debian.
constexpr std::chrono::minutes kBootLimit{15};

// Looks only in these four fixed directories, not in PATH, and stops at the first executable
// match.
bool onPath(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin"}) {
    if (access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Standard output first, then standard error, so error texts keep both.
std::string outputOf(const ProcessResult& r) {
  return r.out + r.err;
}

}  // namespace

// Root is checked first, then each program in order; only the first missing one is reported.
std::string systemdHostMissing() {
  if (geteuid() != 0) return "booting a systemd host needs root";
  for (const char* program : {"systemd-nspawn", "debootstrap", "nsenter"}) {
    if (!onPath(program)) return std::string(program) + " is not installed";
  }
  return "";
}

SystemdHost::SystemdHost(std::string dir) : dir_(std::move(dir)) {
  // Allowed up to kBootLimit because the first boot builds the cached root.
  ProcessResult r = script({"boot", dir_}, kBootLimit);
  booted_ = r.status == 0;
  if (booted_) {
    boots_ = 1;
  } else {
    error_ = "the systemd host did not boot: " + outputOf(r);
  }
}

SystemdHost::~SystemdHost() {
  (void)script({"destroy", dir_}, std::chrono::minutes(1));
}

ProcessResult SystemdHost::script(const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout) const {
  std::vector<std::string> argv = {"/bin/bash", kScript};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = pathOnlyEnvironment();
  // A cache folder of its own (a second checkout with another package list).
  if (const char* cache = std::getenv("QV_SYSTEMD_HOST_CACHE"))
    env.push_back(std::string("QV_SYSTEMD_HOST_CACHE=") + cache);
  return runProcess(argv, env, timeout);
}

ProcessResult SystemdHost::run(const std::string& shell, std::chrono::milliseconds timeout) const {
  return script({"run", dir_, "bash", "-c", shell}, timeout);
}

ProcessResult SystemdHost::installPackages(const std::vector<std::string>& debs) const {
  // /var/tmp, not /tmp: the host's /tmp is a tmpfs of its own.
  const std::string inside = "/var/tmp/qv-packages";
  // Creates the folder under dir_/root on this machine. Example: dir_ "/t/host" and "/x/a.deb"
  // copy to "/t/host/root/var/tmp/qv-packages/a.deb" and add " /var/tmp/qv-packages/a.deb" to
  // args.
  std::filesystem::create_directories(path(inside));
  std::string args;
  for (const auto& deb : debs) {
    std::filesystem::path from(deb);
    std::filesystem::copy_file(from, path(inside + "/" + from.filename().string()),
                               std::filesystem::copy_options::overwrite_existing);
    args += " " + inside + "/" + from.filename().string();
  }
  // 2>&1 puts apt-get's errors into out.
  return run("DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends" + args +
                 " 2>&1",
             std::chrono::minutes(3));
}

std::vector<std::string> SystemdHost::networkLauncher() const {
  return {"/usr/bin/nsenter", "-t", std::to_string(initPid()), "-n", "--"};
}

std::string SystemdHost::path(const std::string& inside) const {
  return dir_ + "/root" + inside;
}

// Returns -1 when the script fails or its output does not parse; stol skips leading space and
// stops at the trailing newline.
pid_t SystemdHost::initPid() const {
  ProcessResult r = script({"init-pid", dir_}, std::chrono::seconds(10));
  if (r.status != 0) return -1;
  try {
    return static_cast<pid_t>(std::stol(r.out));
  } catch (...) {
    return -1;
  }
}

bool SystemdHost::endsWithin(std::chrono::seconds limit) const {
  // The process timeout is 10 s past the script's own wait, so the script's status decides the
  // answer.
  return script({"wait-ended", dir_, std::to_string(limit.count())},
                limit + std::chrono::seconds(10))
             .status == 0;
}

std::string SystemdHost::rebootReachesOnlyThisHost() const {
  const pid_t init = initPid();
  // Rejects -1 (unknown) and 1, which would be this machine's own init.
  if (init <= 1) return "the host's PID 1 is not known";
  std::error_code ec;
  const auto ours = std::filesystem::read_symlink("/proc/self/ns/pid", ec);
  const auto theirs =
      std::filesystem::read_symlink("/proc/" + std::to_string(init) + "/ns/pid", ec);
  // Equal link targets mean the same PID namespace; a failure of either read also lands here, as
  // ec is shared.
  if (ec || ours == theirs) return "the host's PID 1 shares this machine's process namespace";
  if (readWholeFile("/proc/" + std::to_string(init) + "/comm") != "systemd\n")
    return "the host's PID 1 is not systemd";
  // Inside the host: takes the broker unit's MainPID, requires it above 0, enters all its
  // namespaces and checks PID 1 is systemd with /run/systemd/system present.
  ProcessResult inside =
      run("broker=$(systemctl show -p MainPID --value qvwarden-broker) && [ \"$broker\" -gt 0 ] && "
          "nsenter -t \"$broker\" -a -- sh -c 'test \"$(cat /proc/1/comm)\" = systemd && test -d "
          "/run/systemd/system'");
  if (inside.status != 0)
    return "seen from the broker, PID 1 is not the host's systemd: " + inside.out + inside.err;
  return "";
}

bool SystemdHost::waitForRebootAndBootAgain(std::chrono::seconds endLimit) {
  ProcessResult ended = script({"wait-ended", dir_, std::to_string(endLimit.count())},
                               endLimit + std::chrono::seconds(10));
  if (ended.status != 0) {
    error_ = "the systemd host did not end for its reboot within " +
             std::to_string(endLimit.count()) + " s";
    return false;
  }
  ProcessResult again = script({"boot-again", dir_}, kBootLimit);
  if (again.status != 0) {
    error_ = "the systemd host did not boot again: " + outputOf(again);
    return false;
  }
  ++boots_;
  return true;
}

}  // namespace qv::testing
