// qvwarden-ctl as the signed controller of one running test agent: a key is
// made, the agent pinned and the key enrolled with the bootstrap token; then
// requests, the event list and the audit trail as the end-to-end tests read
// them. The ctl runs through the same launcher as the agent (a network
// namespace), so it reaches the agent's loopback.
//
//   ControllerSession ctl(QV_CTL_BINARY, dir.file("ctl"), agent->port());
//   ASSERT_EQ(ctl.enrol(token), "");
//   Json policy = ctl.request("GET", "/watchdog");
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "support/process_runner.h"

namespace qv::testing {

class ControllerSession {
 public:
  ControllerSession(std::string ctlBinary, std::string dir, uint16_t agentPort,
                    std::vector<std::string> launcher = {});

  // keygen, pin, enroll; "" when all three worked, else what failed.
  std::string enrol(const std::string& bootstrapToken);
  // One qvwarden-ctl run with the session's key and agent.
  ProcessResult run(const std::vector<std::string>& args) const;
  // A signed request; the answer's JSON (null, with a test failure, when the ctl failed).
  Json request(const std::string& method, const std::string& path,
               const std::string& body = "") const;
  // The events "/events" lists, oldest first.
  std::vector<Json> events() const;
  std::vector<std::string> eventDetails() const;
  // The first event detail matching the regular expression `pattern`,
  // waiting (bounded) for it; "" when none came within `limit`.
  std::string waitForEventMatching(const std::string& pattern, std::chrono::seconds limit) const;

 private:
  std::string ctlBinary_;
  std::string dir_;
  uint16_t port_;
  std::vector<std::string> launcher_;
};

// The audit records in the agent's trail ("actions.log") with this op (and
// this target, unless it is null), in order.
std::vector<Json> auditRecords(const std::string& stateDir, const std::string& op,
                               const char* target = nullptr);

// What a reboot by the watchdog for `service` leaves in the agent's state:
// one ok "watchdog_reboot" audit record for it, and the reason line of
// "watchdog-reboot-reason" naming it. Test failures where they are not so.
void expectOneWatchdogRebootRecorded(const std::string& stateDir, const std::string& service);

// Polls `found` about every `step` until it is true or `limit` passes.
template <class Pred>
bool eventually(Pred found, std::chrono::seconds limit,
                std::chrono::milliseconds step = std::chrono::seconds(1)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (found()) return true;
    std::this_thread::sleep_for(step);
  }
  return found();
}

}  // namespace qv::testing
