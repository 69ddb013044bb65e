/*
 * Builds the agent's command line and environment, then either runs the agent to its end or starts
 * it as a long-running child. The environment holds PATH (with an optional prefix), then the state
 * path, the listen list and the token, then the test's extra entries. AgentProcess first fills in
 * what the settings leave open, a scratch state file and a free port. It then waits for the
 * listening line, takes the certificate fingerprint from it and polls until a connection succeeds.
 * Failures after the start become test failures and leave ready_ false instead of throwing.
 */
#include "agent_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <stdexcept>
#include <thread>

#include "free_port.h"
#include "tls_test_client.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

std::string listenValue(const AgentSettings& settings) {
  std::string loopback = "127.0.0.1:" + std::to_string(settings.port);
  return settings.extraListen.empty() ? loopback : settings.extraListen + "," + loopback;
}

// A TCP connection to the agent's port from where the launcher runs things.
bool acceptsThroughLauncher(const AgentSettings& settings) {
  std::vector<std::string> argv = settings.launcher;
  // Bash's /dev/tcp redirection opens the connection, so exit status 0 means the connect
  // succeeded, and the 5-second limit bounds an attempt that hangs.
  argv.insert(argv.end(), {"/bin/bash", "-c",
                           "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(settings.port)});
  return runProcess(argv, pathOnlyEnvironment(), 5s).status == 0;
}

}  // namespace

std::vector<std::string> agentArgv(const AgentSettings& settings) {
  std::vector<std::string> argv = settings.launcher;
  argv.push_back(settings.executable.empty() ? std::string(QV_AGENT_BINARY) : settings.executable);
  return argv;
}

std::vector<std::string> agentEnvironment(const AgentSettings& settings) {
  AgentSettings s = settings;
  // Works on a copy, so a port picked here leaves the caller's settings unchanged.
  if (s.port == 0) s.port = freePort();
  auto env = pathOnlyEnvironment();
  if (!s.pathPrefix.empty()) {
    for (auto& e : env) {
      // substr(5) drops "PATH=", so prefix "/opt/x" with "PATH=/usr/bin" gives
      // "PATH=/opt/x:/usr/bin".
      if (e.starts_with("PATH=")) e = "PATH=" + s.pathPrefix + ":" + e.substr(5);
    }
  }
  env.push_back("QVWARDEN_STATE=" + s.state);
  env.push_back("QVWARDEN_LISTEN=" + listenValue(s));
  env.push_back("QVWARDEN_TOKEN=" + s.token);
  env.insert(env.end(), s.env.begin(), s.env.end());
  return env;
}

ProcessResult runAgentToEnd(const AgentSettings& settings, std::chrono::milliseconds timeout) {
  return runProcess(agentArgv(settings), agentEnvironment(settings), timeout);
}

AgentProcess::AgentProcess(AgentSettings settings) : settings_(std::move(settings)) {
  // A test writing to an agent that hung up must see a failed write, not end.
  ::signal(SIGPIPE, SIG_IGN);
  if (settings_.state.empty()) {
    scratch_ = std::make_unique<TempDir>();
    settings_.state = scratch_->file("state");
  }
  // Port and state are fixed before agentArgv and agentEnvironment run, so port() and listen()
  // describe exactly what the agent was told.
  if (settings_.port == 0) settings_.port = freePort();
  listen_ = listenValue(settings_);
  process_ = RunningProcess::start(agentArgv(settings_), agentEnvironment(settings_));
  if (!process_) throw std::runtime_error("could not start " QV_AGENT_BINARY);
  if (!process_->waitForOutput("(cert sha256=", 10s)) {
    ADD_FAILURE() << "no listening line from the agent: " << process_->err();
    return;
  }
  // Needs exactly 64 lowercase hex digits, the closing parenthesis and a newline; group 1 is the
  // fingerprint.
  static const std::regex kAnnounced(R"(\(cert sha256=([0-9a-f]{64})\)\n)");
  std::smatch m;
  const std::string out = process_->out();
  if (!std::regex_search(out, m, kAnnounced)) {
    ADD_FAILURE() << "listening line without a fingerprint: " << out;
    return;
  }
  fingerprint_ = m[1].str();
  // The listener opens right after the line.
  for (int i = 0; i < 100 && !ready_ && !process_->wait(0ms); ++i) {
    ready_ = settings_.launcher.empty() ? TlsTestClient::connect(settings_.port) != nullptr
                                        : acceptsThroughLauncher(settings_);
    if (!ready_) std::this_thread::sleep_for(50ms);
  }
  if (!ready_) ADD_FAILURE() << "agent does not accept TLS connections: " << process_->err();
}

std::optional<ProcessResult> AgentProcess::stop() {
  process_->sendSignal(SIGTERM);  // refused only when it has ended already: wait() has its result
  return process_->wait(10s);
}

}  // namespace qv::testing
