// The connection and request budgets under many threads at once: limits are
// never exceeded, shared allowances are handed out exactly, and every count
// returns to zero once the connections close.
#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/budget_source.h"
#include "api/connection_budget.h"
#include "api/request_budget.h"
#include "core/log.h"
#include "support/fake_clock.h"

namespace qv::api {
namespace {

using std::chrono::seconds;

TEST(ConnectionBudgetConcurrentTest, LimitsHoldAndCountsReturnToZero) {
  constexpr int kPerSource = 4;
  constexpr int kTotal = 10;
  constexpr int kThreadsPerSource = 3;
  const std::array<const char*, 4> addresses{"127.0.0.2", "127.0.0.3", "::ffff:127.0.0.4",
                                             "10.1.2.3"};
  testing::FakeClock clock;
  CapturingLogSink refusals;  // keeps the throttle lines off the test output
  AgentConnectionBudget budget(
      clock, {.perMinute = 1'000'000, .perSource = kPerSource, .totalLimit = kTotal});
  auto hook = budget.hook();

  // Raised only after an admission and lowered before its close, so these
  // never run ahead of the budget's own counts.
  std::array<std::atomic<int>, 4> open{};
  std::atomic<int> openTotal{0};
  std::atomic<int> overSource{0};
  std::atomic<int> overTotal{0};
  std::atomic<int> admitted{0};
  std::atomic<uint64_t> nextID{1};
  std::vector<std::thread> threads;
  for (size_t s = 0; s < addresses.size(); ++s) {
    for (int t = 0; t < kThreadsPerSource; ++t) {
      threads.emplace_back([&, s] {
        for (int i = 0; i < 200; ++i) {
          ConnectionInfo c{.id = nextID++, .remoteAddress = addresses[s], .remotePort = 1};
          if (!hook(c, ConnectionState::kNew)) {
            hook(c, ConnectionState::kClosed);  // a refused one frees nothing
            continue;
          }
          ++admitted;
          if (++open[s] > kPerSource) ++overSource;
          if (++openTotal > kTotal) ++overTotal;
          hook(c, ConnectionState::kActive);
          hook(c, ConnectionState::kIdle);
          --open[s];
          --openTotal;
          hook(c, ConnectionState::kClosed);
          if (i % 3 == 0) hook(c, ConnectionState::kClosed);  // repeated close
        }
      });
    }
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(overSource.load(), 0);
  EXPECT_EQ(overTotal.load(), 0);
  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(budget.totalActive(), 0);
  EXPECT_EQ(budget.trackedCount(), 0u);
  for (const char* a : addresses) EXPECT_EQ(budget.activeFor(budgetSource(a)), 0) << a;
}

TEST(RequestBudgetConcurrentTest, SharedAllowanceIsHandedOutExactly) {
  constexpr int kLimit = 50;
  testing::FakeClock clock;
  AgentRequestBudget budget;
  const auto now = clock.monotonic();
  std::array<std::atomic<int>, 2> admitted{};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        const size_t source = static_cast<size_t>(i % 2);
        auto d = budget.check("read", source == 0 ? "a" : "b", kLimit, seconds(60), now);
        if (d.admit) {
          ++admitted[source];
        } else {
          EXPECT_EQ(d.wait, seconds(60));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted[0].load(), kLimit);
  EXPECT_EQ(admitted[1].load(), kLimit);
  EXPECT_EQ(budget.keyCount(), 2u);
}

}  // namespace
}  // namespace qv::api
