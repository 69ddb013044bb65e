/*
 * Builds the journalctl arguments for the crash query, then turns its JSON-lines output into
 * termination counts per service or program. crashJournalArgs asks for two entry kinds joined by
 * "+": unit-failed entries from PID 1 and core-dump entries, both since the crash window began.
 * parseJournalCrashSamples filters every entry again by timestamp, message id and sender, names it
 * as source:name, and tallies a count and the newest signal per key in a map. It then emits one
 * CrashSample per key, with the count as recent and the signal turned into a detail sentence.
 */
#include "watchdog/crash_samples.h"

#include <map>

#include "core/text.h"
#include "core/time_text.h"
#include "diagnostics/log_reader.h"

namespace qv::watchdog {
namespace {

constexpr size_t kMaxName = 200;

// Per-key state while parsing: entries counted, and the signal of the newest entry that named one,
// with that entry's stamp in microseconds.
struct Tally {
  int64_t count = 0;
  uint64_t signalAt = 0;  // the newest entry that named a signal
  std::string signal;
};

// Text after the last slash: "/usr/bin/x" gives "x", a path without a slash is returned whole, and
// a trailing slash gives empty.
std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Names that are empty, longer than kMaxName, hold control bytes or belong to a crash reporter are
// dropped.
bool acceptableName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxName && noControlBytes(name) && !crashReporterName(name);
}

}  // namespace

bool crashReporterName(std::string_view name) {
  std::string_view bare = name;
  // Only the ".exe" test ignores case; the names below compare exactly, so "WerFault.EXE" matches
  // while "werfault" does not.
  if (endsWith(toLowerAscii(bare), ".exe")) bare.remove_suffix(4);
  return bare == "ReportCrash" || bare == "systemd-coredump" || bare == "WerFault";
}

std::vector<std::string> crashJournalArgs(Clock::WallTime now, const std::string& journalDirectory) {
  // The since value is now minus the window in Unix seconds: at 1000000 s it is "--since=@999400".
  std::vector<std::string> args = {
      "--no-pager",
      "--quiet",
      "--output=json",
      "--since=@" + std::to_string(unixSeconds(now) - kCrashWindow.count()),
      "--output-fields=MESSAGE_ID,UNIT,UNIT_RESULT,COREDUMP_EXE,COREDUMP_COMM,"
      "COREDUMP_SIGNAL_NAME,_SYSTEMD_UNIT,_PID"};
  // An empty directory leaves journalctl on its default journal.
  if (!journalDirectory.empty()) args.push_back("--directory=" + journalDirectory);
  // Terms before the "+" must all match and the term after it is the alternative, so an entry
  // qualifies as a unit failure from PID 1 or as a core dump.
  args.push_back("MESSAGE_ID=" + std::string(kUnitFailedMessageID));
  args.push_back("_PID=1");
  args.push_back("+");
  args.push_back("MESSAGE_ID=" + std::string(kCoredumpMessageID));
  return args;
}

std::vector<CrashSample> parseJournalCrashSamples(std::string_view output, Clock::WallTime now) {
  using diagnostics::journalFieldText;
  // Journal realtime stamps are microseconds since the epoch, so now is brought to the same unit.
  const auto nowMicros = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
  const uint64_t windowMicros = static_cast<uint64_t>(kCrashWindow.count()) * 1'000'000;
  // Clamps at zero when now is earlier than the window length, instead of wrapping below zero.
  const uint64_t earliest = nowMicros > windowMicros ? nowMicros - windowMicros : 0;
  std::map<std::string, std::pair<CrashSample, Tally>> found;  // by key
  for (const Json& entry : diagnostics::parseJournalLines(output)) {
    auto stamp = parseUint64(journalFieldText(entry, "__REALTIME_TIMESTAMP"));
    // Entries without a parsable stamp or outside [earliest, now] are skipped; at now = 1000 s,
    // earliest is 400000000 µs.
    if (!stamp || *stamp < earliest || *stamp > nowMicros) continue;
    const std::string id = journalFieldText(entry, "MESSAGE_ID");
    std::string source;
    std::string name;
    std::string signal;
    if (id == kUnitFailedMessageID) {
      // The sender is checked again here, since the query's matches are not relied on for the
      // output.
      if (journalFieldText(entry, "_PID") != "1") continue;
      const std::string unit = journalFieldText(entry, "UNIT");
      // A refused start is no termination.
      if (!endsWith(unit, ".service") || journalFieldText(entry, "UNIT_RESULT") == "start-limit-hit")
        continue;
      source = kServiceSource;
      // Strips the suffix: "db.service" gives "db".
      name = unit.substr(0, unit.size() - std::string_view(".service").size());
    } else if (id == kCoredumpMessageID) {
      // Core dumps count only when logged from a systemd-coredump@ unit.
      if (!startsWith(journalFieldText(entry, "_SYSTEMD_UNIT"), "systemd-coredump@")) continue;
      source = kCrashReportSource;
      name = baseName(journalFieldText(entry, "COREDUMP_EXE"));
      // COREDUMP_COMM is used when the executable path is absent or gives no base name.
      if (name.empty()) name = journalFieldText(entry, "COREDUMP_COMM");
      signal = journalFieldText(entry, "COREDUMP_SIGNAL_NAME");
    } else {
      continue;
    }
    if (!acceptableName(name)) continue;
    const std::string key = source + ":" + name;
    auto [it, inserted] = found.try_emplace(key);
    // The first entry for a key creates its sample with the journal origin; recent and detail are
    // filled in after the loop.
    if (inserted) it->second.first = CrashSample{source, name, 0, "", std::string(kJournalOrigin)};
    Tally& tally = it->second.second;
    ++tally.count;
    // ">=" lets a later entry with the same stamp replace the signal.
    if (!signal.empty() && noControlBytes(signal) && signal.size() <= kMaxName &&
        *stamp >= tally.signalAt) {
      tally.signalAt = *stamp;
      tally.signal = signal;
    }
  }
  std::vector<CrashSample> samples;
  // The map's key order makes the result sorted by key.
  for (auto& [key, entry] : found) {
    CrashSample sample = std::move(entry.first);
    sample.recent = entry.second.count;
    // A signal "SIGSEGV" gives the detail "It dies with SIGSEGV."; no signal leaves the detail
    // empty.
    if (!entry.second.signal.empty()) sample.detail = "It dies with " + entry.second.signal + ".";
    samples.push_back(std::move(sample));
  }
  return samples;
}

}  // namespace qv::watchdog
