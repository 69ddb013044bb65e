/*
 * Covers the peer watchdog, which watches neighbouring hosts and power-cycles one through its
 * power controller once it has stayed silent for its failure time. A check that acts first asks
 * the controller for its status, then switches it off, waits offSeconds and switches it on with
 * one retry. It writes a receipt file whose entries enforce a cooldown across restarts, events and
 * audit records report each outcome, and a later answer raises the restore event. Fixture wires
 * the loop over fakes and a temporary state directory, and restart() rebuilds loop and receipts.
 * Separate tests cover the request built for each controller kind and the real port prober.
 */
#include "watchdog/peer_watchdog_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "core/state_files.h"
#include "core/time_text.h"
#include "support/fake_clock.h"
#include "support/fakes/fake_runner.h"
#include "support/fakes/fake_watchdog_host.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/fakes/recording_http_client.h"
#include "support/fakes/recording_watchdog_events.h"
#include "support/fakes/scripted_state_writer.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace qv::watchdog {
namespace {

using namespace std::chrono_literals;

class FakePolicies final : public PeerPolicySource {
 public:
  // cycle() wraps a new copy of the policy on each call, so later edits by a test reach only later
  // cycles; current() fails once the policy is disabled or its generation moves.
  PeerPolicyCycle cycle() const override { return {std::make_shared<const PeerWatchdog>(policy), generation}; }
  bool current(uint64_t g) const override { return policy.enabled && g == generation; }
  PeerWatchdog policy;
  uint64_t generation = 7;
};

class FakeProber final : public PeerProber {
 public:
  bool responding(const PeerWatch&) override {
    // during runs inside the probe, letting a test change the policy between a check's start and
    // its action.
    if (during) during();
    return answering;
  }
  bool answering = true;
  std::function<void()> during;
};

// A target that must stay silent for 300 s, with a plain URL controller and a 5 s off time.
PeerWatch box() {
  PeerWatch t;
  t.id = "box";
  t.name = "Box";
  t.host = "10.20.0.5";
  t.ports = {22, 443};
  t.failureSec = 300;
  t.power.kind = "http";
  t.power.statusURL = "http://10.1.1.8/status";
  t.power.offURL = "http://10.1.1.8/off";
  t.power.onURL = "http://10.1.1.8/on";
  t.power.offSeconds = 5;
  return t;
}

Result<OutboundAnswer> status(int code) {
  OutboundAnswer a;
  a.status = code;
  return a;
}
// A transport failure rather than an HTTP status.
Result<OutboundAnswer> lost() { return fail(ErrorKind::kTimedOut, "timed out"); }

struct Fixture {
  testing::TempDir dir;
  testing::FakeClock clock;
  testing::ScriptedStateWriter writer;
  testing::RecordingHttpClient http;
  HttpPeerPower power{http};
  FakeProber prober;
  FakePolicies policies;
  testing::FakeWatchdogHost host;
  testing::RecordingWatchdogEvents events;
  testing::RecordingAuditSink audit;
  std::unique_ptr<PeerCycleReceipts> receipts;
  std::unique_ptr<PeerWatchdogLoop> loop;
  PeerWatch target = box();

  Fixture() {
    policies.policy.enabled = true;
    policies.policy.targets = {target};
    host.setCaps(Caps{.allowActions = true, .allowReboot = true});
    restart();
  }
  // A fresh loop and receipts over the same state directory, as after an agent restart.
  void restart() {
    // The loop holds a reference to the receipts, so it is destroyed before they are replaced.
    loop.reset();
    receipts = std::make_unique<PeerCycleReceipts>(dir.path(), writer, clock);
    // Reads whatever the state directory holds now, which is how setups that write the file take
    // effect.
    receipts->load();
    loop = std::make_unique<PeerWatchdogLoop>(PeerWatchdogDeps{
        policies, prober, power, *receipts, host, events, audit, clock});
  }
  void check(std::stop_token stop = {}) { loop->checkPeerTarget(target, policies.generation, stop); }
  // Down from now, and checked again once failureSec has passed.
  void outage(std::stop_token stop = {}) {
    // The first check starts the outage; the second, failureSec later on the fake clock, is the
    // one that may act.
    prober.answering = false;
    check();
    clock.advance(std::chrono::seconds(target.failureSec));
    check(stop);
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    // Keeps only the last path segment, so requests compare as status, off and on.
    for (const auto& r : http.requests()) out.push_back(r.url.substr(r.url.rfind('/') + 1));
    return out;
  }
  std::string receiptFile() const {
    auto text = readPrivateRegularFileBounded(dir.file("peer-watchdog-cycles.json"), kStateFileLimit);
    // An absent or unreadable file compares as empty.
    return text ? *text : "";
  }
  int64_t now() { return unixSeconds(clock.now()); }
};

TEST(PeerWatchdogLoop, HandlingAnOutage) {
  const std::string kCycle =
      "Box had no ping or response on any watched port for 5 minutes; cycling its configured "
      "power controller once";
  struct Case {
    const char* what;
    std::function<void(Fixture&)> setup;
    std::vector<std::string> kinds;
    std::vector<std::string> requests;
    std::optional<bool> audited;  // the cycle's audit ok, or no audit record
    std::chrono::seconds slept;
  } cases[] = {
      {"controller answers", {}, {"peer_power_cycle"}, {"status", "off", "on"}, true, 5s},
      {"cooldown of an earlier cycle",
       [](Fixture& f) { f.dir.write("peer-watchdog-cycles.json", "{\"box\": " + std::to_string(f.now() - 1000) + "}"); f.restart(); },
       {"peer_recovery_suppressed"}, {}, std::nullopt, 0s},
      {"cooldown over", [](Fixture& f) { f.dir.write("peer-watchdog-cycles.json", "{\"box\": " + std::to_string(f.now() - 1500) + "}"); f.restart(); },
       {"peer_power_cycle"}, {"status", "off", "on"}, true, 5s},
      {"actions off", [](Fixture& f) { f.host.setCaps(Caps{.allowActions = false, .allowReboot = true}); },
       {"peer_recovery_blocked"}, {}, std::nullopt, 0s},
      {"reboots off", [](Fixture& f) { f.host.setCaps(Caps{.allowActions = true, .allowReboot = false}); },
       {"peer_recovery_blocked"}, {}, std::nullopt, 0s},
      {"status check 500", [](Fixture& f) { f.http.answer({status(500)}); },
       {"peer_recovery_blocked"}, {"status"}, std::nullopt, 0s},
      {"status check lost", [](Fixture& f) { f.http.answer({lost()}); },
       {"peer_recovery_blocked"}, {"status"}, std::nullopt, 0s},
      {"status 302 is an answer", [](Fixture& f) { f.http.answer({status(302), status(200)}); },
       {"peer_power_cycle"}, {"status", "off", "on"}, true, 5s},
      {"receipt write fails", [](Fixture& f) { f.writer.failing = true; },
       {"peer_recovery_suppressed"}, {"status"}, std::nullopt, 0s},
      {"damaged receipt file", [](Fixture& f) { f.dir.write("peer-watchdog-cycles.json", "{\"box\": "); },
       {"peer_recovery_suppressed"}, {"status"}, std::nullopt, 0s},
      {"negative receipt", [](Fixture& f) { f.dir.write("peer-watchdog-cycles.json", "{\"other\": -1}"); },
       {"peer_recovery_suppressed"}, {"status"}, std::nullopt, 0s},
      {"off fails, on still sent", [](Fixture& f) { f.http.answer({status(200), status(503), status(200)}); },
       {"peer_power_cycle", "peer_power_cycle_failed"}, {"status", "off", "on"}, false, 5s},
      {"off lost, on still sent", [](Fixture& f) { f.http.answer({status(200), lost(), status(200)}); },
       {"peer_power_cycle", "peer_power_cycle_failed"}, {"status", "off", "on"}, false, 5s},
      {"on fails once, sent again", [](Fixture& f) { f.http.answer({status(200), status(200), status(500), status(204)}); },
       {"peer_power_cycle"}, {"status", "off", "on", "on"}, true, 10s},
      {"on fails twice", [](Fixture& f) { f.http.answer({status(200), status(200), status(500)}); },
       {"peer_power_cycle", "peer_power_cycle_failed"}, {"status", "off", "on", "on"}, false, 10s},
      {"on answers 302", [](Fixture& f) { f.http.answer({status(200), status(200), status(302)}); },
       {"peer_power_cycle", "peer_power_cycle_failed"}, {"status", "off", "on", "on"}, false, 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    if (c.setup) c.setup(f);
    const std::string fileBefore = f.receiptFile();
    f.outage();
    EXPECT_EQ(f.events.kinds(), c.kinds);
    EXPECT_EQ(f.urls(), c.requests);
    EXPECT_EQ(f.clock.slept(), c.slept);
    auto records = f.audit.records();
    if (c.audited) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0], (testing::AuditRecord{"peer_power_cycle", "Box", "target=box", *c.audited}));
      EXPECT_EQ(f.events.events()[0], (testing::RaisedEvent{"critical", "peer_power_cycle", kCycle, "Box"}));
      // The clock advanced by each dwell, so the receipt, written before the dwell, is now minus
      // the seconds slept.
      EXPECT_EQ(*parseJson(f.receiptFile()), (Json{{"box", f.now() - c.slept.count()}}));
    } else {
      EXPECT_TRUE(records.empty());
      // This picks the receipt failures, which reach the controller only for its status; for them
      // the file must keep its earlier content.
      if (c.requests.size() == 1 && c.kinds[0] == "peer_recovery_suppressed") {
        EXPECT_EQ(f.events.events()[0].detail,
                  "Box power cycle was suppressed because the anti-loop receipt could not be persisted");
        EXPECT_EQ(f.receiptFile(), fileBefore) << "a damaged file is never overwritten";
      }
    }
    for (const auto& e : f.events.events()) EXPECT_EQ(e.key, "Box");
    // Later rounds of the same outage do nothing.
    f.events.clear();
    f.http.clear();
    // An hour later the same outage is still running and already handled, so the check neither
    // raises nor sends anything.
    f.clock.advance(3600s);
    f.check();
    EXPECT_TRUE(f.events.kinds().empty());
    EXPECT_TRUE(f.http.requests().empty());
    // The neighbour answers again: every handled outage ends with the restore event.
    f.prober.answering = true;
    f.check();
    EXPECT_EQ(f.events.events(),
              (std::vector<testing::RaisedEvent>{{"info", "peer_recovery_restored",
                                                  "Box is responding again after its delegated power cycle", "Box"}}));
  }
}

TEST(PeerWatchdogLoop, NothingBeforeFailureSecOnTheMonotonicClock) {
  Fixture f;
  f.prober.answering = false;
  f.check();
  // One second short of the 300 s failure time on the monotonic clock.
  f.clock.advance(299s);
  // A wall-clock jump does not shorten the wait.
  f.clock.setWall(f.clock.now() + std::chrono::hours(24));
  f.check();
  EXPECT_TRUE(f.events.kinds().empty());
  EXPECT_TRUE(f.http.requests().empty());
  f.prober.answering = true;
  f.check();
  EXPECT_TRUE(f.events.kinds().empty()) << "an outage that was not handled restores silently";
  f.prober.answering = false;
  f.check();
  // After a recovery the wait restarts, so 299 s into the new outage nothing is sent.
  f.clock.advance(299s);
  f.check();
  EXPECT_TRUE(f.http.requests().empty()) << "the recovery restarted the wait";
}

TEST(PeerWatchdogLoop, AReceiptSurvivesARestartAndHoldsTheNextOutage) {
  Fixture f;
  f.outage();
  ASSERT_EQ(f.events.kinds(), std::vector<std::string>{"peer_power_cycle"});
  f.restart();
  f.events.clear();
  f.http.clear();
  // The second outage acts 900 s after the first cycle, still inside the cooldown that the new
  // receipts read back from the file.
  f.clock.advance(600s);
  f.outage();
  EXPECT_EQ(f.events.events(),
            (std::vector<testing::RaisedEvent>{
                {"critical", "peer_recovery_suppressed",
                 "Box is still unresponsive; power cycle suppressed by the observer cooldown", "Box"}}));
  EXPECT_TRUE(f.http.requests().empty());
}

TEST(PeerWatchdogLoop, AHandRepairedReceiptFileCountsWithoutARestart) {
  Fixture f;
  // An unparsable file suppresses the cycle and is left as it is.
  f.dir.write("peer-watchdog-cycles.json", "garbage");
  f.outage();
  ASSERT_EQ(f.events.kinds(), std::vector<std::string>{"peer_recovery_suppressed"});
  f.prober.answering = true;
  f.check();
  // The file is rewritten by hand between outages, and the next outage reads it without a restart.
  f.dir.write("peer-watchdog-cycles.json", "{\"old\": " + std::to_string(f.now() - 700000) + "}");
  f.events.clear();
  f.outage();
  EXPECT_EQ(f.events.kinds().front(), "peer_power_cycle");
  // The new receipt is dated 5 s before now because of the single dwell, and the 700000 s old
  // entry is dropped.
  EXPECT_EQ(*parseJson(f.receiptFile()), (Json{{"box", f.now() - 5}})) << "entries past the longest cooldown go";
}

TEST(PeerWatchdogLoop, AStopInTheDwellStillSwitchesOn) {
  Fixture f;
  std::stop_source stop;
  f.prober.answering = false;
  f.check();
  f.clock.advance(300s);
  // With the stop already requested the dwell is skipped and slept stays 0, yet on is still sent
  // and the cycle is audited as successful.
  stop.request_stop();
  f.check(stop.get_token());
  EXPECT_EQ(f.urls(), (std::vector<std::string>{"status", "off", "on"}));
  EXPECT_EQ(f.clock.slept(), 0s);
  EXPECT_EQ(f.audit.records().at(0).ok, true);

  // Stopping, a failed "on" is not retried: the shutdown stays short.
  Fixture g;
  g.http.answer({status(200), status(200), status(500)});
  g.prober.answering = false;
  g.check();
  g.clock.advance(300s);
  g.check(stop.get_token());
  // While stopping, the failed on is not retried, so only one on request appears and the audit
  // records a failure.
  EXPECT_EQ(g.urls(), (std::vector<std::string>{"status", "off", "on"}));
  EXPECT_EQ(g.audit.records().at(0).ok, false);
  EXPECT_EQ(g.events.kinds().back(), "peer_power_cycle_failed");
}

TEST(PeerWatchdogLoop, AReplacedPolicyStopsTheCheck) {
  Fixture f;
  f.prober.answering = false;
  f.check();
  f.clock.advance(300s);
  // Bumping the generation mid-probe and, next, disabling the policy mid-probe each make the check
  // drop its action.
  f.prober.during = [&f] { ++f.policies.generation; };
  f.check();
  f.prober.during = [&f] { f.policies.policy.enabled = false; };
  f.check();
  EXPECT_TRUE(f.events.kinds().empty());
  EXPECT_TRUE(f.http.requests().empty());
}

TEST(PeerWatchdogLoop, RunOnceChecksEveryTargetOfAnEnabledPolicy) {
  Fixture f;
  int probes = 0;
  f.prober.during = [&probes] { ++probes; };
  PeerWatch second = box();
  second.id = "two";
  f.policies.policy.targets.push_back(second);
  // With two targets one round probes each once; a disabled policy probes none.
  f.loop->runOnce({});
  EXPECT_EQ(probes, 2);
  f.policies.policy.enabled = false;
  f.loop->runOnce({});
  EXPECT_EQ(probes, 2);
  // 60 s while intervalSec is unset, and the set value afterwards.
  EXPECT_EQ(f.loop->interval(), 60s);
  f.policies.policy.intervalSec = 45;
  EXPECT_EQ(f.loop->interval(), 45s);
}

TEST(PeerPowerRequest, RequestsPerKindAndOperation) {
  auto controller = [](const char* kind, const char* base, const char* entity, const char* token = "") {
    PeerPowerController c;
    c.kind = kind;
    c.baseURL = base;
    c.entity = entity;
    c.token = token;
    c.offSeconds = 2;
    return c;
  };
  // The plain URL kind is matched regardless of case, and its URLs are used after trimming spaces.
  PeerPowerController http = controller("HTTP", "", "");
  http.statusURL = " http://10.0.0.9/s ";
  http.onURL = "http://10.0.0.9/on?x=1";
  http.offURL = "https://[fd00::9]/off";
  using Op = PeerPowerOperation;
  struct Case {
    PeerPowerController c;
    Op op;
    std::string method, url, body;
    bool bearer;
  } cases[] = {
      {http, Op::kStatus, "GET", "http://10.0.0.9/s", "", false},
      {http, Op::kOn, "GET", "http://10.0.0.9/on?x=1", "", false},
      {http, Op::kOff, "GET", "https://[fd00::9]/off", "", false},
      {controller("shelly", "10.0.0.7", ""), Op::kStatus, "GET", "http://10.0.0.7/relay/0", "", false},
      {controller("shelly", "10.0.0.7", "1"), Op::kOn, "GET", "http://10.0.0.7/relay/1?turn=on", "", false},
      {controller("shelly", "fd00::9", ""), Op::kOff, "GET", "http://[fd00::9]/relay/0?turn=off", "", false},
      {controller("tasmota", "10.0.0.6", ""), Op::kStatus, "GET", "http://10.0.0.6/cm?cmnd=Power1", "", false},
      {controller("tasmota", "10.0.0.6", "2"), Op::kOff, "GET", "http://10.0.0.6/cm?cmnd=Power2%20Off", "", false},
      {controller("tasmota", "fe80::2", "12"), Op::kOn, "GET", "http://[fe80::2]/cm?cmnd=Power12%20On", "", false},
      {controller("homeassistant", "http://10.0.0.2:8123//", "switch.rack_1", "tok"), Op::kStatus, "GET",
       "http://10.0.0.2:8123/api/states/switch.rack_1", "", true},
      {controller("homeassistant", "http://10.0.0.2:8123", "switch.rack_1", "tok"), Op::kOff, "POST",
       "http://10.0.0.2:8123/api/services/switch/turn_off", R"({"entity_id":"switch.rack_1"})", true},
      {controller("homeassistant", "https://[fd00::2]", "light.x", "tok"), Op::kOn, "POST",
       "https://[fd00::2]/api/services/light/turn_on", R"({"entity_id":"light.x"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = peerPowerRequest(c.c, c.op);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->url, c.url);
    EXPECT_EQ(r->body, c.body);
    if (c.bearer) {
      EXPECT_EQ(r->headers, (std::vector<std::pair<std::string, std::string>>{
                                {"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}}));
    } else {
      EXPECT_TRUE(r->headers.empty());
    }
  }
  // Percent-encoding covers spaces, slashes, query separators and the percent sign itself.
  EXPECT_EQ(percentEncode("a b/c?d&e%"), "a%20b%2Fc%3Fd%26e%25");
  auto unknown = peerPowerRequest(controller("x10", "10.0.0.1", ""), Op::kStatus);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "unsupported power controller");
  // A public address is refused even for a known kind.
  auto publicHost = peerPowerRequest(controller("shelly", "8.8.8.8", ""), Op::kOn);
  ASSERT_FALSE(publicHost.has_value());
  EXPECT_EQ(publicHost.error().message, "power controller URLs must use a literal private-network IP address");
}

// A listener on 127.0.0.1 whose accept queue is full: further connections
// are never completed, as on a host that has stopped serving.
struct SilentPort {
  UniqueFd listener;
  std::vector<UniqueFd> fillers;
  uint16_t port = 0;
  SilentPort() {
    listener = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener.get(), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Backlog 0 and up to four connects of 200 ms each: the loop stops at the first connect that
    // does not complete, which shows the queue is full.
    for (int i = 0; i < 4; ++i) {
      if (peerPortAnswers("127.0.0.1", port, 200ms) == false) break;
    }
  }
};

TEST(PeerProbe, RefusedAndSilentPortsAreNoAnswerAnOpenOneIs) {
  SilentPort silent;
  EXPECT_FALSE(peerPortAnswers("127.0.0.1", silent.port, 300ms)) << "full accept queue";
  // Nothing listens on a free port, so the connection is refused.
  EXPECT_FALSE(peerPortAnswers("127.0.0.1", testing::freePort(), 300ms)) << "refused";
  UniqueFd open(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(open.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(open.get(), 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(open.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  EXPECT_TRUE(peerPortAnswers("127.0.0.1", ntohs(addr.sin_port), 2500ms));

  // The prober: ping first, then the ports in turn.
  testing::FakeRunner runner;
  PeerWatch t = box();
  t.host = "127.0.0.1";
  t.ports = {testing::freePort(), ntohs(addr.sin_port)};
  // Ping fails through the fake runner until it is answered, so this call relies on the ports: the
  // free one refuses and the listening one answers.
  SystemPeerProber prober(runner, "/usr/bin/ping", {.connect = 300ms});
  EXPECT_TRUE(prober.responding(t)) << "the second port opens";
  t.ports = {silent.port, testing::freePort()};
  EXPECT_FALSE(prober.responding(t));
  // With the ping answered (exit status 0), a silent and a refused port no longer matter.
  runner.answer("/usr/bin/ping -c 1 -W 2 -- 127.0.0.1", "1 received", 0);
  EXPECT_TRUE(prober.responding(t)) << "a ping answer is enough";
  EXPECT_EQ(runner.calls().back(), "/usr/bin/ping -c 1 -W 2 -- 127.0.0.1");
}

}  // namespace
}  // namespace qv::watchdog
