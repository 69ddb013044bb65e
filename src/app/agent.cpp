/*
 * Runs the agent's life. `steps()` lists the start-up steps in a fixed order, each with a failure
 * status and an optional teardown, and `sequence_` runs them and undoes them. Most steps create
 * owned objects that later steps and closures dereference, so a step may only use what earlier
 * steps built. Long-running parts are gathered in `services_`, started together by the last step
 * and stopped in reverse. `serve` waits for a stop signal, a stop request or the end of a serving
 * loop, then tears down. An update rollback found at start-up makes both `start` and `serve`
 * return 0.
 */
#include "app/agent.h"

#include <cstdio>

#include "app/route_table.h"
#include "core/agent_id.h"
#include "core/build_info.h"
#include "core/file_digest.h"
#include "core/listen_policy.h"
#include "core/state_files.h"
#include "diagnostics/log_reader.h"
#include "metrics/metrics_routes.h"
#include "platform/exec_path.h"
#include "platform/os_release.h"
#include "platform/service_notify.h"
#include "platform/stop_signals.h"
#include "platform/system_info.h"
#include "update/running_executable.h"
#include "watchdog/companion_reports.h"
#include "watchdog/watchdog_status.h"
#include "actions/service_candidates.h"

namespace qv {
namespace {

// The component name on this file's log lines.
constexpr std::string_view kComponent = "agent";
// Open requests may finish within this; then the server is closed.
constexpr std::chrono::seconds kShutdownGrace{5};
// How often the serving wait looks for a stop request.
constexpr std::chrono::milliseconds kStopPoll{250};
// The idle agent's only periodic wake-up: a stop signal ends the wait at once,
// so a long one only delays noticing a serving loop that failed.
constexpr std::chrono::milliseconds kSignalWait{2000};

// A failed step's line: "{prefix}{detail}".
Status stepFailed(std::string_view prefix, const Error& error) {
  // Keeps the error kind and prefixes only the message.
  return fail(error.kind, std::string(prefix) + error.message);
}

// The first endpoint, or the raw listen text when it names none.
std::string serverAddress(const std::string& listen) {
  // E.g. a listen text for which `agentListenAddresses` finds no endpoint is handed to the server
  // as it stands.
  auto endpoints = agentListenAddresses(listen);
  return endpoints.empty() ? listen : endpoints.front();
}

}  // namespace

// `steps()` only builds closures over `this`; no step runs until `start()`.
Agent::Agent(Config config, AgentEffects effects, AgentOptions options)
    : config_(std::move(config)),
      effects_(effects),
      options_(std::move(options)),
      sequence_(steps()) {}

// Destroying the agent tears down whatever steps have run.
Agent::~Agent() { sequence_.teardown(); }

// The start-up order, written once. Each step finishes before the next; a
// failing one ends start-up with its line and status. Nothing touches the
// state directory before both configuration refusals have had their say.
std::vector<StartupStep> Agent::steps() {
  // Adapts a member-function pair to a `StartupStep`. A null teardown leaves the step with nothing
  // to undo.
  auto step = [this](std::string name, int failureStatus, Status (Agent::*start)(),
                     void (Agent::*teardown)() = nullptr) {
    StartupStep s{std::move(name), failureStatus, [this, start] { return (this->*start)(); }, {}};
    if (teardown) s.teardown = [this, teardown] { (this->*teardown)(); };
    return s;
  };
  // Status 2 marks the two configuration refusals and 1 every other failure. The log sink comes
  // first so later failure lines reach it. The update hold settles before state files are cleaned
  // or read. The server exists before serving, READY follows serving, and background services
  // start last.
  return {
      step("log sink", 1, &Agent::chooseLogSink, &Agent::restoreLogSink),
      step("listen policy", 2, &Agent::checkListenPolicy),
      step("reporter client", 1, &Agent::buildReporterClient),
      step("bearer credential", 2, &Agent::checkBearerCredential),
      step("stop signals", 1, &Agent::installStopSignals),
      step("audit trail", 1, &Agent::openAuditTrail),
      step("update health hold", 1, &Agent::beginUpdateHealthHold, &Agent::stopUpdateHealthHold),
      step("interrupted writes", 1, &Agent::removeInterruptedWrites),
      step("TLS identity", 1, &Agent::loadTlsIdentity),
      step("agent identity", 1, &Agent::loadAgentIdentity),
      step("reporter identity", 1, &Agent::loadReporterIdentity),
      step("policy stores", 1, &Agent::loadPolicyStores),
      step("approved keys", 1, &Agent::loadApprovedKeys),
      step("database tooling", 1, &Agent::openDatabaseTooling),
      step("metrics collector", 1, &Agent::buildMetricsCollector),
      step("action dispatch", 1, &Agent::buildActionDispatch),
      step("monitor", 1, &Agent::buildMonitor),
      step("watchdog", 1, &Agent::buildWatchdog),
      step("HTTPS server", 1, &Agent::buildServer),
      step("listening line", 1, &Agent::announceListening),
      step("serving", 1, &Agent::startServing, &Agent::stopServing),
      step("service manager", 1, &Agent::notifyReady, &Agent::notifyStopping),
      step("background services", 1, &Agent::startBackgroundServices,
           &Agent::stopBackgroundServices),
  };
}

// A rollback fails the hold step on purpose, and this maps that failure to 0 instead of the step's
// status 1.
int Agent::start() {
  int status = sequence_.start();
  return rolledBack_ ? 0 : status;
}

Status Agent::chooseLogSink() {
  // Recorded even when no sink is chosen, because `notifyReady`, `notifyStopping` and `serve` also
  // branch on it.
  asService_ = platform::runsAsService();
  if (!options_.chooseLogSink) return ok();
  if (asService_) {
    logSink_ = std::make_unique<SyslogLogSink>("qvwarden");
  } else {
    logSink_ = std::make_unique<StderrLogSink>();
  }
  // The sink in place before is kept so teardown can put it back.
  previousLogSink_ = setLogSink(logSink_.get());
  return ok();
}

void Agent::restoreLogSink() {
  // Nothing to restore when the option left the sink unchanged.
  if (!logSink_) return;
  setLogSink(previousLogSink_);
  logSink_.reset();
}

Status Agent::checkListenPolicy() {
  // A refusal here fails start-up with status 2.
  if (Status st = validateAgentListenAddresses(config_.listen, platform::kPlatformName); !st) {
    return stepFailed("qvwarden: unsafe listen configuration: ", st.error());
  }
  return ok();
}

// Built from the control fingerprint before anything else can use it; a bad
// fingerprint gives a client whose every push fails, never a refused start.
Status Agent::buildReporterClient() {
  reporterClient_ = monitor::makeReporterHttpClient(config_.controlFingerprint);
  return ok();
}

Status Agent::checkBearerCredential() {
  // An empty token refuses start-up with status 2, before anything touches the state directory.
  if (config_.token.empty()) {
    return fail(ErrorKind::kRefused,
                "qvwarden: no token set (QVWARDEN_TOKEN or token= in config). Refusing to start.");
  }
  return ok();
}

Status Agent::installStopSignals() {
  // Without handlers, `serve` polls `stopRequested_` instead of waiting for signals.
  if (options_.handleStopSignals) platform::installStopSignalHandlers();
  return ok();
}

Status Agent::openAuditTrail() {
  // A degradation found while reading the configuration is recorded before any store can add its
  // own.
  if (!config_.jsonDegradation.empty()) stateHealth_.setDegraded("config", config_.jsonDegradation);
  // Later steps dereference `audit_`, so this step must run before them.
  audit_ = std::make_unique<AuditTrail>(effects_.clock, config_.stateDir);
  return ok();
}

// A pending update is settled before anything else reads the state
// directory: a candidate that did not survive its hold is replaced by the
// retained executable and the process ends for the service manager to start it.
Status Agent::beginUpdateHealthHold() {
  // Kept as a member because the updater built in `buildActionDispatch` uses the same receipts.
  updateReceipts_ =
      std::make_unique<update::UpdateReceipts>(config_.stateDir, effects_.writer, effects_.clock);
  healthHold_ = std::make_unique<update::UpdateHealthHold>(
      *updateReceipts_, effects_.clock, *audit_,
      update::HealthHoldSettings{
          .stateDir = config_.stateDir,
          .version = std::string(kAgentVersion),
          .executablePath = [] { return update::runningExecutablePath(); },
          .runningDigest = [] { return fileSHA256(std::string(update::kRunningImage)); }});
  // An error fails start-up, true means the rollback happened, and false lets start-up go on.
  auto settled = healthHold_->begin();
  if (!settled) return stepFailed("qvwarden: update safety state error: ", settled.error());
  if (*settled) {
    log::info(kComponent,
              "qvwarden: restored the previous executable after a failed update; ending for a restart");
    rolledBack_ = true;
    // `rolledBack_` turns this deliberate failure into status 0 in `start` and makes `serve`
    // return at once.
    return fail(ErrorKind::kClosed, "");
  }
  return ok();
}

void Agent::stopUpdateHealthHold() {
  // Guards against the hold never having been built.
  if (healthHold_) healthHold_->stop();
}

// The same way out as SIGTERM (drain, teardown, status 0), after a moment so
// the update's answer reaches the caller.
void Agent::endAfterUpdate() {
  // The sleep is tied to the thread's stop token, and a stop is requested only when `sleepFor`
  // returns true. Because `std::jthread` requests stop and joins when replaced or destroyed, a
  // second update or destroying the agent cancels the pending end.
  updateStop_ = std::jthread([this](std::stop_token stop) {
    if (effects_.clock.sleepFor(std::chrono::milliseconds(700), stop)) requestStop();
  });
}

// A write killed between creating its temporary file and renaming it into
// place leaves that file behind; nothing else would ever remove it.
Status Agent::removeInterruptedWrites() {
  // The count is logged only when at least one file was removed.
  if (size_t removed = qv::removeInterruptedWrites(config_.stateDir); removed > 0) {
    log::info(kComponent, "qvwarden: removed " + std::to_string(removed) +
                              " temporary file(s) of interrupted state writes");
  }
  return ok();
}

Status Agent::loadTlsIdentity() {
  // Created on the first start and reused afterwards. The fingerprint feeds the listening line and
  // the routes.
  auto identity = loadOrCreateCert(config_.stateDir);
  if (!identity) return stepFailed("qvwarden: TLS cert error: ", identity.error());
  identity_ = std::move(*identity);
  return ok();
}

Status Agent::loadAgentIdentity() {
  // The agent ID feeds notifications, watchdog events and the reporter, so this step precedes
  // them.
  auto id = loadOrCreateID(config_.stateDir);
  if (!id) return stepFailed("qvwarden: stable agent identity error: ", id.error());
  agentID_ = std::move(*id);
  return ok();
}

Status Agent::loadReporterIdentity() {
  auto identity = monitor::loadOrCreateReporterIdentity(config_.stateDir);
  if (!identity) return stepFailed("qvwarden: reporter identity error: ", identity.error());
  reporterIdentity_ = std::move(*identity);
  return ok();
}

Status Agent::loadPolicyStores() {
  caps_ = std::make_unique<CapsPolicy>(*audit_);
  // `initCaps` from the configuration is passed in as the initial capabilities.
  caps_->load(config_.stateDir, config_.initCaps);
  notifierPolicy_ = std::make_unique<monitor::NotifierPolicy>(config_.stateDir, effects_.writer,
                                                              stateHealth_, *audit_);
  watchdogPolicy_ = std::make_unique<watchdog::WatchdogPolicyStore>(config_.stateDir, effects_.writer,
                                                                    stateHealth_);
  watchdogPolicy_->load(config_.initWatchdog);
  notifierPolicy_->load();
  peerPolicy_ = std::make_unique<watchdog::PeerWatchdogStore>(config_.stateDir, effects_.writer,
                                                              stateHealth_, *audit_);
  peerPolicy_->load();
  peerReceipts_ = std::make_unique<watchdog::PeerCycleReceipts>(config_.stateDir, effects_.writer,
                                                                effects_.clock);
  peerReceipts_->load();
  notifierClient_ = std::make_unique<CurlHttpClient>(CurlHttpClientOptions{});
  // Needs `agentID_` from the previous step and the notifier policy built above.
  notifications_ = std::make_unique<monitor::Notifications>(
      monitor::NotificationSettings{.configNotifiers = config_.notifiers,
                                    .agentName = config_.name,
                                    .agentID = agentID_},
      *notifierPolicy_, *notifierClient_);
  // Autonomous mode is on when the configured mode list includes "autonomous".
  watchdogEvents_ = std::make_unique<watchdog::WatchdogEvents>(
      watchdog::WatchdogEventSettings{.stateDir = config_.stateDir,
                                      .agentID = agentID_,
                                      .autonomousMode = modesInclude(config_.mode, "autonomous")},
      effects_.clock, events_, *notifications_, stateHealth_, effects_.writer);
  // Loads the stored issue total, which the metrics hook `issueEventTotal` later reports.
  watchdogEvents_->loadIssueTotal();
  return ok();
}

Status Agent::loadApprovedKeys() {
  // Both stores are kept as members for the routes built in `buildServer`.
  keys_ = std::make_unique<api::KeyStore>(joinPath(config_.stateDir, api::kKeysFileName),
                                          effects_.clock, *audit_);
  bearer_ = std::make_unique<api::BearerCredential>(config_.stateDir, config_.token, *audit_);
  if (Status st = keys_->load(); !st) {
    return stepFailed("qvwarden: approved controller key error: ", st.error());
  }
  // An empty store is only a warning; start-up continues.
  if (keys_->count() == 0) {
    log::warning(kComponent,
                 "qvwarden: no approved controller key is enrolled \xE2\x80\x94 the bearer "
                 "credential can only enroll the first key; monitoring and control remain locked.");
  }
  return ok();
}

Status Agent::openDatabaseTooling() {
  // The credential store is shared by the check runner, the job store and the database probes
  // built in `buildWatchdog`.
  credentials_ = std::make_unique<dbtools::DBCredentialStore>(config_.stateDir, *audit_);
  checks_ = std::make_unique<dbtools::SystemDBCheckRunner>(*credentials_);
  jobs_ = std::make_unique<dbtools::HelperJobStore>(
      joinPath(config_.stateDir, dbtools::kJobsFileName),
      dbtools::JobStoreDeps{effects_.clock, effects_.ids, *audit_, effects_.writer, stateHealth_,
                            *credentials_});
  if (Status st = jobs_->load(); !st) {
    // The route answers 503 while the store is unavailable; start-up goes on.
    log::warning(kComponent, std::string(dbtools::kJobStoreUnavailable) + st.error().message);
  }
  // The runner is built even when the job store failed to load.
  jobRunner_ = std::make_unique<dbtools::JobRunner>(*jobs_, *checks_, effects_.clock);
  // The order of `services_` is the start order, and stopping runs in reverse.
  services_.push_back(jobRunner_.get());
  // The history samples the server of the policy's first database watch; it
  // reads the policy in force at every tick, so a replaced policy needs no hook.
  dbHistory_ = std::make_unique<dbtools::DBHistory>(
      config_.stateDir,
      dbtools::DBHistoryDeps{.clock = effects_.clock,
                             .writer = effects_.writer,
                             .clients = dbHistoryClients_,
                             .env = dbtools::processEnvironmentLookup(),
                             .watches = [this] {
                               // Reads the watchdog policy built in `loadPolicyStores` each time
                               // it is called; it keeps only each watch's check and target.
                               std::vector<dbtools::DBWatch> watches;
                               for (const auto& w : watchdogPolicy_->cycle().policy->watches)
                                 watches.push_back({w.check, w.target});
                               return watches;
                             }});
  dbHistory_->load();
  services_.push_back(dbHistory_.get());
  return ok();
}

Status Agent::buildMetricsCollector() {
  // The service manager serves both the metrics collector and the watch probes built in
  // `buildWatchdog`.
  serviceManager_ = platform::makeServiceManager(
      effects_.runner, platform::ServiceManagerPaths::fromEnvironment(toolExecutionSafe));
  MetricsEnvironment env;
  env.name = config_.name;
  MetricsHooks hooks;
  hooks.osPretty = [] { return platform::osDescriptiveName(); };
  // Hooks dereference members only when metrics are collected; every member they use was built by
  // an earlier step.
  hooks.persistentStateHealth = [this] {
    return std::optional<PersistentStateHealth>(stateHealth_.snapshot());
  };
  hooks.crashLoopRestartTotal = [this] { return crashLoops_.restartTotal(); };
  hooks.issueEventTotal = [this] { return static_cast<int64_t>(watchdogEvents_->issueEventTotal()); };
  hooks.auditTrailInfo = [this] {
    return std::optional<Json>(audit_->info(audit_->logPath()).toJson());
  };
  // Started with the other background services; `procs` appears after its first sample.
  procSampler_ = std::make_unique<ProcSampler>(effects_.clock);
  services_.push_back(procSampler_.get());
  // Empty until the sampler has taken its first sample.
  hooks.latestProcInfo = [this]() -> std::optional<Json> {
    auto info = procSampler_->latestProcInfo();
    if (!info) return std::nullopt;
    return toJson(*info);
  };
  metrics_ = std::make_unique<MetricsCollector>(effects_.runner, effects_.clock, *serviceManager_,
                                                std::move(env), std::move(hooks));
  queues_ = std::make_unique<queues::QueueProber>(effects_.runner, effects_.clock);
  dependencies::RuntimeDependencyOptions runtimeOptions;
  // An agent that may not read other users' fd folders asks the root broker.
  runtimeOptions.brokerSocketOwners = [this] {
    return broker::requestSocketOwners(effects_.broker);
  };
  runtimeDependencies_ =
      std::make_unique<dependencies::RuntimeDependencyCollector>(std::move(runtimeOptions));
  return ok();
}

Status Agent::buildActionDispatch() {
  // Every action goes through the capability policy and the root broker, and each is audited.
  actions_ = std::make_unique<ActionDispatcher>(*caps_, effects_.broker, *audit_);
  updater_ = std::make_unique<update::Updater>(
      update::UpdaterSettings{.stateDir = config_.stateDir,
                              .releaseKey = config_.releaseKey,
                              .controlURL = config_.controlURL,
                              .expected = {.runningVersion = std::string(kAgentVersion),
                                           .os = std::string(platform::kPlatformName),
                                           .arch = std::string(platform::archName())},
                              .executablePath = [] { return update::runningExecutablePath(); },
                              .executableImage = std::string(update::kRunningImage)},
      update::UpdaterDeps{.receipts = *updateReceipts_,
                          .clientFor = update::makeUpdateDownloadClient,
                          .installed = [this] { endAfterUpdate(); },
                          .stageHook = {}});
  // The update action hands the URL, digest, signature and TLS fingerprint, with the caller's
  // address, to the updater.
  actions_->setUpdateHook([this](const ActionReq& req, std::string_view remoteAddr) {
    return updater_->doUpdate({req.url, req.sha256, req.sig, req.tlsFingerprint}, remoteAddr);
  });
  return ok();
}

// The event store and the reporter serve "/events" and
// "/notifiers" in every mode; the loop runs only in the modes that ask for it.
Status Agent::buildMonitor() {
  // Built in every mode; it shares `nonces_` and the reporter client from the earlier steps.
  reporter_ = std::make_unique<monitor::Reporter>(
      monitor::Reporter::Settings{.controlURL = config_.controlURL,
                                  .controlToken = config_.controlToken,
                                  .agentID = agentID_,
                                  .agentName = config_.name},
      reporterIdentity_, *reporterClient_, effects_.clock, nonces_);
  // In modes without the loop, `evaluator_` and `monitor_` stay null and nothing is added to
  // `services_`.
  if (!monitor::MonitorLoop::wanted(config_.mode)) return ok();
  evaluator_ = std::make_unique<monitor::Evaluator>(config_.thresholds, config_.services, agentID_,
                                                    effects_.clock);
  monitor_ = std::make_unique<monitor::MonitorLoop>(
      *metrics_, *evaluator_, events_, *reporter_, *notifications_, effects_.clock,
      monitor::MonitorSettings{.modes = config_.mode,
                               .controlURLSet = !config_.controlURL.empty(),
                               .intervalSec = config_.intervalSec});
  services_.push_back(monitor_.get());
  return ok();
}

// The watchdog cycle over the stored policy: probes on loopback or wherever
// the policy points, restarts through the action dispatcher and so the root
// broker. A replaced policy resets every watch and starts the next cycle now.
Status Agent::buildWatchdog() {
  // The database probes read the server logs the environment names and drop
  // a full pool's connections with the stored administrator credentials.
  watchdog::DatabaseProbeOptions databaseOptions;
  databaseOptions.mysqlClient = [] { return dbtools::mysqlClient(); };
  databaseOptions.pgIsReady = [] { return dbtools::pgIsReady(); };
  databaseOptions.readLog =
      [sources = watchdog::DatabaseLogSources::fromEnvironment()](watchdog::DatabaseEngine engine) {
        return watchdog::databaseLogTail(engine, sources);
      };
  // The probes share `dbToolRunner_` and the credential store with the database tooling.
  databaseProbes_ = std::make_unique<watchdog::DatabaseProbes>(dbToolRunner_, *credentials_,
                                                               std::move(databaseOptions));
  watchProbes_ = std::make_unique<watchdog::WatchProbes>(
      [this](std::string_view service) {
        return catalogueServiceRunning(*serviceManager_, service);
      },
      *databaseProbes_);
  // The host gives the watchdog parts the action dispatcher, the capability policy and the
  // metrics.
  watchdogHost_ = std::make_unique<AgentWatchdogHost>(*actions_, *caps_, *metrics_);
  // Automatic reboots go through the action dispatcher to the root broker,
  // as the "reboot" action does; only the stamp and the delay are added.
  rebootGate_ = std::make_unique<watchdog::RebootControl>(watchdog::RebootControlDeps{
      .stateDir = config_.stateDir,
      .writer = effects_.writer,
      .clock = effects_.clock,
      .privileged = [this](std::string_view name, const std::vector<std::string>& args) {
        return actions_->runPrivilegedArgv(name, args);
      },
      .logHook = watchdog::loggerRebootHook(effects_.runner),
      .audit = *audit_,
      .events = *watchdogEvents_});
  // Registered after `rebootGate_` exists, because the snooze hook dereferences it.
  actions_->setHooks(ActionHooks{
      .snoozeReboot = [this](std::string_view minutes) { return rebootGate_->snoozeReboots(minutes); },
      .serverAppFix = [](std::string_view argument) { return watchdog::serverAppAction(argument); }});
  lockupProbes_ = std::make_unique<watchdog::SystemLockupProbes>(effects_.runner);
  lockupGuard_ = std::make_unique<watchdog::LockupGuardRunner>(watchdog::LockupGuardDeps{
      .policies = *watchdogPolicy_,
      .host = *watchdogHost_,
      .gate = *rebootGate_,
      .probes = *lockupProbes_,
      .events = *watchdogEvents_,
      .audit = *audit_,
      .clock = effects_.clock});
  watchdogCycle_ = std::make_unique<watchdog::WatchdogCycle>(*watchdogPolicy_, *watchProbes_,
                                                             *watchdogHost_, *rebootGate_,
                                                             *watchdogEvents_, *audit_, effects_.clock);
  // The cycle is given the lockup guard and the database probes before the policy hook is set and
  // the service is listed.
  watchdogCycle_->useLockupGuard(*lockupGuard_);
  watchdogCycle_->useDatabaseProbe(*databaseProbes_);
  // The hook dereferences the cycle and the guard, so it is set only once both exist.
  watchdogPolicy_->onReplaced([this] {
    watchdogCycle_->resetTables();
    lockupGuard_->resetFailures();
    watchdogCycle_->wake();
  });
  services_.push_back(watchdogCycle_.get());
  // Neighbours' power goes through controllers on the local network only.
  peerPowerClient_ = std::make_unique<CurlHttpClient>(watchdog::peerPowerClientOptions());
  peerPower_ = std::make_unique<watchdog::HttpPeerPower>(*peerPowerClient_);
  // The prober is given whatever path `findExecutable` returns for "ping".
  peerProber_ = std::make_unique<watchdog::SystemPeerProber>(effects_.runner,
                                                             platform::findExecutable("ping"));
  peerWatchdogLoop_ = std::make_unique<watchdog::PeerWatchdogLoop>(
      watchdog::PeerWatchdogDeps{.policies = *peerPolicy_,
                                 .prober = *peerProber_,
                                 .power = *peerPower_,
                                 .receipts = *peerReceipts_,
                                 .host = *watchdogHost_,
                                 .events = *watchdogEvents_,
                                 .audit = *audit_,
                                 .clock = effects_.clock});
  // A replaced peer policy drops every peer's state and wakes the loop.
  peerPolicy_->onReplaced([this] {
    peerWatchdogLoop_->resetStates();
    peerWatchdogLoop_->wake();
  });
  services_.push_back(peerWatchdogLoop_.get());
  // Reads the journal directory from the environment and the companion's sentinel directory, and
  // records into `crashLoops_`, which the metrics hook and the status record also read.
  crashLoopLoop_ = std::make_unique<watchdog::CrashLoopLoop>(
      watchdog::CrashLoopSettings{
          .stateDir = config_.stateDir,
          .journalDirectory = diagnostics::logReaderOptionsFromEnvironment().journalDirectory,
          .companionDir = watchdog::sentinelDir()},
      crashLoops_, *watchdogEvents_, effects_.writer, effects_.clock);
  services_.push_back(crashLoopLoop_.get());
  return ok();
}

// "/watchdog"'s status record, with now taken once: the guard's fields, the
// last reboot, the companion's reports, the pending reboots and the snooze.
watchdog::LockupStatus Agent::lockupStatus(const watchdog::Watchdog& policy) {
  // One `now` for the snooze lookup and for `completeLockupStatus`, so both see the same instant.
  const Clock::WallTime now = effects_.clock.now();
  watchdog::LockupStatus status;
  // The guard's fields are filled only when the policy has a lockup section.
  if (policy.lockup) lockupGuard_->fillStatus(status);
  std::vector<watchdog::RebootPending> pending = watchdogCycle_->rebootPendingSnapshot();
  // The cycle's pending reboots are always listed; the guard's are added only when
  // `lockupRebootsMayShow` allows them.
  if (watchdog::lockupRebootsMayShow(policy, caps_->get(), *rebootGate_)) {
    for (auto& entry : lockupGuard_->pendingReboots(policy, rebootGate_->rebootSnoozedUntil(now)))
      pending.push_back(std::move(entry));
  }
  status.crashLoops = crashLoops_.snapshotJson();
  watchdog::completeLockupStatus(status, *rebootGate_, std::move(pending),
                                 watchdog::sentinelDir(), now);
  return status;
}

Status Agent::buildServer() {
  api::ServerOptions options;
  // The server listens on the first endpoint of the listen text.
  options.address = serverAddress(config_.listen);
  options.certificatePem = identity_->certificatePem;
  options.privateKeyPem = identity_->privateKeyPem;
  // Test options may override the server limits and the worker count.
  if (options_.serverLimits) options.limits = *options_.serverLimits;
  if (options_.workerThreads) options.workerThreads = *options_.workerThreads;
  auto server = api::HttpServer::create(std::move(options));
  // Server creation fails mostly on the certificate and key, hence the TLS prefix.
  if (!server) return stepFailed("qvwarden: TLS cert error: ", server.error());
  server_ = std::move(*server);
  // The routes hold references to nearly every object built so far, so this step must follow all
  // of them.
  flood_ = installAgentRoutes(*server_, RouteSources{.config = config_,
                                                     .clock = effects_.clock,
                                                     .audit = *audit_,
                                                     .keys = *keys_,
                                                     .bearer = *bearer_,
                                                     .metrics = *metrics_,
                                                     .caps = *caps_,
                                                     .actions = *actions_,
                                                     .credentials = *credentials_,
                                                     .jobs = *jobs_,
                                                     .dbHistory = *dbHistory_,
                                                     .procSampler = *procSampler_,
                                                     .events = events_,
                                                     .notifiers = *notifierPolicy_,
                                                     .watchdogPolicy = *watchdogPolicy_,
                                                     .peerWatchdog = *peerPolicy_,
                                                     .lockupStatus = [this](const watchdog::Watchdog& policy) {
                                                       return lockupStatus(policy);
                                                     },
                                                     .logs = diagnostics::logReaderOptionsFromEnvironment(),
                                                     .updateReceipts = *updateReceipts_,
                                                     .queues = *queues_,
                                                     .runtimeDependencies = *runtimeDependencies_,
                                                     .runner = effects_.runner,
                                                     .certificateFingerprint = identity_->fingerprint});
  return ok();
}

Status Agent::announceListening() {
  // Written to stdout whatever the log sink, and flushed so a process reading the output sees it
  // at once.
  std::printf("qvwarden %s listening on https://%s (cert sha256=%s)\n",
              std::string(kAgentVersion).c_str(), config_.listen.c_str(),
              identity_->fingerprint.c_str());
  std::fflush(stdout);
  return ok();
}

Status Agent::startServing() {
  // Server messages lose one trailing newline and go to the log as warnings under "server".
  serving_ = std::make_unique<ServingLoops>(*server_, effects_.clock, [](std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    log::warning("server", line);
  });
  serving_->start(config_.listen);
  return ok();
}

void Agent::stopServing() {
  if (!serving_) return;
  // Open requests get the grace period before the loops are stopped.
  server_->shutdown(kShutdownGrace);
  serving_->stop();
}

Status Agent::notifyReady() {
  // Outside a service manager there is no one to notify.
  if (!asService_) return ok();
  // Ready only once the first endpoint has been tried (bound, or handed to the
  // retry), so a client started on READY=1 finds it listening.
  (void)serving_->waitFirstAttempt(std::chrono::seconds(5));
  // A failed notification is only a warning.
  if (Status st = platform::notifyServiceManager("READY=1"); !st) {
    log::warning(kComponent,
                 "qvwarden: service manager notification failed: " + st.error().message);
  }
  log::info(kComponent, "qvwarden " + std::string(kAgentVersion) + " listening on " + config_.listen);
  return ok();
}

void Agent::notifyStopping() {
  if (asService_) (void)platform::notifyServiceManager("STOPPING=1");
}

Status Agent::startBackgroundServices() {
  // With every step run, the services start in this order: job runner, database history, process
  // sampler, monitor loop (when wanted), watchdog cycle, peer watchdog loop, crash-loop loop.
  for (BackgroundService* service : services_) service->start();
  return ok();
}

void Agent::stopBackgroundServices() {
  // Reverse of the start order, so a service stops before those started ahead of it.
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) (*it)->stop();
}

// Sets the flag that the `serve` loop checks at each pass; the update thread calls it.
void Agent::requestStop() { stopRequested_ = true; }

int Agent::serve() {
  // After a rollback start-up already ended, so there is nothing to serve.
  if (rolledBack_) return 0;
  std::optional<Status> served;
  while (!stopRequested_) {
    // With signal handlers, each pass waits up to 2 s for a signal, and a received signal ends
    // serving.
    if (options_.handleStopSignals && platform::waitForStopSignal(kSignalWait) != 0) break;
    // After a signal wait the loop check does not block; without handlers the 250 ms poll paces
    // the loop instead.
    auto wait = options_.handleStopSignals ? std::chrono::milliseconds(0) : kStopPoll;
    // A value means a serving loop ended, with success or with an error.
    if ((served = serving_->waitFirst(wait))) break;
  }
  int status = 0;
  // Status 1 only for a serving error other than the server being closed; a signal or a stop
  // request gives 0.
  if (served && !*served && !api::isServerClosed(served->error())) {
    if (asService_) {
      log::error(kComponent, "qvwarden serve error: " + served->error().message);
    } else {
      log::error(kComponent, "qvwarden: " + served->error().message);
    }
    status = 1;
  }
  // The steps are undone here, before the status is returned.
  sequence_.teardown();
  return status;
}

}  // namespace qv
