#include "app/agent_main.h"

#include <cstdio>
#include <iostream>

#include "app/run_modes.h"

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
      return modeNotAvailable("--certify-read-only");
    case RunMode::kUserOnce:
      return modeNotAvailable("--user-once");
    case RunMode::kBrokerService:
      return modeNotAvailable("--broker-service");
    case RunMode::kAgent:
      break;
  }
  std::cerr << "qvwarden: the agent is not available in this build yet\n";
  return 1;
}

}  // namespace qv
