#include "app/agent_startup.h"

#include <iostream>

namespace qv {

int startAgent(Config) {
  std::cerr << "qvwarden: the agent is not available in this build yet\n";
  return 1;
}

}  // namespace qv
