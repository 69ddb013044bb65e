/*
 * Runs external programs with a pared-down environment, a deadline, a stop token and byte caps on
 * their output. makeCommand builds a Command whose environment keeps PATH plus a fixed allow-list.
 * runConfiguredCommand spawns it and pumps output into the writers until exit, deadline or stop.
 * On deadline or stop it kills the process group, waits a short grace, then reaps or abandons the
 * child. runBoundedArgvWithin and runDependencyCommandWithin each wrap a run in two
 * BoundedDependencyWriter caps and fold the CommandOutcome into their own result shapes.
 * toolExecutionSafe checks that a tool file and its directory are writable only by root or the
 * effective user.
 */
#include "core/runners.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/text.h"

namespace qv {
namespace {

// After the tree is killed, how long the program may take to be seen gone
// before it is killed directly.
constexpr auto kTerminationGrace = std::chrono::seconds(2);

// Names are compared upper-cased; together with LC_ variables and PATH, these are the only
// variables a child inherits.
constexpr std::array<std::string_view, 14> kPassedVariables = {
    "HOME", "USER", "LOGNAME",    "LANG",   "LANGUAGE", "TZ",      "TMPDIR",
    "TEMP", "TMP",  "SYSTEMROOT", "WINDIR", "COMSPEC",  "PATHEXT", "PSMODULEPATH"};

bool passedVariable(const std::string& upperName) {
  return startsWith(upperName, "LC_") || std::find(kPassedVariables.begin(), kPassedVariables.end(),
                                                   upperName) != kPassedVariables.end();
}

// The owner must be root or the effective user, with no group or other write bit: mode 0755
// passes, 0775 fails.
bool changeableOnlyByUs(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A child that neither exited nor reports a signal gets the "unknown" text.
std::string exitErrorText(const platform::ProcessStatus& status) {
  if (status.exited) return "exit status " + std::to_string(status.exitCode);
  if (status.signal != 0) return "terminated by signal " + std::to_string(status.signal);
  return "exit status unknown";
}

// A null writer gives an empty sink for that stream. Only the first writer error from either
// stream is kept, so firstError must outlive the run; the sink returns false once the writer
// reports an error.
platform::OutputSink sinkFor(OutputWriter* writer, std::string& firstError) {
  if (writer == nullptr) return {};
  return [writer, &firstError](std::string_view bytes) {
    auto result = writer->write(bytes);
    if (result.error.empty()) return true;
    if (firstError.empty()) firstError = result.error;
    return false;
  };
}

// A requested stop is reported as a cancellation even if the deadline has also passed; otherwise
// the deadline is blamed.
CommandOutcome contextOutcome(const CommandContext& context) {
  CommandOutcome out;
  if (context.stop.stop_requested()) {
    out.kind = CommandOutcome::Kind::kCancelled;
    out.error = kCommandCancelled;
  } else {
    out.kind = CommandOutcome::Kind::kDeadlineExceeded;
    out.error = kCommandDeadlineExceeded;
  }
  return out;
}

}  // namespace

BoundedRunResult SystemCommandRunner::runBoundedArgv(const std::string& program,
                                                     const std::vector<std::string>& args) {
  return runBoundedArgvWithin(kBoundedRunLimits, program, args);
}

DependencyRunResult SystemCommandRunner::runDependencyCommand(
    const std::string& program, const std::vector<std::string>& args) {
  return runDependencyCommandWithin(kDependencyRunLimits, program, args);
}

// Keeps at most limit_ bytes but reports the whole input as written, with no error; truncated_
// records the loss. Example: limit 10, 8 held, 5 given: 2 kept, 5 reported, truncated set. Room is
// 0 rather than wrapping when data_ already reaches the limit.
OutputWriter::WriteResult CappedBuffer::write(std::string_view bytes) {
  size_t room = data_.size() < limit_ ? limit_ - data_.size() : 0;
  size_t taken = std::min(room, bytes.size());
  data_.append(bytes.substr(0, taken));
  if (taken < bytes.size()) truncated_ = true;
  return {bytes.size(), {}};
}

void CappedBuffer::reset() {
  data_.clear();
  truncated_ = false;
}

// Unlike CappedBuffer, reports only the bytes kept and returns an error on the first excess, which
// makes sinkFor return false. Example: limit 10, 8 held, 5 given: 2 kept, 2 returned with
// kDependencyOutputLimitError, overflow_ set.
OutputWriter::WriteResult BoundedDependencyWriter::write(std::string_view bytes) {
  size_t room = data_.size() < limit_ ? limit_ - data_.size() : 0;
  size_t taken = std::min(room, bytes.size());
  data_.append(bytes.substr(0, taken));
  if (taken < bytes.size()) {
    overflow_ = true;
    return {taken, std::string(kDependencyOutputLimitError)};
  }
  return {taken, {}};
}

// Names match without regard to ASCII case and the first match wins; entries without '=' are
// skipped. A missing name gives "", which looks the same as an empty value.
std::string environmentValue(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& entry : environment) {
    auto parts = cut(entry, "=");
    if (parts.found && equalFoldAscii(parts.before, name)) return std::string(parts.after);
  }
  return "";
}

std::vector<std::string> safeCommandEnvironment(const std::vector<std::string>& environment) {
  std::vector<std::string> out;
  // PATH is always emitted first, as "PATH=" when it is absent.
  std::string path = environmentValue(environment, "PATH");
  // A NUL would silently cut the value at exec; an unusable PATH is an empty one.
  if (path.find('\0') != std::string::npos) path.clear();
  out.push_back("PATH=" + path);
  // PATH is marked as taken in advance, so the loop below cannot add a second PATH entry.
  std::vector<std::string> taken = {"PATH"};
  for (const auto& entry : environment) {
    size_t eq = entry.find('=');
    // Entries with no name, such as "=x" or text without '=', are dropped.
    if (eq == std::string::npos || eq == 0) continue;
    std::string upper = toUpperAscii(std::string_view(entry).substr(0, eq));
    if (!passedVariable(upper)) continue;
    // Repeats are judged case-insensitively and the first one in the input wins: "Tmp=a" followed
    // by "TMP=b" keeps only "Tmp=a".
    if (std::find(taken.begin(), taken.end(), upper) != taken.end()) continue;
    if (entry.find('\0') != std::string::npos) continue;
    taken.push_back(upper);
    out.push_back(entry);
  }
  return out;
}

bool toolExecutionSafe(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  // realpath resolves symlinks, so both checks apply to the real file and its real directory
  // rather than to a link.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  std::string real(resolved);
  std::free(resolved);
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !changeableOnlyByUs(st))
    return false;
  // Whoever may write the directory may swap the file for another.
  size_t slash = real.rfind('/');
  // A file directly under the root, such as "/tool", has its slash at 0 and so checks "/".
  std::string dir = slash == 0 ? std::string("/") : real.substr(0, slash);
  struct stat dirSt {};
  return ::stat(dir.c_str(), &dirSt) == 0 && S_ISDIR(dirSt.st_mode) && changeableOnlyByUs(dirSt);
}

Command makeCommand(std::string program, std::vector<std::string> args) {
  Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.environment = safeCommandEnvironment(platform::currentEnvironment());
  return command;
}

CommandContext CommandContext::withTimeout(std::chrono::steady_clock::duration timeout,
                                           std::stop_token stop) {
  CommandContext context;
  // The deadline is fixed here, so time spent before the run starts counts against it.
  context.deadline = std::chrono::steady_clock::now() + timeout;
  context.stop = std::move(stop);
  return context;
}

Status terminateCommandTree(Command& command) {
  // With nothing running there is nothing to kill, which counts as success.
  if (!command.process) return ok();
  // Killing the whole group comes first; the single process is killed only if that fails.
  if (command.process->killGroup()) return ok();
  return command.process->killProcess();
}

CommandOutcome runConfiguredCommand(const CommandContext& context, Command& command) {
  // A stop or deadline that already holds returns before anything is spawned, with no status.
  if (context.stop.stop_requested() || std::chrono::steady_clock::now() >= context.deadline) {
    return contextOutcome(context);
  }
  CommandOutcome out;
  // A Command holds at most one live child; starting it again while a child runs is reported as an
  // error and leaves that child alone.
  if (command.process) {
    out.error = "start " + command.program + ": already running";
    return out;
  }
  std::string writerError;
  // Both sinks share writerError, so the first writer failure on either stream is the one
  // reported.
  platform::ProcessSpec launch{command.program, command.args, command.environment,
                               sinkFor(command.stdoutWriter, writerError),
                               sinkFor(command.stderrWriter, writerError)};
  auto child = platform::ChildProcess::spawn(launch);
  if (!child) {
    out.error = child.error().message;
    return out;
  }
  command.process = std::move(*child);

  // On a true return the child is reaped and classified: a failed exit outranks a writer error,
  // which outranks success.
  if (command.process->pumpUntil(context.deadline, context.stop)) {
    out.status = command.process->reap();
    command.process.reset();
    if (!out.status.success()) {
      out.kind = CommandOutcome::Kind::kExitFailure;
      out.error = exitErrorText(out.status);
    } else if (!writerError.empty()) {
      out.kind = CommandOutcome::Kind::kOutputStopped;
      out.error = writerError;
    } else {
      out.kind = CommandOutcome::Kind::kSucceeded;
    }
    return out;
  }

  // The outcome kind is fixed before teardown, so a stop requested during the kill does not change
  // it.
  CommandOutcome ended = contextOutcome(context);
  (void)terminateCommandTree(command);
  // A member that left the group may still hold the pipes open; do not wait on it.
  if (!command.process->pumpUntil(std::chrono::steady_clock::now() + kTerminationGrace) &&
      !command.process->killProcess()) {
    // Not ours to kill any more (it took another user's identity): waiting for
    // it could take forever.
    command.process->abandon();
  } else {
    // Reached when the grace pump ended or the direct kill succeeded; the reaped status is kept
    // with the cancel or deadline kind.
    ended.status = command.process->reap();
  }
  // process is cleared on every path after a spawn, so the guard above lets the Command run again.
  command.process.reset();
  return ended;
}

namespace {

// Runs `program` within the limit's time, each output stream into its
// bounded writer (which stops the stream at its first excess).
CommandOutcome runWithBoundedStreams(const RunLimits& limits, const std::string& program,
                                     const std::vector<std::string>& args,
                                     BoundedDependencyWriter& out, BoundedDependencyWriter& err) {
  Command command = makeCommand(program, args);
  command.stdoutWriter = &out;
  command.stderrWriter = &err;
  // Each run takes a fresh deadline from limits.timeout.
  return runConfiguredCommand(CommandContext::withTimeout(limits.timeout), command);
}

}  // namespace

BoundedRunResult runBoundedArgvWithin(const RunLimits& limits, const std::string& program,
                                      const std::vector<std::string>& args) {
  BoundedDependencyWriter out(limits.stdoutLimit);
  BoundedDependencyWriter err(limits.stderrLimit);
  CommandOutcome outcome = runWithBoundedStreams(limits, program, args, out, err);

  // A timeout or an overflow replaces any output with a fixed text, and both flags are false.
  if (outcome.kind == CommandOutcome::Kind::kDeadlineExceeded) {
    return {std::string(kCommandTimedOut), false, false};
  }
  if (out.overflow() || err.overflow()) return {std::string(kCommandOutputExceeded), false, false};
  // Stdout and stderr are trimmed, joined by a newline, then trimmed again so an empty stream
  // leaves no stray newline: "a\n" and "" give "a".
  std::string joined(trimSpace(out.bytes()));
  joined += '\n';
  joined += trimSpace(err.bytes());
  std::string text(trimSpace(joined));
  if (!outcome.ok()) {
    // A failing run with no output still gets a text naming the program.
    if (text.empty()) text = program + " failed";
    return {std::move(text), false, true};
  }
  return {std::move(text), true, false};
}

DependencyRunResult runDependencyCommandWithin(const RunLimits& limits, const std::string& program,
                                               const std::vector<std::string>& args) {
  BoundedDependencyWriter out(limits.stdoutLimit);
  BoundedDependencyWriter err(limits.stderrLimit);
  CommandOutcome outcome = runWithBoundedStreams(limits, program, args, out, err);

  // Only runs whose child ran to its end count; any other kind gives "", -1 and false, and so does
  // an overflow of either stream.
  bool ranToEnd = outcome.kind == CommandOutcome::Kind::kSucceeded ||
                  outcome.kind == CommandOutcome::Kind::kExitFailure;
  if (!ranToEnd || out.overflow() || err.overflow()) return {"", -1, false};
  // Only stdout is returned; stderr is captured only for its overflow check.
  if (outcome.ok()) return {out.text(), 0, true};
  // An exit failure carries the child's exit code, or -1 when it was killed by a signal or its
  // status is unknown.
  return {out.text(), outcome.status.exited ? outcome.status.exitCode : -1, true};
}

}  // namespace qv
