// A reboot gate that reboots nothing: it answers from its settings and
// records the calls that change something ("stamp", "reason {text}",
// "reboot") plus every "allowed {minRebootSec}" question.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "watchdog/watchdog_effects.h"

namespace qv::testing {

class RecordingRebootGate final : public watchdog::RebootGate {
 public:
  bool available() const override { return isAvailable; }
  // Every question is logged with its argument, e.g. rebootAllowed(3600) adds "allowed 3600", and
  // the answer is the test-set allowed flag whatever the argument.
  bool rebootAllowed(int64_t minRebootSec) override {
    record("allowed " + std::to_string(minRebootSec));
    return allowed;
  }
  std::optional<Clock::WallTime> rebootSnoozedUntil(Clock::WallTime now) override {
    std::lock_guard lock(mutex_);
    // Snoozed only strictly before the end: at now equal to the end or later, or with no end set,
    // the answer is nullopt.
    if (snoozeEnd && now < *snoozeEnd) return snoozeEnd;
    return std::nullopt;
  }
  Status recordReboot() override {
    // The attempt is logged before stampFails is checked, so effects() shows a failed stamp too.
    record("stamp");
    if (stampFails) return fail(ErrorKind::kInternal, "write reboot stamp: injected failure");
    return ok();
  }
  void recordRebootReason(std::string_view reason) override {
    record("reason " + std::string(reason));
  }
  void rebootMachine() override { record("reboot"); }

  void snoozeUntil(std::optional<Clock::WallTime> end) {
    std::lock_guard lock(mutex_);
    snoozeEnd = end;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The calls other than the "allowed" questions.
  std::vector<std::string> effects() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      // Filtering by prefix lets tests compare the ordered effects without caring how often the
      // gate was asked.
      if (!c.starts_with("allowed ")) out.push_back(c);
    }
    return out;
  }

  // Atomic so a test can flip them while another thread queries the gate without the mutex.
  std::atomic<bool> isAvailable{true};
  std::atomic<bool> allowed{true};
  std::atomic<bool> stampFails{false};

 private:
  // Shared by the recording overrides so calls_ is only ever touched under the lock.
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::optional<Clock::WallTime> snoozeEnd;
  std::vector<std::string> calls_;
};

}  // namespace qv::testing
