#include "app/agent_main.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <utility>

#include "app/agent_startup.h"
#include "app/certification.h"
#include "actions/privilege_broker_server.h"
#include "app/run_modes.h"
#include "core/config.h"
#include "core/listen_policy.h"
#include "platform/system_info.h"

namespace qv {
namespace {

int modeNotAvailable(const char* mode) {
  std::cerr << "qvwarden: " << mode << " is not available in this build\n";
  return 1;
}

}  // namespace

int agentMain(int argc, const char* const* argv) {
  switch (selectRunMode(argc, argv)) {
    case RunMode::kSelfTest:
      std::cout << selfTestText() << std::flush;
      return 0;
    case RunMode::kSentinel:
      std::cout << kSentinelNotice << "\n" << std::flush;
      return 0;
    case RunMode::kCertifyReadOnly:
      return writeReadOnlyCertification(std::cout);
    case RunMode::kUserOnce:
      return modeNotAvailable("--user-once");
    case RunMode::kBrokerService:
      return broker::runBrokerService();
    case RunMode::kAgent:
      break;
  }
  // Nothing below may touch the state directory until both refusals have had their say.
  Config config = loadConfig();
  if (std::string reason = validateAgentListenAddresses(config.listen, platform::kPlatformName);
      !reason.empty()) {
    std::cerr << "qvwarden: unsafe listen configuration: " << reason << "\n";
    return 2;
  }
  if (config.token.empty()) {
    std::cerr << "qvwarden: no token set (QVWARDEN_TOKEN or token= in config). "
                 "Refusing to start.\n";
    return 2;
  }
  return startAgent(std::move(config));
}

}  // namespace qv
