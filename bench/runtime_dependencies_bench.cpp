// The runtime classification at its row limit: 20,000 rows, 10,000 listeners
// and 10,000 connections, in two shapes: listeners spread over 10,000 ports,
// and every listener on one port (SO_REUSEPORT, many addresses) with the
// connections' pairs allowed only for the last of them. Reports the median
// wall time of each step over the runs and the peak RSS; the whole answer
// must stay well inside the 4-second walk budget.
//
//   qv_bench_runtime_dependencies [--runs N (<= 100)]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dependencies/runtime_classification.h"
#include "dependencies/runtime_dependencies.h"
#include "platform/socket_table.h"

namespace {

using qv::dependencies::DependencySocketRow;

struct Shape {
  const char* name;
  std::vector<DependencySocketRow> rows;
  std::string procText;  // the same table as /proc/net/tcp text
};

std::string hexWord(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

std::string hexPort(int p) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "%04X", p);
  return buf;
}

// 10.0.x.y for i, as text and as the kernel's host-order word.
std::string address(size_t i) { return "10.0." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255); }
uint32_t word(size_t i) { return 10u | (0u << 8) | (static_cast<uint32_t>((i >> 8) & 255) << 16) | (static_cast<uint32_t>(i & 255) << 24); }

Shape build(const char* name, bool onePort) {
  Shape s{name, {}, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"};
  const std::vector<std::string> dependencies = {"mysqld", "postgres", "redis-server", "memcached", "node"};
  const std::vector<std::string> dependents = {"php-fpm8.2", "nginx", "node", "grafana", "apache2"};
  for (size_t i = 0; i < 10000; ++i) {
    int port = onePort ? 3306 : static_cast<int>(1024 + i);
    // One port: every listener but the last is a memcached that nginx may not use.
    std::string process = onePort ? (i == 9999 ? "node" : "memcached") : dependencies[i % dependencies.size()];
    s.rows.push_back({"listen", address(i), port, "0.0.0.0", 0, {process}});
    s.procText += "   " + std::to_string(i) + ": " + hexWord(word(i)) + ":" + hexPort(port) +
                  " 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(i + 1) +
                  " 1 0 100 0 0 10 0\n";
  }
  for (size_t i = 0; i < 10000; ++i) {
    size_t target = onePort ? 9999 : i;
    int port = onePort ? 3306 : static_cast<int>(1024 + i);
    std::string process = onePort ? "nginx" : dependents[(i / 5) % dependents.size()];
    s.rows.push_back({"established", "127.0.0.1", static_cast<int>(30000 + i % 30000), address(target), port, {process}});
    s.procText += "   " + std::to_string(10000 + i) + ": 0100007F:" + hexPort(static_cast<int>(30000 + i % 30000)) +
                  " " + hexWord(word(target)) + ":" + hexPort(port) +
                  " 01 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(20001 + i) +
                  " 1 0 20 0 0 10 -1\n";
  }
  return s;
}

double medianMs(int runs, const std::function<size_t()>& step, size_t& result) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    result = step();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::clamp(std::atoi(argv[i + 1]), 1, 100);
  }
  qv::dependencies::ChallengeKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7);
  std::vector<std::string> locals = {"127.0.0.1", "::1"};
  for (size_t i = 0; i < 16; ++i) locals.push_back(address(i));

  std::printf("| Shape | parse /proc text | local classification | listener digests | remote classification |\n");
  std::printf("|---|---|---|---|---|\n");
  for (bool onePort : {false, true}) {
    Shape s = build(onePort ? "10,000 listeners on one port" : "10,000 listeners on 10,000 ports", onePort);
    size_t parsed = 0, relationships = 0, digests = 0, remote = 0;
    double parseMs = medianMs(runs, [&] {
      qv::platform::TcpSocketTable table;
      qv::platform::parseProcNetTcp(s.procText, table);
      return table.rows.size();
    }, parsed);
    double localMs = medianMs(runs, [&] {
      return qv::dependencies::classifyRuntimeRelationships(s.rows, locals).size();
    }, relationships);
    double digestMs = medianMs(runs, [&] {
      size_t n = 0;
      for (const auto& d : qv::dependencies::dependencyListenerDigests(s.rows, key, locals)) n += d.listenerDigests.size();
      return n;
    }, digests);
    std::vector<qv::dependencies::RemoteConnectionDependencyTarget> targets = {
        {"bench-target-mysql-0001", "mysql", {*qv::dependencies::dependencyEndpointDigest(key, address(0), 1024)}}};
    double remoteMs = medianMs(runs, [&] {
      return qv::dependencies::classifyRemoteConnectionRelationships(s.rows, key, targets).size();
    }, remote);
    std::printf("| %s | %.1f ms (%zu rows) | %.1f ms (%zu relationships) | %.1f ms (%zu digests) | %.1f ms (%zu) |\n",
                s.name, parseMs, parsed, localMs, relationships, digestMs, digests, remoteMs, remote);
  }
  // The whole answer on this host: both tables, the sock_diag dump, the fd walk.
  qv::dependencies::RuntimeDependencyCollector collector;
  size_t hostRelationships = 0;
  bool complete = false;
  double hostMs = medianMs(runs, [&] {
    auto receipt = collector.collectRuntimeDependencyReceipt();
    complete = receipt.complete;
    return receipt.relationships.size();
  }, hostRelationships);
  std::printf("\nthis host's whole answer: %.1f ms (%zu relationships, complete %s)\n", hostMs, hostRelationships,
              complete ? "true" : "false");
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS %ld KiB over %d runs of each step\n", usage.ru_maxrss, runs);
  return 0;
}
