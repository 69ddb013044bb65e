#include "dbtools/job_record.h"

#include <optional>
#include <type_traits>

namespace qv::dbtools {
namespace {

struct StateName {
  JobState state;
  std::string_view text;
};

constexpr StateName kStateNames[] = {
    {JobState::kQueued, "queued"},           {JobState::kRunning, "running"},
    {JobState::kStopping, "stopping"},       {JobState::kSucceeded, "succeeded"},
    {JobState::kFailed, "failed"},           {JobState::kCancelled, "cancelled"},
    {JobState::kInterrupted, "interrupted"},
};

std::optional<JobState> jobStateFromText(std::string_view text) {
  for (const auto& n : kStateNames) {
    if (n.text == text) return n.state;
  }
  return std::nullopt;
}

// Which encodings carry a field.
enum class Presence { kAlways, kWhenNotEmpty, kFileOnly };

// The limits every job runs under: written with each record, ignored when read.
struct LimitsField {};

// Every field of a record once, in the order the encoder writes them; the
// decoder reads exactly these, so the two halves cannot drift apart.
template <class Job, class Visit>
void forEachJobField(Job& job, Visit&& visit) {
  LimitsField limits;
  visit("id", job.id, Presence::kAlways);
  visit("kind", job.kind, Presence::kAlways);
  visit("clientReference", job.clientReference, Presence::kWhenNotEmpty);
  visit("state", job.state, Presence::kAlways);
  visit("phase", job.phase, Presence::kAlways);
  visit("progressCurrent", job.progressCurrent, Presence::kAlways);
  visit("progressTotal", job.progressTotal, Presence::kAlways);
  visit("createdAt", job.createdAt, Presence::kAlways);
  visit("startedAt", job.startedAt, Presence::kWhenNotEmpty);
  visit("finishedAt", job.finishedAt, Presence::kWhenNotEmpty);
  visit("exit", job.exitCode, Presence::kAlways);
  visit("stdout", job.stdoutText, Presence::kWhenNotEmpty);
  visit("stderr", job.stderrText, Presence::kWhenNotEmpty);
  visit("truncated", job.truncated, Presence::kAlways);
  visit("limits", limits, Presence::kAlways);
  visit("ownerKeyID", job.ownerKeyID, Presence::kFileOnly);
}

// What one byte of the text costs once JSON-encoded, at most: the encoder
// escapes quotes, backslashes, control and HTML-significant characters, and
// may turn a stray byte of invalid UTF-8 into a three-byte replacement.
size_t encodedCost(unsigned char b) {
  switch (b) {
    case '"':
    case '\\':
    case '\n':
    case '\r':
    case '\t':
    case '\b':
    case '\f':
      return 2;
    case '<':
    case '>':
    case '&':
      return 6;
    default:
      if (b < 0x20 || b == 0x7f) return 6;
      return b >= 0x80 ? 3 : 1;
  }
}

// The record as "jobs.json" keeps it: each output stream within its budget,
// cut at the oldest end and marked.
HelperJob boundedForFile(HelperJob job) {
  size_t room = kJobStoredStreamBudget - kJobStoredCutMarker.size();
  for (std::string* s : {&job.stdoutText, &job.stderrText}) {
    std::string kept = newestOutputWithin(*s, kJobStoredStreamBudget);
    if (kept.size() < s->size()) {
      *s = std::string(kJobStoredCutMarker) + newestOutputWithin(*s, room);
      job.truncated = true;
    }
  }
  return job;
}

}  // namespace

std::string_view jobStateText(JobState state) {
  for (const auto& n : kStateNames) {
    if (n.state == state) return n.text;
  }
  return "";
}

bool jobStateFinal(JobState state) {
  return state == JobState::kSucceeded || state == JobState::kFailed ||
         state == JobState::kCancelled || state == JobState::kInterrupted;
}

Json helperJobLimitsJson() {
  return Json{{"maxActive", kJobMaxActive},
              {"maxRetained", kJobMaxRetained},
              {"maxDurationSec", kJobMaxDurationSec},
              {"maxStdoutBytes", kJobMaxStdoutBytes},
              {"maxStderrBytes", kJobMaxStderrBytes}};
}

std::string newestOutputWithin(std::string_view text, size_t budget) {
  size_t cost = 0;
  size_t start = text.size();
  while (start > 0) {
    size_t c = encodedCost(static_cast<unsigned char>(text[start - 1]));
    if (cost + c > budget) break;
    cost += c;
    --start;
  }
  // Never begin inside a multi-byte character.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

Json helperJobJson(const HelperJob& job, JobView view) {
  const HelperJob shown = view == JobView::kFile ? boundedForFile(job) : job;
  Json j = Json::object();
  forEachJobField(shown, [&](std::string_view key, const auto& value, Presence presence) {
    using T = std::decay_t<decltype(value)>;
    if (presence == Presence::kFileOnly && view != JobView::kFile) return;
    if constexpr (std::is_same_v<T, std::string>) {
      if (presence == Presence::kWhenNotEmpty && value.empty()) return;
    }
    std::string name(key);
    if constexpr (std::is_same_v<T, JobState>) {
      j[name] = std::string(jobStateText(value));
    } else if constexpr (std::is_same_v<T, LimitsField>) {
      j[name] = helperJobLimitsJson();
    } else {
      j[name] = value;
    }
  });
  return j;
}

Result<HelperJob> helperJobFromJson(const Json& value) {
  if (!value.is_object()) return fail("job receipt is not an object");
  HelperJob job;
  ObjectReader r(value, DecodeMode::kStrict, "job");
  forEachJobField(job, [&](std::string_view key, auto& field, Presence) {
    using T = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<T, JobState>) {
      std::string text;
      r.field(key, text);
      // A state this agent does not know (or none) was not written by a job
      // that ended, so it reads as an unfinished one.
      field = jobStateFromText(text).value_or(JobState::kRunning);
    } else if constexpr (std::is_same_v<T, LimitsField>) {
      Json ignored;
      r.field(key, ignored);
    } else {
      r.field(key, field);
    }
  });
  if (auto st = r.finish(); !st) return std::unexpected(st.error());
  return job;
}

}  // namespace qv::dbtools
