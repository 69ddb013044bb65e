/*
 * Decides whether a MySQL or MariaDB server executable is installed by running each candidate with
 * --version and checking its output. Results are kept as receipts per path for 24 hours, up to 64
 * of them, and are reused while the file's size and modification time are unchanged. The mutex
 * guards the receipts and stays held while the command runs, so concurrent lookups wait for it.
 */
#include "metrics/mysql_identity.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>

#include "core/text.h"
#include "platform/exec_path.h"

namespace qv {
namespace {

constexpr auto kReceiptLifetime = std::chrono::hours(24);
constexpr size_t kMaxReceipts = 64;

}  // namespace

// Case-insensitive after trimming, so output naming "MariaDBd" matches, while blank output does
// not.
bool mysqlServerVersionText(std::string_view text) {
  std::string t = toLowerAscii(trimSpace(text));
  return !t.empty() && (containsText(t, "mysqld") || containsText(t, "mariadbd"));
}

MysqlServerIdentity::MysqlServerIdentity(CommandRunner& runner, Clock& clock, std::vector<std::string> candidates)
    : runner_(runner), clock_(clock), candidates_(std::move(candidates)) {}

// PATH hits come first, then fixed locations, so a path may appear twice;
// installedDatabaseServerKind skips repeats.
std::vector<std::string> MysqlServerIdentity::defaultCandidates() {
  std::vector<std::string> out;
  for (auto tool : {"mysqld", "mariadbd"}) {
    if (auto p = platform::findExecutable(tool); !p.empty()) out.push_back(p);
  }
  for (auto p : {"/usr/sbin/mysqld", "/usr/sbin/mariadbd", "/usr/local/libexec/mysqld",
                 "/usr/local/mysql/bin/mysqld", "/usr/local/sbin/mysqld"}) {
    out.emplace_back(p);
  }
  return out;
}

// Returns "mysql" for either server type. Paths that fail stat or are not regular files are
// skipped without a receipt.
std::string MysqlServerIdentity::installedDatabaseServerKind() {
  std::set<std::string> visited;
  for (const auto& path : candidates_) {
    if (!visited.insert(path).second) continue;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (mysqlServerIdentity(path, st)) return "mysql";
  }
  return "";
}

bool MysqlServerIdentity::mysqlServerIdentity(const std::string& path, const struct stat& info) {
  std::lock_guard lock(mutex_);
  auto now = clock_.now();
  auto modified = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  if (auto it = receipts_.find(path); it != receipts_.end()) {
    const auto& r = it->second;
    // A receipt is reused only when size and modification time still match, it is under 24 hours
    // old, and the clock has not gone back before its check time.
    if (r.size == info.st_size && r.modified == modified && now - r.checked < kReceiptLifetime &&
        now >= r.checked) {
      return r.valid;
    }
  }
  bool valid = false;
  bool completed = true;
  // A path that toolExecutionSafe rejects keeps completed true, so the negative answer is cached
  // like a real result.
  if (toolExecutionSafe(path)) {
    auto result = runner_.runDependencyCommand(path, {"--version"});
    completed = result.completed;
    valid = result.completed && result.exitCode == 0 && mysqlServerVersionText(result.output);
  }
  if (!completed) {
    receipts_.erase(path);  // a timed-out test is retried next time
    return valid;
  }
  // When the table is full, a new path evicts the entry at receipts_.begin(), which need not be
  // the oldest receipt.
  if (receipts_.size() >= kMaxReceipts && !receipts_.contains(path)) receipts_.erase(receipts_.begin());
  receipts_[path] = Receipt{static_cast<int64_t>(info.st_size), modified, now, valid};
  return valid;
}

}  // namespace qv
