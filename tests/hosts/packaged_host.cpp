/*
 * Builds and drives a systemd test host that runs the packaged agent. The constructor boots the
 * host, installs the two packages packageFile finds, and reads the generated token and loopback
 * port from agent.conf. It then enrols a controller session, recording the first failing step in
 * failure_ and stopping there. The other methods reach the agent by curl in the host's network or
 * query units through systemctl. PackagedHostTest creates one host per test and fails at once when
 * setup failed.
 */
#include "hosts/packaged_host.h"

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/prerequisite.h"

namespace qv::testing {

std::string packageFile(const std::string& name) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(QV_HOST_PACKAGE_DIR, ec)) {
    const std::string file = entry.path().filename().string();
    // The underscore keeps "qvwarden" from matching "qvwarden-ctl_*.deb"; the first match in
    // directory order wins, and an unreadable directory yields "".
    if (file.starts_with(name + "_") && file.ends_with(".deb")) return entry.path().string();
  }
  return "";
}

PackagedHost::PackagedHost(std::string dir) : dir_(dir), host_(dir + "/host") {
  if (!host_.booted()) {
    failure_ = host_.error();
    return;
  }
  const std::string agent = packageFile("qvwarden");
  const std::string ctl = packageFile("qvwarden-ctl");
  if (agent.empty() || ctl.empty()) {
    failure_ = std::string("no packages in ") + QV_HOST_PACKAGE_DIR;
    return;
  }
  ProcessResult installed = host_.installPackages({agent, ctl});
  if (installed.status != 0) {
    failure_ = "apt-get install failed: " + installed.out + installed.err;
    return;
  }
  const std::string config = readWholeFile(host_.path(kPackagedConfig));
  std::smatch token;
  std::smatch listen;
  if (!std::regex_search(config, token, std::regex("(^|\n)token=([0-9a-f]{64})\n")) ||
      !std::regex_search(config, listen, std::regex("(^|\n)listen=127\\.0\\.0\\.1:([0-9]+)\n"))) {
    failure_ = "the packaged configuration has no token or loopback listen line:\n" + config;
    return;
  }
  port_ = static_cast<uint16_t>(std::stoi(listen[2].str()));
  reconnect();
  // On any earlier return ctl_ stays empty, so callers check failure() before ctl(); here enrol's
  // result becomes failure_, which is empty when enrolment succeeded.
  failure_ = ctl_->enrol(token[2].str());
}

void PackagedHost::reconnect() {
  ctl_ = std::make_unique<ControllerSession>(QV_CTL_BINARY, dir_ + "/ctl", port_,
                                             host_.networkLauncher());
}

bool PackagedHost::configure(const std::string& lines) {
  // Appending keeps the packaged lines, so a later duplicate key sits after the original one.
  std::ofstream(host_.path(kPackagedConfig), std::ios::app) << lines << "\n";
  return host_.run("systemctl restart qvwarden").status == 0;
}

ProcessResult PackagedHost::unsignedGet(const std::string& path,
                                        const std::vector<std::string>& curlOptions) const {
  std::vector<std::string> argv = host_.networkLauncher();
  argv.insert(argv.end(), {"/usr/bin/curl", "-sk", "--max-time", "5"});
  argv.insert(argv.end(), curlOptions.begin(), curlOptions.end());
  argv.push_back("https://127.0.0.1:" + std::to_string(port_) + path);
  return runProcess(argv, pathOnlyEnvironment(), std::chrono::seconds(10));
}

int PackagedHost::unsignedStatus(const std::string& path) const {
  // curl writes "000" when nothing answers, which stoi reads as 0; empty output throws and also
  // yields 0.
  ProcessResult r = unsignedGet(path, {"-o", "/dev/null", "-w", "%{http_code}"});
  try {
    return std::stoi(r.out);
  } catch (...) {
    return 0;
  }
}

std::string PackagedHost::unitProperty(const std::string& unit, const std::string& property) const {
  std::string out = host_.run("systemctl show --value -p " + property + " " + unit).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string PackagedHost::activeWithNewMainPid(const std::string& unit, const std::string& previous,
                                               std::chrono::seconds limit) const {
  std::string pid;
  bool found = eventually(
      [&] {
        pid = unitProperty(unit, "MainPID");
        // A MainPID of "0" means the unit has no main process, so only a running process different
        // from previous counts.
        return unitProperty(unit, "ActiveState") == "active" && pid != "0" && pid != previous;
      },
      limit);
  return found ? pid : "";
}

void PackagedHostTest::SetUp() {
  if (std::string missing = systemdHostMissing(); !missing.empty())
    QV_MISSING_PREREQUISITE(missing);
  packaged = std::make_unique<PackagedHost>(dir.file("packaged"));
  ASSERT_EQ(packaged->failure(), "");
}

}  // namespace qv::testing
