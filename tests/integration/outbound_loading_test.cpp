// libcurl and what it pulls in are loaded only once the agent makes its first
// outbound request: an agent that never talks out does not map them, one with
// a control server does, and its pushes arrive.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/agent_process.h"
#include "support/recording_receiver.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

bool mapsLibcurl(pid_t pid) {
  return testing::readWholeFile("/proc/" + std::to_string(pid) + "/maps").find("/libcurl.so") !=
         std::string::npos;
}

TEST(OutboundClientLoading, LibcurlIsMappedOnlyOnceTheAgentTalksOut) {
  testing::AgentProcess quiet({});
  ASSERT_TRUE(quiet.ready()) << quiet.process().err();
  std::this_thread::sleep_for(2500ms);  // a few background cycles
  EXPECT_FALSE(mapsLibcurl(quiet.process().pid()))
      << "an agent with nothing to send loaded libcurl";

  testing::TempDir dir;
  testing::RecordingReceiver control;
  dir.write("config.json", R"({"mode":["reporter"],"control":{"url":")" + control.url() +
                               R"("},"intervalSec":1})");
  testing::AgentProcess reporter(
      {.env = {"QVWARDEN_CONFIG_JSON=" + dir.file("config.json")}});
  ASSERT_TRUE(reporter.ready()) << reporter.process().err();
  ASSERT_TRUE(control.waitForRequests(1, 20s)) << reporter.process().err();
  EXPECT_EQ(control.requests().front().target, "/ingest");
  EXPECT_TRUE(mapsLibcurl(reporter.process().pid()));
}

}  // namespace
}  // namespace qv
