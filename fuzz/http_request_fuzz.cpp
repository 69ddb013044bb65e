// Raw bytes of one connection through the agent's own server with the TLS
// layer left out: the header and body limits, target splitting, the security
// headers, both flood budgets, the route table start-up installs and the
// authentication wrapper of every protected route. Without the controller's
// private key nothing but "/health" may succeed. Every answer is well formed,
// carries the security headers and a status from the known set, nothing
// follows an answer that closed the connection, a refused signature gives a
// known reason, and the connection hook sees the connection open and close
// exactly once.
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "api/http_server.h"
#include "app/agent.h"
#include "core/config.h"
#include "core/id_source.h"
#include "core/log.h"
#include "core/runners.h"
#include "core/state_files.h"
#include "core/state_writer.h"
#include "fuzz_keys.h"
#include "fuzz_support.h"
#include "json/json.h"
#include "support/fake_clock.h"
#include "support/fakes/fake_broker_client.h"

namespace {

namespace http = boost::beast::http;
using namespace qv;

// Small, so inputs reach the 431 path; the agent's own limit is 65,536 bytes.
constexpr size_t kHeaderLimit = 1024;
constexpr size_t kAnswerBodyLimit = 1 << 20;

// The agent's own composition root, assembled but not serving: the fuzz
// input reaches its server through serveCleartextConnection.
struct FuzzAgent {
  testing::FakeClock clock;
  SystemCommandRunner runner;
  testing::FakeBrokerClient broker;
  RandomIdSource ids;
  PrivateStateWriter writer;
  std::mutex mu;
  std::map<uint64_t, std::vector<api::ConnectionState>> states;  // hook calls per connection
  std::unique_ptr<Agent> agent;

  FuzzAgent() {
    Config config;
    config.stateDir = qv::fuzz::scratchDirectory("http");
    config.name = "fuzz-agent";
    // Never bound: the input reaches the server through serveCleartextConnection.
    config.listen = "127.0.0.1:8799";
    config.token = "fuzz-bearer-credential-that-no-input-holds-0123456789";
    std::filesystem::remove(joinPath(config.stateDir, api::kKeysFileName));
    api::ServerLimits limits;
    limits.maxHeaderBytes = kHeaderLimit;
    // The empty-store warning is expected here; nothing else is written.
    static CapturingLogSink startupNotes;
    AgentOptions options;
    options.serverLimits = limits;
    options.workerThreads = 2;
    options.chooseLogSink = false;
    options.handleStopSignals = false;
    agent = std::make_unique<Agent>(std::move(config),
                                    AgentEffects{clock, runner, broker, ids, writer}, options);
    if (!startUntilServing()) {
      for (const auto& line : startupNotes.texts()) std::fprintf(stderr, "%s\n", line.c_str());
      qv::fuzz::propertyFailed("agent assembled", __FILE__, __LINE__);
    }
    // With a key enrolled the bearer credential admits nothing.
    qv::fuzz::enrolFixedController(agent->keys());
    // Record every hook call on the way to the connection budget.
    agent->server().setConnectionHook(
        [this, budget = agent->floodProtection().connections.hook()](
            const api::ConnectionInfo& info, api::ConnectionState state) {
          {
            std::lock_guard lock(mu);
            states[info.id].push_back(state);
          }
          return budget(info, state);
        });
  }

  // Every step before serving: the fuzz input is the only client.
  bool startUntilServing() { return agent->startBefore("listening line") == 0; }
};

const std::set<unsigned> kKnownStatuses = {100, 200, 400, 401, 403, 404, 405, 413, 429, 431};

bool hasHeader(const http::response<http::string_body>& res, std::string_view name,
               std::string_view value) {
  return res[name] == value;
}

// A refusal by the authentication wrapper states one of its reasons.
bool knownUnauthorized(std::string_view body) {
  if (body.empty() || body.back() != '\n') return false;
  body.remove_suffix(1);
  if (body == "request signing required" || body == "unauthorized" ||
      body == "duplicate request-signing header")
    return true;
  constexpr std::string_view kSignature = "signature: ";
  return body.starts_with(kSignature) &&
         qv::fuzz::kSigningRefusals.contains(body.substr(kSignature.size()));
}

// The health answer: only "/health" answers 200 to a caller without a key.
bool isHealthAnswer(std::string_view body) {
  auto parsed = parseJson(body);
  return parsed && parsed->is_object() && parsed->value("name", "") == "fuzz-agent" &&
         parsed->value("ok", false) == true;
}

void checkAnswers(std::string_view out, size_t inputSize) {
  bool closed = false;
  while (!out.empty()) {
    QV_FUZZ_CHECK(!closed);  // nothing may follow an answer that closed the connection
    http::response_parser<http::string_body> parser;
    parser.eager(false);
    parser.body_limit(kAnswerBodyLimit);
    boost::system::error_code ec;
    size_t used = parser.put(boost::asio::buffer(out.data(), out.size()), ec);
    QV_FUZZ_CHECK(!ec && parser.is_header_done());
    const auto& res = parser.get();
    const unsigned status = res.result_int();
    QV_FUZZ_CHECK(kKnownStatuses.contains(status));
    out.remove_prefix(used);
    if (status == 100) {
      QV_FUZZ_CHECK(parser.is_done());
      continue;
    }
    QV_FUZZ_CHECK(hasHeader(res, "Cache-Control", "no-store"));
    QV_FUZZ_CHECK(hasHeader(res, "X-Content-Type-Options", "nosniff"));
    QV_FUZZ_CHECK(hasHeader(res, "Referrer-Policy", "no-referrer"));
    QV_FUZZ_CHECK(res.has_content_length() && !res.chunked());
    // An answer to HEAD has the length but no body: the next answer (or the
    // end) follows the header at once. The agent's bodies never start so.
    bool headOnly = out.empty() || out.starts_with("HTTP/1.");
    std::string_view body;
    if (!headOnly && !parser.is_done()) {
      used = parser.put(boost::asio::buffer(out.data(), out.size()), ec);
      QV_FUZZ_CHECK(!ec && parser.is_done());
      out.remove_prefix(used);
      body = parser.get().body();
    } else if (!headOnly) {
      body = parser.get().body();
    }
    if (status == 200 && !headOnly) QV_FUZZ_CHECK(isHealthAnswer(body));
    if (status == 401 && !headOnly) QV_FUZZ_CHECK(knownUnauthorized(body));
    if (status == 431) QV_FUZZ_CHECK(inputSize >= kHeaderLimit);
    closed = !parser.get().keep_alive();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzAgent agent;
  // Budgets refill between inputs; within one input they apply as in service.
  agent.clock.advance(std::chrono::hours(1));
  api::ConnectionInfo peer;
  peer.remoteAddress = "198.51.100.7";
  peer.remotePort = 40000;
  std::string out = agent.agent->server().serveCleartextConnection(qv::fuzz::asText(data, size), peer);
  checkAnswers(out, size);

  std::lock_guard lock(agent.mu);
  QV_FUZZ_CHECK(agent.states.size() == 1);
  const auto& seen = agent.states.begin()->second;
  QV_FUZZ_CHECK(seen.front() == api::ConnectionState::kNew);
  QV_FUZZ_CHECK(seen.back() == api::ConnectionState::kClosed);
  QV_FUZZ_CHECK(std::count(seen.begin(), seen.end(), api::ConnectionState::kClosed) == 1);
  agent.states.clear();
  return 0;
}
