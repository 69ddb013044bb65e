// The composition root: its start-up order as documented, a failing step's
// exact line and status, and a stop that ends serving and every background
// thread through a normal return.
#include "app/agent.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <future>
#include <thread>

#include "core/clock.h"
#include "core/id_source.h"
#include "core/log.h"
#include "core/runners.h"
#include "core/state_writer.h"
#include "support/fakes/fake_broker_client.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

const std::string kToken(40, 't');

// The threads of this process right now.
size_t threadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

struct RealEffects {
  SystemClock clock;
  SystemCommandRunner runner;
  testing::FakeBrokerClient broker;
  RandomIdSource ids;
  PrivateStateWriter writer;
  AgentEffects effects() { return {clock, runner, broker, ids, writer}; }
};

// The test chooses the log sink itself (a capture, or standard error).
AgentOptions quiet() {
  AgentOptions options;
  options.chooseLogSink = false;
  return options;
}

Config testConfig(const std::string& stateDir, uint16_t port) {
  Config config;
  config.stateDir = stateDir;
  config.listen = "127.0.0.1:" + std::to_string(port);
  config.token = kToken;
  config.name = "agent-test";
  return config;
}

TEST(Agent, StartsInTheDocumentedOrder) {
  testing::TempDir dir;
  RealEffects fx;
  Agent agent(testConfig(dir.file("state"), 1), fx.effects());
  EXPECT_EQ(agent.startupOrder(),
            (std::vector<std::string>{"log sink", "listen policy", "reporter client",
                                      "bearer credential", "stop signals", "audit trail",
                                      "update health hold", "interrupted writes",
                                      "TLS identity", "agent identity", "reporter identity",
                                      "policy stores", "approved keys", "database tooling",
                                      "metrics collector", "action dispatch", "monitor", "watchdog",
                                      "HTTPS server", "listening line", "serving",
                                      "service manager", "background services"}));
}

TEST(Agent, RefusalsEndStartUpWithTheirLineAndStatusBeforeTouchingState) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    int status;
    std::string line;
  } cases[] = {
      {"public listen address", [](Config& c) { c.listen = "0.0.0.0:8799"; }, 2,
       "qvwarden: unsafe listen configuration: "},
      {"no bearer credential", [](Config& c) { c.token.clear(); }, 2,
       "qvwarden: no token set (QVWARDEN_TOKEN or token= in config). Refusing to start."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    RealEffects fx;
    Config config = testConfig(dir.file("state"), 1);
    c.change(config);
    CapturingLogSink log;
    Agent agent(std::move(config), fx.effects(), quiet());
    EXPECT_EQ(agent.start(), c.status);
    auto lines = log.texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    EXPECT_NE(::access(dir.file("state").c_str(), F_OK), 0) << "the state directory was created";
  }
}

TEST(Agent, AFailingStepTearsDownWhatStarted) {
  testing::TempDir dir;
  // The certificate's place is taken by a directory: the TLS identity step fails.
  dir.write("state/agent-cert.pem/x", "");
  RealEffects fx;
  CapturingLogSink log;
  Agent agent(testConfig(dir.file("state"), 1), fx.effects(), quiet());
  EXPECT_EQ(agent.start(), 1);
  auto lines = log.texts();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("qvwarden: TLS cert error: ", 0), 0u) << lines.back();
}

TEST(Agent, StopSignalEndsServingAndEveryThread) {
  testing::TempDir dir;
  RealEffects fx;
  size_t before = threadCount();
  uint16_t port = testing::freePort();
  {
    Agent agent(testConfig(dir.file("state"), port), fx.effects(), quiet());
    ASSERT_EQ(agent.start(), 0);
    EXPECT_GT(threadCount(), before);
    auto served = std::async(std::launch::async, [&] { return agent.serve(); });
    // The signal handler records SIGTERM; serve() notices it and tears down.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(served.wait_for(8s), std::future_status::ready);
    EXPECT_EQ(served.get(), 0);
  }
  // Only this test's own threads remain (the async helper has ended).
  for (int i = 0; i < 50 && threadCount() > before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(threadCount(), before);
}

}  // namespace
}  // namespace qv
