/*
 * Implements Power for Linux by running external programs through a CommandRunner. The proc root,
 * search path and systemd marker directory come from PowerPaths. The scheduler and log come from
 * PowerHooks. reboot only validates the command and schedules it through hooks_.later, so the call
 * returns before the host goes down. flushDns looks for a running resolver cache service and runs
 * that service's own flush command.
 */
#include "platform/power.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/command_runner.h"
#include "platform/exec_path.h"
#include "platform/procfs.h"

namespace qv::platform {
namespace {

// A missing path and a plain file both give false, which makes reboot fall back to shutdown.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A process matches when its primary name or any alternative name equals `name`. An unreadable
// proc root counts as not running.
bool processRuns(const std::string& procRoot, std::string_view name) {
  auto processes = listProcesses(procRoot);
  if (!processes) return false;
  return std::any_of(processes->begin(), processes->end(), [&](const ProcessEntry& p) {
    return std::find(p.names.begin(), p.names.end(), name) != p.names.end() || p.name == name;
  });
}

// Default for hooks_.later. Nothing joins the thread, so the task runs after the caller has
// returned.
void runLaterOnThread(std::chrono::milliseconds delay, std::function<void()> task) {
  std::thread([delay, task = std::move(task)] {
    std::this_thread::sleep_for(delay);
    task();
  }).detach();
}

class LinuxPower final : public Power {
 public:
  LinuxPower(CommandRunner& runner, PowerPaths paths, PowerHooks hooks)
      : runner_(runner), paths_(std::move(paths)), hooks_(std::move(hooks)) {
    // Filled in here so reboot can call hooks_.later unchecked. hooks_.log may stay empty, which
    // log() tolerates.
    if (!hooks_.later) hooks_.later = runLaterOnThread;
  }

  Outcome reboot() override {
    // Example: with /run/systemd/system present the command is `systemctl reboot`; without it,
    // `shutdown -r now`.
    std::string program = isDirectory(paths_.systemdRunDir) ? "systemctl" : "shutdown";
    std::vector<std::string> args = program == "systemctl" ? std::vector<std::string>{"reboot"}
                                                           : std::vector<std::string>{"-r", "now"};
    // Refuse up front what could only fail after the answer has gone out.
    std::string found = paths_.searchPath.empty() ? findExecutable(program)
                                                  : findExecutable(program, paths_.searchPath);
    if (found.empty()) return {std::string(kRebootToolMissing), false};
    program = std::move(found);
    log("planned restart in 5 seconds: " + std::string(kRebootComment));
    // The task captures this, so the LinuxPower must still exist when it runs. Its failure can
    // only be logged, because success has already been returned.
    hooks_.later(std::chrono::duration_cast<std::chrono::milliseconds>(kRebootDelay),
                 [this, program = std::move(program), args = std::move(args)] {
                   auto r = runner_.runBoundedArgv(program, args);
                   if (!r.success) log("planned restart failed: " + r.text);
                 });
    return {"", true};
  }

  Outcome flushDns() override {
    if (processRuns(paths_.procRoot, "systemd-resolved") ||
        processRuns(paths_.procRoot, "systemd-resolve")) {
      auto r = runner_.runBoundedArgv("resolvectl", {"flush-caches"});
      return {std::move(r.text), r.success};
    }
    if (processRuns(paths_.procRoot, "nscd")) {
      auto r = runner_.runBoundedArgv("nscd", {"-i", "hosts"});
      return {std::move(r.text), r.success};
    }
    return {std::string(kNoDnsCacheService), false};
  }

 private:
  void log(const std::string& line) {
    if (hooks_.log) hooks_.log(line);
  }

  CommandRunner& runner_;
  PowerPaths paths_;
  PowerHooks hooks_;
};

}  // namespace

std::unique_ptr<Power> makeLinuxPower(CommandRunner& runner, PowerPaths paths, PowerHooks hooks) {
  return std::make_unique<LinuxPower>(runner, std::move(paths), std::move(hooks));
}

}  // namespace qv::platform
