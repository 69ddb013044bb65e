// One job store on a temporary directory with fake effects and a runner that
// tests drive by hand (runQueued), shared by the store and route tests.
#pragma once

#include <string>

#include "core/state_health.h"
#include "dbtools/db_credentials.h"
#include "dbtools/job_runner.h"
#include "dbtools/job_store.h"
#include "support/fake_clock.h"
#include "support/fakes/fake_db_check_runner.h"
#include "support/fakes/fixed_id_source.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/fakes/scripted_state_writer.h"
#include "support/temp_dir.h"

namespace qv::dbtools {

struct JobStoreFixture {
  qv::testing::TempDir dir;
  qv::testing::FakeClock clock;
  qv::testing::FixedIdSource ids;
  qv::testing::RecordingAuditSink audit;
  qv::testing::ScriptedStateWriter writer;
  StateHealth health;
  DBCredentialStore credentials{dir.path(), audit};
  qv::testing::FakeDBCheckRunner checks;
  HelperJobStore store{path(), deps()};
  JobRunner runner{store, checks, clock};

  std::string path() const { return dir.file("jobs.json"); }
  JobStoreDeps deps() { return {clock, ids, audit, writer, health, credentials}; }
  void runQueued() { runner.runOnce({}); }
};

}  // namespace qv::dbtools
