/*
 * Guards and carries out watchdog reboots through small files in the state directory. A stamp of
 * the last reboot in Unix seconds is compared with a minimum gap. A snooze end is accepted only
 * within a bounded window ahead of now, and a world-readable line holds the reason.
 * rebootMachineFor starts at most one delayed reboot task at a time under taskMutex_, and the
 * destructor stops and joins it. snoozeReboots writes or removes the snooze file and raises an
 * event for each change.
 */
#include "watchdog/reboot_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/unique_fd.h"
#include "core/log.h"
#include "core/state_files.h"
#include "core/text.h"
#include "core/time_text.h"

namespace qv::watchdog {
namespace {

// The stamp and the snooze are one decimal number; anything longer is damage.
constexpr int64_t kNumberFileLimit = 4096;

std::optional<int64_t> decimalSeconds(std::string_view content) {
  return parseInt64(trimSpace(content));
}

// Whole Unix seconds of `now`, computed without leaving int64.
int64_t nowSeconds(Clock::WallTime now) { return unixSeconds(now); }

std::string systemError(int err) { return std::strerror(err); }

// The reason file is meant to be read by people and tools on the host, so it
// is world-readable, unlike the state files; a link in its place is not followed.
void overwritePublicFile(const std::string& path, std::string_view content) {
  // O_NOFOLLOW makes the open fail on a symbolic link. The 0644 given to open is reduced by the
  // umask and ignored for an existing file, so fchmod sets the mode afterwards.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  // Every failure here is silent, and a partly written reason file stays as it is.
  if (!fd) return;
  (void)::fchmod(fd.get(), 0644);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write would loop forever, so it ends the attempt as an error does. A partial
    // write leaves the rest for the next pass.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The first `limit` bytes of a regular file (no final link followed), or nullopt.
std::optional<std::string> readHead(const std::string& path, size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO placed at the path, and fstat then refuses
  // anything but a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The buffer is sized to the limit and shrunk to the bytes read, so a longer file yields only
  // its first limit bytes.
  std::string out(limit, '\0');
  size_t done = 0;
  while (done < limit) {
    ssize_t n = ::read(fd.get(), out.data() + done, limit - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace

bool rebootStampPermits(const Result<std::string>& stamp, int64_t minRebootSec,
                        Clock::WallTime now) {
  const int64_t minimum = minRebootSec > 0 ? minRebootSec : kDefaultMinRebootSec;
  // A missing stamp permits, since no reboot has been recorded yet. Any other read failure
  // forbids.
  if (!stamp) return stamp.error().notFound();
  std::optional<int64_t> at = decimalSeconds(*stamp);
  if (!at) return false;
  int64_t age = 0;
  // A subtraction that would overflow, as with a huge negative stamp, forbids the reboot instead
  // of wrapping. Example: now 10000, stamp 6400, minimum 3600 gives age 3600, which permits.
  if (__builtin_sub_overflow(nowSeconds(now), *at, &age)) return false;
  return age >= minimum;
}

std::optional<Clock::WallTime> parseRebootSnooze(const Result<std::string>& content,
                                                 Clock::WallTime now) {
  if (!content) return std::nullopt;
  std::optional<int64_t> end = decimalSeconds(*content);
  // An end of zero or below is no snooze.
  if (!end || *end <= 0) return std::nullopt;
  int64_t ahead = 0;
  if (__builtin_sub_overflow(*end, nowSeconds(now), &ahead)) return std::nullopt;
  // The end must lie strictly ahead of now and within kMaxSnoozeAheadSec. An end further ahead is
  // ignored, not honoured.
  if (ahead <= 0 || ahead > kMaxSnoozeAheadSec) return std::nullopt;
  // Only now, with the end at most a day ahead, is it safe to make a time of it.
  Clock::WallTime until = fromUnixSeconds(*end);
  // The checks above use whole seconds of now, so the comparison is repeated at full precision.
  if (until <= now) return std::nullopt;
  return until;
}

std::vector<RebootPending> rebootPendingList(std::vector<RebootPending> entries,
                                             std::optional<Clock::WallTime> snoozeEnd) {
  if (snoozeEnd) {
    for (RebootPending& entry : entries) {
      std::optional<Clock::WallTime> due = parseRFC3339(entry.dueAt);
      // A due time before the snooze end moves to the end. Other parsed times are re-formatted, so
      // every parsed entry shares one format. Unparsable texts stay as given.
      if (due && *due < *snoozeEnd) entry.dueAt = formatRFC3339(*snoozeEnd);
      else if (due) entry.dueAt = formatRFC3339(*due);
    }
  }
  // Entries with equal due texts keep their input order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RebootPending& a, const RebootPending& b) { return a.dueAt < b.dueAt; });
  return entries;
}

RebootLogHook loggerRebootHook(CommandRunner& runner) {
  // The hook keeps a reference, so the runner must outlive it.
  return [&runner](std::string_view reason) {
    (void)runner.runArgv("logger",
                         {"-t", "qvwarden", "watchdog initiated reboot: " + std::string(reason)});
  };
}

void reportFailedReboot(AuditSink& audit, std::string_view target, const Outcome& outcome) {
  std::string text(firstLine(outcome.output));
  // An empty or blank first line of output is replaced, so the audit entry always carries a
  // reason.
  if (trimSpace(text).empty()) text = "no answer from the privilege broker";
  audit.append("watchdog_reboot", target, text, false);
  log::error("watchdog", "qvwarden: automatic reboot failed for " + std::string(target) + ": " + text);
}

RebootControl::RebootControl(RebootControlDeps deps) : deps_(std::move(deps)) {}

// The thread is moved out under the lock and joined outside it. The task takes taskMutex_ as its
// last step, so joining while holding the lock would deadlock.
RebootControl::~RebootControl() {
  std::jthread task;
  {
    std::lock_guard lock(taskMutex_);
    task = std::move(task_);
  }
  task.request_stop();
  if (task.joinable()) task.join();
}

std::string RebootControl::path(std::string_view name) const {
  return joinPath(deps_.stateDir, name);
}

bool RebootControl::rebootAllowed(int64_t minRebootSec) {
  if (deps_.stateDir.empty()) return false;  // no stamp could be written either
  return rebootStampPermits(readPrivateRegularFileBounded(path(kRebootStampFileName), kNumberFileLimit),
                            minRebootSec, deps_.clock.now());
}

std::optional<Clock::WallTime> RebootControl::rebootSnoozedUntil(Clock::WallTime now) {
  if (deps_.stateDir.empty()) return std::nullopt;
  return parseRebootSnooze(
      readPrivateRegularFileBounded(path(kRebootSnoozeFileName), kNumberFileLimit), now);
}

Status RebootControl::recordReboot() {
  if (deps_.stateDir.empty()) return fail(ErrorKind::kUnavailable, "no state directory for the reboot stamp");
  return deps_.writer.write(path(kRebootStampFileName),
                            std::to_string(nowSeconds(deps_.clock.now())));
}

void RebootControl::recordRebootReason(std::string_view reason) {
  if (!deps_.stateDir.empty()) {
    overwritePublicFile(path(kRebootReasonFileName),
                        formatRFC3339(deps_.clock.now()) +
                            " Quorvane watchdog initiated reboot: " + std::string(reason) + "\n");
  }
  // The log hook runs even without a state directory.
  if (deps_.logHook) deps_.logHook(reason);
}

void RebootControl::rebootMachine() { rebootMachineFor("watchdog"); }

void RebootControl::rebootMachineFor(std::string_view auditTarget) {
  std::lock_guard lock(taskMutex_);
  // While a reboot is pending, further calls do nothing, so repeated triggers schedule a single
  // reboot.
  if (taskRunning_) return;
  if (task_.joinable()) task_.join();  // the last task is done and needs no lock any more
  taskRunning_ = true;
  // The task captures this, so the object must outlive it. The destructor ensures that by stopping
  // and joining the thread.
  task_ = std::jthread([this, target = std::string(auditTarget)](std::stop_token stop) {
    // A stop during the delay is the agent shutting down: no reboot then.
    if (deps_.clock.sleepFor(kRebootDelay, stop)) {
      Outcome outcome = gracefulReboot();
      if (!outcome.ok) reportFailedReboot(deps_.audit, target, outcome);
    }
    // Clearing the flag under the lock lets the next call start a new task.
    std::lock_guard done(taskMutex_);
    taskRunning_ = false;
  });
}

Outcome RebootControl::gracefulReboot() {
  // Without a privileged channel, no reboot request is made.
  if (!deps_.privileged) return Outcome{"reboot control is not available", false};
  return requestedReboot(deps_.privileged);
}

Outcome RebootControl::snoozeReboots(std::string_view minutesText) {
  std::optional<int64_t> minutes = parseInt64(trimSpace(minutesText));
  if (!minutes || *minutes < 0) return Outcome{std::string(kSnoozeNeedsMinutes), false};
  // A request above kMaxSnoozeMinutes is clamped, not refused.
  if (*minutes > kMaxSnoozeMinutes) minutes = kMaxSnoozeMinutes;
  if (deps_.stateDir.empty()) {
    return Outcome{"could not save the reboot snooze: no state directory", false};
  }
  const std::string file = path(kRebootSnoozeFileName);

  if (*minutes == 0) {
    // An already missing file counts as cleared.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return Outcome{"could not clear the reboot snooze: " + systemError(errno), false};
    }
    deps_.events.raise("info", "watchdog_reboot_snooze_cleared",
                       "Automatic reboots are no longer snoozed", "system");
    return Outcome{"reboot snooze cleared", true};
  }

  // The end is stored as whole Unix seconds: now at 1000 with 30 minutes writes 2800.
  const Clock::WallTime until = deps_.clock.now() + std::chrono::minutes(*minutes);
  if (Status written = deps_.writer.write(file, std::to_string(unixSeconds(until))); !written) {
    return Outcome{"could not save the reboot snooze: " + written.error().message, false};
  }
  const std::string untilText = formatRFC3339(until);
  deps_.events.raise("warning", "watchdog_reboot_snoozed",
                     "Automatic reboots snoozed until " + untilText +
                         " — the watchdog keeps checking and reboots afterwards if the problem "
                         "is still there",
                     "system");
  return Outcome{"automatic reboots snoozed until " + untilText, true};
}

std::string RebootControl::lastRebootText() {
  if (deps_.stateDir.empty()) return "";
  // Only the first kRebootReasonReadLimit bytes are read, so a grown reason file cannot make the
  // answer large.
  auto head = readHead(path(kRebootReasonFileName), static_cast<size_t>(kRebootReasonReadLimit));
  if (!head) return "";
  return std::string(trimSpace(*head));
}

}  // namespace qv::watchdog
