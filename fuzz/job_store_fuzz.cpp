// The helper job store against a hostile "jobs.json": a file that does not
// load is left byte for byte as it was and blocks new jobs; a file that loads
// is saved back holding only finished jobs within the retention bound, and
// loading that saved file again changes nothing.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/state_files.h"
#include "dbtools/helper_job_store.h"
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

const std::string& jobsPath() {
  static const std::string path =
      joinPath(qv::fuzz::scratchDirectory("jobs"), std::string(kJobsFileName));
  return path;
}

std::string fileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

HelperJobDeps fuzzDeps(FixedClock& clock) {
  HelperJobDeps deps = defaultHelperJobDeps();
  deps.clock = &clock;
  deps.audit = [](std::string_view, std::string_view, std::string_view, bool) {};
  // No check may ever run from a fuzz input.
  deps.check = [](const CommandContext&, const DBCheckRequest&, size_t, size_t) {
    qv::fuzz::propertyFailed("a database check ran", __FILE__, __LINE__);
    return DBCheckResult{};
  };
  deps.validate = [](const DBCheckRequest&) -> std::optional<DBCheckValidationError> {
    return DBCheckValidationError{};
  };
  return deps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FixedClock clock;
  const std::string& path = jobsPath();
  qv::fuzz::writeOwnerOnly(path, qv::fuzz::asText(data, size));
  const std::string before = fileContent(path);

  HelperJobStore store(path, fuzzDeps(clock));
  if (!store.load()) {
    QV_FUZZ_CHECK(store.loadError().has_value());
    QV_FUZZ_CHECK(fileContent(path) == before);
    auto answer = store.create("owner", "", "db_check", DBCheckRequest{});
    QV_FUZZ_CHECK(answer.status != 200);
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
    QV_FUZZ_CHECK(helperJobJson(*job, true) == entry);
  }

  HelperJobStore again(path, fuzzDeps(clock));
  QV_FUZZ_CHECK(again.load().has_value());
  QV_FUZZ_CHECK(fileContent(path) == saved);
  return 0;
}
