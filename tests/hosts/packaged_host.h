// A systemd host with the Debian packages under test installed the way an
// operator does (apt-get install ./qvwarden_*.deb ./qvwarden-ctl_*.deb) and a
// controller key of the test's enrolled with the generated token, so the
// packaged agent can be driven as a user would.
//
//   PackagedHost packaged(dir.file("host"));
//   ASSERT_EQ(packaged.failure(), "");
//   Json posture = packaged.ctl().request("GET", "/posture");
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "hosts/systemd_host.h"
#include "support/controller_session.h"
#include "support/temp_dir.h"

namespace qv::testing {

inline constexpr const char* kPackagedConfig = "/etc/qvwarden/agent.conf";
inline constexpr const char* kPackagedState = "/var/lib/quorvane";

// The qvwarden and qvwarden-ctl .deb files the test builds; "" when missing.
std::string packageFile(const std::string& name);

class PackagedHost {
 public:
  explicit PackagedHost(std::string dir);

  // "" when the host booted, the packages installed and the key enrolled.
  const std::string& failure() const { return failure_; }
  SystemdHost& host() { return host_; }
  const ControllerSession& ctl() const { return *ctl_; }
  uint16_t port() const { return port_; }
  // The agent's state directory as this machine reaches it.
  std::string statePath() const { return host_.path(kPackagedState); }

  // One GET of `path` without a signature (as a load balancer's check does),
  // by this machine's curl in the host's network, with `curlOptions`.
  ProcessResult unsignedGet(const std::string& path,
                            const std::vector<std::string>& curlOptions = {}) const;
  // Its HTTP status, or 0 when nothing answered.
  int unsignedStatus(const std::string& path) const;
  // After the host rebooted: a controller session that reaches it again.
  void reconnect();
  // Appends `lines` to agent.conf (as the operator edits it) and restarts
  // the agent; false when the restart failed.
  bool configure(const std::string& lines);
  // The systemd property of a unit ("MainPID", "ActiveState", ...).
  std::string unitProperty(const std::string& unit, const std::string& property) const;
  // Waits (bounded) for `unit` to be active with a main pid other than
  // `previous`; that pid, or "" when it did not happen within `limit`.
  std::string activeWithNewMainPid(const std::string& unit, const std::string& previous,
                                   std::chrono::seconds limit) const;

 private:
  std::string dir_;
  SystemdHost host_;
  std::string failure_;
  uint16_t port_ = 0;
  std::unique_ptr<ControllerSession> ctl_;
};

// A test with its own packaged host: skipped (failed in CI) where this
// machine cannot boot one.
class PackagedHostTest : public ::testing::Test {
 protected:
  void SetUp() override;

  SystemdHost& host() { return packaged->host(); }
  const ControllerSession& ctl() const { return packaged->ctl(); }

  TempDir dir;
  std::unique_ptr<PackagedHost> packaged;
};

}  // namespace qv::testing
