// Hostile-body driver: starts the built agent on loopback and sends it bodies
// made to cost memory or time (deep JSON nesting under a valid signature,
// 8 MiB bodies the sender may not send at all, millions of empty objects),
// one scenario after another, while sampling the agent's RSS and timing
// unsigned GET /health. Bounded in count and time; loopback only.
//
//   qv_bench_hostile_load [--agent PATH]
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/request_signing.h"
#include "bench_agent.h"
#include "support/loopback_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bootstrap token passed to the agent. It is used once as a Bearer credential to enrol the
// controller key.
constexpr const char* kToken = "hostile-bench-token-0123456789abcdef";
// The protected routes' body limit.
constexpr size_t kBodyBytes = 8'388'608;
// Each body write offers at most 64 KiB; the head is offered in one piece.
constexpr size_t kSlice = 64 * 1024;
// Per upload: the longest wait for write progress, and for an answer once the body is out.
constexpr auto kAnswerBound = 30s;
// Bound on one whole drive() call. Uploads still unfinished at this point are counted as timeouts.
constexpr auto kScenarioBound = 150s;
constexpr auto kProbeGap = 20ms;
// At 20 ms a probe, 6000 probes span about 120 s, within the 150 s scenario bound.
constexpr int kMaxProbes = 6000;
// /health has its own budget of 120 a minute per source: the probe moves to a
// fresh address before it runs out, so every answer it times is a 200.
constexpr int kProbesPerSource = 100;
constexpr int kProbeSources = 250;
// The version the agent speaks; it is compared only after the body is decoded.
constexpr const char* kMcpVersion = "2026-07-28";

using Conn = qv::bench::BenchConn;

// Returns the number after the field label, in the kB units /proc prints. Returns 0 when the field
// is absent or the file cannot be read.
long procStatusKiB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const size_t n = std::strlen(field);
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  }
  return 0;
}

// Starts VmHWM again from the current RSS, so each scenario has its own.
bool resetPeak(pid_t pid) {
  // Returns false when the file cannot be opened or written. The caller then reports VmHWM as the
  // whole run's peak.
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Builds the four signing header lines, each ending in CRLF, over the exact body to be sent. An
// empty string on signing failure leaves the request unsigned.
std::string signingLines(const qv::api::SigningKey& key, const std::string& method,
                         const std::string& target, const std::string& body) {
  auto h = qv::api::signRequest(key, method, target, body, std::time(nullptr),
                                qv::api::randomNonce());
  if (!h) return {};
  return "X-Qv-Key: " + h->keyID + "\r\nX-Qv-Timestamp: " + h->timestamp +
         "\r\nX-Qv-Nonce: " + h->nonce + "\r\nX-Qv-Sign: " + h->signature + "\r\n";
}

// One request whose body is written in slices while the answer is read
// whenever it comes; writing goes on after an early answer until the body is
// out or the agent ends the connection.
struct Upload {
  // conn is reset once the upload has finished. body points at a string owned by the caller, which
  // must outlive drive().
  std::unique_ptr<Conn> conn;
  std::string head;
  const std::string* body = nullptr;
  size_t headSent = 0;
  size_t bodySent = 0;
  std::string answer;
  int status = 0;
  bool closed = false;
  bool timedOut = false;
  // Time of the last write progress; drive() times the upload out 30 s after it.
  Clock::time_point progress;

  bool bodyOut() const { return bodySent == body->size(); }
  // An early answer alone does not finish an upload: the body is still pushed until it is all out
  // or the connection ends.
  bool finished() const { return closed || timedOut || (bodyOut() && status != 0); }
};

// At most 64 reads of 16 KiB per call, so one busy connection cannot hold up the others in
// drive(). Data after the status line is found, or beyond 64 KiB, is read and dropped.
void readAvailable(Upload& u) {
  char chunk[16384];
  for (int i = 0; i < 64; ++i) {
    int n = SSL_read(u.conn->ssl(), chunk, sizeof chunk);
    if (n > 0) {
      if (u.status == 0 && u.answer.size() < 65536) {
        u.answer.append(chunk, static_cast<size_t>(n));
        // The status is parsed once the whole header is in. Offset 9 skips "HTTP/1.1 ", so
        // "HTTP/1.1 413 ..." gives 413.
        if (u.answer.rfind("HTTP/1.", 0) == 0 && u.answer.find("\r\n\r\n") != std::string::npos)
          u.status = std::atoi(u.answer.c_str() + 9);
      }
      continue;
    }
    int err = SSL_get_error(u.conn->ssl(), n);
    ERR_clear_error();
    // WANT_READ and WANT_WRITE only mean no data yet. Any other result, a clean close included,
    // marks the connection closed.
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) u.closed = true;
    return;
  }
}

// At most 8 writes per call. The head goes out before any body byte, and a partial write advances
// the offset by the bytes OpenSSL took.
void writeAvailable(Upload& u) {
  for (int i = 0; i < 8 && !u.closed && !u.bodyOut(); ++i) {
    const bool inHead = u.headSent < u.head.size();
    const char* data = inHead ? u.head.data() + u.headSent : u.body->data() + u.bodySent;
    const size_t len =
        inHead ? u.head.size() - u.headSent : std::min(kSlice, u.body->size() - u.bodySent);
    int n = SSL_write(u.conn->ssl(), data, static_cast<int>(len));
    if (n > 0) {
      (inHead ? u.headSent : u.bodySent) += static_cast<size_t>(n);
      u.progress = Clock::now();
      continue;
    }
    int err = SSL_get_error(u.conn->ssl(), n);
    ERR_clear_error();
    // The socket is full; the upload is retried on the next pass with the same offsets.
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) return;
    // The agent stopped reading; an answer it sent first may still be queued.
    readAvailable(u);
    u.closed = true;
  }
}

// Drives the uploads to their ends, bounded per upload and in all.
void drive(std::vector<Upload>& uploads) {
  // One deadline for all uploads, plus a per-upload progress clock starting now.
  const auto deadline = Clock::now() + kScenarioBound;
  for (auto& u : uploads) u.progress = Clock::now();
  for (;;) {
    std::vector<pollfd> fds;
    const auto now = Clock::now();
    for (auto& u : uploads) {
      if (!u.conn) continue;
      // Reads before writing, so an answer that has already arrived is seen before more of the
      // body is pushed.
      readAvailable(u);
      if (!u.finished()) writeAvailable(u);
      if (!u.finished() && now - u.progress > kAnswerBound) u.timedOut = true;
      if (u.finished()) {
        u.conn.reset();
        continue;
      }
      // Always waits for input, and for output while body bytes remain. The 50 ms poll timeout
      // lets timeouts and buffered TLS data be checked without events.
      short events = POLLIN;
      if (!u.bodyOut()) events |= POLLOUT;
      fds.push_back({u.conn->fd(), events, 0});
    }
    if (fds.empty()) return;
    if (Clock::now() > deadline) break;
    ::poll(fds.data(), fds.size(), 50);
  }
  // Past the deadline, uploads still open are counted as timeouts and their connections closed.
  for (auto& u : uploads) {
    if (u.conn && !u.finished()) u.timedOut = true;
    u.conn.reset();
  }
}

// Answers by status code, and the ends without one.
class Tally {
 public:
  // Several upload threads share one tally, so every access goes through the mutex.
  void add(const std::string& what, long long bodyBytes = 0) {
    std::lock_guard lock(mu_);
    ++counts_[what];
    bodyBytes_ += bodyBytes;
  }
  void add(const Upload& u) {
    // The key is the status number, or "timeout", or "closed". The bytes sent are added whichever
    // key it is.
    std::string what = u.status != 0 ? std::to_string(u.status)
                       : u.timedOut  ? "timeout"
                                     : "closed";
    add(what, static_cast<long long>(u.bodySent));
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    std::string out;
    // std::map orders keys as strings, so numeric statuses come before "closed", "no TLS" and
    // "timeout". An example result is "413 x6, closed x2".
    for (const auto& [what, n] : counts_) {
      if (!out.empty()) out += ", ";
      out += what + " x" + std::to_string(n);
    }
    return out.empty() ? "-" : out;
  }
  int total() const {
    std::lock_guard lock(mu_);
    int n = 0;
    // Includes "no TLS" entries, which add no body bytes.
    for (const auto& [what, count] : counts_) n += count;
    return n;
  }
  long long bodyBytes() const {
    std::lock_guard lock(mu_);
    return bodyBytes_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
  long long bodyBytes_ = 0;
};

// Opens `count` connections from `from` and drives one upload on each; a
// connection refused before or during TLS counts as "no TLS".
void uploadFrom(const std::string& from, uint16_t port, SSL_CTX* ctx, int count,
                const std::function<std::string()>& head, const std::string& body, Tally& tally) {
  // All connections are opened and handshaken blocking first, then switched to non-blocking and
  // driven together.
  std::vector<Upload> uploads;
  for (int i = 0; i < count; ++i) {
    auto c = Conn::open(from, port);
    if (!c || !c->handshake(ctx)) {
      tally.add("no TLS");
      continue;
    }
    c->makeNonBlocking();
    Upload u;
    u.conn = std::move(c);
    // head() is called once per upload, so each signed upload gets its own timestamp and nonce.
    u.head = head();
    u.body = &body;
    uploads.push_back(std::move(u));
  }
  drive(uploads);
  for (const auto& u : uploads) tally.add(u);
}

struct Latency {
  std::vector<double> ms;
  int failures = 0;
  std::string text() const {
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    auto pct = [&](double p) {
      return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
    };
    char out[128];
    std::snprintf(out, sizeof out, "%.2f / %.2f (n=%zu, not 200: %d)", pct(0.50), pct(0.99),
                  v.size(), failures);
    return out;
  }
};

// Unsigned GET /health over a kept-alive connection, one every 20 ms.
class HealthProbe {
 public:
  // One probe object serves every scenario, so its address and per-address count carry over from
  // one scenario to the next.
  HealthProbe(uint16_t port, SSL_CTX* ctx) : port_(port), ctx_(ctx) {}

  Latency run(const std::atomic<bool>& stop) {
    Latency result;
    const std::string request = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
    auto next = Clock::now();
    for (int i = 0; i < kMaxProbes && !stop; ++i) {
      // A fresh source's connection is opened outside the timing.
      if (used_ >= kProbesPerSource) {
        conn_.reset();
        ++source_;
        used_ = 0;
      }
      if (!conn_) reconnect();
      std::this_thread::sleep_until(next);
      // next is pushed forward from the later of the schedule and now, so a slow probe does not
      // cause a burst of catch-up probes.
      next = std::max(next + kProbeGap, Clock::now());
      auto start = Clock::now();
      int status = 0;
      // Each try counts against the address's 100, even one whose connection proves dead. A
      // reconnect inside this loop is timed.
      for (int attempt = 0; attempt < 2 && status == 0; ++attempt) {
        if (!conn_) reconnect();
        if (conn_) {
          ++used_;
          status = conn_->request(request);
        }
        if (status == 0) conn_.reset();
      }
      auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (status == 200) {
        result.ms.push_back(ms);
      } else {
        ++result.failures;
      }
    }
    return result;
  }

 private:
  void reconnect() {
    conn_ = Conn::open("127.0.2." + std::to_string(1 + source_ % kProbeSources), port_);
    if (conn_ && !conn_->handshake(ctx_)) conn_.reset();
  }
  uint16_t port_;
  SSL_CTX* ctx_;
  int source_ = 0;
  int used_ = 0;
  std::unique_ptr<Conn> conn_;
};

struct Row {
  std::string name;
  std::string statuses;
  long peakKiB = 0;
  long hwmKiB = 0;
  long afterKiB = 0;
  std::string health;
};

std::string overIdle(long kib, long idle) {
  char out[64];
  // With 52000 KiB measured against 50000 idle, this prints "52000 (+2000)".
  std::snprintf(out, sizeof out, "%ld (%+ld)", kib, kib - idle);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string agentPath = QV_AGENT_BINARY;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--agent") agentPath = argv[i + 1];
  }
  ::signal(SIGPIPE, SIG_IGN);

  auto agentProcess = qv::bench::BenchAgent::start(agentPath, "qv-hostile", kToken);
  if (!agentProcess) return 1;
  const pid_t agent = agentProcess->pid();
  const uint16_t port = agentProcess->port();
  auto agentAlive = [&] { return agentProcess->alive(); };
  auto stopAgent = [&] { agentProcess->stop(); };

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::unique_ptr<Conn> boot = agentProcess->firstConnection(ctx);
  auto controller = qv::api::SigningKey::generate();
  auto observer = qv::api::SigningKey::generate();
  if (!boot || !controller || !observer) {
    std::fprintf(stderr, "hostile: agent did not come up\n");
    stopAgent();
    return 1;
  }
  // The Host header names the agent's real address and port. Every request in the scenarios uses
  // it.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::string body = R"({"publicKeyBase64":")" + qv::api::base64Encode(controller->publicKey()) +
                     R"(","label":"ops","role":"controller"})";
  int enrolled = boot->request("POST /keys HTTP/1.1\r\n" + host + "Authorization: Bearer " +
                               std::string(kToken) + "\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
  int added = 0;
  if (enrolled == 200) {
    body = R"({"publicKeyBase64":")" + qv::api::base64Encode(observer->publicKey()) +
           R"(","label":"scrape","role":"observer"})";
    // The observer key is added by a request signed with the newly enrolled controller key, and
    // only after the controller enrolment answered 200.
    added = boot->request("POST /keys HTTP/1.1\r\n" + host +
                          signingLines(*controller, "POST", "/keys", body) +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  boot.reset();
  if (enrolled != 200 || added != 200) {
    std::fprintf(stderr, "hostile: enrolment answered %d, observer key %d\n", enrolled, added);
    stopAgent();
    return 1;
  }
  std::this_thread::sleep_for(1s);
  // Idle RSS is read after a 1 s pause that follows enrolment, and every row is compared against
  // it.
  const long idle = procStatusKiB(agent, "VmRSS:");

  HealthProbe probe(port, ctx);
  std::vector<Row> rows;
  std::vector<std::string> notes;
  bool peakResets = true;
  auto runScenario = [&](const std::string& name, const std::function<std::string()>& load) {
    std::fprintf(stderr, "hostile: %s\n", name.c_str());
    // resetPeak runs first so it is attempted for every scenario. One failure anywhere leaves
    // peakResets false.
    peakResets = resetPeak(agent) && peakResets;
    std::atomic<bool> stop{false};
    long peak = procStatusKiB(agent, "VmRSS:");
    std::thread sampler([&] {
      // (150 s + 60 s) / 50 ms = 4200 samples, so the sampler also ends by itself if stop were
      // never set.
      const int bound = static_cast<int>((kScenarioBound + 60s) / 50ms);
      for (int i = 0; i < bound && !stop; ++i) {
        peak = std::max(peak, procStatusKiB(agent, "VmRSS:"));
        std::this_thread::sleep_for(50ms);
      }
    });
    Latency health;
    std::thread prober([&] { health = probe.run(stop); });
    Row row;
    row.name = name;
    // The load runs on this thread while the sampler and the health probe run beside it.
    row.statuses = load();
    stop = true;
    sampler.join();
    prober.join();
    // The last sample is taken after load() returns, so growth at the very end still counts.
    row.peakKiB = std::max(peak, procStatusKiB(agent, "VmRSS:"));
    row.hwmKiB = procStatusKiB(agent, "VmHWM:");
    row.health = health.text();
    // The 10 s pause gives the agent time to return memory before the "after" reading.
    std::this_thread::sleep_for(10s);
    row.afterKiB = procStatusKiB(agent, "VmRSS:");
    rows.push_back(row);
    // A false result skips every later scenario.
    return agentAlive();
  };

  auto bodyNote = [&](const char* name, const Tally& tally) {
    char out[160];
    // max(1, …) keeps the per-connection average from dividing by zero when nothing was tallied.
    const int n = std::max(1, tally.total());
    std::snprintf(out, sizeof out, "%s body bytes written: %.1f MiB in all, %.0f KiB a connection",
                  name, tally.bodyBytes() / 1048576.0, tally.bodyBytes() / 1024.0 / n);
    notes.push_back(out);
  };

  // Deep nesting that fits the body limit, signed, so it reaches JSON decoding.
  const std::string brackets(8'388'000, '[');
  bool up = runScenario("(a) 6 x signed POST /mcp, 8,388,000 x '['", [&] {
    Tally tally;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        auto head = [&] {
          return "POST /mcp HTTP/1.1\r\n" + host +
                 "Content-Type: application/json\r\n"
                 "Accept: application/json, text/event-stream\r\n"
                 "MCP-Protocol-Version: " +
                 std::string(kMcpVersion) + "\r\n" +
                 signingLines(*observer, "POST", "/mcp", brackets) +
                 "Content-Length: " + std::to_string(brackets.size()) + "\r\n\r\n";
        };
        uploadFrom("127.0.0." + std::to_string(11 + t), port, ctx, 1, head, brackets, tally);
      });
    }
    for (auto& t : threads) t.join();
    bodyNote("(a)", tally);
    return tally.text();
  });

  // Unsigned, so the header alone is refused; the body keeps coming anyway.
  const std::string filler(kBodyBytes, 'x');
  const std::string unsignedHead = "POST /metrics HTTP/1.1\r\n" + host +
                                   "Content-Type: application/json\r\nContent-Length: " +
                                   std::to_string(kBodyBytes) + "\r\n\r\n";
  if (up) {
    up = runScenario("(b) 128 x unsigned POST /metrics, 8 MiB", [&] {
      Tally tally;
      std::vector<std::thread> threads;
      for (int t = 0; t < 32; ++t) {
        threads.emplace_back([&, t] {
          uploadFrom("127.0.0." + std::to_string(21 + t % 4), port, ctx, 4,
                     [&] { return unsignedHead; }, filler, tally);
        });
      }
      for (auto& t : threads) t.join();
      bodyNote("(b)", tally);
      return tally.text();
    });
  }

  if (up) {
    up = runScenario("(c) signed POST /watchdog, 8 MiB of {}", [&] {
      constexpr std::string_view kOpen = R"({"watches":[)";
      constexpr std::string_view kClose = "]}";
      // n objects take 3n − 1 bytes, because the first has no comma. kOpen is 12 bytes and kClose
      // 2, so n = (8,388,608 − 14 + 1) / 3 = 2,796,198. That makes a body of 8,388,607 bytes, one
      // under the limit.
      const size_t objects = (kBodyBytes - kOpen.size() - kClose.size() + 1) / 3;
      std::string watches;
      watches.reserve(kBodyBytes);
      watches += kOpen;
      for (size_t i = 0; i < objects; ++i) watches += i == 0 ? "{}" : ",{}";
      watches += kClose;
      auto head = [&] {
        return "POST /watchdog HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" +
               signingLines(*controller, "POST", "/watchdog", watches) +
               "Content-Length: " + std::to_string(watches.size()) + "\r\n\r\n";
      };
      Tally tally;
      // Signed with the controller key; one upload from 127.0.0.41.
      uploadFrom("127.0.0.41", port, ctx, 1, head, watches, tally);
      char note[96];
      std::snprintf(note, sizeof note, "(c) %zu empty objects, %zu body bytes", objects,
                    watches.size());
      notes.push_back(note);
      bodyNote("(c)", tally);
      return tally.text();
    });
  }

  if (up) {
    // POST /metrics is in the "mutation" class (60 a minute a source): 70
    // small bodiless POSTs spend it, so the uploads after them meet the budget.
    up = runScenario("(d) 127.0.0.31: 70 unsigned POST /metrics, then 32 x POST 8 MiB", [&] {
      Tally warmUp;
      {
        std::unique_ptr<Conn> conn;
        for (int i = 0; i < 70; ++i) {
          if (!conn) {
            conn = Conn::open("127.0.0.31", port);
            if (conn && !conn->handshake(ctx)) conn.reset();
          }
          int status =
              conn ? conn->request("POST /metrics HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n") : 0;
          if (status == 0) conn.reset();
          warmUp.add(status != 0 ? std::to_string(status) : "closed");
        }
      }
      // The warm-up connection's slot is given back before the 32 arrive.
      std::this_thread::sleep_for(500ms);
      Tally tally;
      std::vector<std::thread> threads;
      for (int t = 0; t < 32; ++t) {
        threads.emplace_back([&] {
          uploadFrom("127.0.0.31", port, ctx, 1, [&] { return unsignedHead; }, filler, tally);
        });
      }
      for (auto& t : threads) t.join();
      bodyNote("(d)", tally);
      return "small POSTs: " + warmUp.text() + "; uploads: " + tally.text();
    });
  }

  std::printf("idle RSS: %ld KiB\n\n", idle);
  // Prints the results as a Markdown table, one row per scenario that ran. Peak and VmHWM are both
  // shown relative to the idle RSS.
  std::printf(
      "| scenario | statuses | peak RSS KiB (over idle) | RSS 10 s after (over idle) | /health p50 "
      "/ p99 ms |\n|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    std::printf("| %s | %s | %s, VmHWM %s | %s | %s |\n", r.name.c_str(), r.statuses.c_str(),
                overIdle(r.peakKiB, idle).c_str(), overIdle(r.hwmKiB, idle).c_str(),
                overIdle(r.afterKiB, idle).c_str(), r.health.c_str());
  }
  std::printf("\n");
  for (const auto& n : notes) std::printf("%s\n", n.c_str());
  if (!peakResets) std::printf("VmHWM could not be reset between scenarios: it is the run's peak\n");
  // up is false only when a scenario's final alive() check failed, and no scenario runs after
  // that.
  if (!up) std::printf("the agent exited during the last scenario shown\n");
  SSL_CTX_free(ctx);
  stopAgent();
  return 0;
}
