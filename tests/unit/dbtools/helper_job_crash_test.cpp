// The agent killed outright while a check runs: the receipt must load as
// interrupted afterwards and the checker must not outlive the agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/state_files.h"
#include "core/text.h"
#include "dbtools/helper_job_store.h"
#include "support/temp_dir.h"

namespace qv::dbtools {
namespace {

using qv::testing::TempDir;

// Treats a pid as gone when kill(pid, 0) fails or its stat file cannot be read. It also counts a
// zombie ('Z') as gone, because a killed but unreaped process still answers kill. The state letter
// sits two characters past the last ')', found with rfind because the command name itself may
// contain parentheses.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// Polls for at most `tries` tenths of a second.
template <class Pred>
bool eventually(Pred pred, int tries = 100) {
  for (int i = 0; i < tries; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last check after the final sleep, so the full time budget is used.
  return pred();
}

TEST(HelperJobCrash, KilledAgentLeavesAnInterruptedReceiptAndNoChecker) {
  TempDir tools, state;
  std::string pidFile = state.file("checker.pid");
  // The fake checker writes its own pid and then execs sleep, so that pid is the long-running
  // process this test watches.
  tools.write("pg_amcheck", "#!/bin/sh\necho $$ > " + pidFile + "\nexec sleep 60\n", 0755);
  std::string jobsPath = state.file("jobs.json");
  DBCredentialStore credentials(state.path());

  // The child acts as the agent: it queues one slow check and then waits in pause until it is
  // killed.
  pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    HelperJobDeps deps;
    deps.check = [&](const CommandContext& ctx, const DBCheckRequest& req, size_t o, size_t e) {
      return executeDBCheck(ctx, credentials, req, o, e, {.searchPath = tools.path(), .dirs = {}});
    };
    deps.validate = [](const DBCheckRequest&) { return std::optional<DBCheckValidationError>(); };
    deps.audit = [](std::string_view, std::string_view, std::string_view, bool) {};
    auto* store = new HelperJobStore(jobsPath, deps);  // never destroyed: the process is killed
    if (!store->load()) ::_exit(3);
    auto a = store->create("k", "slow", "postgres_integrity", {"postgres", "", "", 0, "", ""});
    if (a.status != 200) ::_exit(4);
    for (;;) ::pause();
  }

  // Waiting for the newline ensures the pid file is fully written before it is parsed.
  ASSERT_TRUE(eventually([&] {
    auto text = readFile(pidFile);
    return text && text->find('\n') != std::string::npos;
  })) << "the checker never started";
  auto checker = parseInt64(trimSpace(*readFile(pidFile)));
  ASSERT_TRUE(checker);
  ASSERT_FALSE(processGone(static_cast<pid_t>(*checker)));

  // SIGKILL gives the agent no chance to update its receipt or stop the checker; waitpid reaps it
  // so its pid is released.
  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(agent, &status, 0), agent);
  EXPECT_TRUE(eventually([&] { return processGone(static_cast<pid_t>(*checker)); }))
      << "the checker outlived the agent";

  // A fresh store with empty dependencies loads the receipt that the killed agent left on disk.
  HelperJobStore restarted(jobsPath, {});
  ASSERT_TRUE(restarted.load());
  Json jobs = restarted.list("k");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["state"], "interrupted");
  EXPECT_EQ(jobs[0]["phase"], "Helper restarted before the job finished");
  EXPECT_EQ(jobs[0]["clientReference"], "slow");
}

}  // namespace
}  // namespace qv::dbtools
