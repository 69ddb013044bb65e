/*
 * Finds a database server's recent log text and picks out the last line that looks like
 * corruption. databaseLogTail tries, per engine, the configured file, then a default file or the
 * newest log in a directory, then the journal. lastCorruptionLine matches each lower-cased line
 * against the engine's fixed pattern list, findingText bounds the reported line, and ScanMemory
 * holds back a finding its key has already reported.
 */
#include "watchdog/db_log_scan.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "core/text.h"
#include "diagnostics/log_paths.h"

namespace qv::watchdog {
namespace {

// All patterns are lower case because each line is lowered before matching.
constexpr std::array<std::string_view, 10> kMySQLPatterns = {
    "corrupt",
    "assertion failure",
    "force recovery",
    "is marked as crashed",
    "checksum mismatch",
    "submit a detailed bug report",
    "database page corruption",
    "got signal 6",
    "got signal 11",
    "cannot allocate memory for the buffer pool"};

constexpr std::array<std::string_view, 10> kPostgresPatterns = {
    "panic:",
    "invalid page",
    "could not read block",
    "checksum mismatch",
    "unexpected data beyond eof",
    "database files are incompatible",
    "corrupt",
    "invalid memory alloc",
    "found xmin",
    "could not access status of transaction"};

// An unset variable reads as empty, which the callers treat as not configured.
std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// An empty path counts as missing without calling stat.
bool fileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Read errors give nothing: their text must never reach the patterns.
std::string tailOrNothing(const std::string& path) {
  // Reads at most kErrorLogLines lines from the end of the file.
  auto tail = diagnostics::tailVerifiedRegularFile(path, kErrorLogLines);
  return tail ? *tail : std::string();
}

// The newest "postgresql-*.log" by modification time; empty when none.
std::string newestPostgresLog(const std::string& dir) {
  // When the directory cannot be opened, ec is set and the loop never runs, so the result is
  // empty.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  std::string best;
  std::filesystem::file_time_type bestTime{};
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!startsWith(name, "postgresql-") || !endsWith(name, ".log")) continue;
    std::error_code timeError;
    auto when = std::filesystem::last_write_time(it->path(), timeError);
    if (timeError) continue;
    // Only a strictly newer time wins, so on equal times the first file listed stays.
    if (best.empty() || when > bestTime) {
      best = it->path().string();
      bestTime = when;
    }
  }
  return best;
}

}  // namespace

DatabaseLogSources DatabaseLogSources::fromEnvironment() {
  DatabaseLogSources sources;
  sources.mysqlFile = envValue("QVWARDEN_MYSQL_ERROR_LOG");
  sources.postgresFile = envValue("QVWARDEN_POSTGRES_LOG");
  sources.journal = diagnostics::logReaderOptionsFromEnvironment();
  return sources;
}

std::string databaseLogTail(DatabaseEngine engine, const DatabaseLogSources& sources) {
  if (engine == DatabaseEngine::kMySQL) {
    // A configured file wins even when reading it fails; the default file and the journal are then
    // not tried.
    if (!sources.mysqlFile.empty()) return tailOrNothing(sources.mysqlFile);
    if (fileExists(sources.mysqlDefault)) return tailOrNothing(sources.mysqlDefault);
    // Debian's server logs as mariadb.service / mariadbd, which "mysql" misses.
    std::string text = diagnostics::readLogJournal("mysql", kErrorLogLines, sources.journal) +
                       "\n" +
                       diagnostics::readLogJournal("mariadb", kErrorLogLines, sources.journal);
    // The two journal reads are joined by a newline so the last line of one cannot merge with the
    // first of the other.
    return text;
  }
  if (!sources.postgresFile.empty()) return tailOrNothing(sources.postgresFile);
  // Postgres has no single default file; the newest matching log in postgresDir stands in for it.
  if (std::string newest = newestPostgresLog(sources.postgresDir); !newest.empty()) {
    return tailOrNothing(newest);
  }
  return diagnostics::readLogJournal("postgres", kErrorLogLines, sources.journal);
}

std::optional<std::string> lastCorruptionLine(std::string_view text, DatabaseEngine engine) {
  std::optional<std::string> found;
  // Every line is checked and a later match replaces an earlier one, so the result is the last
  // matching line, with its original case.
  for (std::string_view line : splitText(text, "\n")) {
    std::string lowered = toLowerAscii(line);
    bool match = false;
    if (engine == DatabaseEngine::kMySQL) {
      for (std::string_view p : kMySQLPatterns) match = match || containsText(lowered, p);
    } else {
      for (std::string_view p : kPostgresPatterns) match = match || containsText(lowered, p);
    }
    if (match) found = std::string(trimSpace(line));
  }
  return found;
}

std::string findingText(std::string_view line) {
  // A 300-byte line keeps its first 220 bytes, followed by "…".
  if (line.size() <= kFindingBytes) return std::string(line);
  return std::string(line.substr(0, kFindingBytes)) + "…";
}

// Returns false only when the key's stored line equals this one; alternating lines A, B, A each
// report again.
bool ScanMemory::remember(const std::string& key, const std::string& line) {
  std::lock_guard lock(mutex_);
  auto it = last_.find(key);
  if (it != last_.end() && it->second == line) return false;
  last_.insert_or_assign(key, line);
  return true;
}

}  // namespace qv::watchdog
