// The process sampler's cost: tops the host up to 500 processes with sleeping
// children of this driver (at most 1000 of them, all ended before it exits),
// then times samples in CPU time and reports what they saw. The sampler has
// no command runner, so the children it starts must stay 0.
//
//   qv_bench_proc_sampler [--target N (<= 2000)] [--samples N (<= 10000)]
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "metrics/proc_sampler.h"
#include "platform/procfs.h"

namespace {

double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Direct children of this process, as the kernel lists them.
size_t childCount() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::FILE* f = std::fopen((task.path() / "children").c_str(), "r");
    if (!f) continue;
    int pid;
    while (std::fscanf(f, "%d", &pid) == 1) ++n;
    std::fclose(f);
  }
  return n;
}

long argOf(int argc, char** argv, const char* name, long fallback, long max) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::clamp(std::atol(argv[i + 1]), 1L, max);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const long target = argOf(argc, argv, "--target", 500, 2000);
  const long samples = argOf(argc, argv, "--samples", 200, 10000);
  constexpr long kMaxChildren = 1000;

  auto before = qv::platform::countProcessesByOwner();
  if (!before) {
    std::fprintf(stderr, "cannot list /proc\n");
    return 1;
  }
  std::vector<pid_t> children;
  for (long have = before->total;
       have < target && static_cast<long>(children.size()) < kMaxChildren; ++have) {
    pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      // Ends with the driver even if the driver is killed.
      ::alarm(120);
      ::pause();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  const size_t childrenBefore = childCount();

  qv::SystemClock clock;
  qv::ProcSampler sampler(clock);
  sampler.runOnce({});  // warm the password database lookups
  double start = cpuMs();
  for (long i = 0; i < samples; ++i) sampler.runOnce({});
  double perSample = (cpuMs() - start) / static_cast<double>(samples);
  const size_t childrenAfter = childCount();
  auto info = sampler.latestProcInfo();

  for (pid_t pid : children) ::kill(pid, SIGTERM);
  for (pid_t pid : children) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  std::printf("processes seen: %lld (%zu sleeping children added)\n",
              static_cast<long long>(info ? info->total : 0), children.size());
  std::printf("CPU per sample: %.3f ms over %ld samples\n", perSample, samples);
  std::printf("child processes started by the sampler: %zd\n",
              static_cast<ssize_t>(childrenAfter) - static_cast<ssize_t>(childrenBefore));
  std::printf("top: %s\n", info ? qv::procTopText(info->topUsers).c_str() : "");
  return 0;
}
