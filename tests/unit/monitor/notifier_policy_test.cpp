#include "monitor/notifier_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "unit/monitor/notifier_policy_fixture.h"

namespace qv::monitor {
namespace {

constexpr std::string_view kKind = "notifier kind must be ntfy or webhook";
constexpr std::string_view kLength = "notifier URL is missing or too long";
constexpr std::string_view kURL =
    "notifier URL must be an http(s) URL without credentials or a fragment";
constexpr std::string_view kPlain =
    "unencrypted notifier URLs are limited to loopback or private-network hosts; use HTTPS for "
    "internet services";
constexpr std::string_view kPriority = "invalid notifier priority";

std::string urlOfLength(size_t size) {
  std::string url = "https://example.com/";
  url.append(size - url.size(), 'a');
  return url;
}

TEST(NotifierPolicyTest, NormalizedNotifierAccepts) {
  struct Row {
    std::string kind, url, priority;
    std::string wantKind, wantURL, wantPriority;
  };
  const Row rows[] = {
      {" NTFY ", " https://ntfy.sh/topic ", " high ", "ntfy", "https://ntfy.sh/topic", "high"},
      // The URL text is kept as written, query included.
      {"Webhook", "HTTPS://Hooks.Example.COM:8443/a%7e?x=1&y", "", "webhook",
       "HTTPS://Hooks.Example.COM:8443/a%7e?x=1&y", ""},
      {"ntfy", urlOfLength(2048), "", "ntfy", urlOfLength(2048), ""},
      {"ntfy", "http://192.168.1.10/alerts", "", "ntfy", "http://192.168.1.10/alerts", ""},
      {"ntfy", "http://100.64.0.5:8080/a", "", "ntfy", "http://100.64.0.5:8080/a", ""},
      {"ntfy", "http://[fd00::1]/a", "", "ntfy", "http://[fd00::1]/a", ""},
      {"ntfy", "http://[::ffff:10.0.0.1]/a", "", "ntfy", "http://[::ffff:10.0.0.1]/a", ""},
      {"ntfy", "http://[fe80::1]/a", "", "ntfy", "http://[fe80::1]/a", ""},
      {"ntfy", "http://localhost:2586/a", "", "ntfy", "http://localhost:2586/a", ""},
      {"ntfy", "http://printer.localhost./a", "", "ntfy", "http://printer.localhost./a", ""},
      {"ntfy", "HTTP://127.0.0.1/a", "", "ntfy", "HTTP://127.0.0.1/a", ""},
      {"ntfy", "https://8.8.8.8/a", "", "ntfy", "https://8.8.8.8/a", ""},
      {"ntfy", "https://ntfy.sh/a", std::string(32, 'p'), "ntfy", "https://ntfy.sh/a",
       std::string(32, 'p')},
      {"ntfy", "https://ntfy.sh/a", "höch", "ntfy", "https://ntfy.sh/a", "höch"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind + " | " + r.url.substr(0, 60) + " | " + r.priority);
    auto got = normalizedNotifier({r.kind, r.url, r.priority});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->kind, r.wantKind);
    EXPECT_EQ(got->url, r.wantURL);
    EXPECT_EQ(got->priority, r.wantPriority);
  }
}

TEST(NotifierPolicyTest, NormalizedNotifierRefusesWithTheFirstFailingCheck) {
  struct Row {
    std::string kind, url, priority;
    std::string_view want;
  };
  const Row rows[] = {
      {"email", "https://ntfy.sh/topic", "", kKind},
      {"", "", "", kKind},
      {"ntfy", "  ", "", kLength},
      {"ntfy", urlOfLength(2049), "", kLength},
      {"webhook", "https://user:secret@example.com/hook", "", kURL},
      {"webhook", "https://@example.com/hook", "", kURL},
      {"webhook", "https://example.com/hook#frag", "", kURL},
      {"webhook", "https://example.com/hook#", "", kURL},
      {"webhook", "ftp://example.com/hook", "", kURL},
      {"webhook", "https:///hook", "", kURL},
      {"webhook", "http://:8080/hook", "", kURL},
      {"webhook", "example.com/hook", "", kURL},
      {"webhook", "https://exa mple.com/", "", kURL},
      {"ntfy", "http://8.8.8.8/a", "", kPlain},
      {"ntfy", "http://172.32.0.1/a", "", kPlain},
      {"ntfy", "http://ntfy.example.com/a", "", kPlain},
      {"ntfy", "http://%31%30.0.0.1/a", "", kPlain},
      {"ntfy", "https://ntfy.sh/a", std::string(33, 'p'), kPriority},
      {"ntfy", "https://ntfy.sh/a", "hi\tgh", kPriority},
      {"ntfy", "https://ntfy.sh/a", "hi\x7fgh", kPriority},
      {"ntfy", "https://ntfy.sh/a", "urgent\r\nX-Evil: 1", kPriority},
      {"email", "ftp://x", "\t", kKind},
      {"ntfy", "http://8.8.8.8/a", std::string(40, 'p'), kPlain},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind + " | " + r.url.substr(0, 60) + " | " + r.priority);
    auto got = normalizedNotifier({r.kind, r.url, r.priority});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, r.want);
    EXPECT_EQ(got.error().kind, ErrorKind::kInvalid);
  }
}

TEST(NotifierPolicyTest, NormalizedAutoAlertLimitsAndFirstFailure) {
  const Notifier good{"ntfy", "https://ntfy.sh/a", ""};
  AutoAlert sixteen{true, std::vector<Notifier>(16, good)};
  auto ok16 = normalizedAutoAlert(sixteen);
  ASSERT_TRUE(ok16);
  EXPECT_EQ(ok16->notifiers->size(), 16u);

  AutoAlert seventeen{true, std::vector<Notifier>(17, good)};
  auto tooMany = normalizedAutoAlert(seventeen);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message, "too many notifiers (maximum 16)");

  AutoAlert mixed{
      false, std::vector<Notifier>{good, {"ntfy", "https://ntfy.sh/a", "a\tb"}, {"sms", "", ""}}};
  auto first = normalizedAutoAlert(mixed);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, kPriority);

  // "None stored" and "an empty list" stay apart.
  auto none = normalizedAutoAlert({true, std::nullopt});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->notifiers.has_value());
  auto empty = normalizedAutoAlert({true, std::vector<Notifier>{}});
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->notifiers.has_value());
  EXPECT_TRUE(empty->notifiers->empty());
}

struct StoreFixture : NotifierPolicyFixture {
  std::string healthState() const {
    for (const auto& s : health.snapshot().stores) {
      if (s.kind == "notifiers") return s.state;
    }
    return "";
  }
};

TEST(NotifierPolicyTest, LoadKeepsOnlyAWholeValidFile) {
  struct Row {
    const char* what;
    const char* content;  // nullptr: no file
    bool wantAutonomous;
    std::string wantJson;
    const char* wantHealth;
  };
  const Row rows[] = {
      {"missing", nullptr, false, R"({"autonomous":false,"notifiers":null})", ""},
      {"valid, normalised on load",
       R"({"Autonomous":true,"notifiers":[{"kind":" NTFY ","url":"https://ntfy.sh/a","priority":" high "}],"extra":1})",
       true,
       R"({"autonomous":true,"notifiers":[{"kind":"ntfy","url":"https://ntfy.sh/a","priority":"high"}]})",
       ""},
      {"not JSON", "{\"autonomous\":true", false, R"({"autonomous":false,"notifiers":null})",
       "invalid"},
      {"trailing data", R"({"autonomous":true} x)", false,
       R"({"autonomous":false,"notifiers":null})", "invalid"},
      {"wrong type", R"({"autonomous":"yes"})", false, R"({"autonomous":false,"notifiers":null})",
       "invalid"},
      {"one bad target spoils all",
       R"({"autonomous":true,"notifiers":[{"kind":"ntfy","url":"https://ntfy.sh/a"},{"kind":"ntfy","url":"http://8.8.8.8/"}]})",
       false, R"({"autonomous":false,"notifiers":null})", "invalid"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    StoreFixture f;
    if (r.content) f.dir.write("autoalert.json", r.content);
    f.policy.load();
    EXPECT_EQ(f.policy.get().autonomous, r.wantAutonomous);
    EXPECT_EQ(encodeJson(autoAlertJson(f.policy.get())), r.wantJson);
    EXPECT_EQ(f.healthState(), r.wantHealth);
  }
}

TEST(NotifierPolicyTest, UnreadableFileIsRecordedAndALaterLoadRecovers) {
  StoreFixture f;
  std::filesystem::create_directory(f.path());
  f.policy.load();
  EXPECT_EQ(f.healthState(), "unreadable");
  EXPECT_FALSE(f.policy.get().autonomous);

  std::filesystem::remove(f.path());
  f.dir.write("autoalert.json", R"({"autonomous":true,"notifiers":null})");
  f.policy.load();
  EXPECT_EQ(f.healthState(), "");
  EXPECT_TRUE(f.policy.get().autonomous);
}

TEST(NotifierPolicyTest, SetWritesInstallsAndAudits) {
  StoreFixture f;
  f.policy.load();
  ASSERT_TRUE(f.policy.set(
      {true, std::vector<Notifier>{{" Webhook ", " https://hooks.example.com/x ", ""}}}));
  EXPECT_EQ(
      testing::readWholeFile(f.path()),
      "{\n  \"autonomous\": true,\n  \"notifiers\": [\n    {\n      \"kind\": \"webhook\",\n"
      "      \"url\": \"https://hooks.example.com/x\",\n      \"priority\": \"\"\n    }\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(f.audit.records(), (std::vector<testing::AuditRecord>{
                                   {"notifiers_config", "", "autonomous=true notifiers=1", true}}));

  // A restart reads back what was stored.
  NotifierPolicy again{f.dir.path(), f.writer, f.health, f.audit};
  again.load();
  EXPECT_EQ(encodeJson(autoAlertJson(again.get())), encodeJson(autoAlertJson(f.policy.get())));
}

TEST(NotifierPolicyTest, RefusedOrUnwrittenPolicyChangesNothing) {
  StoreFixture f;
  f.policy.load();
  ASSERT_TRUE(f.policy.set({true, std::vector<Notifier>{{"ntfy", "https://ntfy.sh/a", "5"}}}));
  const std::string before = testing::readWholeFile(f.path());
  const std::string beforeJson = encodeJson(autoAlertJson(f.policy.get()));
  f.audit.clear();

  auto refused =
      f.policy.set({false, std::vector<Notifier>(17, {"ntfy", "https://ntfy.sh/b", ""})});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::kInvalid);
  EXPECT_EQ(f.writer.writes, 1);
  EXPECT_EQ(f.healthState(), "");

  f.writer.failing = true;
  EXPECT_FALSE(f.policy.set({false, std::nullopt}));
  EXPECT_EQ(f.healthState(), "unavailable");

  EXPECT_EQ(testing::readWholeFile(f.path()), before);
  EXPECT_EQ(encodeJson(autoAlertJson(f.policy.get())), beforeJson);
  EXPECT_TRUE(f.audit.records().empty());

  // The next successful write clears the entry.
  f.writer.failing = false;
  ASSERT_TRUE(f.policy.set({false, std::nullopt}));
  EXPECT_EQ(f.healthState(), "");
  EXPECT_EQ(f.audit.records().back().result, "autonomous=false notifiers=0");
}

}  // namespace
}  // namespace qv::monitor
