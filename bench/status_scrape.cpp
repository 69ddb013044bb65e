// The agent's status scraped the way a monitoring server scrapes it: signed
// GET /metrics over one kept-alive connection, paced one a second. Prints how
// many answered 200 and how many TLS handshakes the session made; the caller
// measures the agent's CPU around it (bench/footprint.sh).
//
//   qv_bench_status_scrape URL PIN KEYFILE COUNT   (COUNT <= 300)
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "ctl/controller_key.h"
#include "ctl/pinned_client.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL PIN KEYFILE COUNT\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1], pin = argv[2];
  const int count = std::stoi(argv[4]);
  if (count < 1 || count > 300) {
    std::fprintf(stderr, "COUNT must be 1 to 300\n");
    return 2;
  }
  auto key = qv::ctl::loadControllerKey(argv[3]);
  if (!key) {
    std::fprintf(stderr, "key: %s\n", key.error().message.c_str());
    return 1;
  }
  qv::ctl::PinnedSession session(url, pin);
  int ok = 0;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    qv::ctl::HttpCall call;
    call.method = "GET";
    call.target = "/metrics";
    call.timeout = std::chrono::seconds(10);
    auto headers = qv::ctl::signatureHeaders(*key, "GET", "/metrics", "");
    if (!headers) return 1;
    call.headers = *headers;
    auto answer = session.call(call);
    if (answer && answer->status == 200) ++ok;
    next += std::chrono::seconds(1);
    std::this_thread::sleep_until(next);
  }
  std::printf("answered %d of %d, handshakes %llu\n", ok, count,
              static_cast<unsigned long long>(session.handshakes()));
  return ok == count ? 0 : 1;
}
