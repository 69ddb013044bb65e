// The watchdog's database side as a test scripts it: MySQL states and
// PostgreSQL health per service (healthy unless set), a scripted drop result
// and scan findings handed out once each; every call is recorded as
// "{what} {service}".
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "watchdog/db_probes.h"

namespace qv::testing {

// Every override locks the one mutex and appends to calls_ before answering, so the call list
// keeps each probe in order even across threads.
class FakeDatabaseProbe final : public watchdog::DatabaseProbe {
 public:
  int mysqlState(const watchdog::Watch& watch) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("mysql " + watch.service);
    auto it = states_.find(watch.service);
    return it == states_.end() ? watchdog::kHealthy : it->second;
  }
  bool pgHealthy(const watchdog::Watch& watch) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("pg " + watch.service);
    auto it = pg_.find(watch.service);
    return it == pg_.end() || it->second;
  }
  Outcome dropConnections(const watchdog::Watch& watch) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("drop " + watch.service);
    // The same Outcome comes back on every call until setDrop replaces it; by default it is a
    // successful one.
    return drop_;
  }
  std::optional<watchdog::CorruptionFinding> scanErrorLog(const watchdog::Watch& watch) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("scan " + watch.service);
    // Findings are handed out first in, first out; once the queue is empty every scan finds
    // nothing.
    if (findings_.empty()) return std::nullopt;
    watchdog::CorruptionFinding next = findings_.front();
    findings_.pop_front();
    return next;
  }

  void setMySQLState(const std::string& service, int state) {
    std::lock_guard lock(mutex_);
    // A later set for the same service replaces the earlier state, so a test can move a service
    // through several states.
    states_[service] = state;
  }
  void setPGHealthy(const std::string& service, bool healthy) {
    std::lock_guard lock(mutex_);
    pg_[service] = healthy;
  }
  void setDrop(Outcome outcome) {
    std::lock_guard lock(mutex_);
    drop_ = std::move(outcome);
  }
  void addFinding(watchdog::CorruptionFinding finding) {
    std::lock_guard lock(mutex_);
    findings_.push_back(std::move(finding));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Mutable so that calls(), a const method, can lock it too.
  mutable std::mutex mutex_;
  std::map<std::string, int> states_;
  std::map<std::string, bool> pg_;
  Outcome drop_{"dropped stuck connections", true};
  std::deque<watchdog::CorruptionFinding> findings_;
  std::vector<std::string> calls_;
};

}  // namespace qv::testing
