#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/exec_path.h"

extern char** environ;

namespace qv::platform {
namespace {

#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned kCloseRangeCloexec = 1U << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif

constexpr size_t kReadChunk = 64 * 1024;
// Without a pidfd the child's exit is noticed by polling at this interval.
constexpr int kExitPollMs = 20;
// Highest descriptor closed one by one when close_range is refused.
constexpr long kFallbackFdLimit = 65536;

// Both ends of a new close-on-exec pipe, or false with errno set.
bool openPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

bool containsNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Everything the child needs, prepared before fork: after it only
// async-signal-safe calls are allowed, so nothing here allocates.
struct ChildSetup {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  int reportFd = -1;  // close-on-exec; carries errno back when setup or exec fails
  pid_t parent = -1;
  long maxFd = 0;
};

[[noreturn]] void reportAndExit(int reportFd, int err) {
  ssize_t ignored = ::write(reportFd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void runChild(const ChildSetup& s) {
  // Own group before anything else, so a group kill reaches the child from its start.
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) reportAndExit(s.reportFd, errno);
  // The parent may have died between fork and prctl; then nobody would ever kill us.
  if (::getppid() != s.parent) ::_exit(127);

  // Ignored signals survive exec (the agent ignores SIGPIPE); a tool must start with defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Lift the sources above 2 first, so a source that already sits on 0-2 is not
  // overwritten by an earlier dup2.
  int in = ::fcntl(s.stdinFd, F_DUPFD_CLOEXEC, 3);
  int out = ::fcntl(s.stdoutFd, F_DUPFD_CLOEXEC, 3);
  int err = ::fcntl(s.stderrFd, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0 || err < 0) reportAndExit(s.reportFd, errno);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
    reportAndExit(s.reportFd, errno);

  // No descriptor of the agent (sockets, state files, other children's pipes) may
  // reach the tool. The report pipe must stay open until exec, hence close-on-exec.
  if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0) {
    for (long fd = 3; fd < s.maxFd; ++fd) {
      if (fd != s.reportFd) ::close(static_cast<int>(fd));
    }
  }
  ::execve(s.path, s.argv, s.envp);
  reportAndExit(s.reportFd, errno);
}

long fallbackFdLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kFallbackFdLimit;
  return std::min<long>(static_cast<long>(rl.rlim_cur), kFallbackFdLimit);
}

std::vector<char*> pointerArray(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

ProcessStatus decodeWaitStatus(int status) {
  ProcessStatus out;
  if (WIFEXITED(status)) {
    out.exited = true;
    out.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const ProcessSpec& launch) {
  const std::string what = "start " + launch.program;
  if (launch.program.empty()) return fail("start: no program given");
  if (containsNul(launch.program)) return fail(what + ": program name contains a NUL byte");
  for (const auto& arg : launch.args) {
    if (containsNul(arg)) return fail(what + ": argument contains a NUL byte");
  }
  for (const auto& entry : launch.environment) {
    if (containsNul(entry)) return fail(what + ": environment entry contains a NUL byte");
  }

  std::string path = launch.program;
  if (launch.program.find('/') == std::string::npos) {
    path = findExecutable(launch.program);
    if (path.empty()) return fail(what + ": executable file not found in the search path", ENOENT);
  }

  std::vector<std::string> argvStore;
  argvStore.reserve(launch.args.size() + 1);
  argvStore.push_back(launch.program);
  argvStore.insert(argvStore.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> envStore = launch.environment;
  std::vector<char*> argv = pointerArray(argvStore);
  std::vector<char*> envp = pointerArray(envStore);

  // Every descriptor is owned before fork; the child never returns from
  // runChild (exec or _exit), so no destructor of these runs on its side.
  UniqueFd nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!nullFd) return failErrno(what + ": open /dev/null", errno);
  UniqueFd outRead, outWrite, errRead, errWrite, reportRead, reportWrite;
  if ((launch.stdoutSink && !openPipe(outRead, outWrite)) ||
      (launch.stderrSink && !openPipe(errRead, errWrite)) || !openPipe(reportRead, reportWrite)) {
    int e = errno;
    return failErrno(what + ": create pipe", e);
  }

  ChildSetup setup;
  setup.path = path.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.stdinFd = nullFd.get();
  setup.stdoutFd = launch.stdoutSink ? outWrite.get() : nullFd.get();
  setup.stderrFd = launch.stderrSink ? errWrite.get() : nullFd.get();
  setup.reportFd = reportWrite.get();
  setup.parent = ::getpid();
  setup.maxFd = fallbackFdLimit();

  // Block every signal across fork so no handler of the agent runs in the child
  // before its dispositions are reset.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // _Fork: no atfork handlers, whose locks another thread might hold, run in the child.
  pid_t pid = ::_Fork();
  if (pid == 0) runChild(setup);
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  // What the child was given is the child's alone now; with this copy of the
  // report pipe's write end closed, end of file on it means exec succeeded.
  nullFd.reset();
  outWrite.reset();
  errWrite.reset();
  reportWrite.reset();
  if (pid < 0) return failErrno(what, forkErr);
  // Also from this side: a kill of the group right after spawn returns must not
  // depend on the child having been scheduled yet. EACCES after exec is fine.
  ::setpgid(pid, pid);

  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(reportRead.get(), &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  reportRead.reset();
  if (got != 0) {
    // Setup or exec failed (or the report is unreadable): the child has exited or is about to.
    outRead.reset();
    errRead.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof childErr)) return fail(what + ": child setup failed");
    return failErrno(what, childErr);
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->stdoutFd_ = std::move(outRead);
  child->stderrFd_ = std::move(errRead);
  child->stdoutSink_ = launch.stdoutSink;
  child->stderrSink_ = launch.stderrSink;
  for (int fd : {child->stdoutFd_.get(), child->stderrFd_.get()}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  long pidFd = ::syscall(SYS_pidfd_open, pid, 0);
  child->pidFd_.reset(pidFd >= 0 ? static_cast<int>(pidFd) : -1);
  return child;
}

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  (void)killGroup();
  if (killProcess()) {
    reap();
  } else {
    abandon();
  }
}

bool ChildProcess::childExited() {
  if (exited_) return true;
  siginfo_t info{};
  // WNOWAIT: notice the exit but keep the zombie, which keeps the pid and the
  // group id reserved until reap().
  int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  if (r == 0 && info.si_pid == pid_) {
    exited_ = true;
  } else if (r < 0 && errno == ECHILD) {
    // Reaped behind our back (SIGCHLD ignored process-wide): it is gone either way.
    exited_ = true;
  }
  return exited_;
}

void ChildProcess::closeStreams() {
  stdoutFd_.reset();
  stderrFd_.reset();
}

bool ChildProcess::pumpUntil(TimePoint deadline, std::stop_token stop) {
  if (reaped_) return true;
  UniqueFd wakeFd;
  // Declared after wakeFd so that it is destroyed first: the callback may be
  // running on another thread, and its descriptor must outlive it.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (stop.stop_possible()) {
    wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wakeFd) {
      onStop.emplace(stop, std::function<void()>([fd = wakeFd.get()] {
                       uint64_t one = 1;
                       ssize_t ignored = ::write(fd, &one, sizeof one);
                       (void)ignored;
                     }));
    }
  }

  auto buffer = std::make_unique<char[]>(kReadChunk);
  for (;;) {
    bool exited = childExited();
    if (exited && !stdoutFd_ && !stderrFd_) return true;
    if (stop.stop_requested()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;

    pollfd fds[4];
    int count = 0;
    int outIndex = -1, errIndex = -1;
    if (stdoutFd_) {
      outIndex = count;
      fds[count++] = {stdoutFd_.get(), POLLIN, 0};
    }
    if (stderrFd_) {
      errIndex = count;
      fds[count++] = {stderrFd_.get(), POLLIN, 0};
    }
    if (!exited && pidFd_) fds[count++] = {pidFd_.get(), POLLIN, 0};
    if (wakeFd) fds[count++] = {wakeFd.get(), POLLIN, 0};

    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int timeoutMs = static_cast<int>(std::min<long long>(remaining, 60 * 60 * 1000));
    if (!exited && !pidFd_) timeoutMs = std::min(timeoutMs, kExitPollMs);
    int ready = ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;  // cannot wait any more; the caller ends the child
    }

    auto drain = [&](int index, UniqueFd& fd, const OutputSink& sink) {
      if (index < 0 || fds[index].revents == 0) return;
      ssize_t n = ::read(fd.get(), buffer.get(), kReadChunk);
      if (n > 0) {
        if (!sink(std::string_view(buffer.get(), static_cast<size_t>(n)))) fd.reset();
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
      }
    };
    drain(outIndex, stdoutFd_, stdoutSink_);
    drain(errIndex, stderrFd_, stderrSink_);
  }
}

Status ChildProcess::killGroup() {
  if (reaped_) return ok();
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return failErrno("kill process group", errno);
  return ok();
}

Status ChildProcess::killProcess() {
  if (reaped_) return ok();
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return failErrno("kill process", errno);
  return ok();
}

ProcessStatus ChildProcess::reap() {
  if (reaped_) return status_;
  closeStreams();
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decodeWaitStatus(status) : ProcessStatus{};
  pidFd_.reset();
  reaped_ = true;
  exited_ = true;
  return status_;
}

void ChildProcess::abandon() {
  if (reaped_) return;
  closeStreams();
  pidFd_.reset();
  reaped_ = true;
  exited_ = true;
  pid_t pid = pid_;
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie once it ends.
  }
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    out.emplace_back(*entry);
  return out;
}

}  // namespace qv::platform
