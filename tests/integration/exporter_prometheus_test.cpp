// The exporter between real agents and a real Prometheus, all on loopback:
// Prometheus scrapes "/probe" through the relabelling the README gives, and
// its query API shows what it stored. A private Redis is started and stopped
// to watch a service change; a stand-in TLS server with a wrong pin shows
// that nothing is sent past a failed pin check.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/agent_process.h"
#include "support/free_port.h"
#include "support/prerequisite.h"
#include "support/process_runner.h"
#include "support/recording_receiver.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Whether any redis-server runs on this host (the inventory sees every one).
bool anyRedisServerRunning() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testing::readWholeFile(entry.path().string() + "/comm") == "redis-server\n") return true;
  }
  return false;
}
using testing::ProcessResult;
using testing::RunningProcess;

#ifdef QV_EXPORTER_BINARY
const std::string kExporter = QV_EXPORTER_BINARY;
#else
// Beside the controller tool's build folder.
const std::string kExporter =
    std::filesystem::path(QV_CTL_BINARY).parent_path().parent_path().string() + "/exporter/qvwarden-exporter";
#endif
const std::string kPrometheus = "/usr/bin/prometheus";
const std::string kPromtool = "/usr/bin/promtool";
const std::string kRedisScript = std::string(QV_SOURCE_DIR) + "/tests/services/redis.sh";

class ExporterPrometheus : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string redisDir = dir.file("redis");
  std::vector<std::unique_ptr<testing::AgentProcess>> agents;
  std::unique_ptr<RunningProcess> exporter;
  std::unique_ptr<RunningProcess> prometheus;
  uint16_t exporterPort = 0;
  uint16_t prometheusPort = 0;
  bool redisStarted = false;

  void TearDown() override {
    if (prometheus) {
      prometheus->sendSignal(SIGTERM);
      (void)prometheus->wait(10s);
    }
    if (exporter) {
      exporter->sendSignal(SIGTERM);
      (void)exporter->wait(10s);
    }
    if (redisStarted) (void)run({"/bin/bash", kRedisScript, "stop", redisDir});
  }

  static ProcessResult run(std::vector<std::string> argv, std::chrono::milliseconds limit = 30s) {
    return testing::runProcess(argv, testing::pathOnlyEnvironment(), limit);
  }

  ProcessResult ctl(const std::string& cfg, const std::string& agentURL, std::vector<std::string> args) {
    std::vector<std::string> argv = {QV_CTL_BINARY, "--dir", dir.file(cfg)};
    if (!agentURL.empty()) argv.insert(argv.end(), {"--agent", agentURL});
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  static std::string field(const std::string& text, const std::string& prefix) {
    size_t at = text.find(prefix);
    if (at == std::string::npos) return "";
    size_t end = text.find('\n', at);
    return text.substr(at + prefix.size(), end - at - prefix.size());
  }

  // curl to a loopback address only.
  ProcessResult get(uint16_t port, const std::string& target) {
    return run({"/usr/bin/curl", "-sS", "-g", "--max-time", "15", "-w", "\n%{http_code}",
                "http://127.0.0.1:" + std::to_string(port) + target});
  }

  // The value of an instant query's single result, or nullopt.
  std::optional<double> query(const std::string& promql) {
    ProcessResult r = run({"/usr/bin/curl", "-sS", "--max-time", "5", "-G",
                           "http://127.0.0.1:" + std::to_string(prometheusPort) + "/api/v1/query",
                           "--data-urlencode", "query=" + promql});
    auto j = parseJson(r.out);
    if (!j || !j->is_object() || (*j)["status"] != "success") return std::nullopt;
    const Json& result = (*j)["data"]["result"];
    if (!result.is_array() || result.size() != 1) return std::nullopt;
    return std::stod(result[0]["value"][1].get<std::string>());
  }

  bool waitFor(const std::string& promql, double want, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto v = query(promql); v && *v == want) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }
};

TEST_F(ExporterPrometheus, RealPrometheusScrapesTwoAgentsThroughTheExporter) {
  if (!std::filesystem::exists(kPrometheus) || !std::filesystem::exists(kPromtool)) {
    QV_MISSING_PREREQUISITE("Debian's prometheus package is not installed (scripts/setup.sh installs it)");
  }
  if (!std::filesystem::exists("/usr/bin/redis-server")) QV_MISSING_PREREQUISITE("redis-server is not installed");
  ASSERT_TRUE(std::filesystem::exists(kExporter)) << kExporter;
  ProcessResult redis = run({"/bin/bash", kRedisScript, "start", redisDir});
  ASSERT_EQ(redis.status, 0) << redis.out << redis.err;
  redisStarted = true;

  // Two agents, each with its own controller; one observer key enrolled on both.
  ASSERT_EQ(ctl("observer", "", {"keygen"}).status, 0);
  std::string observerKey = field(ctl("observer", "", {"pubkey"}).out, "public key: ");
  ASSERT_FALSE(observerKey.empty());
  std::string tokenFile = dir.write("token", std::string(testing::kAgentTestToken) + "\n", 0600);
  std::string targets;
  for (int i = 0; i < 2; ++i) {
    agents.push_back(std::make_unique<testing::AgentProcess>(testing::AgentSettings{}));
    ASSERT_TRUE(agents[i]->ready()) << agents[i]->process().err();
    std::string url = "https://127.0.0.1:" + std::to_string(agents[i]->port());
    std::string admin = "admin" + std::to_string(i);
    ASSERT_EQ(ctl(admin, url, {"keygen"}).status, 0);
    ASSERT_EQ(ctl(admin, url, {"pin", agents[i]->fingerprint()}).status, 0);
    ProcessResult enrolled = ctl(admin, url, {"enroll", "--token-file", tokenFile});
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
    ProcessResult added = ctl(admin, url, {"add-key", observerKey, "--label", "prometheus", "--role", "observer"});
    ASSERT_EQ(added.status, 0) << added.err << added.out;
    targets += "agent-" + std::to_string(i) + " " + url + " " + agents[i]->fingerprint() + "\n";
  }
  // The third target: a TLS server standing in for an agent, pinned wrongly.
  testing::RecordingReceiver stranger(testing::RecordingReceiver::kHttps);
  targets += "stranger " + stranger.url() + " " + std::string(64, '0') + "  # wrong pin\n";

  exporterPort = testing::freePort();
  exporter = RunningProcess::start(
      {kExporter, "--web.listen-address", "127.0.0.1:" + std::to_string(exporterPort), "--config.file",
       dir.write("targets", targets), "--key", dir.file("observer/controller.key")},
      testing::pathOnlyEnvironment());
  ASSERT_NE(exporter, nullptr);
  ASSERT_TRUE(exporter->waitForOutput("listening on", 10s, true)) << exporter->err();

  prometheusPort = testing::freePort();
  std::string exporterAddress = "127.0.0.1:" + std::to_string(exporterPort);
  // Scrapes every 3 s with the same time limit: a limit the agents keep on a
  // busy machine too, so no probe times out and drops its kept-alive session.
  std::string config = R"(global:
  scrape_interval: 3s
  scrape_timeout: 3s
scrape_configs:
  - job_name: qvwarden
    metrics_path: /probe
    static_configs:
      - targets: [agent-0, agent-1, stranger]
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: )" + exporterAddress + R"(
  - job_name: qvwarden-exporter
    static_configs:
      - targets: [')" + exporterAddress + R"(']
)";
  prometheus = RunningProcess::start(
      {kPrometheus, "--config.file=" + dir.write("prometheus.yml", config),
       "--storage.tsdb.path=" + dir.file("tsdb"), "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)},
      testing::pathOnlyEnvironment());
  ASSERT_NE(prometheus, nullptr);

  ASSERT_TRUE(waitFor(R"(qvwarden_up{instance="agent-0"})", 1, 60s)) << prometheus->err() << exporter->err();
  ASSERT_TRUE(waitFor(R"(qvwarden_up{instance="agent-1"})", 1, 30s));
  EXPECT_TRUE(waitFor(R"(qvwarden_up{instance="stranger"})", 0, 30s));
  EXPECT_TRUE(waitFor(R"(qvwarden_fetch_error{instance="stranger",reason="pin_mismatch"})", 1, 30s));
  EXPECT_TRUE(stranger.requests().empty()) << "a request reached the wrongly pinned server";

  // Prometheus stored the agent's own figure.
  ProcessResult own = ctl("admin0", "", {"request", "GET", "/metrics"});
  ASSERT_EQ(own.status, 0) << own.err;
  auto snapshot = parseJson(own.out);
  ASSERT_TRUE(snapshot);
  double total = (*snapshot)["mem"]["totalBytes"].get<double>();
  EXPECT_EQ(query(R"(qvwarden_memory_total_bytes{instance="agent-0"})"), total);

  // The real Redis, running and then stopped.
  std::string redisRunning = R"(qvwarden_service_running{instance="agent-0",service="redis"})";
  EXPECT_TRUE(waitFor(redisRunning, 1, 30s)) << get(exporterPort, "/probe?target=agent-0").out;
  ASSERT_EQ(run({"/bin/bash", kRedisScript, "stop", redisDir}).status, 0);
  redisStarted = false;
  // Tests running beside this one may have a Redis of their own; the agent
  // then truthfully still reports one running, and so must Prometheus.
  const int stillRunning = anyRedisServerRunning() ? 1 : 0;
  EXPECT_TRUE(waitFor(redisRunning, stillRunning, 30s)) << get(exporterPort, "/probe?target=agent-0").out;

  // Unknown targets are refused; nothing is fetched for them.
  ProcessResult unknown = get(exporterPort, "/probe?target=https://127.0.0.1:1");
  EXPECT_EQ(unknown.out, "unknown target\n\n400") << unknown.out;

  // Kept alive: after the first round no new handshake with the agents.
  EXPECT_TRUE(waitFor(R"(qvwarden_exporter_tls_handshakes_total{target="agent-0"})", 1, 30s));
  EXPECT_TRUE(waitFor(R"(increase(qvwarden_exporter_tls_handshakes_total{target="agent-1"}[10s]))", 0, 30s));

  // promtool finds no problem in a full probe answer or in the exporter's own metrics.
  for (const std::string& target : {std::string("/probe?target=agent-0"), std::string("/metrics")}) {
    ProcessResult body = run({"/usr/bin/curl", "-sS", "--max-time", "15", "-o", dir.file("answer.txt"),
                              "http://" + exporterAddress + target});
    ASSERT_EQ(body.status, 0) << body.err;
    ProcessResult check = run({"/bin/sh", "-c", kPromtool + " check metrics < " + dir.file("answer.txt")});
    EXPECT_EQ(check.status, 0) << target << ": " << check.out << check.err;
    EXPECT_EQ(check.out + check.err, "") << target;
  }
}

}  // namespace
}  // namespace qv
