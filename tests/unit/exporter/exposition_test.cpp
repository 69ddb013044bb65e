/*
 * Tests turning an agent snapshot, given as JSON, into Prometheus text exposition. render parses
 * the JSON, builds metric families with snapshotFamilies and a version label, and formats them
 * with exposition; failure answers use failureFamilies instead. The tests check conversion to base
 * units, that null, absent or mistyped values drop a series instead of reporting zero, label
 * escaping, the first-sample rule for repeated label sets, and the shape of the failure answer.
 */
#include "exporter/exposition.h"

#include <gtest/gtest.h>

namespace qv::exporter {
namespace {

// A snapshot as the agent writes it, every optional record present.
constexpr const char* kFull = R"json({
  "schema": 1, "name": "web-1", "os": "Debian GNU/Linux 12 (bookworm)", "arch": "amd64",
  "uptimeSec": 3600, "cpuPct": 12.5, "temperatureC": 48.0,
  "power": {"watts": 35.5, "source": "rapl", "scope": "package"},
  "load": [0.5, 0.25, 0.125],
  "mem": {"usedBytes": 1073741824, "totalBytes": 4294967296},
  "disks": [{"mount": "/", "usedBytes": 1000, "totalBytes": 4000}],
  "net": {"upInterfaces": 1, "interfaces": [{"name": "eth0", "up": true}, {"name": "eth1", "up": false}]},
  "services": [{"name": "nginx", "running": true, "managed": true},
               {"name": "redis", "running": false, "managed": false}],
  "firewall": {"ufwActive": true},
  "ips": {"fail2banRunning": true, "bansLastHour": 3},
  "gpus": [{"index": 0, "vendor": "nvidia", "name": "T4", "tempC": 40, "utilPct": 50,
            "memUsedMB": 1, "memTotalMB": 2, "powerW": 70, "fanPct": 30}],
  "issueEvents": 7,
  "auditTrail": {"healthy": true, "failureCount": 0},
  "persistentState": {"healthy": false, "stores": []}
})json";

// The version goes into the qvwarden_info labels; tests that pass an empty string still expect an
// empty version label there.
std::string render(const std::string& json, const std::string& version = "1.29.0") {
  auto j = parseJson(json);
  EXPECT_TRUE(j) << json;
  return exposition(snapshotFamilies(*j, version));
}

TEST(ExpositionTest, FullSnapshotGivesEverySeriesInBaseUnits) {
  std::string text = render(kFull);
  // Percentages become ratios, so cpuPct 12.5 gives 0.125 and fanPct 30 gives 0.3; GPU memory in
  // MB becomes bytes at 1,048,576 per MB; booleans become 1 or 0.
  const char* expected[] = {
      "# HELP qvwarden_up ",
      "# TYPE qvwarden_up gauge\nqvwarden_up 1\n",
      "qvwarden_info{version=\"1.29.0\",os=\"Debian GNU/Linux 12 (bookworm)\",arch=\"amd64\",name=\"web-1\"} 1\n",
      "qvwarden_uptime_seconds 3600\n",
      "qvwarden_cpu_usage_ratio 0.125\n",
      "qvwarden_load1 0.5\n", "qvwarden_load5 0.25\n", "qvwarden_load15 0.125\n",
      "qvwarden_memory_used_bytes 1073741824\n",
      "qvwarden_memory_total_bytes 4294967296\n",
      "qvwarden_filesystem_used_bytes{mount=\"/\"} 1000\n",
      "qvwarden_filesystem_size_bytes{mount=\"/\"} 4000\n",
      "qvwarden_network_up{interface=\"eth0\"} 1\n",
      "qvwarden_network_up{interface=\"eth1\"} 0\n",
      "qvwarden_service_running{service=\"nginx\",managed=\"true\"} 1\n",
      "qvwarden_service_running{service=\"redis\",managed=\"false\"} 0\n",
      "qvwarden_temperature_celsius 48\n",
      "qvwarden_power_watts{source=\"rapl\",scope=\"package\"} 35.5\n",
      "qvwarden_gpu_temperature_celsius{index=\"0\",vendor=\"nvidia\",name=\"T4\"} 40\n",
      "qvwarden_gpu_utilization_ratio{index=\"0\",vendor=\"nvidia\",name=\"T4\"} 0.5\n",
      "qvwarden_gpu_memory_used_bytes{index=\"0\",vendor=\"nvidia\",name=\"T4\"} 1048576\n",
      "qvwarden_gpu_memory_total_bytes{index=\"0\",vendor=\"nvidia\",name=\"T4\"} 2097152\n",
      "qvwarden_gpu_power_watts{index=\"0\",vendor=\"nvidia\",name=\"T4\"} 70\n",
      "qvwarden_gpu_fan_ratio{index=\"0\",vendor=\"nvidia\",name=\"T4\"} 0.3\n",
      "qvwarden_firewall_active 1\n",
      "qvwarden_fail2ban_running 1\n",
      "qvwarden_fail2ban_bans_last_hour 3\n",
      "# TYPE qvwarden_issue_events_total counter\nqvwarden_issue_events_total 7\n",
      "qvwarden_audit_trail_healthy 1\n",
      "qvwarden_persistent_state_healthy 0\n",
  };
  for (const char* line : expected) EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  // A fetched snapshot carries no fetch_error series; that series belongs only to failure answers.
  EXPECT_EQ(text.find("fetch_error"), std::string::npos);
}

// Null or absent is no series; a 0 would read as a measurement.
TEST(ExpositionTest, NullOrAbsentValuesAreAbsentSeries) {
  // Null cpuPct, load, disks and ufwActive, and absent temperature, power, GPU, audit and
  // persistent-state records, must each produce no series.
  std::string text = render(R"({"schema": 1, "name": "n", "os": "o", "arch": "a", "uptimeSec": 5,
      "cpuPct": null, "load": null, "mem": {"usedBytes": 1, "totalBytes": 2}, "disks": null,
      "net": {"upInterfaces": 0, "interfaces": []}, "services": [], "firewall": {"ufwActive": null},
      "ips": {"fail2banRunning": false, "bansLastHour": 0}, "issueEvents": 0})", "");
  for (const char* absent : {"qvwarden_cpu_usage_ratio", "qvwarden_load1", "qvwarden_filesystem",
                             "qvwarden_network_up", "qvwarden_service_running", "qvwarden_temperature",
                             "qvwarden_power_watts", "qvwarden_gpu", "qvwarden_firewall_active",
                             "qvwarden_audit_trail_healthy", "qvwarden_persistent_state_healthy"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\nin:\n" << text;
  }
  // Real zeros, such as bansLastHour 0 and issueEvents 0, are still reported, as is the empty
  // version label.
  for (const char* present : {"qvwarden_up 1\n", "qvwarden_uptime_seconds 5\n", "qvwarden_memory_total_bytes 2\n",
                              "qvwarden_fail2ban_bans_last_hour 0\n", "qvwarden_issue_events_total 0\n",
                              "version=\"\""}) {
    EXPECT_NE(text.find(present), std::string::npos) << present << "\nin:\n" << text;
  }
  // Every record missing, and values of the wrong type: still a valid answer.
  std::string bare = render(R"({"schema": 1, "cpuPct": "high", "load": [1], "mem": {"usedBytes": true}})", "");
  // A one-element load array yields load1 alone, while the string cpuPct and the boolean usedBytes
  // are dropped rather than converted.
  EXPECT_NE(bare.find("qvwarden_load1 1\n"), std::string::npos) << bare;
  EXPECT_EQ(bare.find("qvwarden_load5"), std::string::npos) << bare;
  EXPECT_EQ(bare.find("qvwarden_cpu_usage_ratio"), std::string::npos) << bare;
  EXPECT_EQ(bare.find("qvwarden_memory_used_bytes"), std::string::npos) << bare;
}

TEST(ExpositionTest, LabelValuesAreEscaped) {
  struct Case {
    const char* jsonName;
    const char* label;
  };
  // jsonName is JSON source text, so two\nlines decodes to a real line feed and the expected label
  // shows it escaped again; backslash, double quote and line feed each come out as a backslash
  // escape, which is why both columns read the same.
  const Case cases[] = {
      {R"(say \"hi\")", R"(say \"hi\")"},
      {R"(C:\\data)", R"(C:\\data)"},
      {R"(two\nlines)", R"(two\nlines)"},
      {R"(all\\\"\n)", R"(all\\\"\n)"},
  };
  for (const auto& c : cases) {
    std::string json = std::string(R"({"disks": [{"mount": ")") + c.jsonName +
                       R"(", "usedBytes": 1, "totalBytes": 2}]})";
    std::string text = render(json, "");
    EXPECT_NE(text.find(std::string("qvwarden_filesystem_used_bytes{mount=\"") + c.label + "\"} 1\n"),
              std::string::npos)
        << text;
    // No raw line feed inside a sample line.
    size_t at = text.find("qvwarden_filesystem_used_bytes{");
    // Measures from the metric name to the closing brace and value, so a line feed left unescaped
    // inside the label would be caught here.
    EXPECT_EQ(text.substr(at, text.find("} 1", at) - at).find('\n'), std::string::npos) << text;
  }
}

TEST(ExpositionTest, RepeatedLabelSetKeepsTheFirstSample) {
  // Both disks have the same mount and so the same label set; only the first sample, 1, is kept,
  // and the value 9 must not appear anywhere.
  std::string text = render(R"({"disks": [{"mount": "/", "usedBytes": 1, "totalBytes": 2},
                                          {"mount": "/", "usedBytes": 9, "totalBytes": 9}]})", "");
  EXPECT_NE(text.find("qvwarden_filesystem_used_bytes{mount=\"/\"} 1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("} 9"), std::string::npos) << text;
}

TEST(ExpositionTest, FailureAnswerIsDownWithOneReason) {
  // Every failure kind yields up 0, a single fetch_error series labelled with its reason, and none
  // of the snapshot series.
  for (FetchFailure f : allFetchFailures()) {
    std::string text = exposition(failureFamilies(f));
    EXPECT_NE(text.find("qvwarden_up 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("qvwarden_fetch_error{reason=\"" + std::string(reasonLabel(f)) + "\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("qvwarden_memory"), std::string::npos) << text;
  }
  EXPECT_EQ(reasonLabel(FetchFailure::kPinMismatch), "pin_mismatch");
}

}  // namespace
}  // namespace qv::exporter
