/*
 * Logs each level to syslog under LOG_DAEMON with the pid, opening the process-wide connection at
 * construction and closing it on destruction.
 */
#include "platform/syslog_log.h"

#include <syslog.h>

namespace qv::platform {

SyslogLog::SyslogLog(std::string ident) : ident_(std::move(ident)) {
  ::openlog(ident_.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

SyslogLog::~SyslogLog() {
  ::closelog();
}

// "%.*s" prints exactly size bytes, so no terminator is needed and a '%' in the message is not
// taken as a format.
void SyslogLog::debug(std::string_view message) {
  ::syslog(LOG_DEBUG, "%.*s", static_cast<int>(message.size()), message.data());
}

void SyslogLog::warning(std::string_view message) {
  ::syslog(LOG_WARNING, "%.*s", static_cast<int>(message.size()), message.data());
}

void SyslogLog::info(std::string_view message) {
  ::syslog(LOG_INFO, "%.*s", static_cast<int>(message.size()), message.data());
}

void SyslogLog::error(std::string_view message) {
  ::syslog(LOG_ERR, "%.*s", static_cast<int>(message.size()), message.data());
}

}  // namespace qv::platform
