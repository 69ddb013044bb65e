// A notification policy store on a temporary directory with recording fakes,
// shared by the store, delivery and route tests.
#pragma once

#include <string>

#include "core/log.h"
#include "core/state_health.h"
#include "monitor/notifier_policy.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/fakes/scripted_state_writer.h"
#include "support/temp_dir.h"

namespace qv::monitor {

struct NotifierPolicyFixture {
  CapturingLogSink log;  // degradation notices stay out of the test output
  testing::TempDir dir;
  testing::ScriptedStateWriter writer;
  StateHealth health;
  testing::RecordingAuditSink audit;
  NotifierPolicy policy{dir.path(), writer, health, audit};

  std::string path() const { return dir.file("autoalert.json"); }
};

}  // namespace qv::monitor
