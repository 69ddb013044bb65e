/*
 * Tests CapsPolicy through the answerCaps HTTP handler. Each case builds a fresh Fixture, calls
 * load with a state directory and a ceiling, then sends GET or POST requests. It checks four
 * things: the response, the records in the recording audit sink, the caps.json written to the temp
 * directory, and what policy.get returns. Together the cases cover limiting by the ceiling, the
 * on-disk format, refusals that must leave state and trail untouched, loading that never rewrites
 * the file, and concurrent set calls.
 */
#include "actions/caps_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "actions/action_routes.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

// One independent environment per case. audit is declared before policy, so it is constructed
// before the policy that is built with it. Every test calls policy.load before its first request.
struct Fixture {
  testing::TempDir dir;
  testing::RecordingAuditSink audit;
  CapsPolicy policy{audit};

  // Only method and body are filled in; answerCaps writes status and body into the returned
  // response.
  api::HttpResponse request(const std::string& method, const std::string& body = "") {
    api::HttpRequest req;
    req.method = method;
    req.body = body;
    api::HttpResponse res;
    answerCaps(policy, req, res);
    return res;
  }
  // Reads caps.json from the temp directory, the file load and POST use when the state directory
  // is dir.path().
  std::string stored() { return testing::readWholeFile(dir.file("caps.json")); }
};

// Flags are given positionally as allowActions, allowReboot, allowUpdate, matching the order in
// the expected bodies below.
constexpr Caps kAll{true, true, true};
constexpr Caps kNone{false, false, false};

// A POST replaces all three flags. A flag absent from the body reads as false. The result is
// limited by the ceiling. The reply echoes the stored flags and the ceiling under schema 1. For
// example, ceiling {true,false,false} and body actions+reboot true give actions=true reboot=false
// update=false. The last case shows that an unknown member and text after the object are accepted.
TEST(CapsPolicyTest, PostIsLimitedByTheCeiling) {
  struct Case {
    const char* what;
    Caps ceiling;
    std::string body;
    std::string wantBody;
    std::string wantAudit;
  };
  const Case cases[] = {
      {"nothing granted", kNone, R"({"allowActions":true,"allowReboot":true,"allowUpdate":true})",
       R"({"schema":1,"allowActions":false,"allowReboot":false,"allowUpdate":false,"capabilityCeiling":{"allowActions":false,"allowReboot":false,"allowUpdate":false}})",
       "actions=false reboot=false update=false"},
      {"only actions granted",
       {true, false, false},
       R"({"allowActions":true,"allowReboot":true})",
       R"({"schema":1,"allowActions":true,"allowReboot":false,"allowUpdate":false,"capabilityCeiling":{"allowActions":true,"allowReboot":false,"allowUpdate":false}})",
       "actions=true reboot=false update=false"},
      {"empty object turns all off", kAll, "{}",
       R"({"schema":1,"allowActions":false,"allowReboot":false,"allowUpdate":false,"capabilityCeiling":{"allowActions":true,"allowReboot":true,"allowUpdate":true}})",
       "actions=false reboot=false update=false"},
      {"naming one flag replaces all three", kAll, R"({"allowReboot":true,"other":1} trailing)",
       R"({"schema":1,"allowActions":false,"allowReboot":true,"allowUpdate":false,"capabilityCeiling":{"allowActions":true,"allowReboot":true,"allowUpdate":true}})",
       "actions=false reboot=true update=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fixture per case keeps the audit count at exactly one record per POST.
    Fixture f;
    f.policy.load(f.dir.path(), c.ceiling);
    auto res = f.request("POST", c.body);
    EXPECT_EQ(res.status, 200);
    // The response body always ends in a newline that the expected JSON lacks.
    EXPECT_EQ(res.body, c.wantBody + "\n");
    auto audit = f.audit.records();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].op, "caps");
    EXPECT_EQ(audit[0].target, "");
    // The result text lists the flags after the ceiling was applied, not the ones requested.
    EXPECT_EQ(audit[0].result, c.wantAudit);
    EXPECT_TRUE(audit[0].ok);
  }
}

// The stored file differs from the response body: it has two-space indentation, only the three
// flags, no schema or ceiling, and no trailing newline.
TEST(CapsPolicyTest, StoredFileFormat) {
  Fixture f;
  f.policy.load(f.dir.path(), kAll);
  f.request("POST", R"({"allowActions":true,"allowUpdate":true})");
  EXPECT_EQ(f.stored(),
            "{\n  \"allowActions\": true,\n  \"allowReboot\": false,\n  \"allowUpdate\": true\n}");
}

TEST(CapsPolicyTest, RefusedPostsChangeNothing) {
  struct Case {
    const char* what;
    std::string body;
    bool unwritable;
    int wantStatus;
    std::string wantText;
  };
  const Case cases[] = {
      {"not JSON", "{allowActions", false, 400, "bad json\n"},
      {"empty body", "", false, 400, "bad json\n"},
      {"flag of the wrong type", R"({"allowActions":"yes"})", false, 400, "bad json\n"},
      {"not an object", "[true]", false, 400, "bad json\n"},
      {"file cannot be written", R"({"allowActions":true,"allowReboot":true})", true, 500,
       "could not persist capability policy\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // Every case starts from an all-true file, so a refused POST that changed anything would show
    // in the comparison below.
    f.dir.write("caps.json", R"({"allowActions":true,"allowReboot":true,"allowUpdate":true})");
    std::string stateDir = c.unwritable ? f.dir.file("missing/dir") : f.dir.path();
    // A regular file named missing sits where the state directory's parent should be, so nothing
    // can be written under missing/dir and the POST must fail with 500.
    if (c.unwritable) f.dir.write("missing", "a file where the directory should be");
    f.policy.load(stateDir, kAll);
    Caps before = f.policy.get();
    auto res = f.request("POST", c.body);
    EXPECT_EQ(res.status, c.wantStatus);
    EXPECT_EQ(res.body, c.wantText);
    Caps after = f.policy.get();
    EXPECT_EQ(after.allowActions, before.allowActions);
    EXPECT_EQ(after.allowReboot, before.allowReboot);
    EXPECT_EQ(after.allowUpdate, before.allowUpdate);
    // Neither a 400 nor the persistence failure writes an audit record.
    EXPECT_TRUE(f.audit.records().empty());
  }
}

// Whatever the ceiling does to the file's flags, the file itself must still hold its original
// bytes afterwards. A missing file, bad JSON or a wrong type all load as all false.
TEST(CapsPolicyTest, LoadAppliesTheCeilingWithoutRewriting) {
  const std::string allTrue = R"({"allowActions":true,"allowReboot":true,"allowUpdate":true})";
  struct Case {
    const char* what;
    std::string content;  // empty: no file
    Caps ceiling;
    Caps want;
  };
  const Case cases[] = {
      {"lowered ceiling", allTrue, {true, false, true}, {true, false, true}},
      {"no file", "", kAll, kNone},
      {"not JSON", "{", kAll, kNone},
      {"wrong type", R"({"allowActions":1})", kAll, kNone},
      {"missing keys read as false, others ignored",
       R"({"allowUpdate":true,"note":"x"})",
       kAll,
       {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    if (!c.content.empty()) f.dir.write("caps.json", c.content);
    f.policy.load(f.dir.path(), c.ceiling);
    Caps got = f.policy.get();
    EXPECT_EQ(got.allowActions, c.want.allowActions);
    EXPECT_EQ(got.allowReboot, c.want.allowReboot);
    EXPECT_EQ(got.allowUpdate, c.want.allowUpdate);
    if (!c.content.empty()) {
      EXPECT_EQ(f.stored(), c.content);
    }
    // Reading the policy never writes an audit record.
    auto res = f.request("GET");
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(f.audit.records().empty());
  }
}

// Concurrent changes: the trail, the file and memory end in the same order.
TEST(CapsPolicyConcurrentTest, AuditOrderIsApplyOrder) {
  // Eight threads times five set calls must produce exactly 40 records. The ceiling kAll lets
  // every combination through unchanged.
  Fixture f;
  f.policy.load(f.dir.path(), kAll);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&f, i] {
      for (int k = 0; k < 5; ++k) {
        (void)f.policy.set({(i & 1) != 0, (i & 2) != 0, (i & 4) != 0});
      }
    });
  }
  for (auto& t : threads) t.join();
  // Read after every thread has joined, so no set can race it; the last audit record and the file
  // must both describe this value.
  Caps last = f.policy.get();
  // Built in the same text format the audit result uses.
  std::string want = std::string("actions=") + (last.allowActions ? "true" : "false") +
                     " reboot=" + (last.allowReboot ? "true" : "false") +
                     " update=" + (last.allowUpdate ? "true" : "false");
  auto audit = f.audit.records();
  ASSERT_EQ(audit.size(), 40u);
  EXPECT_EQ(audit.back().result, want);
  EXPECT_EQ(f.stored(), encodeCapsFile(last));
}

}  // namespace
}  // namespace qv
