// Cost of one metrics snapshot on this machine: wall time and the number of
// child processes collectMetrics starts. Run on an idle machine:
//   qv_bench_metrics --benchmark_repetitions=30 --benchmark_report_aggregates_only=true
// The "WithTools" cases put stand-ins for every optional tool (smartctl, ufw,
// fail2ban-client, nvidia-smi, ipmitool, sudo) first on PATH, so their cost
// shows even on a machine that has none of them.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/clock.h"
#include "core/runners.h"
#include "metrics/metrics_collector.h"
#include "platform/service_manager.h"

namespace {

// Every child the collectors start goes through the runner, so counting its
// calls counts the processes.
class CountingRunner final : public qv::CommandRunner {
 public:
  explicit CountingRunner(qv::CommandRunner& inner) : inner_(inner) {}
  qv::BoundedRunResult runBoundedArgv(const std::string& p, const std::vector<std::string>& a) override {
    ++count;
    return inner_.runBoundedArgv(p, a);
  }
  qv::DependencyRunResult runDependencyCommand(const std::string& p, const std::vector<std::string>& a) override {
    ++count;
    return inner_.runDependencyCommand(p, a);
  }
  std::atomic<int64_t> count{0};

 private:
  qv::CommandRunner& inner_;
};

void writeTool(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// Stand-ins answering like the real tools on a host with one SATA disk, ufw, fail2ban, a GPU and a BMC.
std::string standInTools() {
  static std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("qv-bench-tools-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    writeTool(d, "smartctl",
              "case \"$1\" in --scan) echo '/dev/sda -d sat # /dev/sda [SAT], ATA device';;\n"
              "*) echo 'Device Model: BENCH SSD'; echo 'SMART overall-health self-assessment test result: PASSED';\n"
              "echo '  5 Reallocated_Sector_Ct 0x0033 100 100 010 Pre-fail Always - 0';;\nesac");
    writeTool(d, "sudo", "shift; exec \"$@\"");
    writeTool(d, "ufw", "echo 'Status: active'");
    writeTool(d, "fail2ban-client", "echo pong");
    writeTool(d, "nvidia-smi", "echo '0, Bench GPU, 40, 3, 100, 8192, 30.5, 20'");
    writeTool(d, "ipmitool", "echo '    Instantaneous power reading:   120 Watts'");
    std::string path = d.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
    return d.string();
  }();
  return dir;
}

void runSnapshots(benchmark::State& state, bool withTools, bool paced) {
  if (withTools) standInTools();
  qv::SystemCommandRunner realRunner;
  qv::SystemClock clock;
  CountingRunner runner(realRunner);
  // The service listing is part of every snapshot, so its commands count too.
  auto manager = qv::platform::makeServiceManager(runner);
  qv::MetricsEnvironment env;
  env.name = "bench";
  qv::MetricsCollector collector(runner, clock, *manager, env, {});
  // The SMART cache lives in the collector; a fresh one scans once, so the
  // first snapshot is the one that pays for it.
  std::vector<double> ms;
  for (auto _ : state) {
    if (paced) {
      state.PauseTiming();
      // The monitor loop and controllers ask every few seconds; a pause of
      // 300 ms lets the processor-time baseline of the last call serve.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      state.ResumeTiming();
    }
    auto start = std::chrono::steady_clock::now();
    auto snap = collector.collectMetrics();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(snap);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
  state.counters["max_ms"] = ms.empty() ? 0 : ms.back();
  state.counters["children"] =
      benchmark::Counter(static_cast<double>(runner.count.load()) / static_cast<double>(std::max<size_t>(ms.size(), 1)));
}

void BM_CollectMetrics_NoTools_BackToBack(benchmark::State& s) { runSnapshots(s, false, false); }
void BM_CollectMetrics_NoTools_Paced(benchmark::State& s) { runSnapshots(s, false, true); }
void BM_CollectMetrics_WithTools_BackToBack(benchmark::State& s) { runSnapshots(s, true, false); }
void BM_CollectMetrics_WithTools_Paced(benchmark::State& s) { runSnapshots(s, true, true); }

}  // namespace

BENCHMARK(BM_CollectMetrics_NoTools_BackToBack)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CollectMetrics_NoTools_Paced)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CollectMetrics_WithTools_BackToBack)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CollectMetrics_WithTools_Paced)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
