#include "monitor/notifier_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "unit/monitor/notifier_policy_fixture.h"

namespace qv::monitor {
namespace {

constexpr std::string_view kEmpty = R"({"autonomous":false,"notifiers":null})"
                                    "\n";

struct Fixture : NotifierPolicyFixture {
  Fixture() { policy.load(); }

  api::HttpResponse request(const std::string& method, const std::string& body = "") {
    api::HttpRequest req;
    req.method = method;
    req.target = req.path = "/notifiers";
    req.body = body;
    api::HttpResponse res;
    answerNotifiers(policy, req, res);
    return res;
  }
  std::string stored() const { return testing::readWholeFile(dir.file("autoalert.json")); }
};

std::string manyTargets(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) {
    if (i) list += ",";
    list += R"({"kind":"ntfy","url":"https://ntfy.sh/t)" + std::to_string(i) + R"("})";
  }
  return R"({"autonomous":true,"notifiers":[)" + list + "]}";
}

TEST(NotifierRoutesTest, PostStoresTheNormalisedPolicy) {
  Fixture f;
  EXPECT_EQ(f.request("GET").body, kEmpty);

  auto res = f.request(
      "POST",
      R"({"Autonomous":true,"NOTIFIERS":[{"Kind":" NTFY ","url":" http://192.168.1.10/alerts ","priority":" 4 ","x":1}]} trailing)");
  const std::string want =
      R"({"autonomous":true,"notifiers":[{"kind":"ntfy","url":"http://192.168.1.10/alerts","priority":"4"}]})"
      "\n";
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, want);
  EXPECT_EQ(f.request("GET").body, want);
  EXPECT_EQ(f.request("DELETE").body, want);

  EXPECT_EQ(
      f.stored(),
      "{\n  \"autonomous\": true,\n  \"notifiers\": [\n    {\n      \"kind\": \"ntfy\",\n"
      "      \"url\": \"http://192.168.1.10/alerts\",\n      \"priority\": \"4\"\n    }\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(::stat(f.dir.file("autoalert.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(f.audit.records(), (std::vector<testing::AuditRecord>{
                                   {"notifiers_config", "", "autonomous=true notifiers=1", true}}));
}

TEST(NotifierRoutesTest, RefusedPoliciesAnswer500AndKeepTheOldOne) {
  const char* previous =
      R"({"autonomous":false,"notifiers":[{"kind":"webhook","url":"https://hooks.example.com/a","priority":""}]})";
  struct Row {
    const char* what;
    std::string body;
    bool failWrite = false;
  };
  const Row rows[] = {
      {"17 targets", manyTargets(17)},
      {"tab in the priority",
       R"({"autonomous":true,"notifiers":[{"kind":"ntfy","url":"https://ntfy.sh/a","priority":"hi\tgh"}]})"},
      {"credentials in a URL",
       R"({"autonomous":true,"notifiers":[{"kind":"webhook","url":"https://u:p@hooks.example.com/"}]})"},
      {"plain http to a public host", R"({"notifiers":[{"kind":"ntfy","url":"http://8.8.8.8/"}]})"},
      {"a null entry has no kind", R"({"notifiers":[null]})"},
      {"the write fails", R"({"autonomous":true})", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Fixture f;
    ASSERT_EQ(f.request("POST", previous).status, 200);
    const std::string before = f.stored();
    f.audit.clear();
    f.writer.failing = r.failWrite;

    auto res = f.request("POST", r.body);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "could not persist notification policy\n");
    EXPECT_EQ(f.request("GET").body, std::string(previous) + "\n");
    EXPECT_EQ(f.stored(), before);
    EXPECT_TRUE(f.audit.records().empty());
  }
}

TEST(NotifierRoutesTest, UndecodableBodiesAnswer400) {
  for (const char* body :
       {"", "{", "not json", "[1]", "5", R"({"autonomous":"yes"})", R"({"notifiers":{}})",
        R"({"notifiers":[5]})", R"({"notifiers":[{"kind":1}]})"}) {
    SCOPED_TRACE(body);
    Fixture f;
    auto res = f.request("POST", body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "bad json\n");
    EXPECT_EQ(f.request("GET").body, kEmpty);
    EXPECT_EQ(f.writer.writes, 0);
  }
}

TEST(NotifierRoutesTest, ABrokenFileLeavesTheAgentNotAutonomous) {
  Fixture f;
  f.dir.write("autoalert.json", R"({"autonomous":true,"notifiers":[{"kind":"sms"}]})");
  f.policy.load();
  EXPECT_EQ(f.request("GET").body, kEmpty);
  auto snapshot = f.health.snapshot();
  EXPECT_FALSE(snapshot.healthy);
  ASSERT_EQ(snapshot.stores.size(), 1u);
  EXPECT_EQ(snapshot.stores[0].kind, "notifiers");
  EXPECT_EQ(snapshot.stores[0].state, "invalid");
}

}  // namespace
}  // namespace qv::monitor
