// The receipt's validity rules, its file form and "/update-receipt".
#include <gtest/gtest.h>

#include <string>

#include "api/bearer_credential.h"
#include "api/key_store.h"
#include "api/request_signing.h"
#include "core/state_files.h"
#include "support/fake_clock.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/temp_dir.h"
#include "update/update_receipt.h"
#include "update/update_routes.h"

namespace qv::update {
namespace {

// Passes every rule; each invalid row changes exactly one of its fields.
UpdateReceipt validReceipt() {
  UpdateReceipt r;
  r.state = std::string(kPending);
  r.fromVersion = "1.29.0";
  r.toVersion = "1.30.0";
  r.fromSHA256 = std::string(64, 'a');
  r.toSHA256 = std::string(64, 'b');
  r.candidateSignature = api::base64Encode(std::string(64, 's'));
  r.releaseKeyFingerprint = std::string(64, 'c');
  r.startedAt = "2026-12-16T09:00:00.123456789Z";
  r.reason = "candidate accepted; awaiting first start and health hold";
  return r;
}

// The file form uses a two-space indent, puts schema, state and fromVersion first, and leaves out
// an empty finishedAt. It decodes back to the same text.
TEST(UpdateReceiptTest, FileIsIndentedInTheRecordsOrderAndReadsBack) {
  UpdateReceipt r = validReceipt();
  std::string text = encodeUpdateReceipt(r);
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": 1,\n  \"state\": \"pending\",\n  \"fromVersion\""))
      << text;
  EXPECT_EQ(text.find("finishedAt"), std::string::npos) << "omitted while empty";
  auto back = decodeUpdateReceipt(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(encodeUpdateReceipt(*back), text);
  // Unknown members are ignored.
  auto extra = decodeUpdateReceipt(R"({"note":"x",)" + text.substr(1));
  EXPECT_TRUE(extra.has_value());
}

// Each row breaks one rule. A 512-byte reason is still valid and 513 is not.
TEST(UpdateReceiptTest, EveryRuleMakesAReceiptInvalid) {
  struct Case {
    const char* name;
    void (*change)(UpdateReceipt&);
  } cases[] = {
      {"schema 2", [](UpdateReceipt& r) { r.schema = 2; }},
      {"unknown state", [](UpdateReceipt& r) { r.state = "done"; }},
      {"starts 2", [](UpdateReceipt& r) { r.starts = 2; }},
      {"upper-case digest", [](UpdateReceipt& r) { r.toSHA256 = std::string(64, 'B'); }},
      {"short digest", [](UpdateReceipt& r) { r.fromSHA256 = std::string(63, 'a'); }},
      {"63-byte signature",
       [](UpdateReceipt& r) { r.candidateSignature = api::base64Encode(std::string(63, 's')); }},
      {"513-byte reason", [](UpdateReceipt& r) { r.reason = std::string(513, 'r'); }},
      {"control character", [](UpdateReceipt& r) { r.toVersion = "1.30.0\n"; }},
      {"DEL character", [](UpdateReceipt& r) { r.reason = "a\x7f"; }},
      {"empty version", [](UpdateReceipt& r) { r.fromVersion.clear(); }},
      {"65-byte version", [](UpdateReceipt& r) { r.fromVersion = std::string(65, '1'); }},
      {"bad startedAt", [](UpdateReceipt& r) { r.startedAt = "yesterday"; }},
      {"bad finishedAt", [](UpdateReceipt& r) { r.finishedAt = "soon"; }},
  };
  ASSERT_TRUE(validUpdateReceipt(validReceipt()));
  UpdateReceipt longest = validReceipt();
  longest.reason = std::string(512, 'r');
  EXPECT_TRUE(validUpdateReceipt(longest));

  testing::TempDir dir;
  testing::FakeClock clock;
  testing::RecordingAuditSink audit;
  PrivateStateWriter writer;
  UpdateReceipts receipts(dir.path(), writer, clock);
  api::KeyStore keys(dir.file("keys.json"), clock, audit);
  api::BearerCredential bearer(dir.path(), "", audit);
  // The route needs the key store, bearer credential and clock for its authentication, and it must
  // require auth.
  auto routes = updateRoutes(receipts, {keys, bearer, clock});
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].path, "/update-receipt");
  ASSERT_TRUE(routes[0].auth);
  auto get = [&] {
    api::HttpRequest req;
    req.method = "GET";
    req.path = "/update-receipt";
    api::HttpResponse res;
    routes[0].handler(req, res);
    return res;
  };
  // Each invalid receipt is refused by save() but then written directly, so read() reports it as
  // invalid and the route answers 503 with a fixed body.
  for (const auto& c : cases) {
    UpdateReceipt r = validReceipt();
    c.change(r);
    EXPECT_FALSE(validUpdateReceipt(r)) << c.name;
    EXPECT_FALSE(receipts.save(r).has_value()) << c.name << ": never written";
    ASSERT_TRUE(writePrivateFileAtomicVerified(receipts.path(), encodeUpdateReceipt(r)));
    auto read = receipts.read();
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().message, "update receipt is invalid") << c.name;
    auto res = get();
    EXPECT_EQ(res.status, 503) << c.name;
    EXPECT_EQ(res.body, "update receipt unavailable\n") << c.name;
  }
}

// No receipt gives 404, a valid one 200 with its JSON, any method but GET 405, and an unparsable
// file 503.
TEST(UpdateReceiptTest, RouteAnswersEachState) {
  testing::TempDir dir;
  testing::FakeClock clock;
  testing::RecordingAuditSink audit;
  PrivateStateWriter writer;
  UpdateReceipts receipts(dir.path(), writer, clock);
  api::KeyStore keys(dir.file("keys.json"), clock, audit);
  api::BearerCredential bearer(dir.path(), "", audit);
  auto handler = updateRoutes(receipts, {keys, bearer, clock})[0].handler;
  auto call = [&](const char* method) {
    api::HttpRequest req;
    req.method = method;
    req.path = "/update-receipt";
    api::HttpResponse res;
    handler(req, res);
    return res;
  };
  EXPECT_EQ(call("GET").status, 404);
  EXPECT_EQ(call("GET").body, "no update receipt\n");
  UpdateReceipt healthy = validReceipt();
  healthy.state = std::string(kHealthy);
  healthy.starts = 1;
  healthy.finishedAt = "2026-12-16T09:00:30Z";
  ASSERT_TRUE(receipts.save(healthy));
  auto res = call("GET");
  EXPECT_EQ(res.status, 200);
  // The route's JSON has no space after the colon, unlike the indented file form.
  EXPECT_NE(res.body.find(R"("state":"healthy")"), std::string::npos) << res.body;
  EXPECT_EQ(call("POST").status, 405);
  EXPECT_EQ(call("POST").body, "GET only\n");
  ASSERT_TRUE(writePrivateFileAtomicVerified(receipts.path(), "{not json"));
  EXPECT_EQ(call("GET").status, 503);
}

// failPendingUpdate does nothing without a receipt. It turns a pending receipt into failed with
// the reason and a finish time, and it leaves a final receipt unchanged.
TEST(UpdateReceiptTest, FailPendingTouchesOnlyAPendingReceipt) {
  testing::TempDir dir;
  testing::FakeClock clock;
  PrivateStateWriter writer;
  UpdateReceipts receipts(dir.path(), writer, clock);
  receipts.failPendingUpdate("could not install the candidate");  // no receipt: nothing
  EXPECT_FALSE(receipts.read()->has_value());
  ASSERT_TRUE(receipts.save(validReceipt()));
  receipts.failPendingUpdate("could not install the candidate");
  auto failed = receipts.read();
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->state, "failed");
  EXPECT_EQ((*failed)->reason, "could not install the candidate");
  EXPECT_FALSE((*failed)->finishedAt.empty());
  receipts.failPendingUpdate("other");
  EXPECT_EQ((*receipts.read())->reason, "could not install the candidate") << "final stays final";
}

}  // namespace
}  // namespace qv::update
