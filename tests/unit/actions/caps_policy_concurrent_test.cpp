// Capability changes racing each other and the readers: each audit record is
// written while its own policy is the stored one, and readers only ever see a
// policy that was set.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "actions/caps_policy.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

std::string auditText(const Caps& c) {
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  return "actions=" + flag(c.allowActions) + " reboot=" + flag(c.allowReboot) +
         " update=" + flag(c.allowUpdate);
}

TEST(CapsPolicyConcurrentTest, EachAuditSeesItsOwnStoredPolicy) {
  testing::TempDir dir;
  const std::string file = dir.file("caps.json");
  std::mutex mu;
  std::vector<std::string> audited;
  std::vector<std::string> storedAtAudit;
  CapsPolicy policy([&](std::string_view, std::string_view, std::string_view result, bool) {
    std::string stored = testing::readWholeFile(file);
    std::lock_guard lock(mu);
    audited.emplace_back(result);
    storedAtAudit.push_back(std::move(stored));
  });
  // Reboots are above the ceiling: no reader or record may ever show one.
  const Caps ceiling{true, false, true};
  policy.load(dir.path(), ceiling);

  auto requested = [](int v) { return Caps{(v & 1) != 0, (v & 2) != 0, (v & 4) != 0}; };
  auto capsOf = [&](int v) { return limitCaps(requested(v), ceiling); };
  std::atomic<int> setters{8};
  std::atomic<int> failures{0};
  std::atomic<int> oddReads{0};
  std::vector<std::thread> threads;
  for (int v = 0; v < 8; ++v) {
    threads.emplace_back([&, v] {
      for (int k = 0; k < 6; ++k) {
        if (!policy.set(requested(v))) ++failures;
      }
      --setters;
    });
  }
  threads.emplace_back([&] {
    for (int n = 0; n < 20'000 && setters.load() > 0; ++n) {
      if (policy.get().allowReboot) ++oddReads;
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(oddReads.load(), 0);
  ASSERT_EQ(audited.size(), 48u);
  for (size_t i = 0; i < audited.size(); ++i) {
    bool matched = false;
    for (int v = 0; v < 8; ++v) {
      if (audited[i] == auditText(capsOf(v))) {
        matched = true;
        EXPECT_EQ(storedAtAudit[i], encodeCapsFile(capsOf(v))) << "record " << i;
      }
    }
    EXPECT_TRUE(matched) << audited[i];
  }
  EXPECT_EQ(audited.back(), auditText(policy.get()));
  EXPECT_EQ(testing::readWholeFile(file), encodeCapsFile(policy.get()));
}

}  // namespace
}  // namespace qv
