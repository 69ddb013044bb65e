// Signed access to the running agent through qvwarden-ctl, as an operator
// works: create a key, pin the certificate, enrol with the bearer credential,
// then signed requests; the role table, revocation, credential rotation across
// a restart and the audit records each success leaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "support/agent_process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::ProcessResult;
using testing::readWholeFile;
using testing::TempDir;

// Holds the shared test token as a std::string so it can be concatenated and used as startAgent's
// default.
const std::string kToken(testing::kAgentTestToken);

// Each test gets its own temporary folder, a state path inside it and one free port chosen at
// construction.
class SignedAccess : public ::testing::Test {
 protected:
  TempDir dir;
  std::string state = dir.file("state");
  uint16_t port = testing::freePort();
  std::unique_ptr<testing::AgentProcess> agent;

  // On the same port each time: the controller's pin belongs to one address.
  void startAgent(const std::string& token = kToken) {
    // A new AgentProcess replaces any earlier one, and the test goes on only once ready() holds.
    agent = std::make_unique<testing::AgentProcess>(
        testing::AgentSettings{.state = state, .token = token, .port = port});
    ASSERT_TRUE(agent->ready());
  }
  void stopAgent() {
    // stop() must succeed; reset then drops the object, so startAgent can make a fresh one.
    ASSERT_TRUE(agent->stop());
    agent.reset();
  }

  // qvwarden-ctl with this test's directory and agent; `key` picks the key file.
  ProcessResult ctl(std::vector<std::string> args, const std::string& key = "controller.key") {
    // Directory, agent URL and key path always come before the subcommand's arguments. The run has
    // only PATH in its environment and a 30-second limit.
    std::vector<std::string> argv = {QV_CTL_BINARY, "--dir", dir.file("ctl"), "--agent",
                                     "https://127.0.0.1:" + std::to_string(port), "--key",
                                     dir.file("ctl/" + key)};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::runProcess(argv, testing::pathOnlyEnvironment(), 30s);
  }
  std::string publicKey(const std::string& key) {
    // keygen writes the key file named by key. The result is taken from its "public key:" line, or
    // "" if that line is missing.
    ProcessResult r = ctl({"keygen"}, key);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.out, m, std::regex("public key: (\\S+)\n")));
    return m.empty() ? "" : m[1].str();
  }
  std::string keyID(const std::string& key) {
    ProcessResult r = ctl({"pubkey"}, key);
    std::smatch m;
    // The id must be 32 lower-case hex characters, read from pubkey's "key id:" line.
    EXPECT_TRUE(std::regex_search(r.out, m, std::regex("key id: ([0-9a-f]{32})\n"))) << r.err;
    return m.empty() ? "" : m[1].str();
  }
  std::vector<std::string> auditOps() {
    std::vector<std::string> ops;
    // A missing actions.log counts as no records. Otherwise every "op" value is collected in file
    // order.
    std::string log = std::filesystem::exists(state + "/actions.log") ? readWholeFile(state + "/actions.log") : "";
    std::regex op("\"op\":\"([a-z_]+)\"");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), op); it != std::sregex_iterator(); ++it) {
      ops.push_back((*it)[1].str());
    }
    return ops;
  }
  void expectAnswer(const ProcessResult& r, int status, const std::string& body, const char* what) {
    EXPECT_EQ(r.err, "HTTP " + std::to_string(status) + "\n") << what;
    EXPECT_EQ(r.out, body) << what;
    // The tool prints "HTTP <status>" on stderr and the body on stdout, and exits 0 for any 2xx
    // status and 1 otherwise.
    EXPECT_EQ(r.status, status / 100 == 2 ? 0 : 1) << what;
  }
};

TEST_F(SignedAccess, BootstrapRolesRevocationAndAudit) {
  startAgent();
  // With an empty key store, the agent warns at start-up that no controller key is enrolled.
  EXPECT_NE(agent->process().err().find("qvwarden: no approved controller key is enrolled"),
            std::string::npos);
  // The controller's public key isn't kept here; later steps sign with its key file or read the
  // key back with pubkey.
  publicKey("controller.key");
  std::string observerKey = publicKey("observer.key");
  std::string updaterKey = publicKey("updater.key");
  // pin stores the agent's certificate fingerprint before any request, and every later call relies
  // on it.
  ASSERT_EQ(ctl({"pin"}).status, 0);
  std::string tokenFile = dir.write("token", kToken + "\n");
  std::string wrongCase = dir.write("wrong", "bearer " + kToken);

  struct Step {
    const char* what;
    std::vector<std::string> args;
    std::string key;
    int status;
    std::string body;  // exact answer body; "*" when only the status counts
  };
  // The steps run in order and build on each other. Before enrol, signed, unsigned and bearer
  // attempts are refused; enrol adds the controller; the add-key steps then grant the roles the
  // later steps test.
  const std::vector<Step> beforeEnrolment = {
      {"signed by an unknown key", {"request", "GET", "/metrics"}, "controller.key", 401,
       "signature: signing key not approved\n"},
      {"unsigned read", {"request", "--unsigned", "GET", "/metrics"}, "controller.key", 401,
       "request signing required\n"},
      {"Bearer in another letter case",
       {"request", "--unsigned", "--header", "Authorization: bearer " + kToken, "POST", "/keys",
        "{\"publicKeyBase64\":\"" + observerKey + "\",\"label\":\"x\"}"},
       "controller.key", 401, "unauthorized\n"},
      {"bootstrap of an observer",
       {"request", "--unsigned", "--bearer-file", tokenFile, "POST", "/keys",
        "{\"publicKeyBase64\":\"" + observerKey + "\",\"label\":\"x\",\"role\":\"observer\"}"},
       "controller.key", 400, "bootstrap may enroll only the first controller key\n"},
      {"enrolment", {"enroll", "--label", "ops", "--token-file", tokenFile}, "controller.key", 200, "*"},
      {"bootstrap once a key exists",
       {"request", "--unsigned", "--bearer-file", tokenFile, "POST", "/keys",
        "{\"publicKeyBase64\":\"" + updaterKey + "\",\"label\":\"x\"}"},
       "controller.key", 401, "request signing required\n"},
      {"duplicate signing header", {"request", "--header", "X-Qv-Nonce: abcdefgh", "GET", "/metrics"},
       "controller.key", 401, "duplicate request-signing header\n"},
      {"signed read", {"request", "GET", "/metrics"}, "controller.key", 200, "*"},
      {"enrol an observer", {"add-key", observerKey, "--label", "watch", "--read-only"},
       "controller.key", 200, "*"},
      {"enrol an updater", {"add-key", updaterKey, "--label", "upd", "--role", "updater"},
       "controller.key", 200, "*"},
      {"observer reads metrics", {"request", "GET", "/metrics"}, "observer.key", 200, "*"},
      {"observer lists keys", {"keys"}, "observer.key", 403, "controller role required\n"},
      {"observer rotates the credential", {"rotate-credential", "--token-file", tokenFile},
       "observer.key", 403, "controller role required\n"},
      {"updater reads metrics", {"request", "GET", "/metrics"}, "updater.key", 403,
       "updater role cannot read monitoring data\n"},
      {"updater lists keys", {"keys"}, "updater.key", 403, "controller role required\n"},
      {"revoking the last controller", {"revoke", ""}, "controller.key", 409,
       "cannot revoke the last controller key; enroll its replacement first\n"},
      {"re-enrolling the last controller as an observer",
       {"add-key", "", "--label", "ops", "--role", "observer"}, "controller.key", 409,
       "cannot change the role of the last controller key; enroll its replacement first\n"},
      {"revoking the observer", {"revoke", ""}, "observer.key", 200, "{\"schema\":1,\"ok\":true}\n"},
  };
  // Each step is copied, so its key-id or public-key placeholder can be filled in without changing
  // the table.
  for (Step step : beforeEnrolment) {
    // The empty key id becomes the controller's own id for the 409 case and the observer's id for
    // the other revoke step.
    if (step.args[0] == "revoke") step.args[1] = keyID(step.status == 409 ? "controller.key" : "observer.key");
    // An empty public key is replaced with the controller key's own, read with pubkey, so that
    // step tries to re-enrol the last controller as an observer.
    if (step.args[0] == "add-key" && step.args[1].empty()) {
      ProcessResult r = ctl({"pubkey"});
      std::smatch m;
      std::regex_search(r.out, m, std::regex("public key: (\\S+)\n"));
      step.args[1] = m[1].str();
    }
    // Revocations and listings are made by the controller; the key column says whose key is named.
    std::string signer = step.args[0] == "revoke" ? "controller.key" : step.key;
    ProcessResult r = ctl(step.args, signer);
    // The body is printed with a status mismatch to show why the status differed.
    EXPECT_EQ(r.err, "HTTP " + std::to_string(step.status) + "\n") << step.what << ": " << r.out;
    if (step.body != "*") {
      EXPECT_EQ(r.out, step.body) << step.what;
    }
    EXPECT_EQ(r.status, step.status / 100 == 2 ? 0 : 1) << step.what;
  }

  // The updater passes the wrapper on POST /action: the handler is the one that refuses the body.
  expectAnswer(ctl({"request", "POST", "/action", "{"}, "updater.key"), 400, "bad json\n", "updater action");
  // The updater may reach POST /action, but a GET on the same path is refused as needing the
  // controller role.
  expectAnswer(ctl({"request", "GET", "/action"}, "updater.key"), 403, "controller role required\n",
               "updater GET /action");

  // One record per success, none for the refusals.
  EXPECT_EQ(auditOps(), (std::vector<std::string>{"key_enroll", "key_enroll", "key_enroll", "key_revoke"}));
  ProcessResult listed = ctl({"keys"});
  // The listing still shows the updater, labelled "upd", and no longer the revoked observer,
  // labelled "watch".
  EXPECT_NE(listed.out.find("\"label\":\"upd\",\"addedAt\""), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("\"label\":\"watch\""), std::string::npos) << listed.out;
}

TEST_F(SignedAccess, OversizedUnsignedBodyIsTooLargeBeforeUnauthenticated) {
  startAgent();
  ASSERT_EQ(ctl({"pin"}).status, 0);
  // The body is 8,388,609 bytes, one more than 8 × 1024 × 1024. Expecting 413 rather than 401
  // means size is checked before authentication.
  std::string big = dir.write("big.json", std::string(8'388'609, 'x'));
  // A shell runs the tool so the large file reaches stdin by redirection, with "-" as the body
  // argument. No --key is given because the request is unsigned.
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   std::string(QV_CTL_BINARY) + " --dir " + dir.file("ctl") +
                                       " --agent https://127.0.0.1:" + std::to_string(port) +
                                       " request --unsigned POST /keys - < " + big};
  ProcessResult r = testing::runProcess(argv, testing::pathOnlyEnvironment(), 60s);
  EXPECT_EQ(r.err, "HTTP 413\n");
  EXPECT_EQ(r.out, "request body too large\n");
}

TEST_F(SignedAccess, RotationPersistsAcrossARestartWithAnotherConfiguredToken) {
  startAgent();
  publicKey("controller.key");
  ASSERT_EQ(ctl({"pin"}).status, 0);
  std::string tokenFile = dir.write("token", kToken);
  ASSERT_EQ(ctl({"enroll", "--token-file", tokenFile}).status, 0);
  const std::string rotated = "rotated-credential-" + std::string(14, 'R');  // 32 characters
  std::string rotatedFile = dir.write("rotated", rotated + "\n");
  // A 31-character replacement is refused with 400. It leaves no audit record, as the later
  // auditOps check shows.
  expectAnswer(ctl({"rotate-credential", "--token-file", dir.write("short", std::string(31, 'a'))}), 400,
               "invalid replacement token\n", "31 characters");
  expectAnswer(ctl({"rotate-credential", "--token-file", rotatedFile}), 200, "{\"schema\":1,\"ok\":true}\n",
               "rotation");
  // The rotated credential is written to state/auth-token, followed by a newline.
  EXPECT_EQ(readWholeFile(state + "/auth-token"), rotated + "\n");
  EXPECT_EQ(auditOps(), (std::vector<std::string>{"key_enroll", "credential_rotate"}));
  stopAgent();

  // The operator resets the keys; the rotated credential, not the configured one, enrols again.
  std::filesystem::remove(state + "/keys.json");
  // The restart brings a different configured token. With keys.json gone, the store is empty and
  // enrolment is open again.
  startAgent("another-configured-token-0123456789");
  std::string configured = dir.write("configured", "another-configured-token-0123456789");
  // Neither the new configured token nor the original one enrols; only the rotated credential kept
  // in auth-token does.
  expectAnswer(ctl({"enroll", "--token-file", configured}), 401, "unauthorized\n", "configured token");
  expectAnswer(ctl({"enroll", "--token-file", tokenFile}), 401, "unauthorized\n", "old token");
  ProcessResult ok = ctl({"enroll", "--token-file", rotatedFile});
  EXPECT_EQ(ok.err, "HTTP 200\n") << ok.out;
}

TEST_F(SignedAccess, PinMismatchIsRefusedBeforeAnyRequest) {
  startAgent();
  publicKey("controller.key");
  std::filesystem::create_directories(dir.file("ctl"));
  // A pin of 64 'a' characters for the right URL can't match the agent's certificate.
  dir.write("ctl/agent.json", "{\"url\":\"https://127.0.0.1:" + std::to_string(port) +
                                  "\",\"fingerprint\":\"" + std::string(64, 'a') + "\"}");
  ProcessResult r = ctl({"keys"});
  // Exit status 3 means the pin didn't match, and stdout stays empty because no request was sent.
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("does not match the pinned fingerprint"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  // Pinning again over a different stored pin needs --replace.
  EXPECT_EQ(ctl({"pin"}).status, 3);
  EXPECT_EQ(ctl({"pin", "--replace"}).status, 0);
  // After re-pinning, the TLS check passes and the agent answers with 401, since no key has been
  // enrolled.
  EXPECT_EQ(ctl({"request", "GET", "/metrics"}).err, "HTTP 401\n");
}

TEST(SignedAccessStartup, KeyStoreWithoutControllerEndsStartUp) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("state"));
  // An observer-only store: its key id is the SHA-256 prefix of this all-zero key.
  dir.write("state/keys.json",
            "[{\"keyID\":\"66687aadf862bd776c8fc18b8e9f8e20\",\"publicKeyBase64\":"
            "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\"label\":\"o\",\"addedAt\":"
            "\"2026-01-01T00:00:00Z\",\"role\":\"observer\",\"readOnly\":true}]");
  // A store without any controller key ends start-up with status 1 and the approved-key error.
  ProcessResult r = testing::runAgentToEnd({.state = dir.file("state")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("qvwarden: approved controller key error: approved-key store has no controller key\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace qv
