// An update killed at its riskiest moments (after the rollback copy, after the
// receipt, right after the rename) never leaves the executable's path without
// a complete executable that runs, and the next start settles the receipt.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/file_digest.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/process_runner.h"
#include "update/health_hold.h"
#include "update_fixture.h"

namespace qv::update {
namespace {

TEST(UpdateCrashSafetyTest, KilledMidInstallTheExecutableStillRunsAndTheNextStartSettles) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The child is forked while the release server's thread runs; under a
  // sanitizer it can inherit the sanitizer allocator's lock held and hang.
  GTEST_SKIP() << "forks a threaded process: runs in the plain build only";
#endif
  struct Case {
    UpdateStage stage;
    const char* name;
    bool installed;            // the candidate is at the path after the kill
    const char* settledState;  // the receipt after the next start ("" : none)
  } cases[] = {
      {UpdateStage::kRollbackCopied, "after the rollback copy", false, ""},
      {UpdateStage::kReceiptWritten, "after the receipt", false, "rolled_back"},
      {UpdateStage::kInstalled, "right after the rename", true, "healthy"},
  };
  for (const auto& c : cases) {
    UpdateFixture f;
    const std::string good = goodRelease();
    f.server.serve(serving(good));
    const UpdateStage stage = c.stage;
    f.stageHook = [stage](UpdateStage at) {
      if (at == stage) ::raise(SIGKILL);
    };
    UpdateRequest request = f.request(good);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Outcome got = f.updater().doUpdate(request, kPeer);
      ::_exit(got.ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name << ": " << status;

    const std::string bytes = testing::readWholeFile(f.executable);
    EXPECT_EQ(bytes, c.installed ? good : kPreviousBytes) << c.name;
    auto ran = testing::runProcess({f.executable}, testing::pathOnlyEnvironment());
    EXPECT_EQ(ran.status, 0) << c.name;
    EXPECT_FALSE(ran.out.empty()) << c.name;

    // The next start is whatever the path holds now.
    testing::RecordingAuditSink audit;
    UpdateHealthHold hold(f.receipts, f.clock, audit,
                          {.stateDir = f.state,
                           .version = "1.30.0",
                           .executablePath = [&f] { return f.executable; },
                           .runningDigest = [&f] { return fileSHA256(f.executable); }});
    auto settled = hold.begin();
    ASSERT_TRUE(settled.has_value()) << c.name << ": " << settled.error().message;
    EXPECT_FALSE(*settled) << c.name;
    hold.join();
    auto receipt = f.receipts.read();
    ASSERT_TRUE(receipt.has_value()) << c.name;
    EXPECT_EQ(*receipt ? (*receipt)->state : std::string(), c.settledState) << c.name;
  }
}

}  // namespace
}  // namespace qv::update
