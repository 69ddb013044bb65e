// qvwarden-exporter under a fleet: N real agents on loopback, one observer
// key enrolled on each, then rounds of N probes at once through the
// exporter's prober (the code behind "/probe"). Reports TLS handshakes per
// probe after the first round (keep-alive: the goal is 0), the exporter's
// CPU per probe, the time a probe adds over the agent's own answer to the
// same signed GET over a kept-alive connection, and the process RSS.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ctl/controller_key.h"
#include "ctl/pinned_client.h"
#include "exporter/prober.h"
#include "support/agent_process.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Adds user and system CPU time into seconds. RUSAGE_SELF covers every thread of this process, so
// it counts both the probe threads below and the prober's own work.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads the resident size in KiB from the VmRSS line of this process. std::stol skips the spaces
// after the 6-character label and stops at " kB". Returns 0 when no such line is found.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Sorts a copy, so the caller's samples keep their order. The index is p times the count, capped
// at the last element. With 10 samples, p 0.5 picks index 5, and p 0.9 and p 1.0 both pick index
// 9, the largest.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int agentsWanted = 20;
  int rounds = 10;
  // Options are read as name/value pairs, and a trailing name with no value is ignored. Rounds is
  // at least 2, so the later-round count used as a divisor at the end is never zero.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--agents") agentsWanted = std::clamp(std::stoi(argv[i + 1]), 1, 20);
    if (a == "--rounds") rounds = std::clamp(std::stoi(argv[i + 1]), 2, 50);
  }
  qv::testing::TempDir dir;
  auto key = qv::api::SigningKey::generate();
  if (!key) return 1;
  std::string tokenFile = dir.write("token", std::string(qv::testing::kAgentTestToken) + "\n");
  std::string observer = qv::api::base64Encode(key->publicKey());
  std::vector<std::unique_ptr<qv::testing::AgentProcess>> agents;
  std::vector<qv::exporter::Target> targets;
  for (int i = 0; i < agentsWanted; ++i) {
    agents.push_back(std::make_unique<qv::testing::AgentProcess>(qv::testing::AgentSettings{}));
    if (!agents.back()->ready()) {
      std::fprintf(stderr, "agent %d did not start\n", i);
      return 1;
    }
    std::string url = "https://127.0.0.1:" + std::to_string(agents.back()->port());
    std::string cfg = dir.file("admin" + std::to_string(i));
    auto ctl = [&](std::vector<std::string> args) {
      std::vector<std::string> argv2 = {QV_CTL_BINARY, "--dir", cfg, "--agent", url};
      argv2.insert(argv2.end(), args.begin(), args.end());
      return qv::testing::runProcess(argv2, qv::testing::pathOnlyEnvironment());
    };
    // The four ctl steps run in this order against this agent's own admin directory. Because of ||
    // evaluation, the first nonzero exit skips the remaining steps and ends the run with exit 1.
    if (ctl({"keygen"}).status != 0 || ctl({"pin", agents.back()->fingerprint()}).status != 0 ||
        ctl({"enroll", "--token-file", tokenFile}).status != 0 ||
        ctl({"add-key", observer, "--label", "bench", "--role", "observer"}).status != 0) {
      std::fprintf(stderr, "enrolment on agent %d failed\n", i);
      return 1;
    }
    targets.push_back({"agent-" + std::to_string(i), url, agents.back()->fingerprint()});
  }

  // The agents' own answer time: the same signed GET over a kept-alive connection.
  std::vector<double> direct;
  for (const auto& t : targets) {
    qv::ctl::PinnedSession s(t.url, t.pin);
    // Three signed calls per target on one session. Only calls 2 and 3 that answer 200 are kept,
    // so the session's first call is left out of the direct timings.
    for (int r = 0; r < 3; ++r) {
      qv::ctl::HttpCall call;
      call.method = "GET";
      call.target = "/metrics";
      call.headers = *qv::ctl::signatureHeaders(*key, "GET", "/metrics", "");
      auto start = Clock::now();
      auto a = s.call(call);
      if (r > 0 && a && a->status == 200) direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }

  long rssBefore = rssKiB();
  qv::exporter::Prober prober(targets, *key);
  std::vector<double> later;
  double cpuLater = 0;
  int up = 0;
  // Each round starts one thread per target, so all probes run at once. took[i] and ok[i] are each
  // written by one thread only and are read after every thread has joined.
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> took(targets.size());
    std::vector<int> ok(targets.size());
    double cpu0 = cpuSeconds();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < targets.size(); ++i) {
      threads.emplace_back([&, i] {
        auto start = Clock::now();
        std::string text = prober.probe(targets[i].name, 10s);
        took[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ok[i] = text.find("qvwarden_up 1\n") != std::string::npos;
      });
    }
    for (auto& t : threads) t.join();
    // Round 0 is left out of CPU, timings and the up count. It is the round the handshake figure
    // below charges one handshake per target to.
    if (r > 0) {
      cpuLater += cpuSeconds() - cpu0;
      later.insert(later.end(), took.begin(), took.end());
      for (int v : ok) up += v;
    }
    std::this_thread::sleep_for(200ms);
  }
  std::string self = prober.selfMetrics();
  double handshakes = 0;
  // Sums every label series of the handshake counter in the prober's own metrics text. Each
  // series' value is parsed from just after the next "} " that follows its name.
  for (size_t at = self.find("qvwarden_exporter_tls_handshakes_total{"); at != std::string::npos;
       at = self.find("qvwarden_exporter_tls_handshakes_total{", at + 1)) {
    handshakes += std::stod(self.substr(self.find("} ", at) + 2));
  }
  size_t laterProbes = later.size();
  std::printf("agents %zu, rounds %d (%zu probes after the first round, %d up)\n", targets.size(), rounds,
              laterProbes, up);
  std::printf("TLS handshakes: %.0f in all, %.3f per probe after the first round\n", handshakes,
              (handshakes - static_cast<double>(targets.size())) / static_cast<double>(laterProbes));
  std::printf("agent's own answer p50 / p90 (ms): %.2f / %.2f\n", percentile(direct, 0.5), percentile(direct, 0.9));
  std::printf("probe, %zu at once, p50 / p90 / max (ms): %.2f / %.2f / %.2f\n", targets.size(),
              percentile(later, 0.5), percentile(later, 0.9), percentile(later, 1.0));
  // Compares medians only, so the figure can be negative when probes answer faster than the direct
  // calls.
  std::printf("added per probe, p50 (ms): %.2f\n", percentile(later, 0.5) - percentile(direct, 0.5));
  std::printf("exporter CPU per probe (ms): %.3f\n", 1000.0 * cpuLater / static_cast<double>(laterProbes));
  std::printf("RSS KiB: %ld before the prober, %ld after\n", rssBefore, rssKiB());
  return 0;
}
