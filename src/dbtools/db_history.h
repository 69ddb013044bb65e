// The database load history: every five minutes, while sampling is enabled,
// one point saying whether the watched MySQL or PostgreSQL server answered
// and how many clients it had (and how many ran a statement), fourteen days
// of them kept in "db-history.json" so a controller can chart the load
// without a database login of its own. Sampling is decided afresh at every
// tick and every read: the environment first, else the first database watch
// of the watchdog policy, which the composition root hands in as a function
// (this library never sees the watchdog).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/background_service.h"
#include "core/clock.h"
#include "core/state_writer.h"
#include "json/json.h"

namespace qv::dbtools {

inline constexpr std::string_view kDBHistoryFileName = "db-history.json";
// 14 days at one point every 5 minutes.
inline constexpr size_t kDBHistoryMaxPoints = 4032;
inline constexpr std::chrono::seconds kDBHistoryInterval{300};
// 4032 points take about 350 KB; anything beyond this is not a history we wrote.
inline constexpr int64_t kDBHistoryFileLimit = 1'048'576;

struct DBHistoryPoint {
  int64_t ts = 0;  // Unix seconds
  bool reachable = false;
  int64_t connections = 0;
  int64_t active = 0;

  bool operator==(const DBHistoryPoint&) const = default;
};

// A point as stored and served: zero counters left out.
Json dbHistoryPointJson(const DBHistoryPoint& point);

// The content of "db-history.json".
std::string encodeDBHistoryFile(std::string_view engine, const std::vector<DBHistoryPoint>& points);

struct DBHistoryFile {
  std::string engine;
  std::vector<DBHistoryPoint> points;  // the newest kDBHistoryMaxPoints, in file order
};
// kInvalid for anything but an object with a text `engine` and a list of
// well-formed points.
Result<DBHistoryFile> decodeDBHistoryFile(std::string_view text);

// A database watch of the watchdog policy, in policy order: its check kind as
// stored and its target ("", a port, a host or host:port).
struct DBWatch {
  std::string check;
  std::string target;
};

// What to sample now. `engine` is "mysql", "postgres" or "postgresql";
// `target` is the deciding watch's target ("" for the client's default connection).
struct DBSampling {
  bool enabled = false;
  std::string engine;
  std::string target;

  bool operator==(const DBSampling&) const = default;
};

// The one bounded run of a database client: its standard output, a line
// feed and its standard error, trimmed; ok only for a clean exit 0 within
// the limit and with neither capture cut.
struct DBClientRun {
  std::string output;
  bool ok = false;
};

// The host the sampler reaches: its clients and how they run. Tests script it.
class DBHistoryClients {
 public:
  virtual ~DBHistoryClients() = default;
  // The verified MySQL client, "" when there is none.
  virtual std::string mysqlClient() = 0;
  // The "psql" tool, "" when there is none.
  virtual std::string psql() = 0;
  virtual DBClientRun run(const std::string& tool, const std::vector<std::string>& args) = 0;
};

// Reads an environment variable ("" when unset).
using EnvironmentLookup = std::function<std::string(std::string_view name)>;
EnvironmentLookup processEnvironmentLookup();

// QVWARDEN_DBHISTORY empty: the first watch of either database kind decides
// ("mysql", or "postgres" for "pg"/"postgres"/"postgresql"). "0"/"false":
// off. Otherwise QVWARDEN_DBHISTORY_ENGINE, or the engine whose client this
// host has (MySQL first), sampled at the first watch of that engine if any.
DBSampling dbHistoryEnabled(const EnvironmentLookup& env, const std::vector<DBWatch>& watches,
                            DBHistoryClients& clients);

// One point at `now` for an enabled sampling; unreachable without a client.
// The login is the client's default for the agent's account; with a target
// the server is reached over TCP at its host and port.
DBHistoryPoint sampleDB(DBHistoryClients& clients, const DBSampling& sampling, int64_t now);

struct DBHistoryDeps {
  Clock& clock;
  StateWriter& writer;
  DBHistoryClients& clients;
  EnvironmentLookup env;
  // The database watches of the policy in force, in policy order.
  std::function<std::vector<DBWatch>()> watches;
};

// What "/dbhistory" answers from.
struct DBHistoryView {
  std::string engine;
  bool sampling = false;
  std::vector<DBHistoryPoint> points;  // ts above `since`, ascending
};

// The history and its sampling loop. One mutex guards engine and points; the
// file is written outside it, from a copy.
class DBHistory final : public BackgroundService {
 public:
  DBHistory(std::string stateDir, DBHistoryDeps deps);
  ~DBHistory() override;

  // Start-up: the file, or an empty history when it is missing, unreadable,
  // oversized or invalid.
  void load();
  // Writes the current history (atomically, mode 0600).
  Status save();

  DBSampling sampling() const;
  DBHistoryView since(int64_t since) const;

  // Samples when enabled, keeps the newest 4032 points and saves (a failed
  // save is logged and the points stay in memory).
  void runOnce(std::stop_token stop) override;
  std::chrono::nanoseconds interval() const override { return kDBHistoryInterval; }

 private:
  const std::string path_;
  DBHistoryDeps deps_;
  mutable std::mutex mutex_;  // engine_ and points_
  std::string engine_;
  std::vector<DBHistoryPoint> points_;
};

}  // namespace qv::dbtools
