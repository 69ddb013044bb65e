/*
 * Table-driven tests for Evaluator. Each Case is a series of Steps; each step edits a fresh
 * quiet() snapshot and lists the expected events as "+id severity value" or "-id severity value"
 * strings. The Evaluator remembers raised conditions between evaluate calls. A condition therefore
 * raises once and stays silent while it holds, and when it clears, it reports the record it was
 * raised with. The file also checks the event JSON, clearing from conditions handed to a new
 * Evaluator, and fmtPct's truncation.
 */
#include "monitor/evaluate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_clock.h"

namespace qv::monitor {
namespace {

// "+id severity value" for a raise, "-id severity value" for a clear.
std::string describe(const Event& e) {
  char value[32];
  // %g keeps the value short: 90 prints as "90" and 97.4 as "97.4".
  std::snprintf(value, sizeof value, "%g", e.value);
  return (e.cleared ? "-" : "+") + e.id + " " + e.severity + " " + value;
}

std::vector<std::string> describeAll(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

using Edit = std::function<void(MetricsSnapshot&)>;

struct Step {
  Edit snapshot;
  std::vector<std::string> want;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> services = {};
  std::function<void(Thresholds&)> thresholds = [](Thresholds&) {};
};

MetricsSnapshot quiet() {
  MetricsSnapshot s;
  // persistentState is given a default value. The firewall case resets it to test the unknown
  // state.
  s.persistentState = PersistentStateHealth{};
  return s;
}

Edit cpu(std::optional<double> load) {
  // nullopt means there is no CPU reading for that step.
  return [load](MetricsSnapshot& s) { s.cpuPct = load; };
}

Edit interfaces(std::vector<Iface> list) {
  return [list](MetricsSnapshot& s) { s.net.interfaces = list; };
}

Edit gpu(double temp) {
  // Always a single GPU, so it appears as index 0 in the ID.
  return [temp](MetricsSnapshot& s) {
    GPU g;
    g.name = "Tesla T4";
    g.tempC = temp;
    s.gpus = {g};
  };
}

Edit bans(int64_t n) {
  return [n](MetricsSnapshot& s) { s.ips.bansLastHour = n; };
}

Edit services(std::vector<Service> list) {
  return [list](MetricsSnapshot& s) { s.services = list; };
}

TEST(EvaluateTest, ConditionsRaiseOnceAndClearWithTheirRaisedRecord) {
  const std::string cpu90 = "A:cpu_high:CPU_90%_(≥_90%_threshold)";
  const std::string down = "A:net_loss:1_network_interfaces_down";
  std::vector<Case> cases = {
      {"cpu: the raise's record persists and clears",
       {{cpu(89.9), {}},
        {cpu(90), {"+" + cpu90 + " warning 90"}},
        {cpu(96), {}},
        {cpu(std::nullopt), {"-" + cpu90 + " warning 90"}}}},
      {"cpu at 95 is critical", {{cpu(95), {"+A:cpu_high:CPU_95%_(≥_90%_threshold) critical 95"}}}},
      {"the ID replaces the detail's spaces",
       {{cpu(97.4), {"+A:cpu_high:CPU_97%_(≥_90%_threshold) critical 97.4"}}}},
      {"disk percent truncated in the detail, exact in the value",
       {{[](MetricsSnapshot& s) {
           // 937/1000 = 93.7%: the detail shows 93 while the value stays 93.7. The zero-capacity
           // disk and the one at 10% raise nothing.
           s.disks = {Disk{"C:", 937, 1000}, Disk{"/empty", 0, 0}, Disk{"/data", 10, 100}};
         },
         {"+A:disk_high:Disk_C:_93%_(≥_90%_threshold) warning 93.7"}}}},
      {"gpu: critical from threshold + 10, temperature truncated",
       {{gpu(95), {"+A:gpu_hot:GPU_0_(Tesla_T4)_at_95°C_(≥_85°C) critical 95"}},
        {gpu(94.9), {}},
        {gpu(80), {"-A:gpu_hot:GPU_0_(Tesla_T4)_at_95°C_(≥_85°C) critical 95"}},
        {gpu(94.9), {"+A:gpu_hot:GPU_0_(Tesla_T4)_at_94°C_(≥_85°C) warning 94.9"}}}},
      {"gpu threshold 0 is off", {{gpu(120), {}}}, {}, [](Thresholds& t) { t.gpuTempC = 0; }},
      {"bans strictly above the limit",
       {{bans(20), {}},
        {bans(21), {"+A:fail2ban_spike:21_fail2ban_bans_in_the_last_hour warning 21"}}}},
      {"ban limit 0 is off", {{bans(500), {}}}, {}, [](Thresholds& t) { t.fail2banPerHour = 0; }},
      {"service names match ignoring case, the configured name is kept",
       {{services({{"nginx", true, true}}), {}},
        {services({{"nginx", false, true}}), {"+A:service_down:Nginx_is_not_running critical 0"}},
        {services({}), {}},
        {services({{"NGINX", true, false}}), {"-A:service_down:Nginx_is_not_running critical 0"}}},
       {"Nginx"}},
      {"net_loss counts remembered names listed and not up: 2, 2, 1, 2",
       {{interfaces({{"eth0", true}, {"eth1", true}}), {}},
        {interfaces({{"eth0", true}, {"eth1", true}}), {}},
        {interfaces({{"eth0", true}, {"eth1", false}}), {"+" + down + " critical 1"}},
        {interfaces({{"eth0", true}, {"eth1", true}}), {"-" + down + " critical 1"}}},
       {},
       [](Thresholds& t) { t.netLoss = true; }},
      {"a vanished interface is forgotten",
       {{interfaces({{"eth0", true}, {"veth1", true}}), {}},
        {interfaces({{"eth0", true}}), {}},
        {interfaces({{"eth0", true}, {"veth1", false}}), {}},
        {interfaces({{"eth0", false}}), {"+" + down + " critical 1"}}},
       {},
       [](Thresholds& t) { t.netLoss = true; }},
      {"net_loss off", {{interfaces({{"eth0", true}}), {}}, {interfaces({{"eth0", false}}), {}}}},
      {"firewall, audit trail and state health only when known",
       {{[](MetricsSnapshot& s) {
           // ufwActive is never set in this step, and persistentState is reset, so neither raises.
           s.persistentState.reset();
           s.auditTrail = Json{{"healthy", true}, {"failureCount", 0}};
         },
         {}},
        {[](MetricsSnapshot& s) {
           // 3 audit failures give a critical condition valued 3, and 2 unavailable state entries
           // give a warning valued 2.
           s.firewall.ufwActive = false;
           s.auditTrail = Json{{"healthy", false}, {"failureCount", 3}};
           s.persistentState =
               PersistentStateHealth{false, {{"jobs", "invalid"}, {"notifiers", "unreadable"}}};
         },
         {"+A:audit_trail_degraded:Local_action_audit_evidence_could_not_be_written_or_its_storage_"
          "object_"
          "is_unsafe critical 3",
          "+A:persistent_state_degraded:One_or_more_non-authority_helper_settings_or_receipts_are_"
          "unavailable warning 2",
          "+A:ufw_inactive:UFW_firewall_is_inactive warning 0"}},
        {[](MetricsSnapshot& s) { s.firewall.ufwActive = true; },
         {"-A:audit_trail_degraded:Local_action_audit_evidence_could_not_be_written_or_its_storage_"
          "object_"
          "is_unsafe critical 3",
          "-A:persistent_state_degraded:One_or_more_non-authority_helper_settings_or_receipts_are_"
          "unavailable warning 2",
          "-A:ufw_inactive:UFW_firewall_is_inactive warning 0"}}}},
      {"raises and clears of one snapshot sorted by ID",
       {{[](MetricsSnapshot& s) {
           // In step 2, cpu is gone and clears. /var is still held and stays silent, while "/" and
           // the bans raise. redis is missing from an empty list and raises as not running. All
           // events are ordered by ID.
           s.cpuPct = 91;
           s.disks = {Disk{"/var", 95, 100}};
           s.services = {{"redis", true, true}};
         },
         {"+A:cpu_high:CPU_91%_(≥_90%_threshold) warning 91",
          "+A:disk_high:Disk_/var_95%_(≥_90%_threshold) warning 95"}},
        {[](MetricsSnapshot& s) {
           s.disks = {Disk{"/var", 95, 100}, Disk{"/", 99, 100}};
           s.ips.bansLastHour = 30;
         },
         {"-A:cpu_high:CPU_91%_(≥_90%_threshold) warning 91",
          "+A:disk_high:Disk_/_99%_(≥_90%_threshold) warning 99",
          "+A:fail2ban_spike:30_fail2ban_bans_in_the_last_hour warning 30",
          "+A:service_down:redis_is_not_running critical 0"}}},
       {"redis"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::FakeClock clock;
    Thresholds t;
    c.thresholds(t);
    // "A" is the prefix that starts every event ID in these cases.
    Evaluator evaluator(t, c.services, "A", clock);
    int step = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++step));
      // Each step starts from quiet(), so any field the step does not set returns to its default.
      MetricsSnapshot snapshot = quiet();
      s.snapshot(snapshot);
      EXPECT_EQ(describeAll(evaluator.evaluate(snapshot)), s.want);
    }
  }
}

TEST(EvaluateTest, EventRecordAndRememberedConditions) {
  qv::testing::FakeClock clock;
  Evaluator evaluator(Thresholds{}, {}, "web1", clock);
  MetricsSnapshot s = quiet();
  s.cpuPct = 97.4;
  auto events = evaluator.evaluate(s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      encodeJson(eventJson(events[0])),
      R"x({"schema":1,"id":"web1:cpu_high:CPU_97%_(≥_90%_threshold)","ts":"2025-12-15T12:00:00Z",)x"
      R"x("kind":"cpu_high","severity":"critical","detail":"CPU 97% (≥ 90% threshold)",)x"
      R"x("value":97.4,"cleared":false})x");
  // Remembered conditions are keyed by kind and hold the kind, severity, detail and value of the
  // raise.
  EXPECT_EQ(
      evaluator.previousConditions(),
      (Conditions{{"cpu_high", {"cpu_high", "critical", "CPU 97% (≥ 90% threshold)", 97.4}}}));

  // Conditions handed in (user mode reads them from its file) clear like remembered ones.
  Evaluator later(Thresholds{}, {}, "web1", clock);
  later.setPreviousConditions(evaluator.previousConditions());
  // The clear is stamped with the clock at clearing time, 61 s after the raise.
  clock.advance(std::chrono::seconds(61));
  auto cleared = later.evaluate(quiet());
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].id, events[0].id);
  EXPECT_EQ(cleared[0].ts, "2025-12-15T12:01:01Z");
  EXPECT_TRUE(cleared[0].cleared);
  EXPECT_TRUE(later.previousConditions().empty());
}

TEST(EvaluateTest, FmtPctTruncatesTowardZero) {
  // The value and the threshold are both truncated toward zero: 99.99 becomes 99, 89.5 becomes 89
  // and -0.5 becomes 0.
  EXPECT_EQ(fmtPct("CPU", 97.4, 90), "CPU 97% (≥ 90% threshold)");
  EXPECT_EQ(fmtPct("Disk /", 99.99, 89.5), "Disk / 99% (≥ 89% threshold)");
  EXPECT_EQ(fmtPct("CPU", -0.5, 0), "CPU 0% (≥ 0% threshold)");
}

}  // namespace
}  // namespace qv::monitor
