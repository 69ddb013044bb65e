/*
 * Reads a controller's log source and renders it as text. readLog checks the source and clamps the
 * line count. It hands "path:" sources to readPathLog (the approved-file checks, then a tail read)
 * and every other source to readLogJournal. readLogJournal runs journalctl with JSON output,
 * newest first, under a time limit and output caps. Entries are parsed one per line and filtered
 * by identifier or unit unless the source names the whole system. They are then put back oldest
 * first and laid out as a fixed-column table.
 */
#include "diagnostics/log_reader.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>

#include "core/runners.h"
#include "core/text.h"
#include "core/time_text.h"
#include "diagnostics/log_paths.h"

namespace qv::diagnostics {

namespace {

// Each journalctl run is stopped after eight seconds.
constexpr std::chrono::seconds kLogCommandTimeout{8};

}  // namespace

// "" for a missing field or one that is neither a string nor an array.
std::string journalFieldText(const Json& entry, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array()) {
    // journalctl writes a value that is not valid text as an array of bytes.
    std::string bytes;
    for (const auto& b : *it) {
      // Non-numeric elements are skipped, and each number keeps only its low byte.
      if (b.is_number_unsigned() || b.is_number_integer())
        bytes.push_back(static_cast<char>(b.get<int>() & 0xff));
    }
    return bytes;
  }
  return {};
}

namespace {

std::string fieldText(const Json& entry, const char* name) { return journalFieldText(entry, name); }

std::string levelName(std::string_view priority) {
  static constexpr std::array<std::string_view, 8> kNames = {"emerg",   "alert",  "crit", "err",
                                                             "warning", "notice", "info", "debug"};
  // PRIORITY "3" gives "err"; a missing, non-numeric or out-of-range value gives "info".
  auto value = parseUint64(priority);
  if (!value || *value >= kNames.size()) return "info";
  return std::string(kNames[*value]);
}

std::string entryTime(const Json& entry) {
  auto micros = parseUint64(fieldText(entry, "__REALTIME_TIMESTAMP"));
  // Beyond what the clock's 64-bit nanoseconds hold (the year 2262): no time.
  constexpr uint64_t kLatestMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::system_clock::duration::max())
                                         .count();
  // A missing or unparsable timestamp is shown as "-".
  if (!micros || *micros > kLatestMicros) return "-";
  return formatRFC3339(std::chrono::system_clock::time_point{
      std::chrono::microseconds{static_cast<int64_t>(*micros)}});
}

std::string providerName(const Json& entry) {
  // The first non-empty field in this order, or "-" when none is set.
  for (const char* name : {"SYSLOG_IDENTIFIER", "_COMM", "_SYSTEMD_UNIT"}) {
    std::string value = fieldText(entry, name);
    if (!value.empty()) return value;
  }
  return "-";
}

// One entry per row: line breaks and tabs in a message become spaces.
std::string oneLine(std::string text) {
  // Each line feed, carriage return and tab becomes one space, then trailing spaces are removed.
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Cuts at `width` bytes without splitting a UTF-8 sequence.
void cutToWidth(std::string& line, size_t width) {
  if (line.size() <= width) return;
  // Bytes of the form 10xxxxxx continue a sequence, so stepping back over them cuts before the
  // sequence's first byte: with width 10 and "é" (C3 A9) at bytes 9 and 10, the line keeps 9
  // bytes.
  size_t end = width;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  line.resize(end);
}

void pad(std::string& row, std::string_view text, size_t width) {
  row.append(text);
  // At least one space always follows: "err" in a 5-wide column gets three, and a 7-byte value in
  // it gets one.
  row.append(width - std::min(width, text.size()) + 1, ' ');
}

std::vector<std::string> journalArgs(const LogReaderOptions& options, bool systemOnly,
                                     size_t count) {
  // --reverse gives newest first, --all keeps long or unprintable fields, and only the fields used
  // below are written.
  std::vector<std::string> args = {
      "--no-pager",
      "--quiet",
      "--reverse",
      "--output=json",
      "--all",
      "--output-fields=SYSLOG_IDENTIFIER,_COMM,_SYSTEMD_UNIT,PRIORITY,MESSAGE",
      "--lines=" + std::to_string(count)};
  // Only the system journal, not users' journals, for the whole-system sources.
  if (systemOnly) args.push_back("--system");
  // An empty journalDirectory reads the host's default journal.
  if (!options.journalDirectory.empty()) args.push_back("--directory=" + options.journalDirectory);
  return args;
}

bool isQuote(std::string_view text, size_t i, size_t& length) {
  // The apostrophe and the typographic single quotes U+2018..U+201B.
  if (text[i] == '\'') {
    length = 1;
    return true;
  }
  // Three bytes must remain; E2 80 98 through E2 80 9B are U+2018 through U+201B in UTF-8.
  if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
      static_cast<unsigned char>(text[i + 1]) == 0x80) {
    unsigned char third = static_cast<unsigned char>(text[i + 2]);
    if (third >= 0x98 && third <= 0x9B) {
      length = 3;
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<Json> parseJournalLines(std::string_view output) {
  std::vector<Json> entries;
  for (auto line : splitText(output, "\n")) {
    if (trimSpace(line).empty()) continue;
    auto parsed = parseJson(line);
    // Blank lines and lines that are not a JSON object are skipped.
    if (parsed && parsed->is_object())
      entries.push_back(std::move(*parsed));  // a cut last line is dropped
  }
  return entries;
}

LogReaderOptions logReaderOptionsFromEnvironment() {
  LogReaderOptions options;
  // An empty value leaves journalDirectory empty, which journalArgs treats as unset.
  if (const char* dir = std::getenv("QVWARDEN_JOURNAL_DIR"); dir != nullptr)
    options.journalDirectory = dir;
  return options;
}

std::string logCommand(const std::string& program, const std::vector<std::string>& args) {
  // Drops the completeness flag, so a cut or failed run still gives whatever output was captured.
  return runJournalCommand(program, args).output;
}

JournalRun runJournalCommand(const std::string& program, const std::vector<std::string>& args) {
  Command command = makeCommand(program, args);
  CappedBuffer out(kJournalOutputLimit);
  CappedBuffer err(kJournalErrorLimit);
  command.stdoutWriter = &out;
  command.stderrWriter = &err;
  CommandOutcome outcome =
      runConfiguredCommand(CommandContext::withTimeout(kLogCommandTimeout), command);
  // Complete only when the command succeeded and stdout stayed within kJournalOutputLimit; stderr
  // has its own cap and is not returned.
  return JournalRun{out.text(), outcome.ok() && !out.truncated()};
}

// "'nginx'" and "‘nginx’" both give "nginx"; every other byte is copied unchanged.
std::string journalMatchText(std::string_view source) {
  std::string text;
  for (size_t i = 0; i < source.size();) {
    size_t length = 0;
    if (isQuote(source, i, length)) {
      i += length;
      continue;
    }
    text.push_back(source[i++]);
  }
  return text;
}

std::string renderJournalTable(const std::vector<Json>& entries, bool withProvider) {
  if (entries.empty()) return {};
  struct Row {
    std::string time, level, provider, message;
  };
  std::vector<Row> rows;
  rows.reserve(entries.size());
  // Columns start at the width of their header words and never narrow below them.
  size_t timeWidth = 11, levelWidth = 5, providerWidth = 8;  // the header words
  for (const auto& entry : entries) {
    Row row{entryTime(entry), levelName(fieldText(entry, "PRIORITY")), oneLine(providerName(entry)),
            oneLine(fieldText(entry, "MESSAGE"))};
    timeWidth = std::max(timeWidth, row.time.size());
    levelWidth = std::max(levelWidth, row.level.size());
    providerWidth = std::max(providerWidth, row.provider.size());
    rows.push_back(std::move(row));
  }
  auto format = [&](std::string_view time, std::string_view level, std::string_view provider,
                    std::string_view message) {
    std::string line;
    pad(line, time, timeWidth);
    pad(line, level, levelWidth);
    if (withProvider) pad(line, provider, providerWidth);
    line.append(message);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Trailing padding is removed first, then the line is cut to kLogLineWidth bytes on a UTF-8
    // boundary.
    cutToWidth(line, kLogLineWidth);
    return line;
  };
  // The header is followed by a rule of dashes as long as each header word, not as wide as the
  // column.
  std::string out = format("TimeCreated", "Level", "Provider", "Message");
  out += "\n";
  out +=
      format(std::string(11, '-'), std::string(5, '-'), std::string(8, '-'), std::string(7, '-'));
  for (const auto& row : rows) {
    out += "\n";
    out += format(row.time, row.level, row.provider, row.message);
  }
  return out;
}

std::string readLogJournal(std::string_view source, size_t lines, const LogReaderOptions& options) {
  // "os" and "system" ask journalctl for exactly `lines` system entries. Any other source scans
  // the newest kJournalScanEntries entries and keeps those whose identifier or unit contains the
  // source text, ignoring case and quotes.
  const bool system = source == "os" || source == "system";
  std::string output = logCommand(
      options.journalctl, journalArgs(options, system, system ? lines : kJournalScanEntries));
  std::vector<Json> newestFirst = parseJournalLines(output);
  output.clear();

  std::vector<Json> kept;
  if (system) {
    kept = std::move(newestFirst);
  } else {
    std::string needle = toLowerAscii(journalMatchText(source));
    for (auto& entry : newestFirst) {
      // Stops at `lines` matches, which are the newest because the list is newest first.
      if (kept.size() >= lines) break;
      bool match = containsText(toLowerAscii(fieldText(entry, "SYSLOG_IDENTIFIER")), needle) ||
                   containsText(toLowerAscii(fieldText(entry, "_SYSTEMD_UNIT")), needle);
      if (match) kept.push_back(std::move(entry));
    }
  }
  if (kept.size() > lines) kept.resize(lines);
  // Reversed so the table reads from oldest to newest.
  std::reverse(kept.begin(), kept.end());
  // The provider column appears only in the whole-system view.
  std::string text = renderJournalTable(kept, system);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string readPathLog(std::string_view path, size_t lines, const LogReaderOptions& options) {
  // Empty options.roots means the built-in approved roots.
  CanonicalLogPath canonical =
      options.roots.empty() ? canonicalLogPath(path) : canonicalLogPath(path, options.roots);
  if (!canonical.allowed) {
    // Every refusal, whichever check failed, gives this one message with the path as given.
    return "refused: only log files may be read via path: (not '" + std::string(path) + "')";
  }
  auto tail = tailVerifiedRegularFile(canonical.resolved, lines);
  if (!tail) return "cannot read " + canonical.resolved + ": " + tail.error().message;
  // An empty tail gives kEmptyLog instead of an empty answer.
  if (tail->empty()) return std::string(kEmptyLog);
  return *tail;
}

std::string readLog(std::string_view source, long long lines, const LogReaderOptions& options) {
  std::string_view trimmed = trimSpace(source);
  // Length is checked after trimming; the explicit length 3 puts the NUL byte in the refused set.
  if (trimmed.size() > kMaxLogSourceBytes ||
      trimmed.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return std::string(kInvalidLogSource);
  }
  // A lines value of 0 or below becomes 1, and anything above 5000 becomes 5000.
  size_t count =
      static_cast<size_t>(std::clamp<long long>(lines, 1, static_cast<long long>(kMaxLogLines)));
  // The prefix is case-sensitive, and the text after it is trimmed again.
  if (startsWith(trimmed, "path:"))
    return readPathLog(trimSpace(trimmed.substr(5)), count, options);
  return readLogJournal(trimmed, count, options);
}

}  // namespace qv::diagnostics
