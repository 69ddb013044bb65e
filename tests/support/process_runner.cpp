/*
 * Starts child processes with stdout and stderr going to files in each RunningProcess's own dir_,
 * and kills the child's whole process group once it ends or is abandoned. start() launches the
 * child (posix_spawn, or fork when it must run as another user); poll() reaps without blocking and
 * keeps the exit status or signal; wait() and waitForOutput() repeat poll every 10 ms until a
 * deadline; out() and err() reread the files on each call. runProcess joins start and wait and
 * kills the child on timeout. endProcessesUnder finds leftover processes by command line or
 * working directory, adds their descendants, and kills them until none remain or time runs out.
 */
#include "process_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace qv::testing {
namespace {

constexpr auto kPollStep = std::chrono::milliseconds(10);

// Pointers into the strings of items, ended by a null; valid only while items lives unchanged.
std::vector<char*> cArray(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::unique_ptr<RunningProcess> RunningProcess::start(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& env) {
  // An empty argv yields nullptr, which finish reports as "could not start (nothing)".
  if (argv.empty()) return nullptr;
  std::unique_ptr<RunningProcess> proc(new RunningProcess());
  const std::string outPath = proc->dir_.file("stdout");
  const std::string errPath = proc->dir_.file("stderr");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is /dev/null so a child never waits on input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);

  // Own process group so the whole tree can be killed; default signal
  // dispositions and an empty mask so the child behaves as when run by hand.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto args = cArray(argv);
  auto envp = cArray(env);
  pid_t pid = -1;
  // argv[0] must be a path, since posix_spawn does no PATH search; the child gets exactly env and
  // nothing inherited.
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // On failure the unique_ptr frees proc and the caller gets nullptr.
  if (rc != 0) return nullptr;
  proc->pid_ = pid;
  return proc;
}

std::unique_ptr<RunningProcess> RunningProcess::start(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& env,
                                                      ProcessUser user) {
  if (argv.empty()) return nullptr;
  std::unique_ptr<RunningProcess> proc(new RunningProcess());
  const std::string outPath = proc->dir_.file("stdout");
  const std::string errPath = proc->dir_.file("stderr");
  auto args = cArray(argv);
  auto envp = cArray(env);
  // posix_spawn cannot change credentials: fork, and only async-signal-safe
  // calls in the child (the test may have threads).
  pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0)
      ::_exit(126);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Groups, then gid, then uid: once setuid drops privilege the process could no longer change
    // its groups or gid.
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
      ::_exit(125);
    ::execve(argv[0].c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from here, so a kill of the group never races the child
  proc->pid_ = pid;
  return proc;
}

RunningProcess::~RunningProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

bool RunningProcess::sendSignal(int sig) {
  // Refused after reaping, when the pid may already belong to another process.
  return !reaped_ && ::kill(pid_, sig) == 0;
}

bool RunningProcess::poll() {
  if (reaped_) return true;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  // waitpid gives 0 while the child runs and -1 on error; both count as not finished.
  if (r != pid_) return false;
  reaped_ = true;
  // Whatever the child left running in its group goes with it.
  ::kill(-pid_, SIGKILL);
  // A status that is neither an exit nor a signal leaves result_ as it was.
  if (WIFEXITED(st)) {
    result_.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    result_.signal = WTERMSIG(st);
  }
  return true;
}

std::optional<ProcessResult> RunningProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // poll comes before the deadline check, so an already ended child is reported even with a zero
  // timeout.
  while (!poll()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
  ProcessResult r = result_;
  // Read after reaping, so the result holds everything the child wrote.
  r.out = out();
  r.err = err();
  return r;
}

bool RunningProcess::waitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                                   bool fromStderr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Polling first and then searching means output written just before exit still counts; false
    // only once the child ended without the needle or the deadline passed.
    bool ended = poll();
    if ((fromStderr ? err() : out()).find(needle) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

std::string RunningProcess::out() const {
  // The whole file is read on every call, so the cost grows with the output.
  return readWholeFile(dir_.file("stdout"));
}
std::string RunningProcess::err() const {
  return readWholeFile(dir_.file("stderr"));
}

namespace {

ProcessResult finish(std::unique_ptr<RunningProcess> proc, const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout) {
  if (!proc) {
    ProcessResult failed;
    // A child that never started gets only this message in err.
    failed.err = "could not start " + (argv.empty() ? std::string("(nothing)") : argv[0]);
    return failed;
  }
  if (auto r = proc->wait(timeout)) return *r;
  ProcessResult r;
  // On timeout the result is marked timedOut, the child is killed and given up to ten seconds to
  // be reaped; its signal and output are copied only if that succeeds.
  r.timedOut = true;
  proc->sendSignal(SIGKILL);
  if (auto done = proc->wait(std::chrono::seconds(10))) {
    r.signal = done->signal;
    r.out = done->out;
    r.err = done->err;
  }
  return r;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout) {
  return finish(RunningProcess::start(argv, env), argv, timeout);
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         ProcessUser user, std::chrono::milliseconds timeout) {
  return finish(RunningProcess::start(argv, env, user), argv, timeout);
}

std::vector<std::string> pathOnlyEnvironment() {
  const char* path = std::getenv("PATH");
  // Only PATH is passed on, with the usual directories when it is unset or empty.
  return {std::string("PATH=") + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin")};
}

namespace {

bool startedUnder(const std::filesystem::path& proc, const std::vector<std::string>& roots) {
  const std::string cmdline = readWholeFile(proc / "cmdline");
  std::error_code ec;
  std::string cwd = std::filesystem::read_symlink(proc / "cwd", ec).string();
  for (const auto& root : roots) {
    // An empty root is skipped, since an empty string would be found in every command line.
    if (root.empty()) continue;
    // cmdline holds the arguments separated by NULs, so a root found inside any single argument
    // matches.
    if (cmdline.find(root) != std::string::npos) return true;
    // Comparing against root plus "/" keeps root "/tmp/a" from matching a cwd of "/tmp/ab".
    if (!ec && (cwd == root || cwd.starts_with(root + "/"))) return true;
  }
  return false;
}

// The parent pid from /proc/PID/stat (after the command's closing parenthesis).
pid_t parentOf(const std::filesystem::path& proc) {
  const std::string stat = readWholeFile(proc / "stat");
  const size_t close = stat.rfind(')');
  // An unreadable or short stat gives parent 0.
  if (close == std::string::npos || close + 4 > stat.size()) return 0;
  // rfind finds the last parenthesis, since the command name itself may contain one; "123 (nginx)
  // S 1 ..." gives 1.
  return static_cast<pid_t>(std::atol(stat.c_str() + close + 4));  // ") S PPID"
}

// The processes started under `roots` and all their descendants: an nginx
// worker names no folder, and outlives a master killed with SIGKILL.
std::vector<pid_t> processesUnder(const std::vector<std::string>& roots) {
  std::vector<pid_t> found;
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    // The test process itself is skipped; its own command line may name a root.
    if (pid == ::getpid()) continue;
    // Every process's parent is noted so descendants can be walked afterwards.
    children.emplace(parentOf(entry.path()), pid);
    if (startedUnder(entry.path(), roots)) found.push_back(pid);
  }
  std::set<pid_t> all(found.begin(), found.end());
  // found grows while it is walked, so an index is used instead of iterators; the set stops a pid
  // from being added twice.
  for (size_t i = 0; i < found.size(); ++i) {
    auto [from, to] = children.equal_range(found[i]);
    for (auto it = from; it != to; ++it) {
      if (all.insert(it->second).second) found.push_back(it->second);
    }
  }
  return found;
}

}  // namespace

size_t endProcessesUnder(const std::vector<std::string>& roots, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rescans each round because processes can start between scans; returns how many were still
    // found at the deadline, 0 when all are gone.
    std::vector<pid_t> left = processesUnder(roots);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left.size();
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    // The pause gives killed processes time to exit before the next scan.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace qv::testing
