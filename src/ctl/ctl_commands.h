// qvwarden-ctl's commands: key pair creation, trust-on-first-use pinning of
// the agent's certificate, the bootstrap enrolment with the bearer
// credential, and signed requests. Kept apart from main so tests drive it.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "ctl/controller_key.h"

namespace qv::ctl {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;  // the agent answered with a non-2xx status
inline constexpr int kExitUsage = 2;
inline constexpr int kExitLocal = 3;  // key, pin, file or connection trouble

inline constexpr const char* kAgentFileName = "agent.json";
inline constexpr const char* kDefaultAgentURL = "https://127.0.0.1:8799";

// args excludes the program name. The answer body goes to `out`, the status
// and messages to `err`.
int runCtl(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
           std::ostream& err);

}  // namespace qv::ctl
