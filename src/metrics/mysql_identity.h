// Whether a genuine MySQL server is installed, so that the inventory reports
// "mysql" only then. On Linux the MariaDB server that Debian ships as its
// MySQL counts. Verdicts are kept per executable for a day while it is unchanged.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/runners.h"

namespace qv {

// The `--version` text of a MySQL or MariaDB server ("mysqld  Ver 8.0 ...",
// "/usr/sbin/mariadbd  Ver 10.11.6-MariaDB ...").
bool mysqlServerVersionText(std::string_view text);

class MysqlServerIdentity {
 public:
  MysqlServerIdentity(CommandRunner& runner, Clock& clock, std::vector<std::string> candidates);
  // The usual places on Linux: mysqld and mariadbd on the search path, /usr/sbin, /usr/local.
  static std::vector<std::string> defaultCandidates();

  // installedDatabaseServerKind: "mysql" or "".
  std::string installedDatabaseServerKind();
  bool mysqlServerIdentity(const std::string& path, const struct stat& info);

 private:
  struct Receipt {
    int64_t size = 0;
    std::chrono::nanoseconds modified{0};
    Clock::WallTime checked;
    bool valid = false;
  };

  CommandRunner& runner_;
  Clock& clock_;
  std::vector<std::string> candidates_;
  std::mutex mutex_;  // the identity lock; held across the test so it runs once
  std::map<std::string, Receipt> receipts_;
};

}  // namespace qv
