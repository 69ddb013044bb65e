// Request-signing costs: verifySigned on one core (the full path of a valid
// request: header checks, window, Ed25519 verification, nonce cache), and the
// end-to-end latency of one signed GET through qvwarden-ctl's code against a
// running agent on loopback (key file, signing, TLS handshake with the pin
// check, request and answer).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/key_store.h"
#include "api/request_signing.h"
#include "core/audit_sink.h"
#include "core/clock.h"
#include "ctl/ctl_commands.h"

extern char** environ;

namespace {

using qv::api::KeyStore;
using qv::api::SignatureHeaders;
using qv::api::SigningKey;

constexpr size_t kBatch = qv::api::kNoncesPerKey;  // one key's share of the replay cache

// The enrolment is set-up, not what is measured; its audit record goes nowhere.
class DiscardingAuditSink final : public qv::AuditSink {
 public:
  void append(std::string_view, std::string_view, std::string_view, bool) override {}
};

// Measures verifySigned alone: the store, key and signed headers are built with timing paused, and
// each timed iteration verifies one request never seen before, so no verification is a replay.
void BM_VerifySigned(benchmark::State& state) {
  // A per-process scratch directory holds the store's keys.json and is removed when the benchmark
  // ends.
  std::string dir = std::filesystem::temp_directory_path() / ("qv-bench-sign-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  qv::SystemClock clock;
  DiscardingAuditSink audit;
  KeyStore store(dir + "/keys.json", clock, audit);
  (void)store.load();
  // A fixed 32-byte seed gives the same key on every run; addRole registers its base64 public key
  // so the store can check its signatures.
  auto key = SigningKey::fromSeed(std::string(32, '\x11'));
  (void)store.addRole(qv::api::base64Encode(key->publicKey()), "bench", "controller");
  const std::string target = "/metrics?detail=1";
  const std::string body;

  std::vector<SignatureHeaders> batch;
  // round starts at -1 so the first batch is round 0; each batch is signed at base + round * 121
  // seconds.
  int64_t base = 1'765'800'000;
  int64_t round = -1;
  // Starting i at kBatch makes the first iteration build a batch before anything is timed.
  size_t i = kBatch;
  for (auto _ : state) {
    if (i == kBatch) {
      // A fresh batch 121 s later: the previous nonces age out of the cache.
      state.PauseTiming();
      ++round;
      batch.clear();
      for (size_t n = 0; n < kBatch; ++n) {
        // Nonces are bench-<round>-<n>, unique across rounds: round 2, n 5 gives bench-2-5.
        batch.push_back(*qv::api::signRequest(*key, "GET", target, body, base + round * 121,
                                              "bench-" + std::to_string(round) + "-" + std::to_string(n)));
      }
      i = 0;
      state.ResumeTiming();
    }
    const SignatureHeaders& h = batch[i++];
    // The verifier's clock is set to the batch's signing time, so the window check passes whatever
    // the real clock says.
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(base + round * 121));
    auto check = store.verifySigned("GET", target, body, {h.keyID, h.timestamp, h.nonce, h.signature}, now);
    // Any outcome but kValid stops the run with its reason, so the timings cover only successful
    // verifications.
    if (check.outcome != qv::api::SignedCheck::Outcome::kValid) {
      state.SkipWithError(("verification failed: " + check.reason).c_str());
      break;
    }
    benchmark::DoNotOptimize(check);
  }
  // One verification per iteration, so items per second in the report is verifications per second.
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_VerifySigned)->Unit(benchmark::kMicrosecond);

// Runs one ctl command with empty input and discarded output; only its exit status is used.
int ctl(const std::vector<std::string>& args) {
  std::istringstream in;
  std::ostringstream out, err;
  return qv::ctl::runCtl(args, in, out, err);
}

// Starts an agent with a scratch state directory, waits until it answers, sets up a controller key
// through ctl, then times whole signed GET /keys runs.
void BM_SignedGetEndToEnd(benchmark::State& state) {
  std::string dir = std::filesystem::temp_directory_path() / ("qv-bench-e2e-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string port = "18931";
  const std::string token = "bench-bootstrap-token-0123456789abcdef";
  // The agent sees only these four variables; envp points into env's strings, so env must outlive
  // the spawn.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QVWARDEN_STATE=" + dir + "/state",
                                  "QVWARDEN_LISTEN=127.0.0.1:" + port, "QVWARDEN_TOKEN=" + token};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string agentPath = QV_AGENT_BINARY;
  char* argv[] = {agentPath.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, agentPath.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    state.SkipWithError("cannot start the agent");
    return;
  }
  posix_spawn_file_actions_destroy(&actions);

  const std::vector<std::string> common = {"--dir", dir + "/ctl", "--agent", "https://127.0.0.1:" + port};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = common;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  bool up = false;
  // Polls fingerprint up to 200 times 50 ms apart, about 10 s, until the agent answers.
  for (int n = 0; n < 200 && !up; ++n) {
    up = ctl(with({"fingerprint"})) == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::filesystem::create_directories(dir + "/ctl");
  std::string tokenFile = dir + "/token";
  { std::ofstream(tokenFile) << token; }
  // keygen, pin and enroll run in that order, each only if the one before returned 0; a failure
  // skips the benchmark instead of timing failures.
  bool ready = up && ctl(with({"keygen"})) == 0 && ctl(with({"pin"})) == 0 &&
               ctl(with({"enroll", "--token-file", tokenFile})) == 0;
  if (!ready) {
    state.SkipWithError("agent setup failed");
  } else {
    for (auto _ : state) {
      // Each iteration is a whole ctl run: key file, signing, handshake, request and answer.
      if (ctl(with({"request", "GET", "/keys"})) != 0) {
        state.SkipWithError("signed GET failed");
        break;
      }
    }
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SignedGetEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(100);  // within the 120 per minute budget of "/keys" reads

}  // namespace

BENCHMARK_MAIN();
