/*
 * Samples the watched MySQL or PostgreSQL server on a timer, keeps the newest points in memory and
 * in a JSON state file, and serves them by timestamp. dbHistoryEnabled picks the engine and target
 * from the environment and the watch list. sampleDB runs that engine's client with a fixed query
 * and parses its output into a point. DBHistory::runOnce appends the point under mutex_, trims to
 * kDBHistoryMaxPoints and saves a copy written outside the lock. load fills engine_ and points_
 * from the file; until it has run, a save writes only the points sampled since.
 */
#include "dbtools/db_history.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "core/host_port.h"
#include "core/log.h"
#include "core/state_files.h"
#include "core/text.h"
#include "core/time_text.h"

namespace qv::dbtools {
namespace {

constexpr std::string_view kComponent = "dbhistory";

// With "-N -B" the client prints one whitespace-separated name and value per row, which
// sampleMySQL reads by first and last field.
constexpr std::string_view kMySQLQuery =
    "SHOW GLOBAL STATUS WHERE Variable_name IN ('Threads_connected','Threads_running')";
// Background processes (autovacuum, checkpointer, ...) are in pg_stat_activity
// too; only client backends are connections.
constexpr std::string_view kPostgresQuery =
    "SELECT count(*), count(*) FILTER (WHERE state='active') FROM pg_stat_activity "
    "WHERE backend_type = 'client backend'";

// Check kinds are trimmed and lowercased first, so " MySQL " matches.
bool isMySQLKind(std::string_view check) {
  return toLowerAscii(trimSpace(check)) == "mysql";
}

// Check kinds also accept "pg", unlike engine names, which isPostgresEngine compares exactly,
// without trimming or case folding.
bool isPostgresKind(std::string_view check) {
  std::string kind = toLowerAscii(trimSpace(check));
  return kind == "pg" || kind == "postgres" || kind == "postgresql";
}

bool isPostgresEngine(std::string_view engine) {
  return engine == "postgres" || engine == "postgresql";
}

// The first watch of the engine's kind; nullptr when there is none.
const DBWatch* firstWatchOf(const std::vector<DBWatch>& watches, bool postgres) {
  for (const DBWatch& w : watches) {
    // The first match in policy order wins, so a later watch of the same engine is never sampled.
    if (postgres ? isPostgresKind(w.check) : isMySQLKind(w.check)) return &w;
  }
  return nullptr;
}

struct Server {
  std::string host;
  std::string port;
};

// The watch's server as its probe reads the target: "" means the client's
// default connection; a bare number is a port on 127.0.0.1; a host alone
// gets the engine's port.
std::optional<Server> serverOf(std::string_view target, bool postgres) {
  const std::string defaultPort = postgres ? "5432" : "3306";
  std::string_view t = trimSpace(target);
  // An empty target gives no server, so the caller adds no host or port options and the client
  // uses its own default connection.
  if (t.empty()) return std::nullopt;
  if (auto hp = splitHostPort(t)) {
    return Server{hp->host.empty() ? "127.0.0.1" : std::string(hp->host),
                  hp->port.empty() ? defaultPort : std::string(hp->port)};
  }
  if (parseInt64(t)) return Server{"127.0.0.1", std::string(t)};
  return Server{std::string(t), defaultPort};
}

// A counter as the client printed it; anything but a plain non-negative
// integer is no count.
std::optional<int64_t> counter(std::string_view text) {
  auto n = parseInt64(trimSpace(text));
  // A negative value is rejected like text, so the point's counter keeps its 0.
  if (!n || *n < 0) return std::nullopt;
  return n;
}

// Splits on runs of ASCII whitespace and drops empty pieces, so "Threads_connected\t12" and
// "Threads_connected   12" both give two fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isAsciiSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isAsciiSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

DBHistoryPoint sampleMySQL(DBHistoryClients& clients, const std::string& target, int64_t now) {
  DBHistoryPoint p{.ts = now};
  std::string client = clients.mysqlClient();
  // Without a verified client the point stays unreachable with zero counters.
  if (client.empty()) return p;
  std::vector<std::string> args = {"--connect-timeout=3", "-N", "-B"};
  if (auto server = serverOf(target, false)) {
    // The "=" forms: a host can never be read as another option.
    args.insert(args.end(), {"--protocol=tcp", "--host=" + server->host, "--port=" + server->port});
  }
  args.insert(args.end(), {"-e", std::string(kMySQLQuery)});
  DBClientRun run = clients.run(client, args);
  // The run's output holds standard error after standard output, so the client's error messages
  // are searched here too.
  std::string lowered = toLowerAscii(run.output);
  // A refused login or a full pool is still a server that answered.
  p.reachable = run.ok || containsText(lowered, "access denied") ||
                containsText(lowered, "using password") ||
                containsText(lowered, "too many connections");
  // Counters come only from a clean run; a denied login counts as reachable but leaves both counts
  // at 0.
  if (!run.ok) return p;
  // For "Threads_connected\t12" the last field gives 12 and the lowered first field selects
  // connections; lines with fewer than two fields or a non-numeric last field are skipped.
  for (auto line : splitText(run.output, "\n")) {
    auto f = fields(line);
    if (f.size() < 2) continue;
    auto value = counter(f.back());
    if (!value) continue;
    std::string name = toLowerAscii(f.front());
    if (name == "threads_connected") p.connections = *value;
    if (name == "threads_running") p.active = *value;
  }
  return p;
}

DBHistoryPoint samplePostgres(DBHistoryClients& clients, const std::string& target, int64_t now) {
  DBHistoryPoint p{.ts = now};
  std::string psql = clients.psql();
  // A missing psql leaves the point unreachable with zero counters.
  if (psql.empty()) return p;
  // No ~/.psqlrc, never a password prompt, and a database that always exists
  // (without -d psql picks the role's name, which a live server may lack).
  std::vector<std::string> args = {"-X", "-w", "-d", "postgres"};
  // Host and port are passed only for a non-empty target; otherwise psql connects as its own
  // defaults say.
  if (auto server = serverOf(target, true)) {
    args.insert(args.end(), {"--host=" + server->host, "--port=" + server->port});
  }
  // "-t" prints rows only, "-A" unaligned, "-q" quietly and "-c" runs the query, so the answer is
  // one line such as "12|3".
  args.insert(args.end(), {"-tAqc", std::string(kPostgresQuery)});
  DBClientRun run = clients.run(psql, args);
  std::string lowered = toLowerAscii(run.output);
  // Every refusal the server itself gives proves it alive.
  p.reachable = run.ok;
  for (std::string_view answer : {"authentication failed", "role ", "no password supplied",
                                  "does not exist", "no pg_hba.conf entry"}) {
    // Each text is checked even on a clean run, but it only changes the result when the run
    // failed.
    if (containsText(lowered, answer)) p.reachable = true;
  }
  if (!run.ok) return p;
  // Only the first non-empty line is read, because of the break: "12|3" gives 12 connections and 3
  // active, while a line that does not split into exactly two parts leaves both at 0.
  for (auto line : splitText(run.output, "\n")) {
    std::string_view trimmed = trimSpace(line);
    if (trimmed.empty()) continue;
    auto parts = splitText(trimmed, "|");
    if (parts.size() == 2) {
      if (auto n = counter(parts[0])) p.connections = *n;
      if (auto n = counter(parts[1])) p.active = *n;
    }
    break;
  }
  return p;
}

// Each field starts at its default in p, so a field the reader leaves unset stays false or 0.
Result<DBHistoryPoint> decodePoint(const Json& item) {
  if (!item.is_object()) return fail(ErrorKind::kInvalid, "history point is not an object");
  DBHistoryPoint p;
  ObjectReader r(item, DecodeMode::kLenient);
  r.field("ts", p.ts).field("reachable", p.reachable);
  r.field("connections", p.connections).field("active", p.active);
  if (auto st = r.finish(); !st) return std::unexpected(st.error());
  return p;
}

// Drops from the front, so the vector must be oldest first: with 4035 points the first 3 go.
void keepNewest(std::vector<DBHistoryPoint>& points) {
  if (points.size() > kDBHistoryMaxPoints)
    points.erase(points.begin(), points.end() - static_cast<std::ptrdiff_t>(kDBHistoryMaxPoints));
}

}  // namespace

Json dbHistoryPointJson(const DBHistoryPoint& point) {
  Json j = Json::object();
  j["ts"] = point.ts;
  j["reachable"] = point.reachable;
  // Zero counters are left out; decoding restores them as 0 from the defaults, so a point survives
  // the round trip unchanged.
  if (point.connections != 0) j["connections"] = point.connections;
  if (point.active != 0) j["active"] = point.active;
  return j;
}

std::string encodeDBHistoryFile(std::string_view engine,
                                const std::vector<DBHistoryPoint>& points) {
  Json list = Json::array();
  for (const auto& p : points) list.push_back(dbHistoryPointJson(p));
  return encodeJson(Json{{"engine", std::string(engine)}, {"points", std::move(list)}});
}

Result<DBHistoryFile> decodeDBHistoryFile(std::string_view text) {
  auto parsed = parseJson(text);
  // Unparsable text and a non-object get the same kInvalid error.
  if (!parsed || !parsed->is_object()) return fail(ErrorKind::kInvalid, "history is not an object");
  DBHistoryFile file;
  Json points;
  ObjectReader r(*parsed, DecodeMode::kLenient);
  r.field("engine", file.engine).field("points", points);
  if (auto st = r.finish(); !st) return std::unexpected(st.error());
  // A missing or null `points` reads as an empty list; any other non-list is rejected.
  if (!points.is_null() && !points.is_array())
    return fail(ErrorKind::kInvalid, "history points are not a list");
  for (const Json& item : points.is_array() ? points : Json::array()) {
    auto p = decodePoint(item);
    // One malformed point fails the whole file, which load then treats as an empty history.
    if (!p) return std::unexpected(p.error());
    file.points.push_back(*p);
  }
  // A file holding more points than the limit keeps only its last kDBHistoryMaxPoints.
  keepNewest(file.points);
  return file;
}

EnvironmentLookup processEnvironmentLookup() {
  // The variable is read at each call, not at creation, so a change shows at the next decision;
  // unset and empty both read as "".
  return [](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return std::string(value ? value : "");
  };
}

DBSampling dbHistoryEnabled(const EnvironmentLookup& env, const std::vector<DBWatch>& watches,
                            DBHistoryClients& clients) {
  std::string setting(trimSpace(env("QVWARDEN_DBHISTORY")));
  // With no setting, the first watch of either kind decides in policy order; with no database
  // watch the result is the disabled default.
  if (setting.empty()) {
    for (const DBWatch& w : watches) {
      if (isMySQLKind(w.check)) return {true, "mysql", w.target};
      if (isPostgresKind(w.check)) return {true, "postgres", w.target};
    }
    return {};
  }
  std::string lowered = toLowerAscii(setting);
  // Only "0" or "false", in any case, turns sampling off; any other value such as "1" or "yes"
  // turns it on.
  if (lowered == "0" || lowered == "false") return {};
  std::string engine = toLowerAscii(trimSpace(env("QVWARDEN_DBHISTORY_ENGINE")));
  // Without an engine setting, MySQL wins when both clients exist; both lookups run afresh at
  // every decision.
  if (engine.empty()) {
    if (!clients.mysqlClient().empty()) {
      engine = "mysql";
    } else if (!clients.psql().empty()) {
      engine = "postgres";
    }
  }
  // An unknown engine such as "mariadb", or no client at all, leaves sampling disabled.
  if (engine != "mysql" && !isPostgresEngine(engine)) return {};
  const DBWatch* watch = firstWatchOf(watches, isPostgresEngine(engine));
  // The engine keeps the spelling it was given, so "postgresql" stays "postgresql"; with no watch
  // of that engine the target is "" and the client's default connection is used.
  return {true, engine, watch ? watch->target : std::string()};
}

DBHistoryPoint sampleDB(DBHistoryClients& clients, const DBSampling& sampling, int64_t now) {
  if (sampling.engine == "mysql") return sampleMySQL(clients, sampling.target, now);
  if (isPostgresEngine(sampling.engine)) return samplePostgres(clients, sampling.target, now);
  // An engine neither sampler knows gives an unreachable point at `now`.
  return DBHistoryPoint{.ts = now};
}

DBHistory::DBHistory(std::string stateDir, DBHistoryDeps deps)
    : BackgroundService("dbhistory", deps.clock),
      path_(joinPath(stateDir, kDBHistoryFileName)),
      deps_(std::move(deps)) {}

DBHistory::~DBHistory() {
  // stop() runs here, while path_, deps_ and mutex_ still exist.
  stop();
}

void DBHistory::load() {
  DBHistoryFile file;
  // A missing, oversized or invalid file leaves `file` empty, so load then clears engine_ and
  // points_ rather than keeping earlier ones.
  if (auto content = readPrivateRegularFileBounded(path_, kDBHistoryFileLimit)) {
    if (auto decoded = decodeDBHistoryFile(*content)) file = std::move(*decoded);
  }
  // The file is read and decoded before the lock is taken; the lock covers only the swap.
  std::lock_guard lock(mutex_);
  engine_ = std::move(file.engine);
  points_ = std::move(file.points);
}

Status DBHistory::save() {
  std::string content;
  {
    // The lock is held only while encoding; the write happens outside it, so since() and runOnce
    // are never held up by the disk.
    std::lock_guard lock(mutex_);
    content = encodeDBHistoryFile(engine_, points_);
  }
  return deps_.writer.write(path_, content);
}

DBSampling DBHistory::sampling() const {
  return dbHistoryEnabled(deps_.env, deps_.watches(), deps_.clients);
}

DBHistoryView DBHistory::since(int64_t since) const {
  DBHistoryView view;
  // sampling() may search for clients, so it runs before mutex_ is taken.
  view.sampling = sampling().enabled;
  std::lock_guard lock(mutex_);
  view.engine = engine_;
  for (const auto& p : points_) {
    // The comparison is strict, so a caller who passes the last ts it saw gets only newer points.
    if (p.ts > since) view.points.push_back(p);
  }
  // Points are sorted even if the file held them out of order; the stable sort keeps equal
  // timestamps in stored order.
  std::stable_sort(view.points.begin(), view.points.end(),
                   [](const DBHistoryPoint& a, const DBHistoryPoint& b) { return a.ts < b.ts; });
  return view;
}

void DBHistory::runOnce(std::stop_token stop) {
  DBSampling now = sampling();
  // A disabled tick adds nothing and keeps the points already held; a requested stop also skips
  // the client run.
  if (!now.enabled || stop.stop_requested()) return;
  DBHistoryPoint point = sampleDB(deps_.clients, now, unixSeconds(deps_.clock.now()));
  {
    std::lock_guard lock(mutex_);
    points_.push_back(point);
    keepNewest(points_);
    // engine_ names the engine of the newest point; points taken under an earlier engine stay in
    // the list.
    engine_ = now.engine;
  }
  // A failed save keeps the points in memory, and the next tick's save writes them along with the
  // new one.
  if (Status st = save(); !st) {
    log::warning(kComponent, "qvwarden: database history not saved: " + st.error().message);
  }
}

}  // namespace qv::dbtools
