/*
 * Finds and runs database client tools for the probes. run3 starts a tool only after
 * toolExecutionSafe accepts it, with a reduced copy of this process's environment, a time limit
 * and capped standard output and error, and folds the outcome into a ToolRun. The searches look
 * along PATH first, then at fixed install paths; mysqlClient takes the first candidate whose
 * identity check passes, pgIsReady the first that toolExecutionSafe accepts.
 */
#include "dbtools/db_probe_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/runners.h"
#include "core/text.h"

extern char** environ;

namespace qv::dbtools {
namespace {

std::vector<std::string> processEnvironment() {
  std::vector<std::string> env;
  // environ is a null-terminated array, copied afresh at each call so the child sees the current
  // environment before filtering.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // Requires a regular file this process may execute, so a directory with its execute bit set is
  // not taken.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first executable `name` on the search path; an empty entry would mean
// the working directory and is skipped.
std::string onSearchPath(std::string_view searchPath, std::string_view name) {
  for (std::string_view dir : splitText(searchPath, ":")) {
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

std::string searchPathNow() {
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

}  // namespace

ToolRun run3(const std::string& tool, const std::vector<std::string>& args,
             std::chrono::milliseconds limit) {
  ToolRun run;
  // A tool that toolExecutionSafe refuses is never started, and the default ToolRun comes back.
  if (!toolExecutionSafe(tool)) return run;
  CappedBuffer out(kProbeStdoutLimit), err(kProbeStderrLimit);
  Command cmd{.program = tool,
              .args = args,
              .environment = safeCommandEnvironment(processEnvironment()),
              .stdoutWriter = &out,
              .stderrWriter = &err,
              .process = nullptr};
  CommandOutcome outcome = runConfiguredCommand(CommandContext::withTimeout(limit), cmd);
  // Standard output comes first, then a line feed and standard error; trimming removes that line
  // feed when standard error is empty.
  run.output = std::string(trimSpace(out.text() + "\n" + err.text()));
  run.started = outcome.kind != CommandOutcome::Kind::kStartFailure;
  run.limited = outcome.kind == CommandOutcome::Kind::kDeadlineExceeded ||
                outcome.kind == CommandOutcome::Kind::kCancelled || out.truncated() ||
                err.truncated();
  // An exit code is recorded only for runs that ended; a process without a normal exit status gets
  // -1.
  if (outcome.kind == CommandOutcome::Kind::kSucceeded ||
      outcome.kind == CommandOutcome::Kind::kExitFailure) {
    run.exitCode = outcome.status.exited ? outcome.status.exitCode : -1;
  }
  // A run whose capture was cut counts as failed, even when the tool exited 0.
  run.ok = outcome.ok() && !run.limited;
  return run;
}

ProbeToolSearch ProbeToolSearch::mysqlSystem() {
  return {searchPathNow(),
          {"/usr/local/mysql/bin/mysql", "/opt/homebrew/opt/mysql-client/bin/mysql",
           "/opt/homebrew/opt/mysql/bin/mysql", "/opt/homebrew/bin/mysql",
           "/usr/local/opt/mysql/bin/mysql", "/usr/local/opt/mysql-client/bin/mysql",
           "/usr/local/bin/mysql"}};
}

ProbeToolSearch ProbeToolSearch::pgIsReadySystem() {
  ProbeToolSearch search{
      searchPathNow(),
      {"/opt/homebrew/bin/pg_isready", "/usr/local/bin/pg_isready",
       "/Library/PostgreSQL/16/bin/pg_isready", "/Library/PostgreSQL/15/bin/pg_isready",
       "/usr/pgsql-16/bin/pg_isready", "/usr/pgsql-15/bin/pg_isready"}};
  // The distribution's versioned directories, newest first, as the
  // integrity checks find their tools.
  for (const std::string& dir : DBToolSearch::system().dirs) {
    // Only the distribution's directories under /usr/lib/postgresql/ are added, in the order that
    // search lists them.
    if (startsWith(dir, "/usr/lib/postgresql/")) search.paths.push_back(dir + "/pg_isready");
  }
  return search;
}

std::string mysqlClient(const ProbeToolSearch& search) {
  std::vector<std::string> candidates;
  // On PATH, "mysql" is tried before "mariadb", and both come before the fixed install paths.
  for (std::string_view name : {"mysql", "mariadb"}) {
    if (std::string found = onSearchPath(search.searchPath, name); !found.empty()) {
      candidates.push_back(std::move(found));
    }
  }
  for (const std::string& path : search.paths) {
    if (isExecutableFile(path)) candidates.push_back(path);
  }
  // One context is passed to every candidate's identity check; the first candidate that passes is
  // returned.
  CommandContext context = CommandContext::withTimeout(std::chrono::seconds(10));
  for (const std::string& candidate : candidates) {
    if (validMySQLToolIdentity(context, candidate, "mysql")) return candidate;
  }
  return {};
}

std::string pgIsReady(const ProbeToolSearch& search) {
  // A pg_isready found on PATH is used only when toolExecutionSafe accepts it; otherwise the fixed
  // paths are tried in order.
  if (std::string found = onSearchPath(search.searchPath, "pg_isready");
      !found.empty() && toolExecutionSafe(found)) {
    return found;
  }
  for (const std::string& path : search.paths) {
    if (isExecutableFile(path) && toolExecutionSafe(path)) return path;
  }
  return {};
}

}  // namespace qv::dbtools
