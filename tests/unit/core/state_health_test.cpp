#include "core/state_health.h"

#include "core/log.h"

#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries entries(const StateHealth& health) {
  Entries out;
  for (const auto& s : health.snapshot().stores) out.emplace_back(s.kind, s.state);
  return out;
}

TEST(StateHealthRegistry, RecordsOnlyKnownKindsAndNormalisesStates) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> sets;
    std::vector<const char*> clears;
    Entries want;
  } cases[] = {
      {"empty registry is healthy", {}, {}, {}},
      {"accepted states kept",
       {{"jobs", "invalid"}, {"notifiers", "unreadable"}, {"peerWatchdog", "unavailable"}},
       {},
       {{"jobs", "invalid"}, {"notifiers", "unreadable"}, {"peerWatchdog", "unavailable"}}},
      {"unknown state recorded as unavailable",
       {{"watchdog", "broken"}, {"config", ""}},
       {},
       {{"config", "unavailable"}, {"watchdog", "unavailable"}}},
      {"state text compared exactly", {{"jobs", "Invalid"}}, {}, {{"jobs", "unavailable"}}},
      {"unknown kinds ignored",
       {{"keys", "invalid"}, {"Config", "invalid"}, {"", "invalid"}},
       {},
       {}},
      {"sorted by kind in byte order",
       {{"watchdog", "invalid"}, {"config", "unreadable"}},
       {},
       {{"config", "unreadable"}, {"watchdog", "invalid"}}},
      {"later state replaces earlier",
       {{"jobs", "invalid"}, {"jobs", "unreadable"}},
       {},
       {{"jobs", "unreadable"}}},
      {"clear removes only its kind",
       {{"jobs", "invalid"}, {"config", "invalid"}},
       {"jobs", "notifiers", "unknown"},
       {{"config", "invalid"}}},
  };
  for (const auto& c : cases) {
    StateHealth health;
    for (auto [kind, state] : c.sets) health.setDegraded(kind, state);
    for (auto kind : c.clears) health.clear(kind);
    EXPECT_EQ(entries(health), c.want) << c.name;
    EXPECT_EQ(health.snapshot().healthy, c.want.empty()) << c.name;
  }
}

TEST(StateHealthRegistry, LogsEachChangeOnce) {
  CapturingLogSink captured;
  StateHealth health;
  health.setDegraded("jobs", "invalid");
  health.setDegraded("jobs", "invalid");
  health.setDegraded("jobs", "unreadable");
  health.clear("jobs");
  health.clear("jobs");
  health.setDegraded("keys", "invalid");
  auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, LogLevel::kWarning);
  EXPECT_EQ(lines[0].text, "qvwarden: state store jobs is invalid");
  EXPECT_EQ(lines[1].text, "qvwarden: state store jobs is unreadable");
  EXPECT_EQ(lines[2].level, LogLevel::kInfo);
  EXPECT_EQ(lines[2].text, "qvwarden: state store jobs recovered");
}

TEST(StateHealthRegistry, ConcurrentChangesAreSafe) {
  CapturingLogSink quiet;
  StateHealth health;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &health] {
      for (int i = 0; i < 2000; ++i) {
        health.setDegraded(t % 2 ? "jobs" : "config", "invalid");
        (void)health.snapshot();
        health.clear(t % 2 ? "config" : "jobs");
      }
    });
  }
  threads.clear();
  for (const auto& s : health.snapshot().stores) EXPECT_EQ(s.state, "invalid");
}

}  // namespace
}  // namespace qv
