// TLS load driver for the agent's /health: many clients over keep-alive or
// fresh connections, bounded in request count and time, loopback only.
// Reports requests per second, latency percentiles and the agent's peak RSS.
//
//   qv_bench_tls_load --agent build/bench/src/qvwarden --mode keepalive --clients 8 --requests
//   20000 qv_bench_tls_load --port 8799 --pid 1234 --mode new --seconds 10
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/tls_test_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Caps on every run: parse rejects values below 1 or above these.
constexpr long kMaxRequests = 1'000'000;
constexpr long kMaxSeconds = 300;
constexpr int kMaxClients = 256;

// Either agent (start one) or port (use a running one) is set; a nonzero pid is the process whose
// peak RSS is reported.
struct Options {
  std::string agent;
  uint16_t port = 0;
  pid_t pid = 0;
  bool keepAlive = true;
  int clients = 4;
  long requests = 10'000;
  long seconds = 30;
};

// Prints the reason and the usage text and exits with status 2; parse and startAgent use it for
// every fatal error.
[[noreturn]] void usage(const char* why) {
  std::fprintf(
      stderr,
      "tls_load: %s\nusage: tls_load (--agent PATH | --port N [--pid PID]) [--mode keepalive|new]\n"
      "                [--clients N<=%d] [--requests N<=%ld] [--seconds N<=%ld]\n",
      why, kMaxClients, kMaxRequests, kMaxSeconds);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the argument after a flag and moves i past it; a flag at the end of argv is a usage
    // error.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--agent")
      o.agent = value();
    else if (a == "--port")
      o.port = static_cast<uint16_t>(std::stoi(value()));
    else if (a == "--pid")
      o.pid = static_cast<pid_t>(std::stoi(value()));
    else if (a == "--mode") {
      std::string m = value();
      if (m != "keepalive" && m != "new") usage("mode is keepalive or new");
      o.keepAlive = m == "keepalive";
    } else if (a == "--clients")
      o.clients = std::stoi(value());
    else if (a == "--requests")
      o.requests = std::stol(value());
    else if (a == "--seconds")
      o.seconds = std::stol(value());
    else
      usage(("unknown argument " + a).c_str());
  }
  // Exactly one of --agent and --port: both or neither is rejected.
  if (o.agent.empty() == (o.port == 0)) usage("give --agent or --port");
  if (o.clients < 1 || o.clients > kMaxClients) usage("clients out of range");
  if (o.requests < 1 || o.requests > kMaxRequests) usage("requests out of range");
  if (o.seconds < 1 || o.seconds > kMaxSeconds) usage("seconds out of range");
  return o;
}

// Starts the agent on a loopback port with a scratch state directory; waits
// for its listening line.
pid_t startAgent(const std::string& path, uint16_t& port, std::string& stateDir) {
  char tmpl[] = "/tmp/qv-bench-XXXXXX";
  if (!mkdtemp(tmpl)) usage("cannot create a state directory");
  stateDir = tmpl;
  // The port follows the pid, from 20000 to 39999: pid 41234 gives 20000 + 1234 = 21234.
  port = static_cast<uint16_t>(20000 + (getpid() % 20000));
  int out[2];
  if (pipe(out) != 0) usage("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    // The child's stdout becomes the pipe's write end, so the parent can read the agent's start-up
    // lines.
    dup2(out[1], 1);
    close(out[0]);
    std::string state = "QVWARDEN_STATE=" + stateDir + "/state";
    std::string listen = "QVWARDEN_LISTEN=127.0.0.1:" + std::to_string(port);
    std::string token = "QVWARDEN_TOKEN=bench-token-not-secret-0123456789abcdef";
    char* env[] = {state.data(), listen.data(), token.data(),
                   const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    char* args[] = {const_cast<char*>(path.c_str()), nullptr};
    execve(path.c_str(), args, env);
    // Reached only if execve fails; 127 is the shell's status for a command that could not run.
    _exit(127);
  }
  // With the parent's write end closed, read returns 0 once the child exits, ending the loop
  // below.
  close(out[1]);
  std::string text;
  char buf[512];
  auto deadline = Clock::now() + std::chrono::seconds(10);
  // Reads until the certificate line appears, the pipe closes or 10 s pass; the deadline is
  // checked only between reads.
  while (text.find("cert sha256=") == std::string::npos && Clock::now() < deadline) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.find("cert sha256=") == std::string::npos) usage("the agent did not start");
  std::fprintf(stderr, "%s", text.c_str());
  return pid;
}

long peakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // VmHWM is the kernel's resident high-water mark in kB; atol skips the spaces before the
    // number. -1 means no such line, as when the process is gone.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  std::string stateDir;
  pid_t started = 0;
  if (!o.agent.empty()) {
    started = startAgent(o.agent, o.port, stateDir);
    o.pid = started;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // Without keep-alive the request asks the agent to close after answering, and the client
  // reconnects for every request.
  const std::string request = std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                              (o.keepAlive ? "" : "Connection: close\r\n") + "\r\n";
  std::atomic<long> issued{0};
  std::atomic<long> errors{0};
  std::mutex mu;
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(o.requests));
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(o.seconds);

  std::vector<std::thread> clients;
  for (int c = 0; c < o.clients; ++c) {
    clients.emplace_back([&] {
      std::vector<double> mine;
      std::unique_ptr<qv::testing::TlsTestClient> conn;
      // The shared counter hands out attempts to all clients, failed ones included, so successes
      // plus errors never exceed requests; each client also stops at the deadline.
      while (issued.fetch_add(1) < o.requests && Clock::now() < deadline) {
        // t0 is taken before any connect, so in new mode each latency includes the TLS handshake.
        auto t0 = Clock::now();
        if (!conn)
          conn = qv::testing::TlsTestClient::connect(o.port, nullptr,
                                                     {.timeout = std::chrono::seconds(5)});
        bool good = conn && conn->send(request);
        std::optional<qv::testing::RawResponse> res;
        if (good) res = conn->readResponse();
        good = good && res && res->status == 200;
        // A failed exchange drops the connection so the next attempt starts afresh; in new mode it
        // is dropped after every request.
        if (!good || !o.keepAlive) conn.reset();
        if (!good) {
          // Errors are counted but not timed, so latencies hold only 200 answers.
          ++errors;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      // Each client merges its latencies once, under the mutex, instead of locking per request.
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : clients) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::sort(latencies.begin(), latencies.end());
  // Nearest-rank percentile of the sorted samples: with 10 samples p50 takes index 5, p90 index 9,
  // and p99 (9.9) also index 9.
  auto pct = [&](double p) {
    if (latencies.empty()) return 0.0;
    size_t i = std::min(latencies.size() - 1,
                        static_cast<size_t>(p / 100.0 * static_cast<double>(latencies.size())));
    return latencies[i];
  };
  // rps counts only successful requests over the whole wall time, thread start and join included.
  std::printf("mode=%s clients=%d ok=%zu errors=%ld elapsed=%.2fs rps=%.0f\n",
              o.keepAlive ? "keepalive" : "new", o.clients, latencies.size(), errors.load(),
              elapsed, static_cast<double>(latencies.size()) / elapsed);
  std::printf("latency ms: p50=%.3f p90=%.3f p99=%.3f max=%.3f\n", pct(50), pct(90), pct(99),
              latencies.empty() ? 0.0 : latencies.back());
  // Printed when a pid is known, the started agent or --pid; with --port alone nothing is printed.
  if (o.pid > 0) std::printf("agent peak RSS: %ld KiB\n", peakRssKiB(o.pid));

  // Only an agent this driver started is stopped and reaped, and its state directory removed.
  if (started > 0) {
    kill(started, SIGTERM);
    waitpid(started, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(stateDir, ec);
  }
  return errors.load() == 0 ? 0 : 1;
}
