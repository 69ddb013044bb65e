// Appends to one audit trail from many threads at once, across a rotation:
// every record must come out whole, on its own line, exactly once, and in
// the order each thread wrote it.
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/audit_trail.h"
#include "core/text.h"
#include "json/json.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using testing::FakeClock;
using testing::readWholeFile;
using testing::TempDir;

TEST(AuditTrailConcurrentTest, AppendsStayWholeAndCompleteAcrossARotation) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 20;
  FakeClock clock;
  TempDir dir;
  AuditTrail trail(clock, dir.path() + "/state");
  const std::string log = trail.logPath();

  // A current generation a little short of its bound, so the appends below
  // must rotate part way through.
  const std::string filler = auditRecord("filler", "old", std::string(400, 'f'), true, clock.now());
  std::string existing;
  int fillers = 0;
  while (static_cast<int64_t>(existing.size() + filler.size() + 1) <=
         kAuditGenerationBytes - 40'000) {
    existing += filler + "\n";
    ++fillers;
  }
  dir.write("state/actions.log", existing);

  const std::string result(400, 'r');  // under the field bound, so kept whole
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        trail.append("concurrent", std::to_string(t) + ":" + std::to_string(i), result, true);
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_TRUE(trail.info(log).healthy);
  ASSERT_TRUE(std::filesystem::exists(log + ".1")) << "the appends crossed the bound";
  const std::string all = readWholeFile(log + ".1") + readWholeFile(log);
  ASSERT_FALSE(all.empty());
  ASSERT_EQ(all.back(), '\n');
  int seenFillers = 0;
  std::map<int, int> nextOf;  // thread -> next record index expected
  for (std::string_view line : splitText(std::string_view(all).substr(0, all.size() - 1), "\n")) {
    auto record = parseJson(line);
    ASSERT_TRUE(record) << "not a whole record: " << line.substr(0, 80);
    const std::string op = (*record)["op"].get<std::string>();
    if (op == "filler") {
      ++seenFillers;
      continue;
    }
    ASSERT_EQ(op, "concurrent");
    EXPECT_EQ((*record)["result"].get<std::string>(), result);
    const std::string target = (*record)["target"].get<std::string>();
    CutResult parts = cut(target, ":");
    auto thread = parseInt64(parts.before);
    auto index = parseInt64(parts.after);
    ASSERT_TRUE(parts.found && thread && index) << target;
    const int t = static_cast<int>(*thread);
    EXPECT_EQ(*index, nextOf[t]) << "thread " << t;
    nextOf[t] = static_cast<int>(*index) + 1;
  }
  EXPECT_EQ(seenFillers, fillers);
  ASSERT_EQ(nextOf.size(), static_cast<size_t>(kThreads));
  for (auto [t, next] : nextOf) EXPECT_EQ(next, kRecords) << "thread " << t;
}

}  // namespace
}  // namespace qv
