// The built agent run by a test as an operator runs it: a state directory (the
// test's own or a fresh one), a loopback port, a bootstrap token and nothing
// else in its environment but PATH and what the test adds. Started and waited for
// until it completes TLS handshakes; stop() ends it with SIGTERM, and when the
// object goes away whatever still runs is killed with its process group.
//
//   AgentProcess agent({});  // or ({.state = dir.file("state")}) to keep it across restarts
//   ASSERT_TRUE(agent.ready()) << agent.process().err();
//   auto c = TlsTestClient::connect(agent.port());
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process_runner.h"
#include "temp_dir.h"

namespace qv::testing {

// Long enough for the agent to accept it as a bootstrap credential.
inline constexpr std::string_view kAgentTestToken = "integration-token-0123456789abcdef";

struct AgentSettings {
  std::string state{};  // QVWARDEN_STATE; empty: a fresh one that goes with the AgentProcess
  std::string token = std::string(kAgentTestToken);  // QVWARDEN_TOKEN
  uint16_t port = 0;                                 // loopback port; 0 picks a free one
  std::string extraListen{};                         // endpoints listed before the loopback one
  std::string pathPrefix{};                          // searched before the test's own PATH
  std::vector<std::string> env{};                    // further NAME=value entries
  // Put before the agent's argv, e.g. {"/usr/sbin/ip", "netns", "exec", "NAME"}
  // for an agent in a network namespace of the test's own (it must exec the
  // agent, so the pid stays the agent's). Readiness is then a TCP connect run
  // through the same launcher, since the test's own loopback is another one.
  std::vector<std::string> launcher{};
  // The program to run; empty: the built agent (a copy lets an update replace it).
  std::string executable{};
};

// The command line for `settings`: the launcher, then the program.
std::vector<std::string> agentArgv(const AgentSettings& settings);

// The environment the agent gets for `settings` (a free port when none is set).
// `settings.state` must be set here.
std::vector<std::string> agentEnvironment(const AgentSettings& settings);

// The agent run to its end within `timeout`: for start-ups that must refuse.
ProcessResult runAgentToEnd(const AgentSettings& settings,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));

class AgentProcess {
 public:
  // Starts the agent and waits (bounded) for its listening line and a first TLS
  // handshake; what goes wrong then is a test failure and leaves ready() false.
  // Throws when the executable cannot be started at all.
  explicit AgentProcess(AgentSettings settings);
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool ready() const { return ready_; }
  uint16_t port() const { return settings_.port; }
  // What QVWARDEN_LISTEN said: the extra endpoints, then 127.0.0.1:port().
  const std::string& listen() const { return listen_; }
  // The certificate SHA-256 the listening line announced.
  const std::string& fingerprint() const { return fingerprint_; }

  // SIGTERM, then up to 10 seconds for the agent to end; nullopt when it did not.
  std::optional<ProcessResult> stop();

  // The running child: its output, signals and end.
  RunningProcess& process() { return *process_; }

 private:
  std::unique_ptr<TempDir> scratch_;  // holds the state directory the test did not choose
  AgentSettings settings_;
  std::string listen_;
  std::string fingerprint_;
  std::unique_ptr<RunningProcess> process_;  // never null once constructed
  bool ready_ = false;
};

}  // namespace qv::testing
