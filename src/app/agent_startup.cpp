/*
 * Starts the agent in a fixed order: stop-signal handlers, the audit trail's state folder, the TLS
 * identity and agent id, caps and access control, database tooling, then the HTTPS server and its
 * routes. It then serves until a stop signal or until serving ends, and leaves through _Exit.
 * Serving and signal waiting run on two detached threads that share an Outcome; the calling thread
 * sleeps on its condition variable until either one reports.
 */
#include "app/agent_startup.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "api/http_server.h"
#include "app/access_control.h"
#include "app/route_table.h"
#include "app/tls_serving.h"
#include "core/build_info.h"
#include "core/clock.h"
#include "core/listen_policy.h"
#include "core/agent_id.h"
#include "actions/caps_policy.h"
#include "core/audit_trail.h"
#include "core/tls_identity.h"
#include "dbtools/db_routes.h"
#include "platform/service_notify.h"
#include "platform/stop_signals.h"
#include "platform/syslog_log.h"

namespace qv {
namespace {

// Open requests may finish within this; then the process ends.
constexpr std::chrono::seconds kShutdownGrace{5};

void writeNotice(std::string_view line) {
  std::cerr << line << std::flush;
}

// Ends the process once serving is over: background loops and unfinished
// handlers end with it rather than holding the exit up.
[[noreturn]] void endProcess(int status) {
  // _Exit runs no atexit handlers and does not flush stdio, so every stream is flushed here first.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

// The first endpoint, or the raw listen text when it names none.
std::string serverAddress(const std::string& listen) {
  auto endpoints = agentListenAddresses(listen);
  // When agentListenAddresses yields no endpoint, the raw listen text is passed on unchanged.
  return endpoints.empty() ? listen : endpoints.front();
}

// Serves until a stop signal or until serving ends on its own; the exit status.
int runAgent(api::HttpServer& server, const Config& config) {
  const bool service = platform::runsAsService();
  std::optional<platform::SyslogLog> log;
  // Syslog is opened only under the service manager; otherwise errors go to standard error.
  if (service) log.emplace("qvwarden");

  struct Outcome {
    std::mutex mu;
    std::condition_variable changed;
    bool stopRequested = false;
    std::optional<Status> served;
  };
  // Shared ownership keeps Outcome alive for the detached threads after this function returns.
  auto outcome = std::make_shared<Outcome>();
  std::stop_source stopRetries;

  std::thread([&server, listen = config.listen, outcome, token = stopRetries.get_token()] {
    Status status = serveTLS(server, listen, systemClock(), writeNotice, token);
    std::lock_guard lock(outcome->mu);
    outcome->served = std::move(status);
    outcome->changed.notify_all();
  }).detach();
  std::thread([outcome] {
    for (;;) {
      // Waits in 500 ms slices; a zero result loops again, so the watcher also notices when
      // serving has already ended and quits.
      int sig = platform::waitForStopSignal(std::chrono::milliseconds(500));
      std::lock_guard lock(outcome->mu);
      if (outcome->served) return;
      if (sig != 0) {
        outcome->stopRequested = true;
        outcome->changed.notify_all();
        return;
      }
    }
  }).detach();

  if (service) {
    // A failed READY notification is only reported; serving carries on.
    if (auto st = platform::notifyServiceManager("READY=1"); !st) {
      writeNotice("qvwarden: service manager notification failed: " + st.error().message + "\n");
    }
    log->info("qvwarden " + std::string(kAgentVersion) + " listening on " + config.listen);
  }

  std::unique_lock lock(outcome->mu);
  // The predicate covers spurious wakeups and a notify that came before the wait.
  outcome->changed.wait(lock, [&] { return outcome->stopRequested || outcome->served.has_value(); });
  if (outcome->stopRequested) {
    lock.unlock();
    // Stop order: tell the service manager, cancel serveTLS's retries, then give open requests up
    // to kShutdownGrace.
    if (service) (void)platform::notifyServiceManager("STOPPING=1");
    stopRetries.request_stop();
    server.shutdown(kShutdownGrace);
    return 0;
  }
  Status served = *outcome->served;
  lock.unlock();
  // A server-closed error counts as a normal end (0); any other serving error gives 1.
  if (!served && !api::isServerClosed(served.error())) {
    if (service) {
      log->error("qvwarden serve error: " + served.error().message);
    } else {
      std::cerr << "qvwarden: " << served.error().message << "\n";
    }
    return 1;
  }
  return 0;
}

}  // namespace

int startAgent(Config config) {
  platform::installStopSignalHandlers();
  auditTrail().setStateDir(config.stateDir);

  // Each failure before the server exists writes one line to standard error and returns 1.
  auto identity = loadOrCreateCert(config.stateDir);
  if (!identity) {
    std::cerr << "qvwarden: TLS cert error: " << identity.error().message << "\n";
    return 1;
  }
  auto agentID = loadOrCreateID(config.stateDir);
  if (!agentID) {
    std::cerr << "qvwarden: stable agent identity error: " << agentID.error().message << "\n";
    return 1;
  }

  loadCaps(config);

  auto access = loadAccessControl(config, systemClock(), std::cerr);
  // loadAccessControl is given std::cerr for its own messages, so nothing more is written here.
  if (!access) return 1;
  dbtools::startDatabaseTooling(config.stateDir);

  api::ServerOptions options;
  options.address = serverAddress(config.listen);
  options.certificatePem = identity->certificatePem;
  options.privateKeyPem = identity->privateKeyPem;
  auto server = api::HttpServer::create(std::move(options));
  if (!server) {
    std::cerr << "qvwarden: TLS cert error: " << server.error().message << "\n";
    return 1;
  }
  // The returned flood protection stays in this scope for the whole of serving, since endProcess
  // never returns.
  auto floodProtection = installAgentRoutes(**server, config, *access, systemClock());

  std::printf("qvwarden %s listening on https://%s (cert sha256=%s)\n", std::string(kAgentVersion).c_str(),
              config.listen.c_str(), identity->fingerprint.c_str());
  // The flush makes the listening line appear at once even when stdout is a pipe.
  std::fflush(stdout);

  int status = runAgent(**server, config);
  endProcess(status);
}

}  // namespace qv
