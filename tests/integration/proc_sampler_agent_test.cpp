// The running agent's process sampler: processes of a scratch uid show up in
// the snapshot's `procs` and in "/prochistory".
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/agent_process.h"
#include "support/controller_session.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

// No passwd entry, so the sampler shows the uid itself.
constexpr qv::testing::ProcessUser kScratch{.uid = 64999, .gid = 64999};

// Twelve sleeping processes start under the scratch uid before the agent does, so its first sample
// can already see all of them; 300 seconds outlasts the test.
TEST(ProcSamplerAgent, CountsAScratchUsersProcesses) {
  std::vector<std::unique_ptr<qv::testing::RunningProcess>> children;
  for (int i = 0; i < 12; ++i) {
    children.push_back(qv::testing::RunningProcess::start({"/usr/bin/sleep", "300"},
                                                          {"PATH=/usr/bin:/bin"}, kScratch));
    ASSERT_TRUE(children.back());
  }
  qv::testing::TempDir dir;
  qv::testing::AgentProcess agent({});
  ASSERT_TRUE(agent.ready()) << agent.process().err();
  qv::testing::ControllerSession ctl(QV_CTL_BINARY, dir.file("ctl"), agent.port());
  // The controller's directory has to exist before enrol runs on the next line.
  std::filesystem::create_directories(dir.file("ctl"));
  ASSERT_EQ(ctl.enrol(std::string(qv::testing::kAgentTestToken)), "");

  Json procs;
  // `procs` may be absent until the sampler's first pass, so the snapshot is polled every 200 ms
  // for up to 10 seconds.
  ASSERT_TRUE(qv::testing::eventually(
      [&] {
        procs = ctl.request("GET", "/metrics")["procs"];
        return procs.is_object();
      },
      std::chrono::seconds(10), std::chrono::milliseconds(200)));
  // `total` counts every process on the host, so it is at least the twelve started here.
  EXPECT_GE(procs["total"].get<int64_t>(), 12);
  bool found = false;
  for (const auto& u : procs["topUsers"]) {
    if (u["user"] == "64999") {
      found = true;
      EXPECT_EQ(u["count"], 12);
    }
  }
  EXPECT_TRUE(found) << encodeJson(procs);

  Json history = ctl.request("GET", "/prochistory");
  EXPECT_EQ(history["schema"], 1);
  ASSERT_GE(history["samples"].size(), 1u) << encodeJson(history);
  // In the history, `top` is one string of "uid:count" pairs, and the scratch uid must appear in
  // it with all twelve.
  EXPECT_NE(history["samples"][0]["top"].get<std::string>().find("64999:12"), std::string::npos)
      << encodeJson(history);
}

}  // namespace
}  // namespace qv
