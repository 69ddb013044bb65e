// A real systemd host for one test: a fresh container booted from the cached
// Debian 12 root of systemd_host.sh, with its own network (loopback only),
// process and mount namespaces, and PID 1 systemd. The Debian packages under
// test are installed into it the way an operator does; commands run inside
// with every namespace of its init, and programs of this machine (qvwarden-ctl,
// the test's own HTTP client) reach its loopback through networkLauncher().
//
//   SystemdHost host(dir.file("host"));
//   ASSERT_TRUE(host.booted()) << host.error();
//   ASSERT_EQ(host.installPackages({QV_AGENT_DEB}).status, 0);
//   EXPECT_EQ(host.run("systemctl is-active qvwarden").out, "active\n");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process_runner.h"

namespace qv::testing {

class SystemdHost {
 public:
  // Boots the host in `dir` (made anew; removed again by the destructor).
  explicit SystemdHost(std::string dir);
  ~SystemdHost();
  SystemdHost(const SystemdHost&) = delete;
  SystemdHost& operator=(const SystemdHost&) = delete;

  // Whether it came up; error() says why not.
  bool booted() const { return booted_; }
  const std::string& error() const { return error_; }

  // `shell` run by bash inside the host, as root, with a plain environment.
  ProcessResult run(const std::string& shell,
                    std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;
  // Copies the .deb files into the host and installs them with apt-get.
  ProcessResult installPackages(const std::vector<std::string>& debs) const;

  // The prefix that runs a program of this machine in the host's network namespace.
  std::vector<std::string> networkLauncher() const;
  // A path inside the host as this machine reaches it (the host's root is a
  // directory here).
  std::string path(const std::string& inside) const;
  // The host's PID 1 as this machine numbers it; -1 once it has ended.
  pid_t initPid() const;

  // After a reboot was asked for inside: waits (bounded) for the container
  // to end, boots it again and waits for it to run. False, with error(),
  // when it did not end or not come back.
  bool waitForRebootAndBootAgain(std::chrono::seconds endLimit);
  // Boots so far: 1 after the constructor, one more for each reboot.
  int boots() const { return boots_; }
  // Whether the container ends (a reboot or power-off inside) within `limit`.
  bool endsWithin(std::chrono::seconds limit) const;
  // "" when a reboot asked for inside reaches only this container: its PID 1
  // is a systemd in a process namespace other than this machine's, and, seen
  // from the namespaces the root broker runs in, PID 1 is systemd and
  // /run/systemd/system exists. Else what is wrong. Every reboot test checks
  // it first: nothing may reboot the machine itself.
  std::string rebootReachesOnlyThisHost() const;

 private:
  ProcessResult script(const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout) const;

  std::string dir_;
  bool booted_ = false;
  int boots_ = 0;
  std::string error_;
};

// Whether this machine can boot one: root, systemd-nspawn, debootstrap and
// nsenter. "" when it can, else what is missing.
std::string systemdHostMissing();

}  // namespace qv::testing
