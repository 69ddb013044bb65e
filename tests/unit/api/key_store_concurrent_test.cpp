// Many threads enrolling, verifying and revoking against one key store at
// once: the file must end equal to memory, a controller must always remain,
// and no nonce may be accepted twice.
#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/key_store.h"
#include "api/request_signing.h"
#include "core/time_text.h"
#include "support/fake_clock.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/temp_dir.h"

namespace qv::api {
namespace {

using testing::FakeClock;
using testing::TempDir;

SigningKey seededKey(int n) {
  // All 32 seed bytes equal n, so each n gives one fixed key. Workers use n = 16 + t × 16 + i,
  // which is 16 to 79, never 1 or 2.
  auto key = SigningKey::fromSeed(std::string(32, static_cast<char>(n)));
  EXPECT_TRUE(key);
  return *key;
}

std::string pub(const SigningKey& k) { return base64Encode(k.publicKey()); }

// Every signature in this test covers GET /metrics with an empty body, so only the key and the
// nonce vary.
SignedCheck verify(KeyStore& store, const SignatureHeaders& h, FakeClock& clock) {
  return store.verifySigned("GET", "/metrics", "", {h.keyID, h.timestamp, h.nonce, h.signature},
                            clock.now());
}

// One JSON line per key, in list order. Equal strings for two stores mean the same keys, fields
// and order.
std::string listed(const KeyStore& store) {
  std::string out;
  for (const auto& k : store.list()) out += encodeJson(k.toJson()) + "\n";
  return out;
}

TEST(KeyStoreConcurrentTest, EnrolVerifyRevokeKeepFileMemoryAndInvariants) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 16;
  constexpr int kSharedNoncesPerRound = 2;
  FakeClock clock;
  testing::RecordingAuditSink audit;
  TempDir dir;
  const std::string path = dir.file("keys.json");
  KeyStore store(path, clock, audit);
  ASSERT_TRUE(store.load());
  const SigningKey root = seededKey(1);
  const SigningKey watcher = seededKey(2);  // an observer nobody revokes
  ASSERT_TRUE(store.addRole(pub(root), "root", "controller"));
  ASSERT_TRUE(store.addRole(pub(watcher), "watcher", "observer"));
  const int64_t signedAt = unixSeconds(clock.now());

  // There are 16 rounds × 2 shared nonces, so 32 counters. All workers race on each one, and each
  // counter must end at exactly 1.
  std::array<std::atomic<int>, kRounds * kSharedNoncesPerRound> sharedAccepted{};
  std::atomic<int> controllerGaps{0};
  std::atomic<int> replaysAccepted{0};
  std::atomic<bool> workersDone{false};
  // The check runs on worker and revoker threads while others write. It counts any moment at which
  // the store shows no controller.
  auto checkControllers = [&] {
    if (store.roleCounts()["controller"] < 1) ++controllerGaps;
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kWorkers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const SigningKey own = seededKey(16 + t * kRounds + i);
        // Even rounds enrol controllers and odd rounds enrol observers. A controller removal can
        // then collide with the revoker's removal of root.
        const bool controller = i % 2 == 0;
        auto added = store.addRole(pub(own), "w" + std::to_string(t) + "-" + std::to_string(i),
                                   controller ? "controller" : "observer");
        EXPECT_TRUE(added) << (added ? "" : added.error().message);
        checkControllers();

        auto h = signRequest(own, "GET", "/metrics", "", signedAt,
                             "own-" + std::to_string(t) + "-" + std::to_string(i) + "-nonce");
        ASSERT_TRUE(h);
        SignedCheck first = verify(store, *h, clock);
        EXPECT_EQ(first.outcome, SignedCheck::Outcome::kValid) << first.reason;
        EXPECT_EQ(first.key.keyID, own.keyID());
        SignedCheck again = verify(store, *h, clock);
        if (again.outcome == SignedCheck::Outcome::kValid) ++replaysAccepted;
        // A replayed header must be refused as a replay, never accepted a second time.
        EXPECT_EQ(again.reason, "nonce replay");

        // Every worker races for the same shared nonces; one may win each.
        for (int j = 0; j < kSharedNoncesPerRound; ++j) {
          const int n = i * kSharedNoncesPerRound + j;
          auto s = signRequest(watcher, "GET", "/metrics", "", signedAt,
                               "shared-nonce-" + std::to_string(n));
          ASSERT_TRUE(s);
          if (verify(store, *s, clock).outcome == SignedCheck::Outcome::kValid) {
            ++sharedAccepted[static_cast<size_t>(n)];
          }
        }

        auto removed = store.remove(own.keyID());
        // Observer removals always succeed. A controller removal fails only when that key is the
        // sole remaining controller.
        if (!removed) {
          // Only a controller that was the last one may stay.
          EXPECT_TRUE(controller);
          EXPECT_EQ(removed.error().message, kLastControllerRevoke);
        }
        checkControllers();
      }
    });
  }
  // A revoker keeps taking the root controller away and bringing it back,
  // so worker controllers are sometimes the last one.
  threads.emplace_back([&] {
    // The revoker stops after 64 rounds or once the workers are done, whichever comes first.
    for (int r = 0; r < 64 && !workersDone.load(); ++r) {
      auto removed = store.remove(root.keyID());
      if (removed) {
        checkControllers();
        EXPECT_TRUE(store.addRole(pub(root), "root", "controller"));
      } else {
        EXPECT_EQ(removed.error().message, kLastControllerRevoke);
      }
      checkControllers();
    }
  });
  for (int t = 0; t < kWorkers; ++t) threads[static_cast<size_t>(t)].join();
  // The flag is set only after every worker has joined, so the revoker never runs alone past the
  // workers' end.
  workersDone = true;
  threads.back().join();

  EXPECT_EQ(controllerGaps.load(), 0);
  EXPECT_EQ(replaysAccepted.load(), 0);
  for (size_t n = 0; n < sharedAccepted.size(); ++n) {
    EXPECT_EQ(sharedAccepted[n].load(), 1) << "shared nonce " << n;
  }
  EXPECT_GE(store.roleCounts()["controller"], 1u);

  // A second store reading the same file must list exactly what the first store holds in memory.
  KeyStore reread(path, clock, audit);
  ASSERT_TRUE(reread.load());
  EXPECT_EQ(listed(reread), listed(store));
  // A worker key may only outlive its round as the then-last controller.
  for (const auto& k : store.list()) {
    if (k.keyID != root.keyID() && k.keyID != watcher.keyID()) {
      EXPECT_EQ(k.role, "controller") << k.label;
    }
  }
}

}  // namespace
}  // namespace qv::api
