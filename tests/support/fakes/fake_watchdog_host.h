// The watchdog's host side as a test sets it: service actions are recorded
// as "{service} {verb}" and answered per verb (ok with no output unless
// scripted); caps, repair activity and disk health are plain settings.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "watchdog/watchdog_effects.h"

namespace qv::testing {

class FakeWatchdogHost final : public watchdog::WatchdogHost {
 public:
  Outcome serviceAction(std::string_view service, std::string_view verb) override {
    std::lock_guard lock(mutex_);
    actions_.push_back(std::string(service) + " " + std::string(verb));
    auto it = outcomes_.find(std::string(verb));
    return it == outcomes_.end() ? Outcome{"", true} : it->second;
  }
  Caps caps() override {
    std::lock_guard lock(mutex_);
    return caps_;
  }
  DiskRepairActivity repairActivity() override {
    std::lock_guard lock(mutex_);
    return repair_;
  }
  std::optional<DiskHealth> diskHealth() override {
    std::lock_guard lock(mutex_);
    return disk_;
  }

  void setOutcome(const std::string& verb, Outcome outcome) {
    std::lock_guard lock(mutex_);
    outcomes_[verb] = std::move(outcome);
  }
  void setCaps(Caps caps) {
    std::lock_guard lock(mutex_);
    caps_ = caps;
  }
  void setRepairActivity(DiskRepairActivity activity) {
    std::lock_guard lock(mutex_);
    repair_ = std::move(activity);
  }
  void setDiskHealth(std::optional<DiskHealth> disk) {
    std::lock_guard lock(mutex_);
    disk_ = std::move(disk);
  }
  std::vector<std::string> actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    actions_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Outcome> outcomes_;
  Caps caps_{.allowActions = true, .allowReboot = true, .allowUpdate = false};
  DiskRepairActivity repair_{.known = true, .name = ""};
  std::optional<DiskHealth> disk_;
  std::vector<std::string> actions_;
};

}  // namespace qv::testing
