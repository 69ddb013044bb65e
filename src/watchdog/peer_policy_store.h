// The peer watchdog policy in force and its generation. A replacement holds
// the policy lock across the file write, the install and its audit record,
// so the file, memory and the audit trail agree in order whatever the
// concurrent requests; the loop's state table is emptied after it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/audit_sink.h"
#include "core/replace_listeners.h"
#include "core/state_health.h"
#include "core/state_writer.h"
#include "watchdog/peer_policy.h"

namespace qv::watchdog {

// The policy and its generation, taken together.
struct PeerPolicyCycle {
  std::shared_ptr<const PeerWatchdog> policy;  // never null
  uint64_t generation = 0;
};

class PeerPolicySource {
 public:
  virtual ~PeerPolicySource() = default;
  virtual PeerPolicyCycle cycle() const = 0;
  // Enabled and still at `generation`.
  virtual bool current(uint64_t generation) const = 0;
};

class PeerWatchdogStore final : public PeerPolicySource {
 public:
  // `audit` is a leaf: appending never calls back into the store.
  PeerWatchdogStore(std::string stateDir, StateWriter& writer, StateHealth& health, AuditSink& audit);
  PeerWatchdogStore(const PeerWatchdogStore&) = delete;
  PeerWatchdogStore& operator=(const PeerWatchdogStore&) = delete;

  // Start-up, once: the file's policy when it reads, decodes and validates;
  // otherwise the disabled policy, the "peerWatchdog" store degraded
  // ("unreadable", "invalid"). Nothing is written.
  void load();

  // Validates (kInvalid with the rule's message), writes (a failure degrades
  // "unavailable" and changes nothing), installs, bumps the generation and
  // audits "peer_watchdog_config" under the policy lock; then every
  // replacement listener runs with no lock held.
  Status set(PeerWatchdog policy);

  void onReplaced(std::function<void()> listener);

  PeerWatchdog get() const;
  PeerPolicyCycle cycle() const override;
  bool current(uint64_t generation) const override;

 private:
  const std::string path_;
  StateWriter& writer_;
  StateHealth& health_;
  AuditSink& audit_;
  mutable std::mutex mutex_;  // the policy, its generation, the file and the audit append
  std::shared_ptr<const PeerWatchdog> policy_;
  uint64_t generation_ = 0;
  ReplaceListeners listeners_;  // run with mutex_ released
};

}  // namespace qv::watchdog
