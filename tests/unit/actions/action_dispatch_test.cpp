/*
 * Table-driven tests of ActionDispatcher and the answerAction route, using a fake broker and a
 * recording audit sink. Each case builds a fresh Fixture, stores a capability set and sets the
 * broker's canned answer. It then makes one call and compares the output, the ok flag, what
 * reached the broker and the audit records. The cases cover capability checks per operation,
 * service-name handling, the watchdog hooks, route refusals that must leave no audit record, the
 * record written for answered requests, and how privileged command lines map onto broker
 * operations.
 */
#include "actions/action_dispatch.h"

#include <gtest/gtest.h>

#include "actions/action_routes.h"
#include "support/fakes/fake_broker_client.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

// Member order matters: policy takes the audit sink, and dispatcher takes policy, broker and
// audit. Each must stay below what it uses.
struct Fixture {
  testing::TempDir dir;
  testing::RecordingAuditSink audit;
  testing::FakeBrokerClient broker;
  CapsPolicy policy{audit};
  ActionDispatcher dispatcher{policy, broker, audit};

  // A successful default answer, so cases that never call setAnswer still see the broker succeed.
  Fixture() { broker.setAnswer({"broker output", true}); }

  // The policy as if it had been stored before start-up (loading audits nothing).
  void allow(const Caps& caps) {
    // The encoded caps are stored as the capability file in the temp directory before the policy
    // loads from that directory with the same caps.
    dir.write(kCapsFileName, encodeCapsFile(caps));
    policy.load(dir.path(), caps);
  }

  // Joins each broker request as "op service action", separated by ";". A request with empty
  // service and action reads "reboot  " with two trailing spaces, and no request gives "".
  std::string sentText() const {
    std::string out;
    for (const auto& r : broker.requests())
      out += (out.empty() ? "" : ";") + r.op + " " + r.service + " " + r.action;
    return out;
  }
};

// Sets only op, service and arg; every other ActionReq field keeps its default.
ActionReq req(std::string op, std::string service = "", std::string arg = "") {
  ActionReq r;
  r.op = std::move(op);
  r.service = std::move(service);
  r.arg = std::move(arg);
  return r;
}

// By the case names below, the three flags read as actions, reboot and update: kActions allows
// only actions, and kAll allows all three.
constexpr Caps kActions{true, false, false};
constexpr Caps kAll{true, true, true};

TEST(ActionDispatchTest, OperationsAgainstThePolicy) {
  struct Case {
    const char* what;
    Caps caps;
    ActionReq req;
    Outcome brokerAnswer;
    std::string wantOutput;
    bool wantOk;
    std::string wantSent;  // what reached the broker
  };
  const Outcome fine{"", true};
  const Outcome down{"privilege broker is unavailable", false};
  // A request reaches the broker only when both the flags and the op permit it. "update needs only
  // the update flag" passes the policy yet fails because the build has no update. The "HTTPD "
  // case shows the name trimmed, lower-cased and mapped to apache, while the verb and the op
  // itself are matched exactly ("Restart", " reboot").
  const Case cases[] = {
      {"reboot needs reboot too", kActions, req("reboot"), fine, std::string(kRebootDisabled),
       false, ""},
      {"reboot needs actions too",
       {false, true, false},
       req("reboot"),
       fine,
       std::string(kRebootDisabled),
       false,
       ""},
      {"reboot accepted by the broker", kAll, req("reboot"), fine, "reboot scheduled", true,
       "reboot  "},
      {"reboot the broker could not take", kAll, req("reboot"), down,
       "privilege broker is unavailable", false, "reboot  "},
      {"update without the update flag", kActions, req("update"), fine,
       std::string(kUpdateDisabled), false, ""},
      {"update needs only the update flag",
       {false, false, true},
       req("update"),
       fine,
       "update is not available in this build",
       false,
       ""},
      {"flush_dns refused", {}, req("flush_dns"), fine, "actions are disabled", false, ""},
      {"flush_dns through the broker",
       kActions,
       req("flush_dns"),
       {"flushed", true},
       "flushed",
       true,
       "flush_dns  "},
      {"ufw_reload stays outside the broker", kActions, req("ufw_reload"), fine,
       "operation is outside the privilege broker protocol", false, ""},
      {"fail2ban_reload refused",
       {},
       req("fail2ban_reload"),
       fine,
       "actions are disabled",
       false,
       ""},
      {"service_action refused",
       {false, true, true},
       req("service_action", "nginx", "restart"),
       fine,
       std::string(kActionsDisabledHint),
       false,
       ""},
      {"alias in capitals with a trailing space",
       kActions,
       req("service_action", "HTTPD ", "restart"),
       {"ok", true},
       "ok",
       true,
       "service_action apache restart"},
      {"verb case matters", kActions, req("service_action", "nginx", "Restart"), fine,
       "action must be restart|reload|start|stop, got: Restart", false, ""},
      {"name outside the catalogue", kActions, req("service_action", "anydesk", "stop"), fine,
       std::string(kNotInCatalogue), false, ""},
      {"server-app names are not service targets", kActions,
       req("service_action", "serviceproxy", "stop"), fine, std::string(kNotInCatalogue), false,
       ""},
      {"mongod passes the catalogue",
       kActions,
       req("service_action", "mongod", "start"),
       {"the requested service is not registered with the service manager", false},
       "the requested service is not registered with the service manager",
       false,
       "service_action mongod start"},
      {"snooze_reboot later", kActions, req("snooze_reboot", "", "30"), fine,
       "snooze_reboot is not available in this build", false, ""},
      {"serverapp_fix refused",
       {},
       req("serverapp_fix"),
       fine,
       std::string(kActionsDisabledHint),
       false,
       ""},
      {"keychain", kActions, req("keychain_restore"), fine, "the keychain guard runs only on macOS",
       false, ""},
      {"op matched exactly", kAll, req(" reboot"), fine, "unknown op:  reboot", false, ""},
      {"unknown op", {}, req("shell"), fine, "unknown op: shell", false, ""},
      {"the broker's read-only table is no action", kAll, req("socket_owners"), fine,
       "unknown op: socket_owners", false, ""},
  };
  // A fresh Fixture per case keeps one case's broker requests and stored caps out of the next.
  // setAnswer comes after allow and replaces the constructor's default answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.allow(c.caps);
    f.broker.setAnswer(c.brokerAnswer);
    auto out = f.dispatcher.runActionFrom(c.req, "127.0.0.1");
    EXPECT_EQ(out.output, c.wantOutput);
    EXPECT_EQ(out.ok, c.wantOk);
    EXPECT_EQ(f.sentText(), c.wantSent);
  }
}

// Snooze and server-app fix go to the hooks set on the dispatcher instead of the broker. They
// still need the actions flag, and every call, refused or not, writes exactly one audit record.
TEST(ActionDispatchTest, WatchdogOperationsGoThroughTheirHooks) {
  struct Case {
    const char* what;
    Caps caps;
    ActionReq req;
    std::string wantOutput;
    bool wantOk;
    std::vector<std::string> wantCalls;
  };
  const Case cases[] = {
      {"snooze", kActions, req("snooze_reboot", "", "30"), "snoozed 30", true, {"snooze 30"}},
      {"server app fix", kActions, req("serverapp_fix", "", "com.example.web|off"),
       "fix com.example.web|off", false, {"fix com.example.web|off"}},
      {"snooze needs actions", {false, true, true}, req("snooze_reboot", "", "30"),
       std::string(kActionsDisabledHint), false, {}},
      {"fix needs actions", {}, req("serverapp_fix", "", "a|off"), std::string(kActionsDisabledHint),
       false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.allow(c.caps);
    std::vector<std::string> calls;
    // The hooks record their calls by reference. The fix hook answers ok=false, so the case shows
    // the dispatcher passes the hook's own flag through.
    f.dispatcher.setHooks(ActionHooks{
        .snoozeReboot =
            [&](std::string_view minutes) {
              calls.push_back("snooze " + std::string(minutes));
              return Outcome{"snoozed " + std::string(minutes), true};
            },
        .serverAppFix =
            [&](std::string_view argument) {
              calls.push_back("fix " + std::string(argument));
              return Outcome{"fix " + std::string(argument), false};
            }});
    auto out = f.dispatcher.runAuditedAction(c.req, "127.0.0.1");
    EXPECT_EQ(out.output, c.wantOutput);
    EXPECT_EQ(out.ok, c.wantOk);
    EXPECT_EQ(calls, c.wantCalls);
    ASSERT_EQ(f.audit.records().size(), 1u);
    EXPECT_EQ(f.audit.records()[0].op, c.req.op);
    // The audit target is the request's arg ("30", "com.example.web|off", "a|off").
    EXPECT_EQ(f.audit.records()[0].target, c.req.arg);
    EXPECT_TRUE(f.broker.requests().empty());
  }
}

// A loopback POST that carries a signed, writable caller record with key k1 and the given role.
// Cases then change the method, clear isSigned or drop the record.
api::HttpRequest signedPost(std::string body, std::string role = "controller") {
  api::HttpRequest req;
  req.method = "POST";
  req.body = std::move(body);
  req.remoteAddress = "127.0.0.1";
  req.auth =
      api::RequestAuth{.isSigned = true, .readOnly = false, .role = std::move(role), .keyID = "k1"};
  return req;
}

TEST(ActionDispatchTest, RouteRefusalsWriteNoAuditRecord) {
  struct Case {
    const char* what;
    api::HttpRequest req;
    int wantStatus;
    std::string wantBody;
  };
  api::HttpRequest get = signedPost(R"({"op":"reboot"})");
  get.method = "GET";
  api::HttpRequest bearer = signedPost(R"({"op":"reboot"})");
  bearer.auth->isSigned = false;
  api::HttpRequest bare = signedPost(R"({"op":"reboot"})");
  bare.auth.reset();
  // Every refusal here happens before dispatch: a wrong method gives 405, bad JSON or a non-string
  // op gives 400, and a missing or unsigned caller gives 401. A wrong role gives 403, since update
  // needs the updater role and the other ops need controller.
  const Case cases[] = {
      {"not POST", get, 405, "POST only\n"},
      {"not JSON", signedPost("{op"), 400, "bad json\n"},
      {"string field of another type", signedPost(R"({"op":1})"), 400, "bad json\n"},
      {"bearer caller", bearer, 401, "authenticated request context missing\n"},
      {"no caller record", bare, 401, "authenticated request context missing\n"},
      {"update by a controller", signedPost(R"({"op":"update"})"), 403, "updater role required\n"},
      {"reboot by an updater", signedPost(R"({"op":"reboot"})", "updater"), 403,
       "controller role required\n"},
      {"observer", signedPost(R"({"op":"flush_dns"})", "observer"), 403,
       "controller role required\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // kAll means any refusal must come from the route, not from the policy.
    f.allow(kAll);
    api::HttpRequest req = c.req;
    api::HttpResponse res;
    answerAction(f.dispatcher, req, res);
    EXPECT_EQ(res.status, c.wantStatus);
    EXPECT_EQ(res.body, c.wantBody);
    EXPECT_TRUE(f.audit.records().empty());
    EXPECT_TRUE(f.broker.requests().empty());
  }
}

// Answered requests get status 200 even when the action fails. The body is a schema-1 JSON object
// plus a newline. The audit record keeps only the output's first line ("Restarting nginx: nginx.")
// and a target of service and arg joined by a space, with the leading space of " nginx" trimmed.
TEST(ActionDispatchTest, AnsweredRequestsAreAudited) {
  struct Case {
    const char* what;
    Caps caps;
    std::string body;
    Outcome answer;
    std::string wantBody;
    testing::AuditRecord wantAudit;
  };
  // In "refused by the policy" the policy's message appears in both the body and the audit record,
  // and the broker's answer goes unused.
  const Case cases[] = {
      {"service action",
       kActions,
       R"({"op":"service_action","service":" nginx","arg":"restart"})",
       {"Restarting nginx: nginx.\nsecond line", true},
       R"({"schema":1,"op":"service_action","ok":true,"output":"Restarting nginx: nginx.\nsecond line"})",
       {"service_action", "nginx restart", "Restarting nginx: nginx.", true}},
      {"refused by the policy",
       {},
       R"({"op":"service_action","service":"nginx","arg":"restart"})",
       {"", true},
       R"({"schema":1,"op":"service_action","ok":false,"output":"actions are disabled — enable Allow actions first"})",
       {"service_action", "nginx restart", "actions are disabled — enable Allow actions first",
        false}},
      {"unknown op",
       kAll,
       R"({"op":"dance","arg":"now"})",
       {"", true},
       R"({"schema":1,"op":"dance","ok":false,"output":"unknown op: dance"})",
       {"dance", "now", "unknown op: dance", false}},
      {"reboot audited with the broker's answer",
       kAll,
       R"({"op":"reboot"})",
       {"privilege broker server identity check failed", false},
       R"({"schema":1,"op":"reboot","ok":false,"output":"privilege broker server identity check failed"})",
       {"reboot", "", "privilege broker server identity check failed", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.allow(c.caps);
    f.broker.setAnswer(c.answer);
    api::HttpRequest req = signedPost(c.body);
    api::HttpResponse res;
    answerAction(f.dispatcher, req, res);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.wantBody + "\n");
    auto audit = f.audit.records();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].op, c.wantAudit.op);
    EXPECT_EQ(audit[0].target, c.wantAudit.target);
    EXPECT_EQ(audit[0].result, c.wantAudit.result);
    EXPECT_EQ(audit[0].ok, c.wantAudit.ok);
  }
}

// Only two command lines reach the broker: ipconfig /flushdns and shutdown /r /t 0, with letter
// case ignored. Any other value or argument count, such as /t 5, a missing count or an extra /all,
// falls outside the broker protocol.
TEST(ActionDispatchTest, PrivilegedCommandLinesMapOntoTheBrokerOnly) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantSent;
  };
  const Case cases[] = {
      {"IPCONFIG", {"/FlushDNS"}, "flush_dns  "}, {"shutdown", {"/R", "/T", "0"}, "reboot  "},
      {"shutdown", {"/r", "/t", "5"}, ""},        {"shutdown", {"/r", "/t"}, ""},
      {"ipconfig", {"/flushdns", "/all"}, ""},    {"ufw", {"reload"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No caps are stored here, so these cases test the mapping with the policy never loaded.
    Fixture f;
    auto r = f.dispatcher.runPrivilegedArgv(c.name, c.args);
    EXPECT_EQ(f.sentText(), c.wantSent);
    // Only lines that should not map check the result; mapped lines are checked by what reached
    // the broker.
    if (c.wantSent.empty()) {
      EXPECT_EQ(r.output, kOutsideBrokerProtocol);
      EXPECT_FALSE(r.ok);
    }
  }
}

}  // namespace
}  // namespace qv
