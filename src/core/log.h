// The agent's notices: one line each, with a level and the component that
// wrote it. Start-up chooses the sink once (standard error in the
// foreground, syslog under the service manager); tests capture lines with a
// CapturingLogSink. The text of a line is written as given: operator-facing
// texts keep their exact wording, including their "qvwarden: " prefix.
//
//   log::warning("jobs", "qvwarden: job receipt store unavailable: " + why);
//   CapturingLogSink captured;  // in a test: lines land in captured.lines()
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/syslog_log.h"

namespace qv {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogLevel level, std::string_view component, std::string_view text) = 0;
};

// Each line as given plus a newline, flushed at once.
class StderrLogSink final : public LogSink {
 public:
  void write(LogLevel level, std::string_view component, std::string_view text) override;
};

// syslog(3) under `ident` (journald collects it): info as LOG_INFO, warning as
// LOG_WARNING, error as LOG_ERR.
class SyslogLogSink final : public LogSink {
 public:
  explicit SyslogLogSink(std::string ident);
  void write(LogLevel level, std::string_view component, std::string_view text) override;

 private:
  platform::SyslogLog log_;
};

struct LogLine {
  LogLevel level;
  std::string component;
  std::string text;
};

// Installs itself as the sink for its lifetime and keeps every line.
class CapturingLogSink final : public LogSink {
 public:
  CapturingLogSink();
  ~CapturingLogSink() override;
  CapturingLogSink(const CapturingLogSink&) = delete;
  CapturingLogSink& operator=(const CapturingLogSink&) = delete;
  void write(LogLevel level, std::string_view component, std::string_view text) override;
  std::vector<LogLine> lines() const;
  // Only the texts, in order.
  std::vector<std::string> texts() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  LogSink* previous_;
};

// The sink every notice goes to (standard error until one is set). Returns
// the one it replaces. The sink must outlive its use.
LogSink* setLogSink(LogSink* sink);

namespace log {

void write(LogLevel level, std::string_view component, std::string_view text);
inline void debug(std::string_view component, std::string_view text) {
  write(LogLevel::kDebug, component, text);
}
inline void info(std::string_view component, std::string_view text) {
  write(LogLevel::kInfo, component, text);
}
inline void warning(std::string_view component, std::string_view text) {
  write(LogLevel::kWarning, component, text);
}
inline void error(std::string_view component, std::string_view text) {
  write(LogLevel::kError, component, text);
}

}  // namespace log
}  // namespace qv
