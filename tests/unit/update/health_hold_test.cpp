// Every row of the receipt's state table at the candidate's start-up and
// after its hold, on a fake clock with the running executable's path, digest
// and version given by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "api/request_signing.h"
#include "core/state_files.h"
#include "support/fake_clock.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/fakes/scripted_state_writer.h"
#include "support/temp_dir.h"
#include "update/health_hold.h"

namespace qv::update {
namespace {

// Each digest is 64 lower-case hex characters, and the two differ, so the hold can tell from the
// runningDigest callback whether the candidate or the previous build is running.
const std::string kCandidateDigest(64, 'b');
const std::string kPreviousDigest(64, 'a');

// Each test builds a fresh fixture. The hold's callbacks read path, digest and version as plain
// fields, so a test can change them after construction and before begin(). That makes the running
// executable look like the candidate, the previous build, or one that cannot be identified.
struct HoldFixture {
  testing::TempDir dir;
  testing::FakeClock clock;
  testing::RecordingAuditSink audit;
  testing::ScriptedStateWriter writer;
  std::string state = dir.file("state");
  // The executable starts out holding "candidate bytes", so after a restore a test can tell by its
  // content whether the retained copy replaced it.
  std::string executable = dir.write("bin/qvwarden", "candidate bytes", 0755);
  // Members initialise in declaration order, so the store must come after state, writer and clock,
  // which it is built from.
  UpdateReceipts receipts{state, writer, clock};
  std::string path = executable;
  std::string digest = kCandidateDigest;
  std::string version = "1.30.0";

  // Returns a new hold on each call. Its lambdas capture this, so the fixture must outlive the
  // hold and anything it starts.
  UpdateHealthHold hold() {
    return UpdateHealthHold(receipts, clock, audit,
                            {.stateDir = state,
                             .version = version,
                             .executablePath = [this] { return path; },
                             .runningDigest = [this] { return digest; }});
  }
  // Saves a valid pending receipt for 1.29.0 to 1.30.0 with the given start count: 0 before the
  // candidate's first start, 1 after it. An ASSERT here ends only this helper, not the test.
  void pending(int starts) {
    UpdateReceipt r;
    r.state = std::string(kPending);
    r.fromVersion = "1.29.0";
    r.toVersion = "1.30.0";
    r.fromSHA256 = kPreviousDigest;
    r.toSHA256 = kCandidateDigest;
    // A base64 form of 64 bytes; the receipt tests show that 63 bytes make a receipt invalid.
    r.candidateSignature = api::base64Encode(std::string(64, 's'));
    r.releaseKeyFingerprint = std::string(64, 'c');
    r.startedAt = "2026-12-16T09:00:00Z";
    r.starts = starts;
    r.reason = "candidate accepted; awaiting first start and health hold";
    ASSERT_TRUE(receipts.save(r));
  }
  // Puts the retained copy at state/qvwarden.rollback, the file a second start restores from.
  void retained() { dir.write("state/qvwarden.rollback", "previous bytes", 0755); }
  // A missing or unreadable receipt is flagged as a failure, and a default receipt is returned so
  // the remaining field checks can still run.
  UpdateReceipt receipt() {
    auto r = receipts.read();
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : UpdateReceipt{};
  }
};

// With no receipt, begin() answers false (keep running) and writes nothing.
TEST(HealthHoldTest, NothingPendingLeavesStartUpAlone) {
  HoldFixture f;
  auto none = f.hold();
  auto got = none.begin();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_FALSE(f.receipts.read()->has_value());
  // The same fixture is reused for every final state: each pass overwrites the receipt. A final
  // receipt must come back byte for byte unchanged, and no audit record may appear.
  for (auto final : {kHealthy, kFailed, kRolledBack, kRollbackFailed}) {
    f.pending(1);
    UpdateReceipt r = f.receipt();
    r.state = std::string(final);
    ASSERT_TRUE(f.receipts.save(r));
    auto h = f.hold();
    auto settled = h.begin();
    ASSERT_TRUE(settled.has_value());
    EXPECT_FALSE(*settled);
    EXPECT_EQ(encodeUpdateReceipt(f.receipt()), encodeUpdateReceipt(r)) << final;
  }
  EXPECT_TRUE(f.audit.records().empty());
}

// This receipt parses, but starts 2 breaks the rules, so start-up stops with an error.
TEST(HealthHoldTest, AnInvalidReceiptStopsStartUp) {
  HoldFixture f;
  ASSERT_TRUE(writePrivateFileAtomicVerified(f.receipts.path(),
                                             R"({"schema":1,"state":"pending","starts":2})"));
  auto h = f.hold();
  auto got = h.begin();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "update receipt is invalid");
  // The receipt file is emptied, unlinked and replaced by a directory of the same name, so the
  // read fails as unsafe rather than as invalid.
  ASSERT_TRUE(writePrivateFileAtomicVerified(f.receipts.path(), ""));
  ::unlink(f.receipts.path().c_str());
  ASSERT_EQ(::mkdir(f.receipts.path().c_str(), 0700), 0);
  // The same hold is asked again and now reports the new error, so begin() reads the receipt
  // afresh on each call.
  auto unreadable = h.begin();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message, "update receipt cannot be read safely");
}

// An empty executable path leaves the candidate unidentified. Start-up fails, and the receipt
// becomes final as rollback_failed with a finish time.
TEST(HealthHoldTest, UnknownRunningExecutableFailsStartUp) {
  HoldFixture f;
  f.pending(0);
  f.path.clear();
  auto h = f.hold();
  auto got = h.begin();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "pending update candidate identity is unavailable");
  EXPECT_EQ(f.receipt().state, "rollback_failed");
  EXPECT_EQ(f.receipt().reason, "could not identify the running candidate");
  EXPECT_FALSE(f.receipt().finishedAt.empty());
}

// The running digest equals the receipt's fromSHA256, so the previous build is running. The
// receipt becomes rolled_back, start-up continues, and no audit record is made.
TEST(HealthHoldTest, PreviousExecutableRunningMeansRolledBack) {
  HoldFixture f;
  f.pending(0);
  f.digest = kPreviousDigest;
  auto h = f.hold();
  auto got = h.begin();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_EQ(f.receipt().state, "rolled_back");
  EXPECT_EQ(f.receipt().reason, "the retained binary is running instead of the pending candidate");
  EXPECT_TRUE(f.audit.records().empty());
}

// begin() raises starts from 0 to 1 and answers false. The hold then waits 30 seconds on the fake
// clock, marks the receipt healthy and writes one successful audit record.
TEST(HealthHoldTest, FirstStartCountsItselfAndTheHoldMakesItHealthy) {
  HoldFixture f;
  f.pending(0);
  {
    auto h = f.hold();
    auto got = h.begin();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(*got);
    // join() waits for the hold to finish before the receipt and the clock are checked.
    h.join();
  }
  EXPECT_EQ(f.clock.slept(), std::chrono::seconds(30));
  UpdateReceipt r = f.receipt();
  EXPECT_EQ(r.state, "healthy");
  EXPECT_EQ(r.starts, 1);
  EXPECT_EQ(r.reason, "candidate remained healthy for the 30-second hold");
  EXPECT_FALSE(r.finishedAt.empty());
  ASSERT_EQ(f.audit.records().size(), 1u);
  EXPECT_EQ(f.audit.records()[0],
            (testing::AuditRecord{"update_health_hold", "1.30.0",
                                  "candidate remained healthy for the 30-second hold", true}));
}

// If the start count cannot be saved, start-up fails and the receipt still records no start.
TEST(HealthHoldTest, FirstStartThatCannotCountItselfFailsStartUp) {
  HoldFixture f;
  f.pending(0);
  f.writer.failing = true;
  auto h = f.hold();
  auto got = h.begin();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "pending update health hold could not be persisted");
  EXPECT_EQ(f.receipt().starts, 0);
}

// The hold is not persisted: a stop before it ends leaves "pending", starts 1.
TEST(HealthHoldTest, HoldEndsWithoutChangeWhenStoppedOrWhenTheCandidateIsNotItself) {
  // Each row keeps starts at 1 and makes either the running digest or the running version differ
  // from what hold() is told to expect.
  struct Case {
    const char* name;
    std::string digest;
    std::string version;
  } cases[] = {
      {"another digest after the start", kPreviousDigest, "1.30.0"},
      {"self-test version unlike the constant", kCandidateDigest, "1.30.1"},
  };
  for (const auto& c : cases) {
    HoldFixture f;
    f.pending(1);
    f.digest = c.digest;
    f.version = c.version;
    auto h = f.hold();
    // An empty stop token is passed, so only the digest or version difference can stop the hold
    // from marking the receipt healthy.
    h.hold({}, kCandidateDigest, "1.30.0");
    EXPECT_EQ(f.receipt().state, "pending") << c.name;
    EXPECT_EQ(f.receipt().starts, 1) << c.name;
    EXPECT_TRUE(f.audit.records().empty()) << c.name;
  }
  HoldFixture f;
  f.pending(1);
  // A stop is already requested before hold() runs, so it ends without writing: the receipt stays
  // pending.
  std::stop_source stopped;
  stopped.request_stop();
  f.hold().hold(stopped.get_token(), kCandidateDigest, "1.30.0");
  EXPECT_EQ(f.receipt().state, "pending");
}

// starts 1 means the candidate already began once without finishing its hold. begin() copies the
// retained executable over the candidate, marks the receipt rolled_back and answers true, so the
// caller ends the process.
TEST(HealthHoldTest, SecondStartRestoresTheRetainedExecutable) {
  HoldFixture f;
  f.pending(1);
  f.retained();
  auto h = f.hold();
  auto got = h.begin();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got) << "the process must end";
  EXPECT_EQ(testing::readWholeFile(f.executable), "previous bytes");
  UpdateReceipt r = f.receipt();
  EXPECT_EQ(r.state, "rolled_back");
  EXPECT_EQ(r.starts, 1);
  EXPECT_EQ(r.reason, "candidate restarted before the 30-second health hold completed");
  ASSERT_EQ(f.audit.records().size(), 1u);
  EXPECT_EQ(f.audit.records()[0],
            (testing::AuditRecord{"update_rollback", "1.30.0",
                                  "candidate restarted before the 30-second health hold completed",
                                  true}));
}

// Without a retained copy the restore fails. The candidate stays at the path, the receipt becomes
// rollback_failed, and the audit record carries false.
TEST(HealthHoldTest, SecondStartWithoutTheRetainedExecutableFailsStartUp) {
  HoldFixture f;
  f.pending(1);
  auto h = f.hold();
  auto got = h.begin();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "pending update rollback failed");
  EXPECT_EQ(testing::readWholeFile(f.executable), "candidate bytes") << "candidate left in place";
  UpdateReceipt r = f.receipt();
  EXPECT_EQ(r.state, "rollback_failed");
  EXPECT_EQ(r.reason,
            "candidate restarted before the 30-second health hold completed: retained binary "
            "could not be restored");
  ASSERT_EQ(f.audit.records().size(), 1u);
  EXPECT_EQ(f.audit.records()[0],
            (testing::AuditRecord{"update_rollback", "1.30.0",
                                  "retained binary could not be restored", false}));
}

// A candidate whose self-test named another version than its constant stays
// pending through its hold and is rolled back at its next start.
TEST(HealthHoldTest, CandidateUnlikeItsSelfTestIsRolledBackNextStart) {
  // The running version 1.30.1 differs from the 1.30.0 the receipt names.
  HoldFixture f;
  f.pending(0);
  f.retained();
  f.version = "1.30.1";
  {
    auto h = f.hold();
    // The first start still counts itself, but the hold then leaves the receipt pending with
    // starts 1.
    ASSERT_FALSE(*h.begin());
    h.join();
  }
  EXPECT_EQ(f.receipt().state, "pending");
  EXPECT_EQ(f.receipt().starts, 1);
  // The next begin() sees starts 1 with a retained copy present, so it rolls back as a second
  // start does.
  auto next = f.hold();
  auto got = next.begin();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
  EXPECT_EQ(f.receipt().state, "rolled_back");
  EXPECT_EQ(testing::readWholeFile(f.executable), "previous bytes");
}

}  // namespace
}  // namespace qv::update
