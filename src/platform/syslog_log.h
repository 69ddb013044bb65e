// Start and failure messages of the service for the system log (journald
// collects syslog), under a fixed ident such as "qvwarden".
#pragma once

#include <string>
#include <string_view>

namespace qv::platform {

class SyslogLog {
 public:
  explicit SyslogLog(std::string ident);
  ~SyslogLog();
  SyslogLog(const SyslogLog&) = delete;
  SyslogLog& operator=(const SyslogLog&) = delete;

  void debug(std::string_view message);
  void info(std::string_view message);
  void warning(std::string_view message);
  void error(std::string_view message);

 private:
  std::string ident_;  // openlog keeps the pointer, so the text lives here
};

}  // namespace qv::platform
