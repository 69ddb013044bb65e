/*
 * Validates database check requests and runs the database's own checker, mysqlcheck or
 * mariadb-check or pg_amcheck, as a child process. validateDBCheckRequest is applied before a job
 * is accepted; executeDBCheck then finds the tool with findDBTool and requires toolExecutionSafe.
 * For MySQL it also confirms the tool through its --version output, then runs the arguments from
 * dbCheckCommandLine with a filtered environment and capped buffers. resultOf turns the outcome
 * into an exit code and texts, and a MySQL run that exits 0 but prints "error" lines gets
 * kMySQLCheckDamageExit.
 */
#include "dbtools/db_check.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "core/text.h"
#include "platform/system_info.h"

// The process environment, read by processEnvironment and then filtered by safeCommandEnvironment
// before any child sees it.
extern char** environ;

namespace qv::dbtools {
namespace {

// Limits: 8192 bytes of database names, 128 names, 4096 bytes per stream of --version output, and
// 5 s for the version run.
constexpr size_t kDatabasesMaxBytes = 8192;
constexpr size_t kMaxDatabases = 128;
constexpr size_t kVersionOutputLimit = 4096;
constexpr auto kVersionTimeout = std::chrono::seconds(5);

bool isDatabaseSeparator(char c) {
  return c == ',' || isAsciiSpace(c);
}

// stat follows links, so a link to an executable file counts. S_ISREG excludes directories, which
// access(X_OK) alone would accept.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A null environ gives an empty vector.
std::vector<std::string> processEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Versions found under /usr/lib/postgresql, newest first ("16" before "9.6").
std::vector<std::string> postgresBinDirs() {
  // Entries whose text before the first '.' is not a whole number are skipped.
  std::vector<std::pair<int64_t, std::string>> found;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/usr/lib/postgresql"), ::closedir);
  if (!dir) return {};
  while (dirent* ent = ::readdir(dir.get())) {
    std::string_view name(ent->d_name);
    auto major = parseInt64(cut(name, ".").before);
    if (!major) continue;
    found.emplace_back(*major, std::string(name));
  }
  // Major version descending, then the full name descending: "16" before "9.6", and "9.6" before
  // "9.5".
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  std::vector<std::string> dirs;
  for (const auto& [_, name] : found) dirs.push_back("/usr/lib/postgresql/" + name + "/bin");
  return dirs;
}

// The exit code, output and cut flag of one finished run.
DBCheckResult resultOf(const CommandOutcome& outcome, CappedBuffer& out, CappedBuffer& err) {
  // Both texts are kept in every case. A clean run gives 0 and a nonzero exit keeps its code.
  // Anything else, such as a signal, timeout or start failure, gives 1 with outcome.error appended
  // on its own line: stderr "abc" becomes "abc\n" followed by the error.
  DBCheckResult r;
  r.stdoutText = out.text();
  r.stderrText = err.text();
  r.truncated = out.truncated() || err.truncated();
  if (outcome.ok()) {
    r.exitCode = 0;
  } else if (outcome.kind == CommandOutcome::Kind::kExitFailure && outcome.status.exited) {
    r.exitCode = outcome.status.exitCode;
  } else {
    r.exitCode = 1;
    if (!r.stderrText.empty() && r.stderrText.back() != '\n') r.stderrText += '\n';
    r.stderrText += outcome.error;
  }
  return r;
}

// mysqlcheck ends with 0 even when it finds a damaged table; it reports the
// damage as "error    : ..." lines, which must not pass as a clean check.
bool mysqlcheckReportedDamage(std::string_view output) {
  // "error    : Table is marked as crashed" trims to head "error" and counts. "warning : ..." and
  // lines without a colon do not.
  for (auto line : splitText(output, "\n")) {
    auto [head, rest, found] = cut(line, ":");
    if (found && trimSpace(head) == "error") return true;
  }
  return false;
}

// 127, the conventional "command not found" status; stdout stays empty.
DBCheckResult toolMissing(std::string message) {
  DBCheckResult r;
  r.exitCode = 127;
  r.stderrText = std::move(message);
  return r;
}

}  // namespace

// " a,,b c" gives ["a", "b", "c"]; runs of separators produce no empty names.
std::vector<std::string> splitDatabaseNames(std::string_view databases) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i < databases.size()) {
    while (i < databases.size() && isDatabaseSeparator(databases[i])) ++i;
    size_t start = i;
    while (i < databases.size() && !isDatabaseSeparator(databases[i])) ++i;
    if (i > start) names.emplace_back(databases.substr(start, i - start));
  }
  return names;
}

// 1 to 64 letters, digits, '$', '-' or '_'. A leading '-' is refused because the name is passed as
// an argument and would read as an option.
bool validMySQLDatabaseName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' ||
           c == '-' || c == '_';
  });
}

// Up to 256 bytes without control bytes or a leading '-'. Commas and white space cannot appear,
// since splitDatabaseNames already cut there.
bool validPostgresDatabaseName(std::string_view name) {
  return !name.empty() && name.size() <= 256 && name[0] != '-' && noControlBytes(name);
}

// Size and port checks come first, then an inline password refuses the request. Names are checked
// next, then the engine and the named credential. A credential name is resolved with lstat, so a
// symlink at the path reports kNotFound.
Status validateDBCheckRequest(const DBCredentialStore& credentials, const DBCheckRequest& request) {
  if (request.user.size() > kDBUserMaxBytes || !noControlBytes(request.user) ||
      request.password.size() > kDBPasswordMaxBytes ||
      request.password.find('\0') != std::string::npos ||
      request.databases.size() > kDatabasesMaxBytes || request.port < 0 || request.port > 65535) {
    return fail(ErrorKind::kInvalid, "invalid database check parameters");
  }
  if (!request.password.empty()) {
    return fail(ErrorKind::kInvalid,
                "inline database passwords are not accepted; provision a named credential");
  }
  auto names = splitDatabaseNames(request.databases);
  if (names.size() > kMaxDatabases) return fail(ErrorKind::kInvalid, "too many databases");
  // Only engine text "mysql" selects the MySQL rule; any other text is checked with the PostgreSQL
  // rule and, if unsupported, refused just after.
  bool mysqlRule = toLowerAscii(trimSpace(request.engine)) == "mysql";
  for (const auto& n : names) {
    if (!(mysqlRule ? validMySQLDatabaseName(n) : validPostgresDatabaseName(n)))
      return fail(ErrorKind::kInvalid, "invalid database name");
  }
  auto engine = parseDBEngine(request.engine);
  if (!engine) return fail(ErrorKind::kInvalid, "unsupported engine");
  if (!request.credential.empty()) {
    if (!validCredentialName(request.credential))
      return fail(ErrorKind::kInvalid, "invalid named credential");
    struct stat st {};
    std::string path = credentials.pathFor(request.credential, *engine);
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail(ErrorKind::kNotFound, "named credential not found");
  }
  return ok();
}

// PATH is read at this call; when unset, only the fixed directories are searched.
DBToolSearch DBToolSearch::system() {
  DBToolSearch s;
  const char* path = std::getenv("PATH");
  s.searchPath = path ? path : "";
  s.dirs = {"/usr/local/bin",
            "/opt/homebrew/bin",
            "/opt/homebrew/opt/mysql-client/bin",
            "/usr/local/mysql/bin",
            "/Applications/MAMP/Library/bin",
            "/opt/local/bin",
            "/Applications/Postgres.app/Contents/Versions/latest/bin"};
  for (auto& d : postgresBinDirs()) s.dirs.push_back(std::move(d));
  return s;
}

// Each name is tried through the whole PATH before the next name, so "mysqlcheck" anywhere on PATH
// beats "mariadb-check" earlier on it. In the fixed directories, directory order comes first.
std::string findDBTool(const std::vector<std::string>& names, const DBToolSearch& search) {
  for (const auto& name : names) {
    for (auto dir : splitText(search.searchPath, ":")) {
      if (dir.empty()) continue;  // an empty entry would mean the working directory
      std::string candidate = std::string(dir) + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
    }
  }
  for (const auto& dir : search.dirs) {
    for (const auto& name : names) {
      std::string candidate = dir + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
    }
  }
  return {};
}

// The extras are appended after filtering, so entries like PGPASSFILE survive it.
std::vector<std::string> databaseCheckEnvironment(const std::vector<std::string>& environment,
                                                  const std::vector<std::string>& extra) {
  std::vector<std::string> env = safeCommandEnvironment(environment);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The path is resolved with canonical before the MariaDB directory test, so a link cannot hide a
// "/mariadb/" target. The --version run must succeed within its caps and print something.
bool validMySQLToolIdentity(const CommandContext& context, const std::string& path,
                            std::string_view tool, bool acceptMariaDB) {
  if (!toolExecutionSafe(path)) return false;
  std::error_code ec;
  std::string resolved = std::filesystem::canonical(path, ec).string();
  if (ec) return false;
  std::string lowered = toLowerAscii(resolved);
  std::replace(lowered.begin(), lowered.end(), '\\', '/');
  if (!acceptMariaDB &&
      (containsText(lowered, "/mariadb/") || containsText(lowered, "/cellar/mariadb")))
    return false;

  CommandContext versionContext = CommandContext::withTimeout(kVersionTimeout, context.stop);
  // At most 5 s, never past the caller's deadline, and stopped by the caller's stop.
  versionContext.deadline = std::min(versionContext.deadline, context.deadline);
  BoundedDependencyWriter out(kVersionOutputLimit), err(kVersionOutputLimit);
  Command cmd{.program = path,
              .args = {"--version"},
              .environment = databaseCheckEnvironment(processEnvironment(), {}),
              .stdoutWriter = &out,
              .stderrWriter = &err,
              .process = nullptr};
  CommandOutcome outcome = runConfiguredCommand(versionContext, cmd);
  if (!outcome.ok() || out.overflow() || err.overflow()) return false;
  // Both streams are searched together, lower-cased.
  std::string text = toLowerAscii(trimSpace(out.text() + "\n" + err.text()));
  if (text.empty()) return false;
  if (containsText(text, "mariadb")) {
    if (!acceptMariaDB) return false;
    // MariaDB's own names for the checker and the client, when called by them.
    if (containsText(text, "mariadb-check")) return true;
    if (tool == "mysql") {
      // "mariadb  Ver 15.1 Distrib ...-MariaDB", under the name it was run by.
      std::string_view first = cut(text, " ").before;
      // With no '/', npos + 1 is 0, so the whole first word is compared.
      if (first.substr(first.find_last_of('/') + 1) == "mariadb") return true;
    }
  }
  // Otherwise the tool name must appear: "mysqlcheck  Ver 8.0 ..." passes for "mysqlcheck".
  return containsText(text, toLowerAscii(tool));
}

// Assumes a validated request; an unparsable engine falls back to MySQL. With a credential file,
// MySQL takes user and port from the file and ignores request.user and request.port.
DBCheckCommandLine dbCheckCommandLine(const DBCredentialStore& credentials,
                                      const DBCheckRequest& request) {
  DBCheckCommandLine line;
  auto names = splitDatabaseNames(request.databases);
  std::string user(trimSpace(request.user));
  DBEngine engine = parseDBEngine(request.engine).value_or(DBEngine::kMySQL);
  if (engine == DBEngine::kMySQL) {
    if (!request.credential.empty()) {
      // --defaults-file must come first for the client to honour it.
      line.args = {"--defaults-file=" + credentials.pathFor(request.credential, engine), "--check",
                   "--silent"};
    } else {
      line.args = {"--check", "--silent", "-u" + (user.empty() ? std::string("root") : user)};
      if (request.port > 0) {
        line.args.push_back("-P" + std::to_string(request.port));
        line.args.push_back("--protocol=tcp");
        line.args.push_back("-h127.0.0.1");
      }
    }
    if (names.empty()) {
      line.args.push_back("--all-databases");
    } else {
      line.args.push_back("--databases");
      line.args.insert(line.args.end(), names.begin(), names.end());
    }
  } else {
    line.args = {"-U", user.empty() ? std::string("postgres") : user};
    if (request.port > 0) {
      line.args.insert(line.args.end(), {"-p", std::to_string(request.port), "-h", "127.0.0.1"});
    }
    if (names.empty()) {
      line.args.push_back("--all");
    } else {
      for (const auto& n : names) line.args.insert(line.args.end(), {"-d", n});
    }
    if (!request.credential.empty()) {
      line.extraEnvironment.push_back("PGPASSFILE=" +
                                      credentials.pathFor(request.credential, engine));
    }
  }
  return line;
}

// The missing-tool results with code 127 return before anything is run. MariaDB tools are accepted
// only when the platform name is "linux".
DBCheckResult executeDBCheck(const CommandContext& context, const DBCredentialStore& credentials,
                             const DBCheckRequest& request, size_t stdoutLimit, size_t stderrLimit,
                             const DBToolSearch& search) {
  DBEngine engine = parseDBEngine(request.engine).value_or(DBEngine::kMySQL);
  std::string tool = engine == DBEngine::kMySQL ? "mysqlcheck" : "pg_amcheck";
  std::vector<std::string> names = {tool};
  // Debian's MariaDB ships the checker under its own name as well.
  if (engine == DBEngine::kMySQL) names.push_back("mariadb-check");
  std::string path = findDBTool(names, search);
  if (path.empty()) return toolMissing(tool + " not found on this host");
  if (!toolExecutionSafe(path))
    return toolMissing("database tool is not in a system-trusted executable path");
  if (engine == DBEngine::kMySQL &&
      !validMySQLToolIdentity(context, path, tool, platform::kPlatformName == "linux")) {
    return toolMissing("verified MySQL " + tool + " not found on this host");
  }

  DBCheckCommandLine line = dbCheckCommandLine(credentials, request);
  CappedBuffer out(stdoutLimit), err(stderrLimit);
  Command cmd{.program = path,
              .args = line.args,
              .environment = databaseCheckEnvironment(processEnvironment(), line.extraEnvironment),
              .stdoutWriter = &out,
              .stderrWriter = &err,
              .process = nullptr};
  CommandOutcome outcome = runConfiguredCommand(context, cmd);
  DBCheckResult result = resultOf(outcome, out, err);
  // Only a MySQL run that already exited 0 is reread; its damage lines come from stdout.
  if (engine == DBEngine::kMySQL && result.exitCode == 0 &&
      mysqlcheckReportedDamage(result.stdoutText)) {
    result.exitCode = kMySQLCheckDamageExit;
  }
  return result;
}

}  // namespace qv::dbtools
