// The agent's route table: every path the HTTPS server answers, each with its
// handler, its authentication wrapper and its body limit, and both flood
// budgets. Paths match exactly; anything else is not found. Each subsystem's
// routes come from its own *_routes file; this is the one list of them.
#pragma once

#include <memory>

#include "actions/action_dispatch.h"
#include "actions/caps_policy.h"
#include "api/bearer_credential.h"
#include "api/http_server.h"
#include "api/key_store.h"
#include "app/flood_protection.h"
#include "core/audit_sink.h"
#include "core/clock.h"
#include "core/config.h"
#include "dbtools/db_credentials.h"
#include "dbtools/db_history.h"
#include "dbtools/job_store.h"
#include "diagnostics/log_reader.h"
#include "metrics/metrics_collector.h"
#include "metrics/proc_sampler.h"
#include "monitor/event_store.h"
#include "monitor/notifier_policy.h"
#include "platform/command_runner.h"
#include "dependencies/runtime_dependencies.h"
#include "queues/queue_health.h"
#include "update/update_receipt.h"
#include "watchdog/peer_policy_store.h"
#include "watchdog/watchdog_policy_store.h"
#include "watchdog/watchdog_status.h"

namespace qv {

// What the routes answer from; every reference must outlive the server.
struct RouteSources {
  const Config& config;
  Clock& clock;
  AuditSink& audit;
  api::KeyStore& keys;
  api::BearerCredential& bearer;
  MetricsCollector& metrics;
  CapsPolicy& caps;
  ActionDispatcher& actions;
  dbtools::DBCredentialStore& credentials;
  dbtools::HelperJobStore& jobs;
  const dbtools::DBHistory& dbHistory;
  const ProcSampler& procSampler;
  monitor::EventStore& events;
  monitor::NotifierPolicy& notifiers;
  watchdog::WatchdogPolicyStore& watchdogPolicy;
  watchdog::PeerWatchdogStore& peerWatchdog;
  std::function<watchdog::LockupStatus(const watchdog::Watchdog&)> lockupStatus;
  diagnostics::LogReaderOptions logs;
  update::UpdateReceipts& updateReceipts;
  queues::QueueProber& queues;
  dependencies::RuntimeDependencyCollector& runtimeDependencies;
  // The tools "/posture" and "/audit" run, and the served certificate's
  // SHA-256 that "/pair-proof" proves possession for.
  CommandRunner& runner;
  std::string certificateFingerprint;
};

// Installs every route and both flood budgets; the result must outlive the server.
std::unique_ptr<FloodProtection> installAgentRoutes(api::HttpServer& server,
                                                    const RouteSources& sources);

}  // namespace qv
