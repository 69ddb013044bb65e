/*
 * Picks a run mode from the command line, then either finishes a one-shot mode (self-test text,
 * sentinel notice, read-only certification, one user-mode pass, the privilege broker service) or
 * runs the long-lived agent. Each branch builds its own real effects as locals, so they live only
 * for that mode's call and nothing is shared between modes.
 */
#include "app/agent_main.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "actions/privilege_broker_client.h"
#include "actions/privilege_broker_server.h"
#include "app/agent.h"
#include "app/certification.h"
#include "app/run_modes.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/id_source.h"
#include "core/log.h"
#include "core/runners.h"
#include "core/state_writer.h"
#include "core/http_client.h"
#include "monitor/user_mode.h"

namespace qv {
namespace {

// One user-mode pass with real effects: no server, no broker, no state writer
// of the agent's (the pass writes only its user's own folder).
int runUserOnce() {
  SystemClock clock;
  SystemCommandRunner runner;
  CurlHttpClient client(CurlHttpClientOptions{});
  // An unset environment variable comes back as nullopt rather than as a string.
  return monitor::runUserMode({.clock = clock,
                               .runner = runner,
                               .client = client,
                               .err = std::cerr,
                               .env = [](const char* name) -> std::optional<std::string> {
                                 const char* value = std::getenv(name);
                                 if (value == nullptr) return std::nullopt;
                                 return std::string(value);
                               },
                               .uid = static_cast<uint32_t>(::getuid()),
                               .homeOf = {},
                               .adjustMetrics = {}});
}

// The agent as the executable runs it: real effects, built here once.
int runAgent() {
  SystemClock clock;
  SystemCommandRunner runner;
  broker::SocketBrokerClient broker(clock);
  RandomIdSource ids;
  PrivateStateWriter writer;
  // The effects are declared before the agent, which keeps references to them; locals are
  // destroyed in reverse order, so the agent goes first and they outlive it.
  Agent agent(loadConfig(), {clock, runner, broker, ids, writer});
  // A failed start-up returns its own exit status without serving.
  if (int status = agent.start(); status != 0) return status;
  return agent.serve();
}

}  // namespace

int agentMain(int argc, const char* const* argv) {
  // Only kAgent leaves the switch; every other mode returns its status from inside it.
  switch (selectRunMode(argc, argv)) {
    case RunMode::kSelfTest:
      std::cout << selfTestText() << std::flush;
      return 0;
    case RunMode::kSentinel:
      std::cout << kSentinelNotice << "\n" << std::flush;
      return 0;
    // The braces confine runner and clock to this case.
    case RunMode::kCertifyReadOnly: {
      SystemCommandRunner runner;
      SystemClock clock;
      return writeReadOnlyCertification(std::cout, runner, clock);
    }
    case RunMode::kUserOnce:
      return runUserOnce();
    case RunMode::kBrokerService:
      return broker::runBrokerService();
    case RunMode::kAgent:
      break;
  }
  return runAgent();
}

}  // namespace qv
