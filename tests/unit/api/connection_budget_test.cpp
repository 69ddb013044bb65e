/*
 * Tests budgetSource's reduction of peer addresses to a source key, and AgentConnectionBudget's
 * admission decisions at FakeClock times. With default settings the budget allows 32 open
 * connections per source, 256 in total and 600 admissions per source in a rolling minute. A
 * refusal is logged at most once per ten seconds per source, and a full source table prunes only
 * sources that are idle and quiet. The state hook counts each connection id once. The fixture
 * gives every test a fresh clock, a captured log, a default budget and a start time t0.
 */
#include "api/connection_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/budget_source.h"
#include "core/log.h"
#include "support/fake_clock.h"

namespace qv::api {
namespace {

using std::chrono::seconds;
using Time = AgentConnectionBudget::Time;

// Ports are stripped from IPv4 and bracketed IPv6, and an IPv6 zone is kept. Empty and ":80" map
// to "unknown", while the unbalanced "[::1" passes through unchanged.
TEST(BudgetSourceTest, PeerAddressForms) {
  struct Case {
    const char* address;
    const char* source;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"192.0.2.7:4433", "192.0.2.7"},
      {"[::1]:8799", "::1"},
      {"::1", "::1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"", "unknown"},
      {"[::1", "[::1"},
      {":80", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(budgetSource(c.address), c.source) << c.address;
}

class ConnectionBudgetTest : public ::testing::Test {
 protected:
  testing::FakeClock clock;
  CapturingLogSink log;
  AgentConnectionBudget budget{clock};
  // t0 is read from clock during construction, which works because clock is declared, and so
  // initialised, before it.
  Time t0 = clock.monotonic();
};

TEST_F(ConnectionBudgetTest, OpenConnectionLimitsPerSourceAndInTotal) {
  // One source fills its 32 open slots; the 33rd is refused until a release frees one.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(budget.admit("10.0.0.1", t0).admit) << i;
  EXPECT_FALSE(budget.admit("10.0.0.1", t0).admit) << "33rd open from one source";
  budget.release("10.0.0.1");
  EXPECT_TRUE(budget.admit("10.0.0.1", t0).admit) << "one closed lets the next in";

  // 32 from the first source plus 224 from others fill the total of 256.
  for (int i = 0; i < 224; ++i)
    ASSERT_TRUE(budget.admit("10.0.1." + std::to_string(i), t0).admit) << i;
  EXPECT_EQ(budget.totalActive(), 256);
  EXPECT_FALSE(budget.admit("10.0.2.1", t0).admit) << "257th whatever its source";
  budget.release("10.0.1.5");
  EXPECT_TRUE(budget.admit("10.0.2.1", t0).admit);
}

// Each admission is released at once, so only the per-minute count can refuse. Admissions at t0+0
// to t0+599 ms fill the window, and it is still full at t0+60 s minus 1 ms. At exactly t0+60 s
// only the t0 admission has aged out, so one more is admitted and the next is refused.
TEST_F(ConnectionBudgetTest, PerMinuteWindow) {
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(budget.admit("10.0.0.1", t0 + std::chrono::milliseconds(i)).admit) << i;
    budget.release("10.0.0.1");
  }
  EXPECT_FALSE(budget.admit("10.0.0.1", t0 + seconds(30)).admit) << "601st within the minute";
  EXPECT_TRUE(budget.admit("10.0.0.2", t0 + seconds(30)).admit) << "other sources unaffected";
  EXPECT_FALSE(budget.admit("10.0.0.1", t0 + seconds(60) - std::chrono::milliseconds(1)).admit);
  EXPECT_TRUE(budget.admit("10.0.0.1", t0 + seconds(60)).admit)
      << "the first admission left the window";
  EXPECT_FALSE(budget.admit("10.0.0.1", t0 + seconds(60)).admit) << "only one slot came free";
}

// Releasing a source with nothing open, or an unknown one, leaves every count at zero instead of
// going negative.
TEST_F(ConnectionBudgetTest, ReleaseNeverGoesBelowZero) {
  budget.release("10.0.0.1");
  ASSERT_TRUE(budget.admit("10.0.0.1", t0).admit);
  budget.release("10.0.0.1");
  budget.release("10.0.0.1");
  budget.release("10.0.0.9");
  EXPECT_EQ(budget.totalActive(), 0);
  EXPECT_EQ(budget.activeFor("10.0.0.1"), 0);
}

// The source is already at its open limit, so every step is refused. Logging fires at 0 ms, is
// suppressed through 9,999 ms, and fires again at 10,000 ms. 12,000 ms is only 2 s after that.
TEST_F(ConnectionBudgetTest, RefusalLogsAtMostOncePerTenSecondsPerSource) {
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(budget.admit("10.0.0.1", t0).admit);
  struct Step {
    int atMs;
    const char* source;
    bool log;
  } steps[] = {
      {0, "10.0.0.1", true},      {1, "10.0.0.1", false},      {9'999, "10.0.0.1", false},
      {10'000, "10.0.0.1", true}, {12'000, "10.0.0.1", false},
  };
  for (const auto& s : steps) {
    auto d = budget.admit(s.source, t0 + std::chrono::milliseconds(s.atMs));
    EXPECT_FALSE(d.admit);
    EXPECT_EQ(d.log, s.log) << s.atMs;
  }
}

// The table holds at most 4,096 sources, and all of them are admitted at t0.
TEST(ConnectionBudgetBoundsTest, FullTablePrunesOnlyIdleQuietSources) {
  testing::FakeClock clock;
  CapturingLogSink log;
  AgentConnectionBudget budget(
      clock, {.perMinute = 600, .perSource = 32, .totalLimit = 100'000, .maxSources = 4096});
  Time t0 = clock.monotonic();
  // 4,096 sources: one keeps a connection open, the rest closed theirs.
  for (int i = 0; i < 4096; ++i) {
    std::string source = "src-" + std::to_string(i);
    ASSERT_TRUE(budget.admit(source, t0).admit);
    if (i != 0) budget.release(source);
  }
  ASSERT_EQ(budget.sourceCount(), 4096u);

  // At t0+30 s every source was admitted within the minute, so none can be pruned and the newcomer
  // is refused with a log line. The overflow line then stays quiet at 35 s and returns at 40 s.
  auto first = budget.admit("newcomer", t0 + seconds(30));
  EXPECT_FALSE(first.admit) << "everyone admitted within the minute is kept";
  EXPECT_TRUE(first.log);
  EXPECT_FALSE(budget.admit("other", t0 + seconds(35)).log) << "overflow line once per 10 s";
  EXPECT_TRUE(budget.admit("other", t0 + seconds(40)).log);

  // By t0+61 s the t0 admissions are over a minute old. The closed sources are pruned, src-0 stays
  // because it holds an open connection, and the newcomer makes two sources and two open
  // connections.
  EXPECT_TRUE(budget.admit("newcomer", t0 + seconds(61)).admit) << "quiet idle sources pruned";
  EXPECT_EQ(budget.sourceCount(), 2u) << "the source with an open connection survives";
  EXPECT_EQ(budget.activeFor("src-0"), 1);
  EXPECT_EQ(budget.totalActive(), 2);
}

// The hook returns false to refuse a new connection and logs one error line. Active and idle
// transitions leave the counts unchanged.
TEST_F(ConnectionBudgetTest, ObserveTracksEachConnectionAndReleasesItOnce) {
  auto info = [](uint64_t id, const char* address) {
    return ConnectionInfo{.id = id, .remoteAddress = address, .remotePort = 1};
  };
  auto hook = budget.hook();
  for (uint64_t id = 1; id <= 32; ++id)
    ASSERT_TRUE(hook(info(id, "127.0.0.2"), ConnectionState::kNew));
  EXPECT_FALSE(hook(info(33, "127.0.0.2"), ConnectionState::kNew));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "qvwarden: throttled 127.0.0.2: connection budget");
  EXPECT_EQ(log.lines()[0].level, LogLevel::kError);

  // A refused connection never gets counted, so its (absent) close frees nothing.
  EXPECT_TRUE(hook(info(33, "127.0.0.2"), ConnectionState::kClosed));
  EXPECT_EQ(budget.totalActive(), 32);

  hook(info(5, "127.0.0.2"), ConnectionState::kActive);
  hook(info(5, "127.0.0.2"), ConnectionState::kIdle);
  EXPECT_EQ(budget.totalActive(), 32);
  hook(info(5, "127.0.0.2"), ConnectionState::kClosed);
  hook(info(5, "127.0.0.2"), ConnectionState::kClosed);
  EXPECT_EQ(budget.totalActive(), 31) << "a repeated close releases nothing more";
  EXPECT_TRUE(hook(info(34, "127.0.0.2"), ConnectionState::kNew));

  // Closing every id from 1 to 34, including the refused 33 and the already closed 5, returns both
  // the open total and the tracked connections to zero.
  for (uint64_t id = 1; id <= 34; ++id) hook(info(id, "127.0.0.2"), ConnectionState::kClosed);
  EXPECT_EQ(budget.totalActive(), 0);
  EXPECT_EQ(budget.trackedCount(), 0u);
}

}  // namespace
}  // namespace qv::api
