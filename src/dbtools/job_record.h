// One database check job as its owner sees it and as "jobs.json" keeps it:
// the record, its states, the limits every job runs under and the JSON codec.
// The state texts ("queued", "running", ...) appear only in this codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/json.h"

namespace qv::dbtools {

inline constexpr std::string_view kJobsFileName = "jobs.json";
inline constexpr int64_t kJobsFileLimit = 1'048'576;
inline constexpr size_t kJobsLoadMaxEntries = 128;
inline constexpr int kJobMaxActive = 1;
inline constexpr size_t kJobMaxRetained = 16;
inline constexpr int kJobMaxDurationSec = 180;
inline constexpr size_t kJobMaxStdoutBytes = 262144;
inline constexpr size_t kJobMaxStderrBytes = 262144;
// What one output stream may take in "jobs.json" once encoded, so that the
// retained jobs always fit the file's read limit; the newest output is kept.
inline constexpr size_t kJobStoredStreamBudget = 16384;
inline constexpr std::string_view kJobStoredCutMarker =
    "[earlier output not kept in the stored receipt]\n";

enum class JobState {
  kQueued,
  kRunning,
  kStopping,  // cancelled, its check not yet ended
  kSucceeded,
  kFailed,
  kCancelled,
  kInterrupted,  // the agent stopped before the job ended
};

std::string_view jobStateText(JobState state);
bool jobStateFinal(JobState state);

struct HelperJob {
  std::string id;
  std::string kind;
  std::string clientReference;
  JobState state = JobState::kQueued;
  std::string phase;
  int64_t progressCurrent = 1;
  int64_t progressTotal = 4;
  std::string createdAt;
  std::string startedAt;
  std::string finishedAt;
  int64_t exitCode = 0;
  std::string stdoutText;
  std::string stderrText;
  bool truncated = false;
  std::string ownerKeyID;
};

Json helperJobLimitsJson();

enum class JobView {
  kOwner,  // what the owning controller is shown
  kFile,   // adds the owner key and bounds the output to the stored budget
};
Json helperJobJson(const HelperJob& job, JobView view);
Result<HelperJob> helperJobFromJson(const Json& value);

// The newest bytes of `text` whose JSON encoding takes at most `budget` bytes,
// starting on a character boundary.
std::string newestOutputWithin(std::string_view text, size_t budget);

}  // namespace qv::dbtools
