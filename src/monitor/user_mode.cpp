/*
 * Runs one user-mode pass and holds the helpers it uses for the files in the state folder.
 * runUserMode finds the folder and takes the lock. It reads user.json leniently, recording an
 * unreadable or invalid file as degraded state health instead of stopping. It then collects one
 * snapshot and evaluates it against the conditions saved by the previous pass. The new active set
 * is saved back, changed events go to the configured notifiers, and a snapshot file and one
 * history line are written, each through the private bounded reader and the verified atomic
 * writer.
 */
#include "monitor/user_mode.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "core/agent_id.h"
#include "core/audit_sink.h"
#include "core/build_info.h"
#include "core/file_tail.h"
#include "core/runners.h"
#include "core/state_files.h"
#include "core/state_health.h"
#include "core/state_writer.h"
#include "core/text.h"
#include "core/time_text.h"
#include "monitor/event.h"
#include "monitor/notifications.h"
#include "monitor/notifier_policy.h"
#include "monitor/user_mode_lock.h"
#include "platform/os_release.h"
#include "platform/service_manager.h"
#include "platform/users.h"

namespace qv::monitor {
namespace {

constexpr std::string_view kLinePrefix = "qvwarden: user mode: ";

// User mode keeps no audit trail: nothing in a pass changes a policy.
class NoAudit final : public AuditSink {
 public:
  void append(std::string_view, std::string_view, std::string_view, bool) override {}
};

// The same four keys loadUserModeConditions reads, so the next pass can read back what this one
// saves.
Json conditionJson(const Condition& c) {
  return Json{{"kind", c.kind}, {"severity", c.severity}, {"detail", c.detail}, {"value", c.value}};
}

}  // namespace

UserModeConfigRead decodeUserModeConfig(std::string_view text) {
  UserModeConfigRead read;
  auto parsed = parseJson(text);
  // Text that is not a JSON object yields the default config marked invalid, without trying any
  // field.
  if (!parsed || !parsed->is_object()) {
    read.degradation = "invalid";
    return read;
  }
  UserModeConfig& cfg = read.config;
  Json thresholds, notifiers;
  // One reader per field (a reader stops at its first error), so one bad
  // field loses only itself.
  bool valid = true;
  auto field = [&](const char* key, auto& target) {
    ObjectReader r(*parsed, DecodeMode::kLenient);
    r.field(key, target);
    // The new result sits left of the && so that every reader's finish() is evaluated even once
    // valid is already false; the same order holds for thresholds and notifiers below.
    valid = r.finish().has_value() && valid;
  };
  field("name", cfg.name);
  field("thresholds", thresholds);
  field("notifiers", notifiers);
  field("services", cfg.services);
  valid = decodeThresholds(thresholds, cfg.thresholds).has_value() && valid;
  valid = decodeNotifiers(notifiers, cfg.notifiers).has_value() && valid;
  if (!valid) read.degradation = "invalid";
  return read;
}

UserModeConfigRead readUserModeConfig(const std::string& path) {
  auto content = readPrivateRegularFileBounded(path, kStateFileLimit);
  if (!content) {
    UserModeConfigRead read;
    // A missing file is not degraded: the pass runs with the default config and no notifiers.
    if (!content.error().notFound()) read.degradation = "unreadable";
    return read;
  }
  return decodeUserModeConfig(*content);
}

Result<std::string> userModeStateDir(const EnvLookup& env, uint32_t uid, const HomeLookup& homeOf) {
  // An explicit QVWARDEN_STATE is used as given, without appending ".qvwarden"; only white space
  // around it is removed.
  if (auto state = env("QVWARDEN_STATE")) {
    auto trimmed = trimSpace(*state);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::optional<std::string> home = env("HOME");
  // An empty $HOME is treated like an unset one; the injected homeOf takes the place of the
  // password database when set.
  if (!home || home->empty()) home = homeOf ? homeOf(uid) : platform::userHome(uid);
  if (!home || home->empty()) {
    return fail(ErrorKind::kNotFound, "no home folder: $HOME is not set and uid " +
                                          std::to_string(uid) + " has no home directory");
  }
  return joinPath(*home, ".qvwarden");
}

Conditions loadUserModeConditions(const std::string& path) {
  auto content = readPrivateRegularFileBounded(path, kStateFileLimit);
  if (!content) return {};
  auto parsed = parseJson(*content);
  if (!parsed || !parsed->is_object()) return {};
  Conditions conditions;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    Condition c;
    ObjectReader r(it.value(), DecodeMode::kLenient, it.key());
    r.field("kind", c.kind)
        .field("severity", c.severity)
        .field("detail", c.detail)
        .field("value", c.value);
    // One malformed entry discards every entry, not just itself, so the pass evaluates as though
    // no condition was active before.
    if (!r.finish()) return {};
    conditions.emplace(it.key(), std::move(c));
  }
  return conditions;
}

Status saveUserModeConditions(const std::string& path, const Conditions& conditions) {
  Json j = Json::object();
  for (const auto& [key, c] : conditions) j[key] = conditionJson(c);
  return writePrivateFileAtomicVerified(path, encodeJson(j));
}

Json toJson(const UserModeHistoryPoint& p) {
  Json j = Json::object();
  j["ts"] = p.ts;
  if (p.cpu) j["cpu"] = *p.cpu;
  if (p.load1) j["load1"] = *p.load1;
  if (p.memPct) j["memPct"] = *p.memPct;
  if (p.diskPct) j["diskPct"] = *p.diskPct;
  j["active"] = p.active;
  return j;
}

UserModeHistoryPoint userModeHistoryPointFrom(std::string ts, const MetricsSnapshot& s,
                                              int64_t active) {
  UserModeHistoryPoint p;
  p.ts = std::move(ts);
  p.cpu = s.cpuPct;
  if (s.load && !s.load->empty()) p.load1 = s.load->front();
  if (s.mem.totalBytes > 0) p.memPct = s.mem.usedBytes / s.mem.totalBytes * 100;
  // diskPct is the fullest disk's percentage: with disks at 40% and 75% it is 75; disks with no
  // total are skipped, and with none left it stays absent.
  for (const auto& d : s.disks) {
    if (d.totalBytes <= 0) continue;
    double pct = d.usedBytes / d.totalBytes * 100;
    if (!p.diskPct || pct > *p.diskPct) p.diskPct = pct;
  }
  p.active = active;
  return p;
}

std::vector<std::string> userModeHistoryLines(std::string_view existing, std::string line) {
  std::deque<std::string> kept;
  for (auto raw : splitText(existing, "\n")) {
    // The length check is on the raw line, before trimming, so surrounding white space counts
    // towards the 64 KiB limit.
    if (raw.size() > kUserHistoryLineLimit) continue;
    auto trimmed = trimSpace(raw);
    if (trimmed.empty()) continue;
    kept.emplace_back(trimmed);
    // Popping at the limit holds the deque at 2015 old lines, so with the new line at most 2016
    // are returned; from 3000 valid lines the newest 2015 survive.
    if (kept.size() >= kUserHistoryLimit) kept.pop_front();  // room for the new line
  }
  kept.push_back(std::move(line));
  return {std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end())};
}

void appendUserModeHistory(const std::string& path, const UserModeHistoryPoint& point) {
  std::string line;
  try {
    line = encodeJson(toJson(point));
  } catch (const Json::exception&) {
    return;
  }
  // Unreadable, or not a regular file: the history starts again.
  auto existing = tailRegularFile(path, kUserHistoryReadLimit);
  std::string text;
  for (const auto& l :
       userModeHistoryLines(existing ? *existing : std::string(), std::move(line))) {
    text += l;
    text += '\n';
  }
  (void)writePrivateFileAtomicVerified(path, text);
}

int runUserMode(const UserModeDeps& deps) {
  auto say = [&deps](std::string_view what) {
    deps.err << kLinePrefix << what << "\n" << std::flush;
  };
  auto folder = userModeStateDir(deps.env, deps.uid, deps.homeOf);
  if (!folder) {
    say(folder.error().message);
    return 1;
  }
  if (Status st = ensurePrivateDirectory(*folder); !st) {
    say("state folder: " + st.error().message);
    return 1;
  }
  UserModeLock lock(*folder, deps.clock);
  // Another pass holding the lock is not an error: this run does nothing and exits 0.
  if (lock.state() == UserModeLock::State::kInProgress) {
    say("a previous run is still in progress");
    return 0;
  }

  StateHealth health;
  UserModeConfigRead read = readUserModeConfig(joinPath(*folder, kUserConfigName));
  // A bad config degrades state health, which the collector reads through the
  // persistentStateHealth hook, instead of ending the pass.
  if (!read.degradation.empty()) health.setDegraded("config", read.degradation);
  UserModeConfig& cfg = read.config;
  std::string name(trimSpace(cfg.name));
  if (name.empty()) name = hostname();
  applyThresholdDefaults(cfg.thresholds);

  auto agentID = loadOrCreateID(*folder);
  if (!agentID) {
    say("identity: " + agentID.error().message);
    return 1;
  }

  auto manager = platform::makeServiceManager(
      deps.runner, platform::ServiceManagerPaths::fromEnvironment(toolExecutionSafe));
  MetricsEnvironment env;
  env.name = name;
  if (deps.adjustMetrics) deps.adjustMetrics(env);
  MetricsHooks hooks;
  hooks.osPretty = [] { return platform::osDescriptiveName(); };
  hooks.persistentStateHealth = [&health] {
    return std::optional<PersistentStateHealth>(health.snapshot());
  };
  MetricsCollector collector(deps.runner, deps.clock, *manager, std::move(env), std::move(hooks));

  const std::string conditionsPath = joinPath(*folder, kUserConditionsName);
  Evaluator evaluator(cfg.thresholds, cfg.services, *agentID, deps.clock);
  evaluator.setPreviousConditions(loadUserModeConditions(conditionsPath));
  MetricsSnapshot snapshot = collector.collectMetrics();
  const std::string ts = formatRFC3339(deps.clock.now());
  std::vector<Event> changed = evaluator.evaluate(snapshot);
  // After evaluate, previousConditions holds the set now active; it is saved for the next pass,
  // and a failed save is ignored.
  const Conditions& active = evaluator.previousConditions();
  (void)saveUserModeConditions(conditionsPath, active);

  // No stored policy in this mode: only the targets of "user.json".
  PrivateStateWriter writer;
  NoAudit audit;
  // The policy gets the pass's folder, writer and health but a sink that records nothing; the
  // targets notified come from user.json through configNotifiers.
  NotifierPolicy noStoredPolicy(*folder, writer, health, audit);
  Notifications notifications(
      NotificationSettings{
          .configNotifiers = cfg.notifiers, .agentName = name, .agentID = *agentID},
      noStoredPolicy, deps.client);
  for (const Event& e : changed) {
    // Only cleared events and new warning or critical ones are sent; other severities still appear
    // in the snapshot's changed list.
    if (e.cleared || e.severity == "warning" || e.severity == "critical")
      notifications.notifyAll(e);
  }

  Json activeEvents = Json::array();
  for (const auto& [key, c] : active) {
    // Active conditions become uncleared events built from their saved fields, so the snapshot
    // lists everything still active, not only what changed.
    activeEvents.push_back(
        eventJson(mkEvent(*agentID, deps.clock, c.kind, c.severity, c.detail, c.value, false)));
  }
  Json changedEvents = Json::array();
  for (const Event& e : changed) changedEvents.push_back(eventJson(e));
  std::optional<std::string> encoded;
  try {
    Json j = Json::object();
    j["schema"] = 1;
    j["mode"] = "user";
    j["version"] = std::string(kAgentVersion);
    j["agent"] = *agentID;
    j["ts"] = ts;
    j["metrics"] = toJson(snapshot);
    j["active"] = std::move(activeEvents);
    j["changed"] = std::move(changedEvents);
    j["notifiers"] = static_cast<int64_t>(notifications.allNotifiers().size());
    encoded = encodeJson(j);
  } catch (const Json::exception&) {
    // Not serialisable (a value out of range): no snapshot this pass.
  }
  // An unencodable snapshot is skipped silently, and the pass still appends history and exits 0;
  // only a failed write ends the pass with 1, before the history line.
  if (encoded) {
    if (Status st = writePrivateFileAtomicVerified(joinPath(*folder, kUserSnapshotName), *encoded);
        !st) {
      say("snapshot: " + st.error().message);
      return 1;
    }
  }
  appendUserModeHistory(
      joinPath(*folder, kUserHistoryName),
      userModeHistoryPointFrom(ts, snapshot, static_cast<int64_t>(active.size())));
  return 0;
}

}  // namespace qv::monitor
