/*
 * Tests the audit trail from the field cleaner up. boundedAuditField and auditSummary clean and
 * cut text, auditRecord renders one JSON line, and an AuditTrail fixture rooted in a fresh
 * temporary directory appends through append or appendBoundedAuditRecord and reads its health back
 * with info. Tests that run several cases wipe the state directory with remove_all before each
 * case so that no generation carries over. The failure count lives in the trail object and keeps
 * growing across cases, so tests compare it against a running or captured count. Rotation moves
 * the current log to the ".1" suffix.
 */
#include "core/audit_trail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "json/json.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using testing::FakeClock;
using testing::readWholeFile;
using testing::TempDir;

// Concatenates n copies of unit. With a two-byte UTF-8 unit the result holds n code points but 2n
// bytes, which is what the code-point limit case relies on.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Each row is input, a code-point limit and the expected output. Line breaks, carriage returns and
// DEL become spaces, and the ends are trimmed. Text past the limit is cut to the limit and gets an
// ellipsis: 257 't's at limit 256 become 256 't's plus the ellipsis, while exactly 256 stay whole.
TEST(AuditFieldTest, CleansAndBounds) {
  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    std::string want;
  };
  // The three-byte UTF-8 ellipsis that a cut field ends with.
  const std::string ell = "\xE2\x80\xA6";
  const Case cases[] = {
      {"leading tab, embedded line feed", "\tnginx\nrestart  ", 64, "nginx restart"},
      {"carriage return and DEL become spaces", "a\rb\x7f" "c", 64, "a b c"},
      {"unicode spaces trimmed", "\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8", 64, "x"},
      {"exactly at the limit stays whole", repeat("t", 256), 256, repeat("t", 256)},
      {"one over is cut with an ellipsis", repeat("t", 257), 256, repeat("t", 256) + ell},
      {"limit counts code points, not bytes", repeat("\xC3\xA9", 5), 4, repeat("\xC3\xA9", 4) + ell},
      {"empty", "   ", 64, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boundedAuditField(c.in, c.limit), c.want) << c.name;
  }
}

// Unlike boundedAuditField, the summary keeps tab and DEL, trims leading spaces and stops at the
// first line break. A 600-character line is cut to 512 characters plus the ellipsis.
TEST(AuditFieldTest, SummaryKeepsFirstLineTabAndDel) {
  EXPECT_EQ(auditSummary("  ok\tdone\x7f\r\nsecond line"), "ok\tdone\x7f");
  std::string longLine = repeat("x", 600);
  EXPECT_EQ(auditSummary(longLine), repeat("x", 512) + "\xE2\x80\xA6");
}

TEST(AuditRecordTest, FieldOrderEscapingAndTime) {
  FakeClock clock;
  std::string rec = auditRecord("key_enroll", "<id>", "a&b", true, clock.now());
  EXPECT_EQ(rec,
            "{\"ok\":true,\"op\":\"key_enroll\",\"result\":\"a\\u0026b\",\"target\":"
            "\"\\u003cid\\u003e\",\"ts\":\"2025-12-15T12:00:00Z\"}");
}

class AuditTrailTest : public ::testing::Test {
 protected:
  FakeClock clock;
  TempDir dir;
  AuditTrail trail{clock, dir.path() + "/state"};
  std::string log() { return trail.logPath(); }
};

// Before any append the trail is healthy with zero bytes. After the appends, the embedded line
// feed in the first result is flattened to a space and each record ends in exactly one line feed.
TEST_F(AuditTrailTest, AppendsOneDurablePrivateLinePerRecord) {
  EXPECT_TRUE(trail.info(log()).healthy);
  EXPECT_EQ(trail.info(log()).bytes, 0);
  trail.append("caps", "", "first\nline", true);
  trail.append("key_revoke", "abc", "", false);
  std::string content = readWholeFile(log());
  auto nl = content.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(content.substr(0, nl),
            "{\"ok\":true,\"op\":\"caps\",\"result\":\"first line\",\"target\":\"\",\"ts\":"
            "\"2025-12-15T12:00:00Z\"}");
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2);
  // The log must be readable only by its owner, and the state directory only by its owner.
  struct stat st {};
  ASSERT_EQ(::stat(log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  AuditTrailInfo info = trail.info(log());
  EXPECT_TRUE(info.healthy);
  EXPECT_EQ(info.bytes, static_cast<int64_t>(content.size()));
  EXPECT_EQ(encodeJson(info.toJson()),
            "{\"healthy\":true,\"failureCount\":0,\"bytes\":" + std::to_string(content.size()) +
                ",\"maxBytes\":8388608}");
}

// appendBoundedAuditRecord checks the framing itself. An empty record, one holding a line feed, or
// one over 4096 bytes is refused with kAuditBadFraming, marks the trail unhealthy and adds one
// failure each time.
TEST_F(AuditTrailTest, RefusesBadFramingAndCountsIt) {
  const struct {
    const char* name;
    std::string record;
  } cases[] = {{"empty", ""}, {"line feed", "{\"a\":1}\n{}"}, {"over 4096", repeat("x", 4097)}};
  uint64_t failures = 0;
  for (const auto& c : cases) {
    auto st = trail.appendBoundedAuditRecord(log(), c.record);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message, kAuditBadFraming) << c.name;
    ++failures;
    AuditTrailInfo info = trail.info(log());
    EXPECT_FALSE(info.healthy) << c.name;
    EXPECT_EQ(info.failureCount, failures) << c.name;
    EXPECT_EQ(info.lastFailureAt, "2025-12-15T12:00:00Z") << c.name;
  }
  // Exactly 4096 bytes is accepted. Health returns, but the failure count is not reset.
  EXPECT_TRUE(trail.appendBoundedAuditRecord(log(), repeat("x", 4096)));
  EXPECT_TRUE(trail.info(log()).healthy);
  EXPECT_EQ(trail.info(log()).failureCount, failures);
}

TEST_F(AuditTrailTest, FieldsFullOfEscapedCharactersOverflowTheRecord) {
  // "<" escapes to six bytes: full target and result fields exceed 4096 bytes.
  trail.append("op", repeat("<", 256), repeat("<", 512), true);
  // The oversized record is dropped whole rather than truncated: it counts as one failure, and the
  // log file is never created.
  EXPECT_EQ(trail.info(log()).failureCount, 1u);
  EXPECT_FALSE(std::filesystem::exists(log()));
}

// The bound is inclusive. If the existing bytes plus the 100 new bytes equal
// kAuditGenerationBytes, the record is appended. One byte more moves the old generation to ".1"
// and starts a log that holds only the new record.
TEST_F(AuditTrailTest, RotatesAtTheGenerationBound) {
  const std::string record = repeat("r", 99);  // 100 bytes with its line feed
  struct Case {
    const char* name;
    int64_t existing;  // bytes already in the current generation
    bool rotates;
  };
  const Case cases[] = {
      {"exactly at the bound appends", kAuditGenerationBytes - 100, false},
      {"one byte more rotates", kAuditGenerationBytes - 99, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir.path() + "/state");
    std::string existing(static_cast<size_t>(c.existing), 'a');
    // Line feeds at the end and at offset 10 make the existing content several lines that end on a
    // line boundary.
    existing[existing.size() - 1] = '\n';
    existing[10] = '\n';
    dir.write("state/actions.log", existing);
    ASSERT_TRUE(trail.appendBoundedAuditRecord(log(), record)) << c.name;
    std::string now = readWholeFile(log());
    if (c.rotates) {
      EXPECT_EQ(now, record + "\n") << c.name;
      EXPECT_EQ(readWholeFile(log() + ".1"), existing) << c.name;
    } else {
      EXPECT_EQ(now.size(), static_cast<size_t>(kAuditGenerationBytes)) << c.name;
      EXPECT_FALSE(std::filesystem::exists(log() + ".1")) << c.name;
    }
  }
}

// When the current generation is already over the bound, ".1" keeps only its last
// kAuditGenerationBytes bytes, starting after the first line feed in that window. With the 11-byte
// head plus a window that has a line feed at index 20, ".1" is the window from index 21 on. With
// no line feed in the window, ".1" is empty.
TEST_F(AuditTrailTest, OversizedGenerationKeepsOnlyItsTailFromARecordBoundary) {
  struct Case {
    const char* name;
    std::string content;
    std::string wantPrevious;
  };
  std::string head = "old-record\n";
  std::string window(static_cast<size_t>(kAuditGenerationBytes), 'w');
  window[20] = '\n';
  const Case cases[] = {
      {"tail starts after the first line feed in the window", head + window, window.substr(21)},
      {"no line feed in the window leaves it empty", head + std::string(kAuditGenerationBytes, 'z'),
       ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir.path() + "/state");
    dir.write("state/actions.log", c.content);
    ASSERT_TRUE(trail.appendBoundedAuditRecord(log(), "{}")) << c.name;
    EXPECT_EQ(readWholeFile(log()), "{}\n") << c.name;
    EXPECT_TRUE(readWholeFile(log() + ".1") == c.wantPrevious) << c.name;
  }
}

// The check covers both the current log and its ".1" generation. A directory, symbolic link or
// FIFO in place of the file makes the append fail with kAuditNotRegular and adds one failure. Once
// the object is removed, the next append succeeds and health returns.
TEST_F(AuditTrailTest, NonRegularObjectsAreRefusedAndRecoveryHeals) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"symbolic link",
       [&](const std::string& p) {
         // The link points at a real file outside the state directory. The final check that this
         // file is still empty shows the append never wrote through the link.
         std::string target = dir.write("elsewhere", "");
         std::filesystem::create_symlink(target, p);
       }},
      // A FIFO must be refused at once, never waited on while the lock is held.
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const std::string suffix : {"", ".1"}) {
    for (const auto& c : cases) {
      std::filesystem::remove_all(dir.path() + "/state");
      std::filesystem::create_directory(dir.path() + "/state");
      c.plant(log() + suffix);
      // The count is captured per case because failures accumulate across all six runs in this one
      // trail.
      uint64_t before = trail.info(log()).failureCount;
      auto st = trail.appendBoundedAuditRecord(log(), "{}");
      ASSERT_FALSE(st) << c.name << suffix;
      EXPECT_EQ(st.error().message, kAuditNotRegular) << c.name << suffix;
      AuditTrailInfo info = trail.info(log());
      EXPECT_FALSE(info.healthy) << c.name << suffix;
      EXPECT_EQ(info.failureCount, before + 1) << c.name << suffix;

      std::filesystem::remove_all(log() + suffix);
      ASSERT_TRUE(trail.appendBoundedAuditRecord(log(), "{}")) << c.name << suffix;
      EXPECT_TRUE(trail.info(log()).healthy) << c.name << suffix;
    }
  }
  EXPECT_EQ(readWholeFile(dir.file("elsewhere")), "");
}

// info inspects the files itself. A directory at the log path reports unhealthy even though no
// append has failed, so failureCount stays zero.
TEST_F(AuditTrailTest, ReportBeforeAnyAppendSeesNonRegularFiles) {
  std::filesystem::create_directories(log());
  AuditTrailInfo info = trail.info(log());
  EXPECT_FALSE(info.healthy);
  EXPECT_EQ(info.failureCount, 0u);
}

}  // namespace
}  // namespace qv
