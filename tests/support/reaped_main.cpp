// qv_reaped -- PROGRAM ARGS...: runs a test runner as a child subreaper, so
// every process a test starts and leaves behind (a daemonised server, an agent
// whose parent was killed) is re-parented here instead of to init. Once
// PROGRAM ends, whatever is still running gets a grace period to end, then is
// named, killed with its descendants, and makes the run fail: a test must end
// what it started, also when it fails.
//
// Exit status: PROGRAM's own when nothing was left behind, else 1 (or
// PROGRAM's when that was already non-zero).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kGrace = std::chrono::seconds(15);

pid_t runner = -1;

void forwardSignal(int sig) {
  if (runner > 0) ::kill(runner, sig);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parent pid from /proc/PID/stat, or -1 when the process is gone.
pid_t parentOf(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  // ") S PPID ..."
  return static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
}

std::vector<pid_t> allPids() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid > 0 && end != nullptr && *end == '\0') out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// Every living descendant of this process, parents before their children.
std::vector<pid_t> descendants() {
  std::vector<std::pair<pid_t, pid_t>> table;
  for (pid_t pid : allPids()) {
    pid_t parent = parentOf(pid);
    if (parent > 0) table.emplace_back(pid, parent);
  }
  std::vector<pid_t> out;
  std::set<pid_t> known = {::getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : table) {
      if (known.count(parent) && !known.count(pid)) {
        known.insert(pid);
        out.push_back(pid);
        grew = true;
      }
    }
  }
  return out;
}

std::string describe(pid_t pid) {
  std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (auto& c : cmdline) {
    if (c == '\0') c = ' ';
  }
  while (!cmdline.empty() && cmdline.back() == ' ') cmdline.pop_back();
  if (cmdline.empty()) {
    cmdline = readFile("/proc/" + std::to_string(pid) + "/comm");
    while (!cmdline.empty() && cmdline.back() == '\n') cmdline.pop_back();
    cmdline = "[" + cmdline + "]";
  }
  return cmdline;
}

// Reaps every child that has ended; records the runner's status.
void reapEnded(int& runnerStatus, bool& runnerDone) {
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    if (pid == runner) {
      runnerDone = true;
      runnerStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
}

// Descendants that are neither zombies nor already gone.
std::vector<pid_t> living() {
  std::vector<pid_t> out;
  for (pid_t pid : descendants()) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    char state = stat[close + 2];
    if (state != 'Z' && state != 'X') out.push_back(pid);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
  if (first >= argc) {
    std::fprintf(stderr, "usage: qv_reaped -- PROGRAM ARGS...\n");
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "qv_reaped: cannot become a subreaper: %s\n", std::strerror(errno));
    return 2;
  }
  runner = ::fork();
  if (runner < 0) {
    std::perror("qv_reaped: fork");
    return 2;
  }
  if (runner == 0) {
    ::execvp(argv[first], argv + first);
    std::fprintf(stderr, "qv_reaped: cannot run %s: %s\n", argv[first], std::strerror(errno));
    _exit(127);
  }
  ::signal(SIGINT, forwardSignal);
  ::signal(SIGTERM, forwardSignal);

  int runnerStatus = 0;
  bool runnerDone = false;
  while (!runnerDone) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, 0);
    if (pid == runner) {
      runnerDone = true;
      runnerStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (pid < 0 && errno != EINTR) {
      break;
    }
  }

  // A server stopped at the very end may still be on its way out.
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  std::vector<pid_t> left = living();
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reapEnded(runnerStatus, runnerDone);
    left = living();
  }
  if (left.empty()) return runnerStatus;

  std::fprintf(
      stderr,
      "qv_reaped: %zu process(es) started by the tests were still running after %s ended:\n",
      left.size(), argv[first]);
  for (pid_t pid : left)
    std::fprintf(stderr, "  pid %d: %s\n", static_cast<int>(pid), describe(pid).c_str());
  for (int round = 0; round < 50 && !left.empty(); ++round) {
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reapEnded(runnerStatus, runnerDone);
    left = living();
  }
  return runnerStatus != 0 ? runnerStatus : 1;
}
