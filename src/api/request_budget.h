// Per-class request allowances per source, checked before any authentication
// so a flood of requests costs no signature work and consumes no nonce. A
// refusal is the 429 answer with Retry-After.
//
//   AgentRequestBudget budget;
//   server.setRequestWrapper(rateLimitAgentRequests(budget, clock));
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"
#include "http/http_types.h"

namespace qv::api {

inline constexpr std::string_view kRateLimitBody = R"({"error":"request rate limit exceeded"})";

struct AgentRequestPolicy {
  std::string_view requestClass;
  int limit = 0;
  std::chrono::seconds window{0};
};

// The class of a request by exact path and method; the first matching row of
// the class table wins.
AgentRequestPolicy agentRequestPolicy(std::string_view method, std::string_view path);

struct AgentRequestState {
  std::deque<Clock::MonoTime> accepted;  // admissions in the current window, oldest first
  std::optional<Clock::MonoTime> lastDenialLog;
  Clock::MonoTime retainUntil{};  // not pruned before: latest admission plus the window
};

class AgentRequestBudget {
 public:
  using Time = Clock::MonoTime;

  struct Decision {
    bool admit = false;
    std::chrono::nanoseconds wait{0};  // how long the caller should wait when refused
    bool log = false;                  // write the throttle line (at most once per 10 s per key)
  };

  explicit AgentRequestBudget(size_t maxKeys = 4096) : maxKeys_(maxKeys) {}

  Decision check(std::string_view requestClass, std::string_view source, int limit,
                 std::chrono::nanoseconds window, Time now);

  size_t keyCount() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, AgentRequestState> states_;
  size_t maxKeys_;
  std::optional<Time> overflowLog_;
};

// Retry-After seconds for a wait: rounded to the nearest second, at least 1.
long long retryAfterSeconds(std::chrono::nanoseconds wait);

// The server-wide wrapper: classifies, checks, and answers 429 or runs the
// next step. Throttle lines go to the agent's log (component "budget").
Middleware rateLimitAgentRequests(AgentRequestBudget& budget, Clock& clock);

}  // namespace qv::api
