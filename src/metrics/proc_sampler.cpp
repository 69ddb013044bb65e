/*
 * Samples /proc process counts on a background schedule and turns them into the snapshot's procs
 * record and a rolling history. runOnce gathers totals, limits and owner counts, ranks the owners
 * through topProcessUsers, renders them with procTopText, and then publishes under mutex_.
 * latestProcInfo and history copy the results out under the same lock.
 */
#include "metrics/proc_sampler.h"

#include <algorithm>
#include <utility>

#include "core/time_text.h"
#include "platform/users.h"

namespace qv {
namespace {

// Ties at the fifth place are settled by name, but never at the price of more
// password-database lookups than this (a host of many one-process users).
constexpr size_t kMaxNameLookups = 64;

}  // namespace

Json toJson(const ProcInfo& info) {
  Json j = Json::object();
  j["total"] = info.total;
  j["max"] = info.max;
  j["maxPerUser"] = info.maxPerUser;
  Json top = Json::array();
  for (const auto& u : info.topUsers) top.push_back(Json{{"user", u.user}, {"count", u.count}});
  j["topUsers"] = std::move(top);
  return j;
}

Json toJson(const ProcHistorySample& sample) {
  return Json{{"ts", sample.ts}, {"total", sample.total}, {"top", sample.top}};
}

Json procHistoryJson(const std::vector<ProcHistorySample>& samples) {
  Json list = Json::array();
  for (const auto& s : samples) list.push_back(toJson(s));
  return Json{{"schema", 1}, {"samples", std::move(list)}};
}

std::vector<ProcUserCount> topProcessUsers(const platform::ProcessOwnerCounts& counts, size_t limit,
                                           const UserNameLookup& names) {
  // A zero limit returns at once, so no name is ever looked up.
  if (limit == 0) return {};
  std::vector<std::pair<uint32_t, int64_t>> byCount = counts.perUid;
  // Orders by count, most first, with the lower uid first on equal counts; this order decides
  // which uids get looked up.
  std::sort(byCount.begin(), byCount.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  // Those tied with the last place may still win it by name.
  size_t candidates = std::min(limit, byCount.size());
  // Example with limit 5 and counts 100, 40, 10, 10, 10, 10, 10: the fifth place holds 10, so the
  // loop widens the candidates to all seven. Names are looked up for each, and the name order
  // among the 10s decides the last three places.
  if (candidates > 0) {
    int64_t cut = byCount[candidates - 1].second;
    while (candidates < byCount.size() && candidates < std::max(limit, kMaxNameLookups) &&
           byCount[candidates].second == cut) {
      ++candidates;
    }
  }
  std::vector<ProcUserCount> top;
  top.reserve(candidates);
  for (size_t i = 0; i < candidates; ++i) {
    // An unset lookup or a missing name leaves the uid as decimal text, which then sorts as a
    // string among the names.
    auto name = names ? names(byCount[i].first) : std::nullopt;
    top.push_back({name.value_or(std::to_string(byCount[i].first)), byCount[i].second});
  }
  std::stable_sort(top.begin(), top.end(), [](const ProcUserCount& a, const ProcUserCount& b) {
    return a.count != b.count ? a.count > b.count : a.user < b.user;
  });
  // Trimming only after the name sort is what lets a tied owner with an earlier name win the last
  // place.
  if (top.size() > limit) top.resize(limit);
  return top;
}

std::string procTopText(const std::vector<ProcUserCount>& top) {
  std::string text;
  for (const auto& u : top) {
    if (!text.empty()) text += ", ";
    text += u.user + ":" + std::to_string(u.count);
  }
  return text;
}

ProcSampler::ProcSampler(Clock& clock, ProcSamplerSettings settings)
    : BackgroundService("proc-sampler", clock), clock_(clock), settings_(std::move(settings)) {
  if (!settings_.names) settings_.names = [](uint32_t uid) { return platform::userName(uid); };
}

ProcSampler::~ProcSampler() {
  // Called in this destructor because this class's members are destroyed before the
  // BackgroundService destructor runs.
  stop();
}

void ProcSampler::runOnce(std::stop_token) {
  auto counts = platform::countProcessesByOwner(settings_.procRoot);
  // No history point is added either, so a failed scan leaves a gap in the history.
  if (!counts) return;
  ProcInfo info;
  info.total = counts->total;
  info.max = platform::readProcessLimit(settings_.procRoot);
  info.maxPerUser = platform::softProcessLimitPerUser();
  info.topUsers = topProcessUsers(*counts, kProcTopUsers, settings_.names);
  ProcHistorySample sample{formatRFC3339(clock_.now()), info.total, procTopText(info.topUsers)};
  // The directory scan and the name lookups above run without the lock; only the publish holds it.
  std::lock_guard lock(mutex_);
  latest_ = std::move(info);
  // Once kProcHistoryLimit is passed, the oldest points are dropped from the front.
  history_.push_back(std::move(sample));
  while (history_.size() > kProcHistoryLimit) history_.pop_front();
}

std::optional<ProcInfo> ProcSampler::latestProcInfo() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

std::vector<ProcHistorySample> ProcSampler::history() const {
  std::lock_guard lock(mutex_);
  return {history_.begin(), history_.end()};
}

}  // namespace qv
