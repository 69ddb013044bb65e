// Signed self-update for real, on a systemd host of the test's own: the
// packaged agent (Restart=always) installs a signed 1.30.0 served from a
// release server on the host's own loopback, exits 0 and is started again by
// systemd as the new executable, healthy after the 30-second hold. A 1.31.0
// that passes its self-test but ends with an error in its hold is started
// again by systemd, which counts as its second start: the previous
// executable is restored byte for byte and runs, and the receipt says
// "rolled_back". It waits out the hold (label slow).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "api/request_signing.h"
#include "base/unique_fd.h"
#include "hosts/packaged_host.h"
#include "support/release_server.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// A release server listening on the loopback of the network namespace of
// process `pid`: the listening socket belongs to the namespace of the thread
// that makes it.
std::unique_ptr<ReleaseServer> releaseServerInNetworkOf(pid_t pid) {
  std::unique_ptr<ReleaseServer> server;
  std::thread([&] {
    UniqueFd ns(::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
    if (ns.get() >= 0 && ::setns(ns.get(), CLONE_NEWNET) == 0)
      server = std::make_unique<ReleaseServer>();
  }).join();
  return server;
}

class SelfUpdateOnSystemd : public PackagedHostTest {
 protected:
  void SetUp() override {
    PackagedHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    release = *api::SigningKey::generate();
    ASSERT_TRUE(
        packaged->configure("initcaps=all\nrelease_key=" + api::base64Encode(release.publicKey())));
    Json caps = ctl().request("POST", "/caps", R"({"allowUpdate":true})");
    ASSERT_EQ(caps["allowUpdate"], true) << caps;
    // An updater key of its own, added by the controller.
    updater = std::make_unique<ControllerSession>(QV_CTL_BINARY, dir.file("updater"),
                                                  packaged->port(), host().networkLauncher());
    for (const std::vector<std::string>& step : {std::vector<std::string>{"keygen"}, {"pin"}}) {
      ProcessResult r = updater->run(step);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    ProcessResult pub = updater->run({"pubkey"});
    ASSERT_EQ(pub.status, 0) << pub.err;
    // "public key: BASE64" is its second line.
    const size_t at = pub.out.find("public key: ");
    ASSERT_NE(at, std::string::npos) << pub.out;
    const std::string publicKey = pub.out.substr(at + 12, pub.out.find('\n', at) - at - 12);
    ProcessResult added =
        ctl().run({"add-key", publicKey, "--label", "updater", "--role", "updater"});
    ASSERT_EQ(added.status, 0) << added.err << added.out;
    server = releaseServerInNetworkOf(host().initPid());
    ASSERT_NE(server, nullptr);
  }

  // Serves `candidate` and asks for it, signed, as the updater.
  Json update(const std::string& candidate) {
    ReleaseAnswer answer;
    answer.body = candidate;
    server->serve(answer);
    Json action = {{"op", "update"},
                   {"url", server->url()},
                   {"sha256", api::sha256Hex(candidate)},
                   {"sig", api::base64Encode(*release.sign(candidate))},
                   {"tlsFingerprint", server->fingerprint()}};
    return updater->request("POST", "/action", action.dump());
  }

  // The version "/health" reports, waiting (bounded) for `want`.
  bool serving(const std::string& want, std::chrono::seconds limit) {
    return eventually([&] { return healthVersion() == want; }, limit, 500ms);
  }

  std::string healthVersion() {
    auto parsed = parseJson(packaged->unsignedGet("/health").out);
    return parsed && parsed->is_object() ? parsed->value("version", "") : "";
  }

  // The receipt, or an empty object while the agent is between two runs.
  Json receipt() {
    auto parsed = parseJson(ctl().run({"request", "GET", "/update-receipt"}).out);
    return parsed && parsed->is_object() ? *parsed : Json::object();
  }
  std::string agentJournal() { return host().run("journalctl -u qvwarden --no-pager -n 40").out; }
  std::string executable() { return readWholeFile(packaged->statePath() + "/bin/qvwarden"); }

  api::SigningKey release;
  std::unique_ptr<ControllerSession> updater;
  std::unique_ptr<ReleaseServer> server;
};

TEST_F(SelfUpdateOnSystemd, AGoodReleaseSettlesHealthyAndABadOneIsRolledBack) {
  const std::string next = readWholeFile(QV_NEXT_BINARY);
  const std::string failing = readWholeFile(QV_FAILING_BINARY);
  ASSERT_TRUE(serving("1.29.0", 30s));

  Json installed = update(next);
  ASSERT_EQ(installed.value("ok", false), true) << installed;
  ASSERT_TRUE(serving("1.30.0", 60s)) << "systemd did not start the new executable";
  EXPECT_EQ(executable(), next);
  EXPECT_EQ(receipt().value("state", ""), "pending");
  EXPECT_TRUE(eventually([&] { return receipt().value("state", "") == "healthy"; }, 90s, 2s))
      << receipt();
  EXPECT_EQ(packaged->unitProperty("qvwarden", "ActiveState"), "active");

  Json bad = update(failing);
  ASSERT_EQ(bad.value("ok", false), true) << bad;
  // 1.31.0 runs, ends with its error, and its second start restores 1.30.0.
  EXPECT_TRUE(eventually([&] { return receipt().value("state", "") == "rolled_back"; }, 120s, 2s))
      << receipt();
  ASSERT_TRUE(serving("1.30.0", 60s));
  EXPECT_EQ(executable(), next) << "the previous executable was not restored byte for byte";
  Json rolledBack = receipt();
  EXPECT_EQ(rolledBack.value("toVersion", ""), "1.31.0") << rolledBack;
  EXPECT_FALSE(rolledBack.value("reason", "").empty()) << rolledBack;
  auto rollbacks = auditRecords(packaged->statePath(), "update_rollback");
  ASSERT_EQ(rollbacks.size(), 1u);
  EXPECT_EQ(rollbacks[0].value("ok", false), true);
}

}  // namespace
}  // namespace qv::testing
