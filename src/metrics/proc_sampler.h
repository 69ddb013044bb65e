// The process sampler: a background loop that counts the processes /proc shows
// this agent (in total and for the busiest users) once a minute and keeps the
// newest day of those counts. The snapshot's `procs` is its latest sample and
// "/prochistory" serves the day. It runs no command: one directory scan per
// sample, about a millisecond of CPU at 500 processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/background_service.h"
#include "core/clock.h"
#include "json/json.h"
#include "platform/procfs.h"

namespace qv {

inline constexpr size_t kProcTopUsers = 5;
inline constexpr size_t kProcHistoryLimit = 1440;  // a day of minutes
inline constexpr auto kProcSampleInterval = std::chrono::seconds(60);

struct ProcUserCount {
  std::string user;
  int64_t count = 0;
};

struct ProcInfo {
  int64_t total = 0;
  int64_t max = 0;         // the kernel's process ceiling; 0 when unreadable
  int64_t maxPerUser = 0;  // this agent's soft RLIMIT_NPROC; 0 when unlimited
  std::vector<ProcUserCount> topUsers;
};

struct ProcHistorySample {
  std::string ts;
  int64_t total = 0;
  std::string top;  // "name:count" of the top users joined by ", "
};

Json toJson(const ProcInfo& info);
Json toJson(const ProcHistorySample& sample);
// {"schema": 1, "samples": [...]}
Json procHistoryJson(const std::vector<ProcHistorySample>& samples);

using UserNameLookup = std::function<std::optional<std::string>(uint32_t uid)>;

// The `limit` owners with most processes, most first, equal counts by name;
// names are looked up only for those that can make the cut (ties at the last
// place included, up to 64 lookups; beyond that the lower uids), and an owner
// without a name shows its uid.
std::vector<ProcUserCount> topProcessUsers(const platform::ProcessOwnerCounts& counts, size_t limit,
                                           const UserNameLookup& names);
std::string procTopText(const std::vector<ProcUserCount>& top);

struct ProcSamplerSettings {
  std::string procRoot = std::string(platform::kProcRoot);
  UserNameLookup names;  // unset: the password database
};

class ProcSampler final : public BackgroundService {
 public:
  explicit ProcSampler(Clock& clock, ProcSamplerSettings settings = {});
  ~ProcSampler() override;

  // One sample, published with its history point; an unlistable /proc keeps
  // the previous sample.
  void runOnce(std::stop_token stop) override;
  std::chrono::nanoseconds interval() const override { return kProcSampleInterval; }

  // Copies, taken under the lock, that the caller owns.
  std::optional<ProcInfo> latestProcInfo() const;
  std::vector<ProcHistorySample> history() const;

 private:
  Clock& clock_;
  ProcSamplerSettings settings_;
  mutable std::mutex mutex_;
  std::optional<ProcInfo> latest_;
  std::deque<ProcHistorySample> history_;
};

}  // namespace qv
