#include "monitor/notifications.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/fakes/recording_http_client.h"
#include "unit/monitor/notifier_policy_fixture.h"

namespace qv::monitor {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

Event cpuEvent(std::string severity, bool cleared) {
  Event e;
  e.id = "agent-1:cpu_high:CPU_97%_(\xE2\x89\xA5_90%_threshold)";
  e.ts = "2024-05-01T12:00:00Z";
  e.kind = "cpu_high";
  e.severity = std::move(severity);
  e.detail = "CPU 97% (\xE2\x89\xA5 90% threshold)";
  e.value = 97.4;
  e.cleared = cleared;
  return e;
}

struct Fixture : NotifierPolicyFixture {
  testing::RecordingHttpClient client;

  Notifications make(std::vector<Notifier> config, std::string name = "web1") {
    return Notifications({std::move(config), std::move(name), "agent-1"}, policy, client);
  }
  void store(std::vector<Notifier> notifiers, bool autonomous = false) {
    ASSERT_TRUE(policy.set({autonomous, std::move(notifiers)}));
  }
};

TEST(NotificationsTest, Titles) {
  struct Row {
    const char* severity;
    bool cleared;
    const char* want;
  };
  const Row rows[] = {
      {"critical", true, "\u2705 Resolved: cpu_high on web1"},
      {"warning", true, "\u2705 Resolved: cpu_high on web1"},
      {"critical", false, "\U0001F6A8 web1: cpu_high"},
      {"warning", false, "\u26A0\uFE0F web1: cpu_high"},
      {"info", false, "\u26A0\uFE0F web1: cpu_high"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(notificationTitle(cpuEvent(r.severity, r.cleared), "web1"), r.want)
        << r.severity << " " << r.cleared;
  }
}

TEST(NotificationsTest, ExactNtfyAndWebhookRequests) {
  Fixture f;
  auto notifications = f.make({{"ntfy", "https://ntfy.sh/alerts", "high"},
                               {"ntfy", "http://127.0.0.1:2586/quiet", ""},
                               {"webhook", "https://hooks.example.com/in?k=1", "ignored"}});
  notifications.notifyAll(cpuEvent("critical", false));

  auto sent = f.client.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "https://ntfy.sh/alerts");
  EXPECT_EQ(sent[0].headers, (Headers{{"Title", "\U0001F6A8 web1: cpu_high"},
                                      {"Priority", "high"},
                                      {"Tags", "cpu_high"}}));
  EXPECT_EQ(sent[0].body, "CPU 97% (\xE2\x89\xA5 90% threshold)");

  EXPECT_EQ(sent[1].url, "http://127.0.0.1:2586/quiet");
  EXPECT_EQ(sent[1].headers,
            (Headers{{"Title", "\U0001F6A8 web1: cpu_high"}, {"Tags", "cpu_high"}}));

  EXPECT_EQ(sent[2].method, "POST");
  EXPECT_EQ(sent[2].url, "https://hooks.example.com/in?k=1");
  EXPECT_EQ(sent[2].headers, (Headers{{"Content-Type", "application/json"}}));
  EXPECT_EQ(
      sent[2].body,
      R"x({"agent":"agent-1","event":{"schema":1,"id":"agent-1:cpu_high:CPU_97%_(≥_90%_threshold)",)x"
      R"x("ts":"2024-05-01T12:00:00Z","kind":"cpu_high","severity":"critical",)x"
      R"x("detail":"CPU 97% (≥ 90% threshold)","value":97.4,"cleared":false},)x"
      R"x("host":"web1","title":"🚨 web1: cpu_high"})x");
}

TEST(NotificationsTest, ANameWithControlCharactersIsNeverAHeader) {
  for (const char* name : {"web\r\nX-Injected: 1", "web\n1", "web\t1", "web\x7f"}) {
    SCOPED_TRACE(name);
    Fixture f;
    auto notifications = f.make(
        {{"ntfy", "https://ntfy.sh/a", ""}, {"webhook", "https://hooks.example.com/in", ""}}, name);
    notifications.notifyAll(cpuEvent("warning", false));
    auto sent = f.client.requests();
    // The ntfy delivery is skipped; the webhook carries the name JSON-escaped.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, "https://hooks.example.com/in");
    auto body = parseJson(sent[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["host"].get<std::string>(), name);
    EXPECT_EQ(sent[0].body.find('\n'), std::string::npos);
    EXPECT_EQ(sent[0].body.find('\r'), std::string::npos);
  }
}

TEST(NotificationsTest, ConfigTargetsFirstThenStoredBadOnesSkipped) {
  Fixture f;
  f.store({{"webhook", " https://stored.example.com/1 ", ""}, {" NTFY ", "https://ntfy.sh/s", ""}});
  auto notifications = f.make({{"ntfy", "http://8.8.8.8/public", ""},
                               {"ntfy", "https://user:pw@ntfy.sh/x", ""},
                               {"webhook", "https://config.example.com/1", ""}});
  auto targets = notifications.allNotifiers();
  std::vector<std::string> urls;
  for (const auto& t : targets) urls.push_back(t.kind + " " + t.url);
  EXPECT_EQ(urls, (std::vector<std::string>{"webhook https://config.example.com/1",
                                            "webhook https://stored.example.com/1",
                                            "ntfy https://ntfy.sh/s"}));

  // Only a stored target receives when the configured one is invalid.
  Fixture g;
  g.store({{"ntfy", "https://ntfy.sh/stored", ""}});
  auto only = g.make({{"ntfy", "ftp://ntfy.sh/config", ""}});
  only.notifyAll(cpuEvent("warning", true));
  auto sent = g.client.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "https://ntfy.sh/stored");
  EXPECT_EQ(sent[0].headers[0].second, "\u2705 Resolved: cpu_high on web1");
}

TEST(NotificationsTest, AFailedTargetDoesNotStopTheNext) {
  Fixture f;
  f.client.answer({fail(ErrorKind::kTimedOut, "timed out"), OutboundAnswer{500, {}, ""}});
  auto notifications = f.make({{"ntfy", "https://a.example.com/", ""},
                               {"ntfy", "https://b.example.com/", ""},
                               {"webhook", "https://c.example.com/", ""}});
  notifications.notifyAll(cpuEvent("critical", false));
  EXPECT_EQ(f.client.requests().size(), 3u);
}

TEST(NotificationsTest, StoredAutonomousFollowsThePolicy) {
  Fixture f;
  auto notifications = f.make({});
  EXPECT_FALSE(notifications.storedAutonomous());
  f.store({}, true);
  EXPECT_TRUE(notifications.storedAutonomous());
}

}  // namespace
}  // namespace qv::monitor
