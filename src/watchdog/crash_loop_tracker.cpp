/*
 * Turns crash samples into the current set of crash loops, and changes in that set into alert
 * events. CrashLoopTracker::observe rebuilds the loop map under its mutex from each batch of
 * samples, carrying over the loops of held origins and keeping a first-detection time per key in
 * detected_; snapshot, snapshotJson and restartTotal read that map. crashLoopEvents compares a
 * loop list against a CrashAlertState, adding new keys and removing ended ones. That state
 * round-trips through encodeCrashAlertState and decodeCrashAlertState between runs, while
 * crashLoopDetail and crashLoopJson render a single loop.
 */
#include "watchdog/crash_loop_tracker.h"

#include "core/time_text.h"

namespace qv::watchdog {

Json crashLoopJson(const CrashLoop& loop) {
  Json out = Json::object();
  out["key"] = loop.key;
  out["source"] = loop.source;
  out["name"] = loop.name;
  out["restarts"] = loop.restarts;
  out["since"] = loop.since;
  // An empty detail leaves the key out rather than writing an empty string.
  if (!loop.detail.empty()) out["detail"] = loop.detail;
  return out;
}

std::string crashLoopDetail(const CrashLoop& loop) {
  const std::string n = std::to_string(loop.restarts);
  // Crash reports are worded as a program crashing, and every other source as a service
  // terminating; for name "db", 4 restarts and a service source this gives "The db service
  // terminated unexpectedly 4 times in the last 10 minutes."
  std::string text = loop.source == kCrashReportSource
                         ? loop.name + " has crashed " + n + " times in the last 10 minutes."
                         : "The " + loop.name + " service terminated unexpectedly " + n +
                               " times in the last 10 minutes.";
  if (!loop.detail.empty()) text += " " + loop.detail;
  // The reminder comes after the detail, and only for sources other than crash reports.
  if (loop.source != kCrashReportSource) {
    text += " It is failing as it starts, so its log says why; restarting it won't help.";
  }
  return text;
}

Result<CrashAlertState> decodeCrashAlertState(std::string_view text) {
  auto value = parseJson(text);
  if (!value) return fail(ErrorKind::kInvalid, value.error().message);
  if (!value->is_object()) return fail(ErrorKind::kInvalid, "crash-loop alert state is not an object");
  CrashAlertState state;
  auto alerted = value->find("alerted");
  // A missing or null "alerted" field decodes as an empty state rather than an error, meaning
  // nothing has been reported yet.
  if (alerted == value->end() || alerted->is_null()) return state;
  if (!alerted->is_object()) return fail(ErrorKind::kInvalid, "crash-loop alert state is not an object");
  // One non-text entry fails the whole decode instead of being skipped.
  for (auto it = alerted->begin(); it != alerted->end(); ++it) {
    if (!it.value().is_string()) return fail(ErrorKind::kInvalid, "crash-loop alert entry is not text");
    state.alerted[it.key()] = it.value().get<std::string>();
  }
  return state;
}

std::string encodeCrashAlertState(const CrashAlertState& state) {
  Json alerted = Json::object();
  for (const auto& [key, since] : state.alerted) alerted[key] = since;
  Json out = Json::object();
  out["alerted"] = std::move(alerted);
  return encodeJson(out, {.indent = 2});
}

std::vector<CrashLoopEvent> crashLoopEvents(const std::vector<CrashLoop>& loops,
                                            CrashAlertState& state) {
  // Keyed by loop key, so duplicate keys collapse to the last loop given, and the walk below runs
  // in ascending key order, which orders the new-loop events; the pointers live only as long as
  // `loops`, which outlasts this call.
  std::map<std::string, const CrashLoop*> current;
  for (const CrashLoop& loop : loops) current[loop.key] = &loop;
  std::vector<CrashLoopEvent> events;
  for (const auto& [key, loop] : current) {
    // An already-alerted key gives no event even if its since differs, so a loop reported before a
    // restart is not reported twice.
    if (state.alerted.contains(key)) continue;
    state.alerted[key] = loop->since;
    events.push_back({"critical", "watchdog_crashloop", crashLoopDetail(*loop), key});
  }
  // Any alerted key missing from the current loops has ended; erase returns the next iterator so
  // the walk continues.
  for (auto it = state.alerted.begin(); it != state.alerted.end();) {
    if (current.contains(it->first)) {
      ++it;
      continue;
    }
    // The display name is everything after the first colon: "systemd-service:db" gives "db"; a key
    // without a colon is used whole.
    const size_t colon = it->first.find(':');
    const std::string name = colon == std::string::npos ? it->first : it->first.substr(colon + 1);
    events.push_back({"warning", "watchdog_crashloop_recovered", name + " has stopped crash-looping.",
                      it->first});
    it = state.alerted.erase(it);
  }
  return events;
}

std::vector<CrashLoop> CrashLoopTracker::observe(const std::vector<CrashSample>& samples,
                                                 Clock::WallTime now,
                                                 const std::set<std::string>& held) {
  std::lock_guard lock(mutex_);
  // Built fresh each time: only loops of held origins are copied over, so every other loop
  // survives only if this batch confirms it again.
  std::map<std::string, CrashLoop> loops;
  for (const auto& [key, loop] : loops_) {
    if (held.contains(loop.origin)) loops[key] = loop;
  }
  for (const CrashSample& sample : samples) {
    const std::string key = sample.source + ":" + sample.name;
    // A sample below the threshold removes its key even when a held origin copied it in above.
    if (sample.recent < kCrashLoopThreshold) {
      loops.erase(key);
      continue;
    }
    // try_emplace keeps an existing time, so since stays at the first detection of an ongoing
    // loop; only a new key takes `now`.
    auto [at, inserted] = detected_.try_emplace(key, now);
    (void)inserted;
    loops[key] = CrashLoop{key,    sample.source, sample.name, sample.recent, formatRFC3339(at->second),
                           sample.detail, sample.origin};
  }
  // Only what loops now keeps its detection time: a loop that comes back
  // starts anew, and the map stays as small as the loop list.
  std::erase_if(detected_, [&loops](const auto& entry) { return !loops.contains(entry.first); });
  // Setting ready_ lets restartTotal tell "observed, no loops" from "never observed".
  loops_ = std::move(loops);
  ready_ = true;
  std::vector<CrashLoop> out;
  for (const auto& [key, loop] : loops_) out.push_back(loop);
  return out;
}

std::vector<CrashLoop> CrashLoopTracker::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<CrashLoop> out;
  for (const auto& [key, loop] : loops_) out.push_back(loop);
  return out;
}

// snapshot takes and releases the lock, so the JSON is built outside it.
std::vector<Json> CrashLoopTracker::snapshotJson() const {
  std::vector<Json> out;
  for (const CrashLoop& loop : snapshot()) out.push_back(crashLoopJson(loop));
  return out;
}

// Returns nullopt until the first observe, so a caller can tell missing data from zero restarts.
std::optional<int64_t> CrashLoopTracker::restartTotal() const {
  std::lock_guard lock(mutex_);
  if (!ready_) return std::nullopt;
  int64_t total = 0;
  for (const auto& [key, loop] : loops_) total += loop.restarts;
  return total;
}

}  // namespace qv::watchdog
