/*
 * Limits how often each client source may make each class of request, using a sliding window of
 * admission times. `agentRequestPolicy` maps a method and path to a class, a limit and a window.
 * `check` keeps one deque of admission times for each "class|source" key, guarded by one mutex,
 * and answers admit or refuse with a wait. The middleware feeds `check` the monotonic clock and
 * turns a refusal into a 429 with Retry-After. Throttle log lines are rate limited for each key,
 * and separately for a full key table.
 */
#include "api/request_budget.h"

#include "api/budget_source.h"
#include "core/log.h"

namespace qv::api {

namespace {

using std::chrono::seconds;

// The shortest gap between two throttle log lines for one key, and between two overflow log lines.
constexpr seconds kDenialLogInterval{10};

// Due when nothing has been logged yet or the last line is at least 10 s old; e.g. last at 3 s and
// now at 12 s is a 9 s gap, so no line.
bool logDue(const std::optional<Clock::MonoTime>& last, Clock::MonoTime now) {
  return !last || now - *last >= kDenialLogInterval;
}

}  // namespace

// Rows are tried top-down, matching the exact path; the method matters only for "/jobs", "/keys"
// and the fallback. E.g. POST "/jobs" gives job-mutation, 20 per 600 s, and GET "/other" gives
// read, 300 per 60 s.
AgentRequestPolicy agentRequestPolicy(std::string_view method, std::string_view path) {
  if (path == "/mcp") return {"mcp", 120, seconds{60}};
  if (path == "/caps" || path == "/watchdog" || path == "/notifiers")
    return {"configuration", 60, seconds{60}};
  if (path == "/jobs") {
    if (method == "GET") return {"job-status", 600, seconds{60}};
    return {"job-mutation", 20, seconds{600}};
  }
  if (path == "/keys") {
    if (method == "POST") return {"key-enroll", 12, seconds{300}};
    return {"key-read", 120, seconds{60}};
  }
  if (path == "/action") return {"action", 30, seconds{60}};
  if (path == "/health") return {"health", 120, seconds{60}};
  if (path == "/credential") return {"credential", 6, seconds{600}};
  if (path == "/pair-proof") return {"pair-proof", 30, seconds{300}};
  if (path == "/dependencies") return {"dependency-classifier", 30, seconds{60}};
  if (method == "GET") return {"read", 300, seconds{60}};
  return {"mutation", 60, seconds{60}};
}

AgentRequestBudget::Decision AgentRequestBudget::check(std::string_view requestClass,
                                                       std::string_view source, int limit,
                                                       std::chrono::nanoseconds window, Time now) {
  // The class and the source are joined with "|", so one source has a separate allowance in each
  // class.
  std::string key;
  key.reserve(requestClass.size() + 1 + source.size());
  key.append(requestClass).append("|").append(source);
  // Admissions older than this instant are dropped below; those exactly at the cutoff still count.
  const Time cutoff = now - window;

  std::lock_guard lock(mutex_);
  auto entry = states_.find(key);
  // Only a key not yet in the table can trigger eviction or an overflow refusal; existing keys
  // always go on to their own count.
  if (entry == states_.end() && states_.size() >= maxKeys_) {
    // Drops keys whose latest admission plus window has passed; their denial-log time is dropped
    // with them.
    std::erase_if(states_, [now](const auto& item) { return item.second.retainUntil < now; });
    // Still full: the new key is refused for a whole window without being stored, and all such
    // refusals share one log timer.
    if (states_.size() >= maxKeys_) {
      Decision refused;
      refused.wait = window;
      refused.log = logDue(overflowLog_, now);
      if (refused.log) overflowLog_ = now;
      return refused;
    }
  }
  // Reuses the found entry, otherwise inserts a default state under the key.
  AgentRequestState& state = entry == states_.end() ? states_[key] : entry->second;
  while (!state.accepted.empty() && state.accepted.front() < cutoff) state.accepted.pop_front();

  // A limit of zero or less never admits.
  if (static_cast<int>(state.accepted.size()) < limit) {
    state.accepted.push_back(now);
    // `retainUntil` only moves later, so a short window cannot shorten the retention set by a
    // longer one.
    if (now + window > state.retainUntil) state.retainUntil = now + window;
    return {.admit = true, .wait = {}, .log = false};
  }
  Decision refused;
  // A limit of zero leaves no admission to wait for: the whole window then.
  refused.wait = state.accepted.empty() ? window : state.accepted.front() + window - now;
  // At least one second; e.g. oldest admission at 0 s, window 60 s, now 59.7 s gives 0.3 s, raised
  // to 1 s.
  if (refused.wait < seconds{1}) refused.wait = seconds{1};
  refused.log = logDue(state.lastDenialLog, now);
  if (refused.log) state.lastDenialLog = now;
  return refused;
}

size_t AgentRequestBudget::keyCount() const {
  std::lock_guard lock(mutex_);
  return states_.size();
}

// Rounds to the nearest second; e.g. 1.4 s gives 1, 1.6 s gives 2, and 0.3 s rounds to 0 and is
// raised to 1.
long long retryAfterSeconds(std::chrono::nanoseconds wait) {
  auto rounded = std::chrono::round<seconds>(wait).count();
  return rounded < 1 ? 1 : rounded;
}

// Holds `budget` and `clock` by reference, so both must outlive the returned wrapper. A refused
// request never reaches `next`.
Middleware rateLimitAgentRequests(AgentRequestBudget& budget, Clock& clock) {
  return [&budget, &clock](HttpRequest& req, HttpResponse& res, const Handler& next) {
    std::string source = budgetSource(req.remoteAddress);
    AgentRequestPolicy policy = agentRequestPolicy(req.method, req.path);
    // The monotonic clock keeps wall-clock changes from emptying or stretching a window.
    auto decision =
        budget.check(policy.requestClass, source, policy.limit, policy.window, clock.monotonic());
    if (decision.admit) {
      next(req, res);
      return;
    }
    if (decision.log) {
      log::error("budget",
                 "qvwarden: throttled " + std::string(policy.requestClass) + " for " + source);
    }
    // A refusal returns the fixed JSON body with a Retry-After header.
    res.status = 429;
    res.setHeader("Content-Type", "application/json");
    res.setHeader("Retry-After", std::to_string(retryAfterSeconds(decision.wait)));
    res.body = kRateLimitBody;
  };
}

}  // namespace qv::api
