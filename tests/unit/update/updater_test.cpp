// The whole update against a loopback release server: every refusal leaves
// the executable byte for byte, no "qvwarden.new" and no receipt; an
// accepted release is installed with its receipt and rollback copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "api/request_signing.h"
#include "core/state_files.h"
#include "core/text.h"
#include "platform/system_info.h"
#include "support/fake_clock.h"
#include "support/release_server.h"
#include "support/temp_dir.h"
#include "update/health_hold.h"
#include "update/updater.h"
#include "update_fixture.h"

namespace qv::update {
namespace {

// Each case changes one thing (the server's answer, the request, the peer or the self-test limit)
// and expects its exact refusal text. After every case the fixture checks that the executable, the
// state files and the receipt are untouched.
TEST(UpdaterTest, EveryBadReleaseIsRefusedAndChangesNothing) {
  UpdateFixture f;
  const std::string good = goodRelease();
  // full is exactly kUpdateSizeLimit bytes and over is one byte more, so the two cases below sit
  // on either side of the limit.
  const std::string full(kUpdateSizeLimit, 'x');
  const std::string over(kUpdateSizeLimit + 1, 'x');
  // The second server exists only to lend its certificate fingerprint to the pin case; the final
  // check proves the updater never contacted it.
  testing::ReleaseServer other;
  struct Case {
    std::string name;
    testing::ReleaseAnswer answer;
    std::function<UpdateRequest()> request;
    std::string refusal;
    std::string peer = kPeer;
    std::chrono::milliseconds selfTestLimit = kSelfTestLimit;
  };
  std::vector<Case> cases;
  cases.push_back({"signed by another key", serving(good),
                   [&] {
                     UpdateRequest r = f.request(good);
                     // The signature is well formed and covers the served bytes, but it comes from
                     // a freshly generated key, so only the key check can reject it.
                     r.sig = api::base64Encode(*api::SigningKey::generate()->sign(good));
                     return r;
                   },
                   "release signature invalid — refusing"});
  // The served file and the file the signature covers differ here, so the digest matches but the
  // signature does not.
  cases.push_back({"signature over another file", serving(good),
                   [&] { return f.request(good, goodRelease("1.31.0")); },
                   "release signature invalid — refusing"});
  cases.push_back({"wrong sha256", serving(good),
                   [&] {
                     UpdateRequest r = f.request(good);
                     r.sha256 = api::sha256Hex("something else");
                     return r;
                   },
                   "sha256 mismatch — refusing (got " + api::sha256Hex(good) + ")"});
  // Each script downloads and verifies cleanly, then fails at a later stage: a failing self-test
  // exit, a foreign platform, a downgrade, or a malformed self-test result.
  for (auto [file, refusal] : std::vector<std::pair<std::string, std::string>>{
           {"exits-3.sh",
            "candidate self-test failed — current binary kept: self-test: configuration "
            "unreadable"},
           {"windows-386.sh",
            "candidate is for windows/386, not linux/" + std::string(platform::archName())},
           {"old-version.sh", "candidate would downgrade qvwarden from 1.29.0 to 1.9.9 — refusing"},
           {"record-and-more.sh",
            "candidate returned an invalid self-test result — current binary kept"}}) {
    std::string bytes = script(file);
    cases.push_back({file, serving(bytes), [&f, bytes] { return f.request(bytes); }, refusal});
  }
  {
    // The 300 ms limit replaces kSelfTestLimit for this case only, so the slow script reaches the
    // timeout refusal.
    std::string slow = script("slow.sh");
    cases.push_back({"self-test past its limit", serving(slow),
                     [&f, slow] { return f.request(slow); },
                     "candidate self-test timed out — current binary kept", kPeer,
                     std::chrono::milliseconds(300)});
  }
  // A 302 is not followed; the refusal is the status line itself.
  cases.push_back({"redirect", redirect(302, "https://127.0.0.1:1/agent/binary"),
                   [&] { return f.request(good); }, "download HTTP 302"});
  cases.push_back({"another certificate's pin", serving(good),
                   [&] {
                     UpdateRequest r = f.request(good);
                     // Pinning the other server's fingerprint makes the handshake with f.server
                     // fail the pin check before any body is read.
                     r.tlsFingerprint = other.fingerprint();
                     return r;
                   },
                   "download failed: TLS certificate fingerprint mismatch"});
  cases.push_back({"host not the peer's", serving(good), [&] { return f.request(good); },
                   "update download host must match the authenticated controller",
                   "10.1.2.3:5000"});
  // A file of exactly the limit gets past both size checks and fails only at the signature, which
  // covers good rather than full.
  cases.push_back({"64 MiB passes the size checks", serving(full),
                   [&] { return f.request(full, good); }, "release signature invalid — refusing"});
  // When the length is declared above the limit, the updater refuses up front ("is larger"). The
  // chunked case below has no declared length, so it is refused while reading ("exceeded").
  cases.push_back({"one byte more, declared", declaring(kUpdateSizeLimit + 1),
                   [&] { return f.request(over); },
                   "update binary is larger than the 64 MiB safety limit"});
  cases.push_back({"one byte more, chunked", serving(over, true), [&] { return f.request(over); },
                   "update binary exceeded the 64 MiB safety limit"});

  // All cases share one fixture, so anything one case leaves behind would also fail
  // expectNothingChanged for every later case.
  for (const auto& c : cases) {
    f.server.serve(c.answer);
    f.selfTestLimit = c.selfTestLimit;
    const size_t before = f.server.requests().size();
    // c.request() runs here, after the server answer and the self-test limit for this case are
    // set.
    Outcome got = f.updater().doUpdate(c.request(), c.peer);
    EXPECT_FALSE(got.ok) << c.name;
    EXPECT_EQ(got.output, c.refusal) << c.name;
    f.expectNothingChanged(c.name);
    if (c.name == "host not the peer's") {
      EXPECT_EQ(f.server.requests().size(), before) << "nothing reached the server";
    }
  }
  EXPECT_TRUE(other.requests().empty());
}

TEST(UpdaterTest, RequestsMissingWhatAnUpdateNeedsAreRefused) {
  UpdateFixture f;
  const std::string good = goodRelease();
  UpdateRequest base = f.request(good);
  struct Case {
    const char* name;
    std::function<void(UpdateRequest&)> change;
    std::string refusal;
  } cases[] = {
      {"no url", [](UpdateRequest& r) { r.url.clear(); }, "update needs both url and sha256"},
      {"no signature", [](UpdateRequest& r) { r.sig.clear(); },
       "self-update requires a developer signature (sig) — refusing"},
      {"no pin", [](UpdateRequest& r) { r.tlsFingerprint = "12:34"; },
       "self-update requires the app HTTPS certificate fingerprint — refusing"},
      {"signature not base64", [](UpdateRequest& r) { r.sig = "not base64!"; },
       "bad signature encoding"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy of base, so the changes never accumulate.
    UpdateRequest r = base;
    c.change(r);
    Outcome got = f.updater().doUpdate(r, kPeer);
    EXPECT_EQ(got.output, c.refusal) << c.name;
    f.expectNothingChanged(c.name);
  }
  EXPECT_TRUE(f.server.requests().empty());
}

TEST(UpdaterTest, AcceptedReleaseIsInstalledWithItsReceiptAndRollbackCopy) {
  UpdateFixture f;
  const std::string good = goodRelease();
  // The good release is served chunked, so an install also succeeds without a declared length.
  f.server.serve(serving(good, true));
  UpdateRequest request = f.request(good);
  // The digest is padded with spaces and upper-cased yet still accepted, so the comparison trims
  // whitespace and ignores case.
  request.sha256 = "  " + toUpperAscii(request.sha256) + " ";
  Outcome got = f.updater().doUpdate(request, kPeer);
  ASSERT_TRUE(got.ok) << got.output;
  // The message cites the first 12 hex digits of the installed file's sha256.
  EXPECT_EQ(got.output, "installed verified candidate (" + api::sha256Hex(good).substr(0, 12) +
                            "…); restarting into a 30-second health hold with automatic rollback");
  EXPECT_EQ(testing::readWholeFile(f.executable), good);
  // The rollback copy holds the executable as it was before the install.
  EXPECT_EQ(testing::readWholeFile(f.state + "/qvwarden.rollback"), kPreviousBytes);
  EXPECT_FALSE(exists(f.state + "/qvwarden.new"));
  EXPECT_FALSE(exists(f.executable + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(f.executable.c_str(), &st), 0);
  // Masking with 07777 keeps only the permission and special bits, so the file type bits don't
  // affect the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(f.installed, 1);
  ASSERT_EQ(f.server.requests().size(), 1u);
  EXPECT_EQ(f.server.requests()[0], "GET /agent/binary HTTP/1.1");

  auto receipt = f.receipts.read();
  // Both levels must be set: the outer value for a successful read and the inner one for a receipt
  // being present.
  ASSERT_TRUE(receipt && *receipt);
  const UpdateReceipt& r = **receipt;
  EXPECT_EQ(r.state, "pending");
  EXPECT_EQ(r.fromVersion, "1.29.0");
  EXPECT_EQ(r.toVersion, "1.30.0");
  EXPECT_EQ(r.fromSHA256, api::sha256Hex(kPreviousBytes));
  EXPECT_EQ(r.toSHA256, api::sha256Hex(good));
  EXPECT_EQ(r.candidateSignature, request.sig);
  // The candidate has not started yet, so its start count is zero.
  EXPECT_EQ(r.starts, 0);
  EXPECT_EQ(r.reason, "candidate accepted; awaiting first start and health hold");

  // While it is pending nothing replaces it, and its rollback copy stays.
  Outcome again = f.updater().doUpdate(f.request(goodRelease("1.31.0")), kPeer);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.output, "a previous update is still pending its health hold — refusing");
  EXPECT_EQ(testing::readWholeFile(f.state + "/qvwarden.rollback"), kPreviousBytes);
  // Still one request: the pending-receipt refusal came before any download.
  EXPECT_EQ(f.server.requests().size(), 1u);
}

// A receipt with an unknown schema blocks updates, and it does so before anything is fetched.
TEST(UpdaterTest, AnUnreadableReceiptRefusesBeforeTheDownload) {
  UpdateFixture f;
  ASSERT_TRUE(writePrivateFileAtomicVerified(f.receipts.path(), R"({"schema":7})"));
  Outcome got = f.updater().doUpdate(f.request(goodRelease()), kPeer);
  EXPECT_EQ(got.output, "update receipt is invalid");
  EXPECT_TRUE(f.server.requests().empty());
}

// The first update's download is held for 1500 ms. waitForRequests(1) guarantees it is
// mid-download when the second call starts, so the second is refused without a request and the
// first still completes.
TEST(UpdaterConcurrentTest, ASecondUpdateWhileOneRunsIsRefusedAtOnce) {
  UpdateFixture f;
  const std::string good = goodRelease();
  testing::ReleaseAnswer slow = serving(good);
  slow.delay = std::chrono::milliseconds(1500);
  f.server.serve(slow);
  // Both calls go through this single Updater object.
  Updater updater = f.updater();
  Outcome first;
  std::thread running([&] { first = updater.doUpdate(f.request(good), kPeer); });
  ASSERT_TRUE(f.server.waitForRequests(1));
  Outcome second = updater.doUpdate(f.request(good), kPeer);
  running.join();
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.output, "another helper update is already in progress");
  EXPECT_TRUE(first.ok) << first.output;
  EXPECT_EQ(f.server.requests().size(), 1u);
}

}  // namespace
}  // namespace qv::update
