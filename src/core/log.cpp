/*
 * Routes every log::write through one process-wide atomic sink pointer, which starts at a static
 * stderr sink. setLogSink swaps the pointer and returns the old sink. CapturingLogSink uses that
 * return value to install itself in its constructor and restore the previous sink in its
 * destructor. Stderr lines leave as one write, syslog lines map the level to the matching
 * SyslogLog call, and captured lines are kept under a mutex.
 */
#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <string>

namespace qv {
namespace {

StderrLogSink& defaultSink() {
  // Function-local statics are built on first use, so logging works even before other globals are
  // set up.
  static StderrLogSink sink;
  return sink;
}

std::atomic<LogSink*>& currentSink() {
  static std::atomic<LogSink*> sink{&defaultSink()};
  return sink;
}

// One write(2) per line, so lines from several threads never interleave.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error other than an interrupted call drops the rest of the line without notice.
      return;
    }
    // A short write advances past the written bytes and retries the remainder.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void StderrLogSink::write(LogLevel, std::string_view, std::string_view text) {
  std::string line(text);
  line += '\n';
  writeAll(STDERR_FILENO, line);
}

SyslogLogSink::SyslogLogSink(std::string ident) : log_(std::move(ident)) {}

void SyslogLogSink::write(LogLevel level, std::string_view, std::string_view text) {
  switch (level) {
    case LogLevel::kDebug: log_.debug(text); return;
    case LogLevel::kInfo: log_.info(text); return;
    case LogLevel::kWarning: log_.warning(text); return;
    case LogLevel::kError: log_.error(text); return;
  }
}

CapturingLogSink::CapturingLogSink() : previous_(setLogSink(this)) {}

CapturingLogSink::~CapturingLogSink() { setLogSink(previous_); }

// The component is kept only here; the stderr and syslog sinks ignore it.
void CapturingLogSink::write(LogLevel level, std::string_view component, std::string_view text) {
  std::lock_guard lock(mutex_);
  lines_.push_back({level, std::string(component), std::string(text)});
}

std::vector<LogLine> CapturingLogSink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> CapturingLogSink::texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) out.push_back(line.text);
  return out;
}

LogSink* setLogSink(LogSink* sink) {
  // Null restores the default sink instead of being stored, so the pointer read by log::write is
  // never null.
  return currentSink().exchange(sink ? sink : &defaultSink());
}

namespace log {

void write(LogLevel level, std::string_view component, std::string_view text) {
  currentSink().load()->write(level, component, text);
}

}  // namespace log
}  // namespace qv
