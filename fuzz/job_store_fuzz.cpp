// The helper job store against a hostile "jobs.json": a file that does not
// load is left byte for byte as it was and blocks new jobs; a file that loads
// is saved back holding only finished jobs within the retention bound, and
// loading that saved file again changes nothing.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/audit_sink.h"
#include "core/id_source.h"
#include "core/log.h"
#include "core/state_files.h"
#include "core/state_health.h"
#include "core/state_writer.h"
#include "dbtools/job_store.h"
#include "fuzz_support.h"
#include "json/json.h"

namespace {

using namespace qv;
using namespace qv::dbtools;

class FixedClock final : public Clock {
 public:
  WallTime now() override { return WallTime{std::chrono::seconds{1765800000}}; }
  MonoTime monotonic() override { return MonoTime{}; }
  bool sleepFor(std::chrono::nanoseconds, std::stop_token) override { return true; }
};

const std::string& scratch() {
  static const std::string dir = qv::fuzz::scratchDirectory("jobs");
  return dir;
}

const std::string& jobsPath() {
  static const std::string path = joinPath(scratch(), std::string(kJobsFileName));
  return path;
}

std::string fileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The store's collaborators, real where they touch only the scratch directory.
// No job runner exists here, so no database check can ever run from an input.
struct Collaborators {
  FixedClock clock;
  RandomIdSource ids;
  qv::fuzz::DiscardingAuditSink audit;
  PrivateStateWriter writer;
  StateHealth health;
  DBCredentialStore credentials{scratch(), audit};
  qv::fuzz::DiscardingLogSink quiet;

  Collaborators() { setLogSink(&quiet); }
  JobStoreDeps deps() { return {clock, ids, audit, writer, health, credentials}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Collaborators with;
  const std::string& path = jobsPath();
  qv::fuzz::writeOwnerOnly(path, qv::fuzz::asText(data, size));
  const std::string before = fileContent(path);

  HelperJobStore store(path, with.deps());
  if (!store.load()) {
    QV_FUZZ_CHECK(store.loadError().has_value());
    QV_FUZZ_CHECK(fileContent(path) == before);
    auto answer = store.create("owner", "", "db_check", DBCheckRequest{});
    QV_FUZZ_CHECK(!answer.has_value());
    QV_FUZZ_CHECK(fileContent(path) == before);
    return 0;
  }

  const std::string saved = fileContent(path);
  auto parsed = parseJson(saved);
  QV_FUZZ_CHECK(parsed && parsed->is_array());
  QV_FUZZ_CHECK(parsed->size() <= kJobMaxRetained);
  QV_FUZZ_CHECK(saved.size() <= static_cast<size_t>(kJobsFileLimit));
  for (const Json& entry : *parsed) {
    auto job = helperJobFromJson(entry);
    QV_FUZZ_CHECK(job.has_value());
    QV_FUZZ_CHECK(jobStateFinal(job->state));
    QV_FUZZ_CHECK(helperJobJson(*job, JobView::kFile) == entry);
  }

  HelperJobStore again(path, with.deps());
  QV_FUZZ_CHECK(again.load().has_value());
  QV_FUZZ_CHECK(fileContent(path) == saved);
  return 0;
}
