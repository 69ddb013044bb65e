// How a running check ends when the agent does: killed outright, or stopped
// in an orderly shutdown. Either way the checker must not outlive the agent
// and the job must load as interrupted afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/state_files.h"
#include "core/text.h"
#include "dbtools/job_runner.h"
#include "support/fakes/fixed_id_source.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/fakes/scripted_state_writer.h"
#include "support/temp_dir.h"

namespace qv::dbtools {
namespace {

using qv::testing::FixedIdSource;
using qv::testing::readWholeFile;
using qv::testing::RecordingAuditSink;
using qv::testing::ScriptedStateWriter;
using qv::testing::TempDir;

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
  return pred();
}

// A real job store and runner over a state directory, with a "pg_amcheck"
// that records its pid and sleeps.
struct Agent {
  explicit Agent(const TempDir& state, const TempDir& tools)
      : credentials(state.path(), audit),
        jobs(state.file("jobs.json"), {clock, ids, audit, writer, health, credentials}),
        checks(credentials, {.searchPath = tools.path(), .dirs = {}}),
        runner(jobs, checks, clock) {}

  SystemClock clock;
  FixedIdSource ids;
  RecordingAuditSink audit;
  ScriptedStateWriter writer;
  StateHealth health;
  DBCredentialStore credentials;
  HelperJobStore jobs;
  SystemDBCheckRunner checks;
  JobRunner runner;
};

struct SlowChecker {
  TempDir tools, state;
  std::string pidFile = state.file("checker.pid");
  SlowChecker() {
    tools.write("pg_amcheck", "#!/bin/sh\necho $$ > " + pidFile + "\nexec sleep 60\n", 0755);
  }
  // The checker's pid once it has started.
  std::optional<pid_t> waitStarted() const {
    bool started = eventually([&] {
      auto text = readFile(pidFile);
      return text && text->find('\n') != std::string::npos;
    });
    if (!started) return std::nullopt;
    auto pid = parseInt64(trimSpace(*readFile(pidFile)));
    if (!pid) return std::nullopt;
    return static_cast<pid_t>(*pid);
  }
};

// What a later start of the agent reports about the jobs of key "k".
Json jobsAfterRestart(const TempDir& state, const TempDir& tools) {
  Agent restarted(state, tools);
  EXPECT_TRUE(restarted.jobs.load());
  Json out = Json::array();
  for (const auto& job : restarted.jobs.list("k")) {
    out.push_back(helperJobJson(job, JobView::kOwner));
  }
  return out;
}

TEST(HelperJobCrash, KilledAgentLeavesAnInterruptedReceiptAndNoChecker) {
  SlowChecker slow;
  pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    Agent child(slow.state, slow.tools);  // never destroyed: the process is killed
    if (!child.jobs.load()) ::_exit(3);
    child.runner.start();
    if (!child.jobs.create("k", "slow", "postgres_integrity", {"postgres", "", "", 0, "", ""}))
      ::_exit(4);
    for (;;) ::pause();
  }

  auto checker = slow.waitStarted();
  ASSERT_TRUE(checker) << "the checker never started";
  ASSERT_FALSE(processGone(*checker));

  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(agent, &status, 0), agent);
  EXPECT_TRUE(eventually([&] { return processGone(*checker); }))
      << "the checker outlived the agent";

  Json jobs = jobsAfterRestart(slow.state, slow.tools);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["state"], "interrupted");
  EXPECT_EQ(jobs[0]["phase"], "Helper restarted before the job finished");
  EXPECT_EQ(jobs[0]["clientReference"], "slow");
}

TEST(JobRunner, StopCutsTheRunningCheckOffAndLeavesTheJobInterruptedForTheNextStart) {
  SlowChecker slow;
  std::string id;
  {
    Agent agent(slow.state, slow.tools);
    ASSERT_TRUE(agent.jobs.load());
    agent.runner.start();
    auto created =
        agent.jobs.create("k", "slow", "postgres_integrity", {"postgres", "", "", 0, "", ""});
    ASSERT_TRUE(created);
    id = created->id;
    auto checker = slow.waitStarted();
    ASSERT_TRUE(checker) << "the checker never started";

    agent.runner.stop();  // returns once the check has ended, long before the checker would
    EXPECT_TRUE(processGone(*checker)) << "stop() returned with the checker still running";
    EXPECT_EQ(agent.jobs.state(id), JobState::kRunning) << "the shutdown gives no final state";
    EXPECT_EQ(agent.audit.ops(), std::vector<std::string>{"job_create"});
    auto stored = parseJson(readWholeFile(slow.state.file("jobs.json")));
    ASSERT_TRUE(stored && stored->size() == 1u);
    EXPECT_EQ((*stored)[0]["state"], "running");
  }

  Json jobs = jobsAfterRestart(slow.state, slow.tools);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["id"], id);
  EXPECT_EQ(jobs[0]["state"], "interrupted");
  EXPECT_EQ(jobs[0]["phase"], "Helper restarted before the job finished");
}

}  // namespace
}  // namespace qv::dbtools
