// Rotations of the bearer credential racing each other and the bootstrap
// readers: readers only ever see whole tokens, and the stored file ends equal
// to the token in memory.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/bearer_credential.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/temp_dir.h"

namespace qv::api {
namespace {

using testing::readWholeFile;
using testing::TempDir;

// Gives every rotator and round a distinct token. For example, tokenFor(2, 5) is "rotated-2-5-"
// followed by 32 'x'.
std::string tokenFor(int t, int i) {
  return "rotated-" + std::to_string(t) + "-" + std::to_string(i) + "-" + std::string(32, 'x');
}

TEST(BearerCredentialConcurrentTest, RotationsLeaveFileEqualToMemory) {
  constexpr int kRotators = 4;
  constexpr int kRounds = 12;
  TempDir dir;
  testing::RecordingAuditSink audit;
  const std::string initial = "initial-" + std::string(32, 'y');
  BearerCredential credential(dir.path(), initial, audit);
  // known is filled before any thread starts and only read afterwards, so readers can share it
  // without a lock.
  std::set<std::string> known{initial};
  for (int t = 0; t < kRotators; ++t)
    for (int i = 0; i < kRounds; ++i) known.insert(tokenFor(t, i));

  // Counts rotators still running. Readers stop after 10,000 reads or once this reaches zero.
  std::atomic<int> rotating{kRotators};
  std::atomic<int> failures{0};
  std::atomic<int> strangeReads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kRotators; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (!credential.rotate(tokenFor(t, i))) ++failures;
      }
      --rotating;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int n = 0; n < 10'000 && rotating.load() > 0; ++n) {
        // A torn or half-written token would be missing from known and counted here.
        if (!known.contains(credential.currentBearerToken())) ++strangeReads;
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(strangeReads.load(), 0);
  const std::string current = credential.currentBearerToken();
  EXPECT_NE(current, initial);
  // The stored file must hold the final in-memory token plus a newline, and all 48 rotations (4
  // threads × 12) must each appear as one audit record.
  EXPECT_EQ(readWholeFile(dir.file("auth-token")), current + "\n");
  EXPECT_EQ(audit.records().size(), size_t{kRotators * kRounds}) << "each rotation audited once";
}

}  // namespace
}  // namespace qv::api
