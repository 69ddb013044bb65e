// The agent's composition root: one object that owns every store, client,
// loop and the server, builds each once in the start-up order and hands
// references down. Nothing else in the tree constructs a real outside effect
// for the agent; the effects it is given (clock, command runner, broker
// client, ids, state writes) are real in the executable and may be fakes in
// tests and fuzz targets.
//
//   Agent agent(std::move(config), effects);
//   if (int status = agent.start(); status != 0) return status;   // start-up failed
//   return agent.serve();                                        // until SIGTERM/SIGINT
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "actions/action_dispatch.h"
#include "actions/caps_policy.h"
#include "actions/privilege_broker_client.h"
#include "api/bearer_credential.h"
#include "api/http_server.h"
#include "api/key_store.h"
#include "app/flood_protection.h"
#include "app/startup_sequence.h"
#include "app/tls_serving.h"
#include "app/watchdog_host.h"
#include "core/audit_trail.h"
#include "core/background_service.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/id_source.h"
#include "core/log.h"
#include "core/state_health.h"
#include "core/state_writer.h"
#include "core/tls_identity.h"
#include "dbtools/db_check_runner.h"
#include "dbtools/db_credentials.h"
#include "dbtools/db_probe_tools.h"
#include "dbtools/db_history.h"
#include "dbtools/db_history_clients.h"
#include "dbtools/job_runner.h"
#include "dbtools/job_store.h"
#include "core/http_client.h"
#include "metrics/metrics_collector.h"
#include "metrics/proc_sampler.h"
#include "monitor/evaluate.h"
#include "monitor/event_store.h"
#include "monitor/monitor_loop.h"
#include "monitor/notifications.h"
#include "monitor/notifier_policy.h"
#include "monitor/reporter.h"
#include "monitor/reporter_identity.h"
#include "platform/command_runner.h"
#include "platform/service_manager.h"
#include "dependencies/runtime_dependencies.h"
#include "queues/queue_health.h"
#include "update/health_hold.h"
#include "update/update_receipt.h"
#include "update/updater.h"
#include "watchdog/db_probes.h"
#include "watchdog/health_probes.h"
#include "watchdog/lockup_guard.h"
#include "watchdog/lockup_guard_probes.h"
#include "watchdog/reboot_control.h"
#include "watchdog/watchdog_cycle.h"
#include "watchdog/watchdog_effects.h"
#include "watchdog/watchdog_events.h"
#include "watchdog/watchdog_policy_store.h"
#include "watchdog/crash_loop_loop.h"
#include "watchdog/crash_loop_tracker.h"
#include "watchdog/peer_policy_store.h"
#include "watchdog/peer_power.h"
#include "watchdog/peer_prober.h"
#include "watchdog/peer_receipts.h"
#include "watchdog/peer_watchdog_loop.h"

namespace qv {

// The outside world as the agent reaches it.
struct AgentEffects {
  Clock& clock;
  CommandRunner& runner;
  broker::BrokerClient& broker;
  IdSource& ids;
  StateWriter& writer;
};

struct AgentOptions {
  // Overrides of the server's defaults (the fuzz target shrinks the header limit).
  std::optional<api::ServerLimits> serverLimits;
  std::optional<unsigned> workerThreads;
  // Choose the log sink (standard error, or syslog under the service
  // manager); off where the caller has chosen one already.
  bool chooseLogSink = true;
  // Install the SIGTERM/SIGINT handlers the serving loop waits on.
  bool handleStopSignals = true;
};

class Agent {
 public:
  Agent(Config config, AgentEffects effects, AgentOptions options = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs every start-up step up to serving, in order. 0 when the agent is
  // ready to serve; otherwise the failing step's line has been written, the
  // steps before it torn down, and its exit status is returned.
  int start();
  // Start-up up to (not including) the step named `before`: an agent
  // assembled for a driver that feeds its server itself (fuzz targets).
  int startBefore(std::string_view before) { return sequence_.startBefore(before); }
  // Serves until a stop signal, requestStop() or a fatal serving error;
  // then tears every step down in reverse order. The exit status. After a
  // start-up that restored the previous executable (start() gave 0), it
  // returns 0 at once: the service manager starts the restored one.
  int serve();
  // Ends serve() as a stop signal would (tests, and the service manager).
  void requestStop();

  // The start-up steps' names in the order they run.
  std::vector<std::string> startupOrder() const { return sequence_.names(); }

  // For tests and fuzz targets that drive the assembled agent.
  api::HttpServer& server() { return *server_; }
  api::KeyStore& keys() { return *keys_; }
  FloodProtection& floodProtection() { return *flood_; }
  const Config& config() const { return config_; }

 private:
  std::vector<StartupStep> steps();

  // One function per start-up step, in the order of steps().
  Status chooseLogSink();
  Status checkListenPolicy();
  Status buildReporterClient();
  Status checkBearerCredential();
  Status installStopSignals();
  Status openAuditTrail();
  Status beginUpdateHealthHold();
  void stopUpdateHealthHold();
  void endAfterUpdate();
  Status removeInterruptedWrites();
  Status loadTlsIdentity();
  Status loadAgentIdentity();
  Status loadReporterIdentity();
  Status loadPolicyStores();
  Status loadApprovedKeys();
  Status openDatabaseTooling();
  Status buildMetricsCollector();
  Status buildActionDispatch();
  Status buildMonitor();
  Status buildWatchdog();
  Status buildServer();
  watchdog::LockupStatus lockupStatus(const watchdog::Watchdog& policy);
  Status announceListening();
  Status startServing();
  Status notifyReady();
  Status startBackgroundServices();

  void restoreLogSink();
  void stopServing();
  void notifyStopping();
  void stopBackgroundServices();

  Config config_;
  AgentEffects effects_;
  AgentOptions options_;
  bool asService_ = false;
  std::atomic<bool> stopRequested_{false};
  // A failed update was rolled back at start-up: the process ends at once.
  bool rolledBack_ = false;
  // Ends serving shortly after an installed update (the answer goes out first).
  std::jthread updateStop_;

  std::unique_ptr<LogSink> logSink_;
  LogSink* previousLogSink_ = nullptr;
  StateHealth stateHealth_;
  // Read by the metrics collector and "/watchdog", fed by the crash-loop task.
  watchdog::CrashLoopTracker crashLoops_;
  std::unique_ptr<AuditTrail> audit_;
  std::unique_ptr<update::UpdateReceipts> updateReceipts_;
  std::unique_ptr<update::UpdateHealthHold> healthHold_;
  std::unique_ptr<update::Updater> updater_;
  std::optional<TlsIdentity> identity_;
  std::string agentID_;
  std::unique_ptr<CapsPolicy> caps_;
  std::unique_ptr<api::KeyStore> keys_;
  std::unique_ptr<api::BearerCredential> bearer_;
  std::unique_ptr<dbtools::DBCredentialStore> credentials_;
  std::unique_ptr<dbtools::DBCheckRunner> checks_;
  std::unique_ptr<dbtools::HelperJobStore> jobs_;
  std::unique_ptr<dbtools::JobRunner> jobRunner_;
  dbtools::SystemDBHistoryClients dbHistoryClients_;
  std::unique_ptr<dbtools::DBHistory> dbHistory_;
  std::unique_ptr<platform::ServiceManager> serviceManager_;
  std::unique_ptr<ProcSampler> procSampler_;
  std::unique_ptr<MetricsCollector> metrics_;
  std::unique_ptr<queues::QueueProber> queues_;
  std::unique_ptr<dependencies::RuntimeDependencyCollector> runtimeDependencies_;
  std::unique_ptr<ActionDispatcher> actions_;
  monitor::EventStore events_;
  std::unique_ptr<HttpClient> reporterClient_;
  std::string reporterIdentity_;
  std::unique_ptr<monitor::NotifierPolicy> notifierPolicy_;
  std::unique_ptr<HttpClient> notifierClient_;
  std::unique_ptr<monitor::Notifications> notifications_;
  monitor::KernelRandomSource nonces_;
  std::unique_ptr<monitor::Reporter> reporter_;
  std::unique_ptr<monitor::Evaluator> evaluator_;
  std::unique_ptr<monitor::MonitorLoop> monitor_;
  std::unique_ptr<watchdog::WatchdogPolicyStore> watchdogPolicy_;
  std::unique_ptr<watchdog::WatchdogEvents> watchdogEvents_;
  // The MySQL/PostgreSQL clients the watchdog's database probes run.
  dbtools::SystemDBToolRunner dbToolRunner_;
  std::unique_ptr<watchdog::DatabaseProbes> databaseProbes_;
  std::unique_ptr<watchdog::WatchProbes> watchProbes_;
  std::unique_ptr<AgentWatchdogHost> watchdogHost_;
  // One stamp and one snooze for the watches, the lockup guard and the
  // "snooze_reboot" action.
  std::unique_ptr<watchdog::RebootControl> rebootGate_;
  // The lockup guard runs at the end of each watchdog cycle, so it outlives it.
  std::unique_ptr<watchdog::SystemLockupProbes> lockupProbes_;
  std::unique_ptr<watchdog::LockupGuardRunner> lockupGuard_;
  std::unique_ptr<watchdog::WatchdogCycle> watchdogCycle_;
  // The peer watchdog: its policy and receipts (loaded with the policy
  // stores), the power client, the prober and the loop.
  std::unique_ptr<watchdog::PeerWatchdogStore> peerPolicy_;
  std::unique_ptr<watchdog::PeerCycleReceipts> peerReceipts_;
  std::unique_ptr<HttpClient> peerPowerClient_;
  std::unique_ptr<watchdog::HttpPeerPower> peerPower_;
  std::unique_ptr<watchdog::SystemPeerProber> peerProber_;
  std::unique_ptr<watchdog::PeerWatchdogLoop> peerWatchdogLoop_;
  std::unique_ptr<watchdog::CrashLoopLoop> crashLoopLoop_;
  std::unique_ptr<FloodProtection> flood_;
  std::unique_ptr<api::HttpServer> server_;  // after what its routes use: it goes first
  std::unique_ptr<ServingLoops> serving_;
  // Started after serving begins, stopped before the server shuts down.
  std::vector<BackgroundService*> services_;

  StartupSequence sequence_;
};

}  // namespace qv
