/*
 * Holds the peer watchdog policy in force as an immutable shared record guarded by mutex_,
 * starting from the disabled policy so readers never see null. load installs a validated file once
 * at start-up. set validates, writes, installs, bumps generation_ and audits under the lock, then
 * clears health and notifies listeners outside it. cycle hands out the policy pointer together
 * with its generation, and current lets the holder check that neither has changed.
 */
#include "watchdog/peer_policy_store.h"

#include <utility>

#include "core/state_files.h"
#include "watchdog/peer_validation.h"

namespace qv::watchdog {
namespace {

constexpr std::string_view kHealthKind = "peerWatchdog";
constexpr std::string_view kAuditOp = "peer_watchdog_config";

}  // namespace

PeerWatchdogStore::PeerWatchdogStore(std::string stateDir, StateWriter& writer, StateHealth& health,
                                     AuditSink& audit)
    : path_(joinPath(stateDir, kPeerWatchdogFileName)),
      writer_(writer),
      health_(health),
      audit_(audit),
      policy_(std::make_shared<const PeerWatchdog>(disabledPeerWatchdog())) {}

void PeerWatchdogStore::load() {
  std::lock_guard lock(mutex_);
  auto text = readPrivateRegularFileBounded(path_, kStateFileLimit);
  // A missing file is the normal first run, so the disabled policy stays in force without
  // degrading health.
  if (!text) {
    if (!text.error().notFound()) health_.setDegraded(kHealthKind, "unreadable");
    return;
  }
  auto decoded = decodePeerWatchdogFile(*text);
  // A hand-edited file is held to the controller's rules: a neighbour on a
  // public address is never probed, let alone power-cycled.
  if (!decoded || !validatePeerWatchdog(*decoded)) {
    health_.setDegraded(kHealthKind, "invalid");
    return;
  }
  decoded->schema = kPeerWatchdogSchema;
  policy_ = std::make_shared<const PeerWatchdog>(std::move(*decoded));
  health_.clear(kHealthKind);
}

Status PeerWatchdogStore::set(PeerWatchdog policy) {
  if (auto valid = validatePeerWatchdog(policy); !valid) return valid;
  policy.schema = kPeerWatchdogSchema;
  const std::string content = encodePeerWatchdogFile(policy);
  // Checked before taking the lock, so an oversized policy never reaches the writer.
  if (content.size() > static_cast<size_t>(kStateFileLimit)) {
    return fail(ErrorKind::kTooLarge, "peer watchdog policy is larger than 1048576 bytes");
  }
  const std::string result = std::string("enabled=") + (policy.enabled ? "true" : "false") +
                             " targets=" + std::to_string(policy.targets.size());
  {
    std::lock_guard lock(mutex_);
    if (auto written = writer_.write(path_, content); !written) {
      health_.setDegraded(kHealthKind, "unavailable");
      return written;
    }
    policy_ = std::make_shared<const PeerWatchdog>(std::move(policy));
    // load installs without bumping the generation, so generations count only replacements made
    // through set.
    ++generation_;
    audit_.append(kAuditOp, "", result, true);
  }
  health_.clear(kHealthKind);
  listeners_.notifyAll();
  return ok();
}

void PeerWatchdogStore::onReplaced(std::function<void()> listener) {
  listeners_.add(std::move(listener));
}

PeerWatchdog PeerWatchdogStore::get() const {
  std::lock_guard lock(mutex_);
  return *policy_;
}

PeerPolicyCycle PeerWatchdogStore::cycle() const {
  std::lock_guard lock(mutex_);
  return PeerPolicyCycle{policy_, generation_};
}

bool PeerWatchdogStore::current(uint64_t generation) const {
  std::lock_guard lock(mutex_);
  // For example, a loop that took generation 3 from cycle gets false once set has moved it to 4,
  // or once the policy is disabled.
  return policy_->enabled && generation_ == generation;
}

}  // namespace qv::watchdog
