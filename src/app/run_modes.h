// Command-line mode selection and the one-shot modes that need no agent
// start-up: the self-test object and the sentinel notice.
#pragma once

#include <ostream>
#include <string>

namespace qv {

enum class RunMode { kAgent, kSelfTest, kCertifyReadOnly, kSentinel, kUserOnce, kBrokerService };

// A mode is chosen only for exactly one argument that is one of the mode
// texts; anything else (none, unknown, two or more) runs the agent.
RunMode selectRunMode(int argc, const char* const* argv);

// The self-test object with its newline: sorted keys, read by the self-update
// candidate check.
std::string selfTestText();

inline constexpr std::string_view kSentinelNotice =
    "qvwarden: the reboot sentinel is a separate companion program on linux; "
    "this executable has nothing to do for it.";

}  // namespace qv
