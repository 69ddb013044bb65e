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
#include "support/fakes/recording_audit_sink.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

// Records each audit line together with what the policy file held at that moment.
class StoredAtAuditSink final : public AuditSink {
 public:
  explicit StoredAtAuditSink(std::string file) : file_(std::move(file)) {}
  void append(std::string_view op, std::string_view target, std::string_view result,
              bool ok) override {
    std::string stored = testing::readWholeFile(file_);
    std::lock_guard lock(mu_);
    records_.append(op, target, result, ok);
    stored_.push_back(std::move(stored));
  }
  std::vector<std::string> audited() const {
    std::vector<std::string> out;
    for (const auto& r : records_.records()) out.push_back(r.result);
    return out;
  }
  std::vector<std::string> storedAtAudit() const {
    std::lock_guard lock(mu_);
    return stored_;
  }

 private:
  std::string file_;
  mutable std::mutex mu_;
  testing::RecordingAuditSink records_;
  std::vector<std::string> stored_;
};

std::string auditText(const Caps& c) {
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  return "actions=" + flag(c.allowActions) + " reboot=" + flag(c.allowReboot) +
         " update=" + flag(c.allowUpdate);
}

TEST(CapsPolicyConcurrentTest, EachAuditSeesItsOwnStoredPolicy) {
  testing::TempDir dir;
  const std::string file = dir.file("caps.json");
  StoredAtAuditSink sink(file);
  CapsPolicy policy(sink);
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
  const std::vector<std::string> audited = sink.audited();
  const std::vector<std::string> storedAtAudit = sink.storedAtAudit();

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
