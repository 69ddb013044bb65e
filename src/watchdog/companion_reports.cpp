/*
 * Reads the small JSON reports a separate companion program leaves in its own directory, and turns
 * them into the agent's "/watchdog" answers and crash samples. readCompanionFile is the only way
 * in: it checks the directory's and the file's owner and mode, then reads at most a limit. Each
 * decoder walks a constant FieldSpec table, so its output holds exactly the table's keys, in table
 * order, whatever else the input carried. sentinelReport, the read*Report helpers and
 * sentinelCrashReportSamples chain these two steps, and each turns any failure into a plain
 * fallback instead of an error.
 */
#include "watchdog/companion_reports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>

#include "base/unique_fd.h"
#include "core/text.h"
#include "core/time_text.h"

namespace qv::watchdog {
namespace {

// Floor for the heartbeat window, so a short or missing intervalSec still allows two minutes.
constexpr int64_t kMinHeartbeatWindowSec = 120;

// Root or the agent itself, and nobody else may write it.
bool ownedByUs(const struct stat& st) {
  // Example: a root-owned file with mode 0644 passes; mode 0664 or 0646 fails, and so does a file
  // owned by any other uid.
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Every failure except a missing file or directory comes out as kRefused. sentinelReport relies on
// this to tell "not installed" from "installed but unreadable".
std::unexpected<Error> unreadable(std::string_view name, std::string_view why) {
  return fail(ErrorKind::kRefused, "companion file " + std::string(name) + " " + std::string(why));
}

// ---- The records as tables: key, type, and whether a zero value is left out.

enum class Kind { kInt, kString, kBool, kRecord, kList };

// One table entry per output key. omitZero drops 0, "", false or an empty list from the output.
// nested names the inner table for kRecord and kList entries.
struct FieldSpec {
  std::string_view key;
  Kind kind;
  bool omitZero = false;
  std::span<const FieldSpec> nested = {};  // kRecord and kList
};

constexpr FieldSpec kSentinelStatus[] = {
    {"schema", Kind::kInt},
    {"version", Kind::kString},
    {"heartbeat", Kind::kString},
    {"intervalSec", Kind::kInt},
    {"policyReadAt", Kind::kString, true},
    {"policyStale", Kind::kBool},
    {"enabled", Kind::kBool},
    {"sshArmed", Kind::kBool},
    {"sshFailingSince", Kind::kString, true},
    {"networkArmed", Kind::kBool},
    {"networkFailingSince", Kind::kString, true},
    {"gateway", Kind::kString, true},
    {"triggerMinutes", Kind::kInt},
    {"lastReboot", Kind::kString, true},
    {"pendingRequest", Kind::kString, true},
    {"snoozedUntil", Kind::kString, true},
};

// Element layout of the keychain report's "recreations" list.
constexpr FieldSpec kKeychainRecreation[] = {
    {"id", Kind::kString},          {"sizeBytes", Kind::kInt},
    {"original", Kind::kBool},      {"restored", Kind::kBool, true},
    {"kept", Kind::kBool, true},    {"seenAt", Kind::kString},
};
constexpr FieldSpec kKeychainBackup[] = {{"id", Kind::kString}, {"sizeBytes", Kind::kInt}};
constexpr FieldSpec kKeychainRestore[] = {
    {"at", Kind::kString},  {"source", Kind::kString}, {"ok", Kind::kBool},
    {"manual", Kind::kBool}, {"detail", Kind::kString},
};
constexpr FieldSpec kKeychainReport[] = {
    {"schema", Kind::kInt},
    {"version", Kind::kString},
    {"checkedAt", Kind::kString},
    {"unlockOK", Kind::kBool},
    {"unlockDetail", Kind::kString, true},
    {"sizeBytes", Kind::kInt},
    {"autoRestore", Kind::kBool},
    {"pending", Kind::kString, true},
    {"recreations", Kind::kList, true, kKeychainRecreation},
    {"backups", Kind::kList, true, kKeychainBackup},
    {"lastRestore", Kind::kRecord, true, kKeychainRestore},
    {"note", Kind::kString, true},
};

constexpr FieldSpec kServerAppJob[] = {
    {"label", Kind::kString},
    {"name", Kind::kString},
    {"service", Kind::kString, true},
    {"state", Kind::kString},
    {"runs", Kind::kInt},
    {"recent", Kind::kInt},
    {"looping", Kind::kBool},
    {"since", Kind::kString, true},
    {"lastExit", Kind::kString, true},
    {"error", Kind::kString, true},
    {"log", Kind::kString, true},
    {"configFile", Kind::kString, true},
    {"configLine", Kind::kInt, true},
    {"configText", Kind::kString, true},
    {"zeroBytes", Kind::kInt, true},
    {"canTurnOff", Kind::kBool},
    {"canRepair", Kind::kBool},
};
constexpr FieldSpec kServerAppFix[] = {
    {"at", Kind::kString}, {"label", Kind::kString},  {"fix", Kind::kString},
    {"ok", Kind::kBool},   {"detail", Kind::kString}, {"backup", Kind::kString, true},
};
constexpr FieldSpec kServerAppReport[] = {
    {"schema", Kind::kInt},
    {"version", Kind::kString},
    {"checkedAt", Kind::kString},
    {"jobs", Kind::kInt},
    {"looping", Kind::kList, true, kServerAppJob},
    {"lastFix", Kind::kRecord, true, kServerAppFix},
    {"note", Kind::kString, true},
};

constexpr FieldSpec kCrashReportCount[] = {
    {"process", Kind::kString}, {"user", Kind::kString, true}, {"count", Kind::kInt},
    {"last", Kind::kString},    {"signal", Kind::kString, true},
};
// "processes" has no omitZero, so a decoded summary always holds an array there, which may be
// empty.
constexpr FieldSpec kCrashReportSummary[] = {
    {"schema", Kind::kInt},
    {"checkedAt", Kind::kString},
    {"windowSec", Kind::kInt},
    {"processes", Kind::kList, false, kCrashReportCount},
};

// Declared ahead because decodeNested and decodeRecord call each other for nested tables.
Result<Json> decodeRecord(const Json& in, std::span<const FieldSpec> fields, const std::string& context);

// A nested record: absent or null is "no record".
Result<std::optional<Json>> decodeNested(const Json& value, std::span<const FieldSpec> fields,
                                         const std::string& context) {
  if (value.is_null()) return std::optional<Json>{};
  if (!value.is_object()) return fail(ErrorKind::kInvalid, "json: field \"" + context + "\" must be an object");
  auto record = decodeRecord(value, fields, context);
  if (!record) return std::unexpected(record.error());
  return std::optional<Json>(std::move(*record));
}

// The output is built only from the table, so input keys the table does not name are dropped. The
// context grows as a dotted path (for example "keychain report.lastRestore"), which gives errors a
// precise location.
Result<Json> decodeRecord(const Json& in, std::span<const FieldSpec> fields, const std::string& context) {
  ObjectReader reader(in, DecodeMode::kLenient, context);
  Json out = Json::object();
  for (const FieldSpec& f : fields) {
    const std::string key(f.key);
    switch (f.kind) {
      case Kind::kInt: {
        int64_t v = 0;
        reader.field(f.key, v);
        // Example: configLine 0 is left out, while a triggerMinutes of 0 stays in the output as 0.
        if (!f.omitZero || v != 0) out[key] = v;
        break;
      }
      case Kind::kString: {
        std::string v;
        reader.field(f.key, v);
        if (!f.omitZero || !v.empty()) out[key] = std::move(v);
        break;
      }
      case Kind::kBool: {
        bool v = false;
        reader.field(f.key, v);
        if (!f.omitZero || v) out[key] = v;
        break;
      }
      case Kind::kRecord: {
        Json raw;
        reader.field(f.key, raw);
        auto nested = decodeNested(raw, f.nested, context + "." + key);
        if (!nested) return std::unexpected(nested.error());
        if (*nested) out[key] = std::move(**nested);
        break;
      }
      case Kind::kList: {
        Json raw;
        reader.field(f.key, raw);
        Json list = Json::array();
        // A null list becomes an empty array. That array is then dropped for omitZero entries and
        // kept as [] otherwise.
        if (!raw.is_null()) {
          if (!raw.is_array()) {
            return fail(ErrorKind::kInvalid, "json: field \"" + context + "." + key + "\" must be an array");
          }
          for (const Json& item : raw) {
            if (!item.is_object()) {
              return fail(ErrorKind::kInvalid,
                          "json: field \"" + context + "." + key + "\" must hold objects");
            }
            // Items share the list's context, so an error names the list but not the item's index.
            auto record = decodeRecord(item, f.nested, context + "." + key);
            if (!record) return std::unexpected(record.error());
            list.push_back(std::move(*record));
          }
        }
        if (!f.omitZero || !list.empty()) out[key] = std::move(list);
        break;
      }
    }
  }
  // Type problems the reader noted are checked only after every field has been tried, and they
  // become kInvalid with the reader's message. An error inside a nested record or list returns
  // earlier.
  if (Status st = reader.finish(); !st) return fail(ErrorKind::kInvalid, st.error().message);
  return out;
}

// Bad JSON and a top-level value that is not an object (for example an array) both fail as
// kInvalid before any field is read.
Result<Json> decodeTop(std::string_view text, std::span<const FieldSpec> fields, const char* context) {
  auto value = parseJson(text);
  if (!value) return fail(ErrorKind::kInvalid, value.error().message);
  if (!value->is_object()) return fail(ErrorKind::kInvalid, std::string(context) + " is not a JSON object");
  return decodeRecord(*value, fields, context);
}

// A missing file, an unreadable file and an undecodable record all collapse to nullopt, so callers
// cannot tell them apart.
std::optional<Json> readReport(const std::string& dir, std::string_view name, int64_t limit,
                               Result<Json> (*decode)(std::string_view)) {
  auto text = readCompanionFile(dir, name, limit);
  if (!text) return std::nullopt;
  auto record = decode(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// "^[A-Za-z0-9][A-Za-z0-9._-]{2,127}$"
bool validJobLabel(std::string_view label) {
  // The total length is 3 to 128: one leading alphanumeric plus 2 to 127 more characters. Example:
  // "a.b" passes; "-ab" and "ab" fail.
  if (label.size() < 3 || label.size() > 128) return false;
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(label.front())) return false;
  for (char c : label.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

// An empty variable is treated like an unset one and gives the default directory.
std::string sentinelDirFrom(std::string_view variable) {
  return variable.empty() ? std::string(kDefaultSentinelDir) : std::string(variable);
}

std::string sentinelDir() {
  const char* value = std::getenv(std::string(kSentinelDirVariable).c_str());
  return sentinelDirFrom(value == nullptr ? "" : value);
}

Result<std::string> readCompanionFile(const std::string& dir, std::string_view name, int64_t limit) {
  // The file is later opened relative to this descriptor, so it is read from the very directory
  // whose owner and mode were checked, even if the path is renamed in between.
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) {
    int err = errno;
    // Only ENOENT maps to kNotFound; any other open error, such as EACCES or ENOTDIR, counts as
    // unreadable.
    if (err == ENOENT) return fail(ErrorKind::kNotFound, "companion directory " + dir + " does not exist");
    return unreadable(name, "cannot be reached");
  }
  struct stat dirSt{};
  if (::fstat(dirFd.get(), &dirSt) != 0 || !ownedByUs(dirSt)) {
    return unreadable(name, "is in a directory others can change");
  }
  const std::string file(name);
  // With O_NOFOLLOW, a symbolic link as the final component fails to open and is reported as
  // unreadable. O_NONBLOCK keeps the open of a FIFO from blocking before the S_ISREG check rejects
  // it.
  UniqueFd fd(::openat(dirFd.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    if (err == ENOENT) return fail(ErrorKind::kNotFound, "companion file " + file + " does not exist");
    return unreadable(name, "cannot be opened");
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return unreadable(name, "is not a regular file");
  if (!ownedByUs(st)) return unreadable(name, "could be changed by others");
  // This size comes from fstat and only screens early; the file may grow afterwards, which the
  // read below catches.
  if (st.st_size > limit) return unreadable(name, "exceeds its size limit");

  std::string data;
  // Asking for one byte more than the limit detects growth after fstat. Example: with a limit of
  // 65536, up to 65537 bytes are read, and 65537 arriving means rejection.
  const size_t cap = static_cast<size_t>(limit) + 1;
  data.resize(cap);
  size_t done = 0;
  while (done < cap) {
    ssize_t n = ::read(fd.get(), data.data() + done, cap - done);
    // An interrupted read is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(name, "cannot be read");
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done > static_cast<size_t>(limit)) return unreadable(name, "exceeds its size limit");
  data.resize(done);
  return data;
}

Result<Json> decodeSentinelStatus(std::string_view text) {
  return decodeTop(text, kSentinelStatus, "sentinel status");
}
Result<Json> decodeKeychainReport(std::string_view text) {
  return decodeTop(text, kKeychainReport, "keychain report");
}
Result<Json> decodeServerAppReport(std::string_view text) {
  return decodeTop(text, kServerAppReport, "server app report");
}
Result<Json> decodeCrashReportSummary(std::string_view text) {
  return decodeTop(text, kCrashReportSummary, "crash report summary");
}

bool sentinelHeartbeatFresh(const Json& status, Clock::WallTime now) {
  if (!status.is_object()) return false;
  auto heartbeatField = status.find("heartbeat");
  if (heartbeatField == status.end() || !heartbeatField->is_string()) return false;
  auto heartbeat = parseRFC3339(heartbeatField->get<std::string>());
  if (!heartbeat) return false;
  int64_t interval = 0;
  // A missing or non-integer interval stays 0, which gives 0 × 3 = 0 and then the 120 s floor.
  if (auto f = status.find("intervalSec"); f != status.end() && f->is_number_integer()) {
    interval = f->get<int64_t>();
  }
  // A window too large to compute covers every heartbeat.
  int64_t window = INT64_MAX;
  // Example: an interval of 60 gives a window of 180 s, and 30 gives 90, raised to 120. A small
  // negative interval (-10 gives -30) is also raised to 120. When the product overflows, a
  // negative interval gets 120 and a positive one gets an unbounded window.
  if (!__builtin_mul_overflow(interval, int64_t{3}, &window)) {
    window = std::max(window, kMinHeartbeatWindowSec);
  } else if (interval < 0) {
    window = kMinHeartbeatWindowSec;
  } else {
    window = INT64_MAX;
  }
  int64_t diff = 0;
  // When the subtraction itself overflows, the heartbeat counts as stale.
  if (__builtin_sub_overflow(unixSeconds(now), unixSeconds(*heartbeat), &diff)) return false;
  // INT64_MIN cannot be negated in int64_t, so it is rejected before the absolute value is taken.
  if (diff == INT64_MIN) return false;
  // The absolute difference means a heartbeat in the future is also fresh if it lies within the
  // window.
  return (diff < 0 ? -diff : diff) <= window;
}

Json sentinelReport(const std::string& dir, Clock::WallTime now) {
  Json out = Json::object();
  auto text = readCompanionFile(dir, kSentinelStatusFile, kSentinelStatusLimit);
  if (!text) {
    // Only a missing file or directory gives installed=false. A file that exists but fails the
    // ownership, type or size checks still counts as installed but not running.
    out["installed"] = !text.error().notFound();
    out["running"] = false;
    return out;
  }
  out["installed"] = true;
  auto status = decodeSentinelStatus(*text);
  // A status that cannot be decoded keeps installed=true and running=false, and none of the status
  // keys are added.
  if (!status) {
    out["running"] = false;
    return out;
  }
  out["running"] = sentinelHeartbeatFresh(*status, now);
  // Decoded status keys come only from kSentinelStatus, which has no "installed" or "running", so
  // this copy cannot overwrite the two keys set above.
  for (auto it = status->begin(); it != status->end(); ++it) out[it.key()] = it.value();
  return out;
}

std::optional<Json> readKeychainReport(const std::string& dir) {
  return readReport(dir, kKeychainReportFile, kKeychainReportLimit, decodeKeychainReport);
}
std::optional<Json> readServerAppReport(const std::string& dir) {
  return readReport(dir, kServerAppReportFile, kServerAppReportLimit, decodeServerAppReport);
}
std::optional<Json> readCrashReportSummary(const std::string& dir) {
  return readReport(dir, kCrashReportFile, kCrashReportLimit, decodeCrashReportSummary);
}

std::vector<CrashSample> sentinelCrashReportSamples(const std::string& dir, Clock::WallTime now) {
  constexpr int64_t kFreshSec = 300;
  std::vector<CrashSample> samples;
  auto summary = readCrashReportSummary(dir);
  if (!summary) return samples;
  auto checkedAt = parseRFC3339(summary->value("checkedAt", ""));
  // Example with kFreshSec 300: a summary checked 301 s before now yields no samples, and one
  // checked 300 s before now is used.
  if (!checkedAt || unixSeconds(now) - unixSeconds(*checkedAt) > kFreshSec) return samples;
  auto processes = summary->find("processes");
  if (processes == summary->end() || !processes->is_array()) return samples;
  for (const Json& entry : *processes) {
    // Entries are decoded records, so a missing "process" or "user" reads as "" here.
    const std::string process = entry.value("process", "");
    // Names that are empty, longer than 200 bytes, contain control bytes or name a crash reporter
    // are skipped one at a time; the remaining entries still become samples.
    if (process.empty() || process.size() > 200 || !noControlBytes(process) ||
        crashReporterName(process))
      continue;
    const std::string user = entry.value("user", "");
    const std::string signal = entry.value("signal", "");
    CrashSample sample;
    sample.source = std::string(kCrashReportSource);
    // Example: process "daemon" for user "www" becomes "daemon (www)", while root or an empty user
    // leaves just "daemon".
    sample.name = user.empty() || user == "root" ? process : process + " (" + user + ")";
    sample.recent = entry.value("count", int64_t{0});
    if (!signal.empty()) sample.detail = "It dies with " + signal + ".";
    sample.origin = std::string(kCompanionOrigin);
    samples.push_back(std::move(sample));
  }
  return samples;
}

// Both branches return false. A well-formed "label|off" or "label|repair" gets the macOS-only
// answer; anything else, such as "ab|off" with its too-short label, gets the usage hint.
Outcome serverAppAction(std::string_view argument) {
  auto [label, fix, found] = cut(argument, "|");
  if (found && validJobLabel(label) && (fix == "off" || fix == "repair")) {
    return Outcome{"the Server.app guard runs only on macOS", false};
  }
  return Outcome{"choose a crash-looping service the guard listed, and off or repair", false};
}

}  // namespace qv::watchdog
