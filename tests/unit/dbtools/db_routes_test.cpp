/*
 * Drives the HTTP handlers for helper jobs and named database credentials directly with
 * HttpRequest and HttpResponse, against the stores of a JobStoreFixture. handleJobs checks the
 * caller before the method and the body. It maps each store outcome to a status and a text answer;
 * its 200 answers are JSON with schema 1 and a job that never carries ownerKeyID.
 * handleDBCredential answers set, delete and list requests, and it audits only the successful
 * changes, never including the password.
 */
#include "dbtools/db_routes.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "unit/dbtools/job_store_fixture.h"

namespace qv::dbtools {
namespace {

using Fixture = JobStoreFixture;

// Builds a signed, writable controller caller. Its keyID decides whose jobs it can see; the
// default is "k".
api::RequestAuth controller(std::string keyID = "k") {
  return api::RequestAuth{true, false, "controller", std::move(keyID)};
}

// Every request carries the unparsable body "[", yet only the POST from a valid controller reports
// bad json. This shows the caller and method are checked before the body is read, and that GET
// ignores the body.
TEST(HelperJobRoute, OnlySignedControllers) {
  Fixture f;
  ASSERT_TRUE(f.store.load());
  struct Case {
    std::string what;
    std::optional<api::RequestAuth> auth;
    std::string method;
    int status;
    std::string body;
  } cases[] = {
      {"no caller", std::nullopt, "GET", 401, "authenticated request context missing\n"},
      {"bearer", api::RequestAuth{false, false, "controller", ""}, "GET", 403,
       "signed administrator required\n"},
      {"observer", api::RequestAuth{true, true, "observer", "o"}, "GET", 403,
       "signed administrator required\n"},
      {"bad method", controller(), "PUT", 405, "method not allowed\n"},
      {"delete unknown", controller(), "DELETE", 404, "job not found\n"},
      {"post bad json", controller(), "POST", 400, "bad json\n"},
      {"list", controller(), "GET", 200, ""},
  };
  for (const auto& c : cases) {
    api::HttpRequest req;
    req.method = c.method;
    req.auth = c.auth;
    req.body = "[";
    api::HttpResponse res;
    handleJobs(f.store, req, res);
    EXPECT_EQ(res.status, c.status) << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << c.what;
    }
  }
}

// Each refusal of the store answered with its status and text.
TEST(HelperJobRoute, AnswersEachOutcomeWithItsStatus) {
  Fixture f;
  ASSERT_TRUE(f.store.load());
  // Saves the named credential "pg.main" so the "created" case finds it, while "nope" still yields
  // 409.
  ASSERT_TRUE(f.credentials.persist("pg.main", "postgres", "qv", 0, "pw"));
  struct Case {
    std::string what, method, query, body;
    int status;
    // The "created" case spells its key "Kind" and is still accepted as a postgres_integrity job.
    std::string answer;  // the text answer, or a field of the JSON job
  } cases[] = {
      {"unknown kind", "POST", "", R"({"kind":"shell","engine":"mysql"})", 400,
       "unsupported fixed job kind\n"},
      {"bad database name", "POST", "",
       R"({"kind":"postgres_integrity","engine":"postgres","databases":"-x"})", 400,
       "invalid database name\n"},
      {"missing credential", "POST", "",
       R"({"kind":"postgres_integrity","engine":"postgres","credential":"nope"})", 409,
       "named credential not found\n"},
      {"created", "POST", "",
       R"({"Kind":"postgres_integrity","engine":"postgres","credential":"pg.main"})", 200,
       "queued"},
      {"second while active", "POST", "", R"({"kind":"postgres_integrity","engine":"postgres"})",
       429, "the helper already has an active long-running job\n"},
      {"get", "GET", "id=id-1", "", 200, "queued"},
      {"get unknown", "GET", "id=id-9", "", 404, "job not found\n"},
      {"cancel", "DELETE", "id=id-1", "", 200, "stopping"},
  };
  // The cases share one store and run in order. "created" makes id-1, which keeps the next POST at
  // 429 and is the job that get and cancel later find.
  for (const auto& c : cases) {
    api::HttpRequest req;
    req.method = c.method;
    req.rawQuery = c.query;
    req.body = c.body;
    req.auth = controller();
    api::HttpResponse res;
    handleJobs(f.store, req, res);
    EXPECT_EQ(res.status, c.status) << c.what;
    // Successful answers are JSON, and a refusal is plain text ending in a newline.
    if (res.status == 200) {
      auto body = parseJson(res.body);
      ASSERT_TRUE(body) << c.what;
      EXPECT_EQ((*body)["schema"], 1) << c.what;
      EXPECT_EQ((*body)["job"]["state"], c.answer) << c.what;
      EXPECT_FALSE((*body)["job"].contains("ownerKeyID")) << c.what;
    } else {
      EXPECT_EQ(res.body, c.answer) << c.what;
    }
  }

  // With the writer failing, cancelling id-1 again cannot be saved and answers 500.
  f.writer.failing = true;
  api::HttpRequest req;
  req.method = "DELETE";
  req.rawQuery = "id=id-1";
  req.auth = controller();
  api::HttpResponse res;
  handleJobs(f.store, req, res);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "could not persist job cancellation\n");

  // The writer still fails, yet a different key gets 404, not 500. The owner check therefore comes
  // before any attempt to persist.
  req.auth = controller("other");
  handleJobs(f.store, req, res);
  EXPECT_EQ(res.status, 404) << "another key's job is not there for it";
}

// The cases run in order on one credential store. " SET " with spaces and capitals is accepted as
// set, a newline in a MySQL password is refused, and GET lists names only. An unknown op gets its
// own message, while a string port and a non-JSON body both give bad json.
TEST(DBCredentialRoute, AnswersAndAuditsWithoutThePassword) {
  Fixture f;
  struct Case {
    std::string method, body;
    int status;
    std::string bodyWant;
  } cases[] = {
      {"POST", R"({"op":" SET ","name":"db1","engine":"mysql","user":"app","password":"hunter#2"})",
       200, R"({"schema":1,"ok":true,"name":"db1"})"},
      {"POST", R"({"op":"set","name":"db1","engine":"mysql","user":"app","password":"a\nb"})", 400,
       "invalid MySQL password"},
      {"GET", "", 200, R"({"schema":1,"credentials":["db1"]})"},
      {"POST", R"({"op":"delete","name":"db1"})", 200, R"({"schema":1,"ok":true,"name":"db1"})"},
      {"POST", R"({"op":"rotate","name":"db1"})", 400, "op must be set or delete"},
      {"POST", R"({"op":"set","port":"x"})", 400, "bad json"},
      {"POST", "not json", 400, "bad json"},
      {"PUT", "", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    api::HttpRequest req;
    req.method = c.method;
    req.body = c.body;
    api::HttpResponse res;
    handleDBCredential(f.credentials, req, res);
    EXPECT_EQ(res.status, c.status) << c.body;
    // Bodies are trimmed because text answers end in a newline.
    EXPECT_EQ(std::string(trimSpace(res.body)), c.bodyWant) << c.body;
  }
  auto audit = f.audit.records();
  // Only the successful set and delete are audited; refusals and the GET leave no record.
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0], (qv::testing::AuditRecord{"dbcredential_set", "db1",
                                                "MySQL named credential provisioned", true}));
  EXPECT_EQ(audit[1], (qv::testing::AuditRecord{"dbcredential_delete", "db1",
                                                "database named credential removed", true}));
  // No part of any audit record may contain the password "hunter#2".
  for (const auto& r : audit) {
    EXPECT_EQ((r.op + r.target + r.result).find("hunter"), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::dbtools
