// The database error-log scan: the last lines of the server's own log are
// looked through for signs of corruption, and each new last finding is
// reported once. Which log is read is the operator's choice, so no approved
// log root applies; a read that fails is no finding, and no refusal or error
// text is ever scanned (a path holding "corrupt" would raise an alarm).
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/log_reader.h"

namespace qv::watchdog {

inline constexpr size_t kErrorLogLines = 150;
inline constexpr size_t kFindingBytes = 220;

enum class DatabaseEngine { kMySQL, kPostgres };

// Where the logs are. The two file settings come from the environment only
// (QVWARDEN_MYSQL_ERROR_LOG, QVWARDEN_POSTGRES_LOG), like the journal
// directory of the log reader.
struct DatabaseLogSources {
  std::string mysqlFile;
  std::string postgresFile;
  std::string mysqlDefault = "/var/log/mysql/error.log";
  std::string postgresDir = "/var/log/postgresql";  // newest "postgresql-*.log" in it
  diagnostics::LogReaderOptions journal;

  static DatabaseLogSources fromEnvironment();
};

// The last kErrorLogLines lines of the engine's log: the named file, else
// the default file, else the journal entries of the server ("mysql" or
// "mariadb"; "postgres"). Empty when nothing could be read.
std::string databaseLogTail(DatabaseEngine engine, const DatabaseLogSources& sources);

// The last line of `text` holding one of the engine's corruption patterns
// (lower-cased substring match), trimmed; nullopt when none does.
std::optional<std::string> lastCorruptionLine(std::string_view text, DatabaseEngine engine);

// A finding as reported: at most kFindingBytes bytes, then "…" when cut.
std::string findingText(std::string_view line);

// The last finding reported per scan key, for as long as the process lives.
class ScanMemory {
 public:
  // True when `line` is not what the key last reported; it is then stored.
  bool remember(const std::string& key, const std::string& line);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> last_;
};

}  // namespace qv::watchdog
