// The first line of defence against connection floods: before any TLS work, a
// new TCP connection is admitted only while its source stays under its
// per-minute and open-connection allowances and the agent under its total.
//
//   AgentConnectionBudget budget(clock);
//   server.setConnectionHook(budget.hook());
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"
#include "http/http_types.h"

namespace qv::api {

struct ConnectionBudgetLimits {
  int perMinute = 600;   // admissions per source in the last minute
  int perSource = 32;    // open connections per source
  int totalLimit = 256;  // open connections in all
  size_t maxSources = 4096;
};

class AgentConnectionBudget {
 public:
  using Time = Clock::MonoTime;

  struct Decision {
    bool admit = false;
    bool log = false;  // write the refusal line (at most once per 10 s per source)
  };

  // Refusal lines go to the agent's log (component "budget").
  explicit AgentConnectionBudget(Clock& clock, ConnectionBudgetLimits limits = {});

  Decision admit(const std::string& source, Time now);
  void release(const std::string& source);

  // The server's connection-state hook: false for a new connection means close
  // it at once. Every admitted connection is released on its one kClosed.
  bool observe(const ConnectionInfo& connection, ConnectionState state);
  ConnectionHook hook();

  // Counts, for the bench and tests.
  int totalActive() const;
  int activeFor(const std::string& source) const;
  size_t trackedCount() const;
  size_t sourceCount() const;

 private:
  Decision admitLocked(const std::string& source, Time now);
  void releaseLocked(const std::string& source);

  Clock& clock_;
  mutable std::mutex mutex_;
  int perMinute_;
  int perSource_;
  int totalLimit_;
  size_t maxSources_;
  int totalActive_ = 0;
  std::unordered_map<std::string, std::deque<Time>> accepted_;
  std::unordered_map<std::string, int> active_;
  std::unordered_map<uint64_t, std::string> tracked_;
  std::unordered_map<std::string, Time> lastDenialLog_;
  std::optional<Time> overflowLog_;
};

}  // namespace qv::api
