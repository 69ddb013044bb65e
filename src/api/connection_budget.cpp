/*
 * Counts, per source key, admissions in a sliding 60-second window and connections currently open,
 * plus one agent-wide open count, all under one mutex. observe() is the server hook: on kNew it
 * derives the key with budgetSource, admits, and maps the connection id to that key; on kClosed it
 * looks the id up and releases. The source table is capped at maxSources, and idle sources are
 * swept out before a new one is refused. Refusal logging is rate-limited per source, and
 * separately for table overflow.
 */
#include "api/connection_budget.h"

#include "api/budget_source.h"
#include "core/log.h"

namespace qv::api {

namespace {

constexpr std::chrono::seconds kConnectionWindow{60};
constexpr std::chrono::seconds kDenialLogInterval{10};

// True the first time, or once 10 s have passed: with the last line at 3 s, a refusal at 12 s is
// silent and one at 13 s logs.
bool logDue(const std::optional<Clock::MonoTime>& last, Clock::MonoTime now) {
  return !last || now - *last >= kDenialLogInterval;
}

}  // namespace

AgentConnectionBudget::AgentConnectionBudget(Clock& clock, ConnectionBudgetLimits limits)
    : clock_(clock),
      perMinute_(limits.perMinute),
      perSource_(limits.perSource),
      totalLimit_(limits.totalLimit),
      maxSources_(limits.maxSources) {}

AgentConnectionBudget::Decision AgentConnectionBudget::admit(const std::string& source, Time now) {
  std::lock_guard lock(mutex_);
  return admitLocked(source, now);
}

AgentConnectionBudget::Decision AgentConnectionBudget::admitLocked(const std::string& source,
                                                                   Time now) {
  // An admission at or before the cutoff no longer counts: at now = 100 s the cutoff is 40 s, so
  // one at exactly 40 s is dropped.
  const Time cutoff = now - kConnectionWindow;
  auto entry = accepted_.find(source);
  // The sweep runs only for an unseen source arriving at a full table; known sources never trigger
  // it.
  if (entry == accepted_.end() && accepted_.size() >= maxSources_) {
    // Only sources that hold nothing open and were quiet for the whole window
    // may be forgotten; anything else still counts against someone.
    for (auto it = accepted_.begin(); it != accepted_.end();) {
      auto open = active_.find(it->first);
      bool holdsOpen = open != active_.end() && open->second > 0;
      // back() is the latest admission, since times are appended in order.
      bool recent = !it->second.empty() && it->second.back() > cutoff;
      if (!holdsOpen && !recent) {
        active_.erase(it->first);
        lastDenialLog_.erase(it->first);
        it = accepted_.erase(it);
      } else {
        ++it;
      }
    }
    // Still full: the new source is refused without an entry, and its log line shares one interval
    // with all overflow refusals.
    if (accepted_.size() >= maxSources_) {
      Decision refused;
      refused.log = logDue(overflowLog_, now);
      if (refused.log) overflowLog_ = now;
      return refused;
    }
  }
  // The entry for a new source is created only here, after room has been found.
  auto& times = entry == accepted_.end() ? accepted_[source] : entry->second;
  while (!times.empty() && times.front() <= cutoff) times.pop_front();

  // For a new source this inserts a zero count; the erase below removes it again on refusal, so
  // active_ holds only sources with something open.
  int& open = active_[source];
  // All three limits must hold: with perSource 32, a 33rd open connection is refused even when the
  // minute count is low. Refusals add nothing to the window.
  if (static_cast<int>(times.size()) < perMinute_ && open < perSource_ &&
      totalActive_ < totalLimit_) {
    times.push_back(now);
    ++open;
    ++totalActive_;
    return {.admit = true, .log = false};
  }
  if (open == 0) active_.erase(source);
  Decision refused;
  auto last = lastDenialLog_.find(source);
  refused.log = last == lastDenialLog_.end() || now - last->second >= kDenialLogInterval;
  if (refused.log) lastDenialLog_[source] = now;
  return refused;
}

void AgentConnectionBudget::release(const std::string& source) {
  std::lock_guard lock(mutex_);
  releaseLocked(source);
}

void AgentConnectionBudget::releaseLocked(const std::string& source) {
  auto open = active_.find(source);
  // A release without a matching admission is ignored, keeping totalActive_ equal to the sum of
  // active_.
  if (open == active_.end() || open->second <= 0) return;
  --totalActive_;
  if (--open->second == 0) active_.erase(open);
}

bool AgentConnectionBudget::observe(const ConnectionInfo& connection, ConnectionState state) {
  switch (state) {
    case ConnectionState::kNew: {
      std::string source = budgetSource(connection.remoteAddress);
      Decision decision;
      {
        // Admission and tracking in one step, so a connection is never counted
        // without being remembered for its release.
        std::lock_guard lock(mutex_);
        decision = admitLocked(source, clock_.monotonic());
        // Only admitted ids are tracked, so a refused connection's kClosed finds nothing and
        // releases nothing.
        if (decision.admit) tracked_[connection.id] = source;
      }
      // The log line is written after the lock is dropped.
      if (!decision.admit && decision.log) {
        log::error("budget", "qvwarden: throttled " + source + ": connection budget");
      }
      return decision.admit;
    }
    case ConnectionState::kClosed: {
      std::lock_guard lock(mutex_);
      auto it = tracked_.find(connection.id);
      if (it != tracked_.end()) {
        releaseLocked(it->second);
        tracked_.erase(it);
      }
      return true;
    }
    case ConnectionState::kActive:
    case ConnectionState::kIdle:
      return true;
  }
  return true;
}

ConnectionHook AgentConnectionBudget::hook() {
  // Captures this, so the budget must outlive every call of the returned hook.
  return [this](const ConnectionInfo& connection, ConnectionState state) {
    return observe(connection, state);
  };
}

int AgentConnectionBudget::totalActive() const {
  std::lock_guard lock(mutex_);
  return totalActive_;
}

int AgentConnectionBudget::activeFor(const std::string& source) const {
  std::lock_guard lock(mutex_);
  auto it = active_.find(source);
  return it == active_.end() ? 0 : it->second;
}

size_t AgentConnectionBudget::trackedCount() const {
  std::lock_guard lock(mutex_);
  return tracked_.size();
}

size_t AgentConnectionBudget::sourceCount() const {
  std::lock_guard lock(mutex_);
  return accepted_.size();
}

}  // namespace qv::api
