// Turns a requested log source and line count into text for "/logs": the
// newest system journal lines, one application's journal lines, or the tail
// of an approved log file. Never an error: refusals and failures are text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace qv::diagnostics {

inline constexpr size_t kMaxLogSourceBytes = 256;
inline constexpr size_t kJournalOutputLimit = 8'388'608;
inline constexpr size_t kJournalErrorLimit = 16'384;
// How many of the newest journal entries an application query looks through.
inline constexpr size_t kJournalScanEntries = 20'000;
inline constexpr size_t kLogLineWidth = 240;

inline constexpr std::string_view kInvalidLogSource = "refused: invalid log source";
inline constexpr std::string_view kEmptyLog = "(log is empty)";

struct LogReaderOptions {
  // A journal directory to read instead of the host's journal (QVWARDEN_JOURNAL_DIR).
  std::string journalDirectory;
  std::string journalctl = "journalctl";
  // Roots for "path:" sources; the approved roots unless a test names others.
  std::vector<std::string> roots;
};

// The options of the running agent, from the environment.
LogReaderOptions logReaderOptionsFromEnvironment();

std::string readLog(std::string_view source, long long lines, const LogReaderOptions& options);
std::string readPathLog(std::string_view path, size_t lines, const LogReaderOptions& options);
// The journal half: "os"/"system" or an application's identifier or unit text.
std::string readLogJournal(std::string_view source, size_t lines, const LogReaderOptions& options);

// Runs one query for at most 8 seconds; standard output as captured (capped),
// also when the program failed or was stopped.
std::string logCommand(const std::string& program, const std::vector<std::string>& args);

// The same run, telling whether it can be believed: `ok` only when the
// program started, exited with 0 within the time and its output stayed
// within the cap. A failed query is not an empty journal.
struct JournalRun {
  std::string output;
  bool ok = false;
};
JournalRun runJournalCommand(const std::string& program, const std::vector<std::string>& args);

// A field of one journalctl JSON entry as text: a string as it is, an array
// of bytes (a value that is not valid text) as those bytes; "" otherwise.
std::string journalFieldText(const Json& entry, const char* name);

// The source text as matched: quote characters removed; everything else,
// wildcards included, stays a literal character.
std::string journalMatchText(std::string_view source);

// journalctl's JSON output, one object a line; other lines (a cut last line)
// are dropped.
std::vector<Json> parseJournalLines(std::string_view output);

// Renders journal entries (journalctl's JSON objects, oldest first) as a table
// cut at kLogLineWidth; `withProvider` adds the identifier column.
std::string renderJournalTable(const std::vector<Json>& entries, bool withProvider);

}  // namespace qv::diagnostics
