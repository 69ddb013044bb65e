// Flood driver for the connection and request budgets: starts the built agent
// on loopback, floods it from many 127.0.0.N sources with new connections and
// unsigned requests, and meanwhile measures a legitimate signed client's
// latency and the agent's memory and descriptors before, during and after.
// Bounded in count and time; loopback only.
//
//   qv_bench_flood [--seconds N (<= 60)] [--sources N (<= 200)] [--agent PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/request_signing.h"
#include "bench_agent.h"
#include "support/loopback_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The bootstrap token handed to the agent through its environment. It is sent once, as a Bearer
// credential, to enrol the signing key.
constexpr const char* kToken = "flood-bench-token-0123456789abcdef";
// The cap is shared by both flooders through the one attempts counter, and the main thread's wait
// loop also checks it.
constexpr long kMaxFloodAttempts = 400'000;

using Conn = qv::bench::BenchConn;

struct ProcessFigures {
  long rssKiB = 0;
  long fds = 0;
};

// Counts the entries of the fd directory, skipping names that start with '.' (the . and ..
// entries). Both figures stay 0 when the /proc files cannot be read.
ProcessFigures sample(pid_t pid) {
  ProcessFigures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::atol(line.c_str() + 6);
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) f.fds += e->d_name[0] != '.';
    ::closedir(d);
  }
  return f;
}

std::string signedGet(const qv::api::SigningKey& key, const std::string& target) {
  // Every call signs with the current time and a new random nonce over an empty body, so each
  // request carries its own nonce.
  auto h = qv::api::signRequest(key, "GET", target, "", std::time(nullptr), qv::api::randomNonce());
  return "GET " + target + " HTTP/1.1\r\nHost: a\r\nX-Qv-Key: " + h->keyID +
         "\r\nX-Qv-Timestamp: " + h->timestamp + "\r\nX-Qv-Nonce: " + h->nonce +
         "\r\nX-Qv-Sign: " + h->signature + "\r\n\r\n";
}

struct Latency {
  std::vector<double> ms;
  int failures = 0;
  // With 90 samples, p50 is index 45, p90 is index 81 and p99 is index 89 (89.1 truncated), which
  // here is also the maximum.
  void print(const char* phase) const {
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    auto pct = [&](double p) {
      return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
    };
    std::printf(
        "%-7s signed GET: n=%zu failed=%d p50=%.2f ms p90=%.2f ms p99=%.2f ms max=%.2f ms\n", phase,
        v.size(), failures, pct(0.50), pct(0.90), pct(0.99), v.empty() ? 0.0 : v.back());
  }
};

// The legitimate controller: one keep-alive connection from its own address;
// a new connection (timed too) when the agent closed the old one.
Latency legitimateRequests(uint16_t port, SSL_CTX* ctx, const qv::api::SigningKey& key, int count,
                           std::chrono::milliseconds gap) {
  Latency result;
  std::unique_ptr<Conn> conn;
  // A signed read; a request only counts as timed when the answer is 200.
  const std::string target = "/logs?source=path%3A%2Fvar%2Flog%2Fqvwarden-bench-none.log&lines=1";
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    std::string request = signedGet(key, target);
    int status = 0;
    for (int attempt = 0; attempt < 2 && status == 0; ++attempt) {
      if (!conn) {
        conn = Conn::open("127.0.0.2", port);
        if (conn && !conn->handshake(ctx)) conn.reset();
      }
      if (conn) status = conn->request(request);
      if (status == 0) conn.reset();
    }
    auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Every other status, 401 and 429 included, as well as a second failed try, counts as a
    // failure and adds no time.
    if (status == 200) {
      result.ms.push_back(ms);
    } else {
      ++result.failures;
    }
    std::this_thread::sleep_for(gap);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  int sources = 64;
  std::string agentPath = QV_AGENT_BINARY;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::clamp(std::atoi(argv[i + 1]), 1, 60);
    if (a == "--sources") sources = std::clamp(std::atoi(argv[i + 1]), 1, 200);
    if (a == "--agent") agentPath = argv[i + 1];
  }
  ::signal(SIGPIPE, SIG_IGN);

  auto agentProcess = qv::bench::BenchAgent::start(agentPath, "qv-flood", kToken);
  if (!agentProcess) return 1;
  const pid_t agent = agentProcess->pid();
  const uint16_t port = agentProcess->port();
  auto stopAgent = [&] { agentProcess->stop(); };

  // One client context serves every connection in the run and is freed just before the agent is
  // stopped.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::unique_ptr<Conn> boot = agentProcess->firstConnection(ctx);
  auto key = qv::api::SigningKey::generate();
  if (!boot || !key) {
    std::fprintf(stderr, "flood: agent did not come up\n");
    stopAgent();
    return 1;
  }
  std::string body = R"({"publicKeyBase64":")" + qv::api::base64Encode(key->publicKey()) +
                     R"(","label":"bench","readOnly":false,"role":"controller"})";
  // Enrols the generated key as a controller using the bootstrap token. The boot connection is
  // closed once it has answered.
  int enrolled = boot->request(
      "POST /keys HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + std::string(kToken) +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  boot.reset();
  if (enrolled != 200) {
    std::fprintf(stderr, "flood: enrolment answered %d\n", enrolled);
    stopAgent();
    return 1;
  }
  std::this_thread::sleep_for(300ms);

  // The signed client stays under its read allowance: 3 x 90 < 300 per minute.
  constexpr int kPerPhase = 90;
  ProcessFigures before = sample(agent);
  Latency quiet = legitimateRequests(port, ctx, *key, kPerPhase, 5ms);

  std::atomic<bool> stop{false};
  std::atomic<long> attempts{0}, refusedAtOnce{0}, answered401{0}, answered429{0}, otherEnds{0};
  auto flooder = [&](int offset) {
    long n = 0;
    while (!stop && attempts < kMaxFloodAttempts) {
      std::string from = "127.0.0." + std::to_string(10 + (n++ * 2 + offset) % sources);
      ++attempts;
      auto c = Conn::open(from, port, 2000);
      if (!c) {
        ++otherEnds;
        continue;
      }
      // n has already been incremented here, so three of four connections are closed straight
      // after the TCP connect. Only n = 4, 8, … go on to TLS and an unsigned GET /metrics.
      if (n % 4 != 0) continue;  // bare connection, dropped at once
      if (!c->handshake(ctx)) {
        ++refusedAtOnce;
        continue;
      }
      // A status of 0, meaning the agent ended the connection before answering, is counted among
      // the other ends.
      int status = c->request("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
      if (status == 401)
        ++answered401;
      else if (status == 429)
        ++answered429;
      else
        ++otherEnds;
    }
  };
  auto floodStart = Clock::now();
  std::thread f1(flooder, 0), f2(flooder, 1);
  ProcessFigures peak;
  Latency during;
  // Samples every 100 ms until stop. The peak starts at zero, so it reports only what was seen
  // during the flood.
  std::thread sampler([&] {
    while (!stop) {
      auto s = sample(agent);
      peak.rssKiB = std::max(peak.rssKiB, s.rssKiB);
      peak.fds = std::max(peak.fds, s.fds);
      std::this_thread::sleep_for(100ms);
    }
  });
  // With --seconds 10, the during phase starts at 3 s, and its 90 gaps of 50 ms add 4.5 s plus
  // request time. That normally ends inside the 10 s flood.
  std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 300));
  during = legitimateRequests(port, ctx, *key, kPerPhase, std::chrono::milliseconds(seconds * 5));
  // Waits out the rest of the flood. If the during phase ran past it, or the attempt cap was
  // reached, this loop exits at once.
  while (Clock::now() - floodStart < std::chrono::seconds(seconds) &&
         attempts < kMaxFloodAttempts) {
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  f1.join();
  f2.join();
  sampler.join();
  double floodSec = std::chrono::duration<double>(Clock::now() - floodStart).count();

  // Descriptors back to their level before the flood (bounded wait).
  ProcessFigures after = sample(agent);
  // Waits at most 100 x 100 ms for the descriptor count to fall back to its level before the
  // flood.
  for (int i = 0; i < 100 && after.fds > before.fds; ++i) {
    std::this_thread::sleep_for(100ms);
    after = sample(agent);
  }
  Latency calm = legitimateRequests(port, ctx, *key, kPerPhase, 5ms);

  // Every open count back at zero: the full total of 256 is admitted again.
  int admitted = 0;
  {
    std::vector<std::unique_ptr<Conn>> open;
    for (int s = 0; s < 8; ++s) {
      for (int i = 0; i < 32; ++i) {
        auto c = Conn::open("127.0.1." + std::to_string(10 + s), port);
        if (c && c->handshake(ctx)) {
          ++admitted;
          open.push_back(std::move(c));
        }
      }
    }
  }

  // The rate divides the attempts by the flood's measured wall time, which includes the wait to
  // join the flooders.
  std::printf("flood: %.1f s from %d sources, %ld connection attempts (%.0f/s)\n", floodSec,
              sources, attempts.load(), attempts / floodSec);
  std::printf("flood: refused before TLS %ld, unsigned answered 401 %ld, 429 %ld, other ends %ld\n",
              refusedAtOnce.load(), answered401.load(), answered429.load(), otherEnds.load());
  quiet.print("before");
  during.print("during");
  calm.print("after");
  std::printf("agent RSS KiB: before %ld, peak during %ld, after %ld\n", before.rssKiB, peak.rssKiB,
              after.rssKiB);
  std::printf("agent open fds: before %ld, peak during %ld, after %ld\n", before.fds, peak.fds,
              after.fds);
  std::printf("after the flood: %d of 256 new connections admitted\n", admitted);
  SSL_CTX_free(ctx);
  stopAgent();
  return 0;
}
