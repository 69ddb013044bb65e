// The agent id: 32 lower-case hex characters of random, created once in the
// state directory and naming this agent in events, notifications and reports.
#pragma once

#include <string>

#include "base/result.h"

namespace qv {

inline constexpr const char* kAgentIdFileName = "agent-id";

Result<std::string> loadOrCreateID(const std::string& stateDir);

}  // namespace qv
