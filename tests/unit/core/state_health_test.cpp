#include "core/state_health.h"

#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries entries() {
  Entries out;
  for (const auto& s : persistentStateHealth().stores) out.emplace_back(s.kind, s.state);
  return out;
}

class StateHealth : public ::testing::Test {
 protected:
  void SetUp() override { resetPersistentStateHealthForTest(); }
  void TearDown() override { resetPersistentStateHealthForTest(); }
};

TEST_F(StateHealth, RecordsOnlyKnownKindsAndNormalisesStates) {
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
    resetPersistentStateHealthForTest();
    for (auto [kind, state] : c.sets) setPersistentStateDegradation(kind, state);
    for (auto kind : c.clears) clearPersistentStateDegradation(kind);
    EXPECT_EQ(entries(), c.want) << c.name;
    EXPECT_EQ(persistentStateHealth().healthy, c.want.empty()) << c.name;
  }
}

TEST_F(StateHealth, ConcurrentChangesAreSafe) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        setPersistentStateDegradation(t % 2 ? "jobs" : "config", "invalid");
        (void)persistentStateHealth();
        clearPersistentStateDegradation(t % 2 ? "config" : "jobs");
      }
    });
  }
  threads.clear();
  for (const auto& s : persistentStateHealth().stores) EXPECT_EQ(s.state, "invalid");
}

}  // namespace
}  // namespace qv
