/*
 * Tests parseTargets and loadTargets, which turn text lines of NAME URL PIN into a TargetFile
 * holding the accepted targets and one error string per problem. Comments, blank lines, tabs and
 * CRLF endings are tolerated, each bad line is reported with its line number, and a repeated name
 * keeps the first entry. A file with no targets, or one that cannot be read, gives a single error.
 */
#include "exporter/targets.h"

#include <gtest/gtest.h>

namespace qv::exporter {
namespace {

// A pin of 64 hex digits, the length of a SHA-256 digest written in hex.
const std::string kPin(64, 'a');

TEST(TargetsTest, ParsesEntriesCommentsAndPinForms) {
  std::string colons;
  // 32 uppercase hex pairs joined by colons, 95 characters, the other accepted pin form.
  for (int i = 0; i < 32; ++i) colons += std::string(i ? ":" : "") + "AB";
  // Blank lines, # comment lines and trailing comments are skipped, and tabs and a CRLF ending
  // separate fields just as spaces do.
  TargetFile f = parseTargets("# fleet\n\nweb-1 https://127.0.0.1:8799 " + kPin + "  # first\n"
                              "\tdb.2\thttps://[::1]:9000/ " + colons + "\r\n");
  ASSERT_TRUE(f.errors.empty()) << f.errors[0];
  ASSERT_EQ(f.targets.size(), 2u);
  EXPECT_EQ(f.targets[0].name, "web-1");
  EXPECT_EQ(f.targets[0].url, "https://127.0.0.1:8799");
  EXPECT_EQ(f.targets[0].pin, kPin);
  // The trailing slash is dropped from the URL, and the colon-separated uppercase pin is stored as
  // 64 lowercase hex digits.
  EXPECT_EQ(f.targets[1].url, "https://[::1]:9000");
  std::string lower;
  for (int i = 0; i < 32; ++i) lower += "ab";
  EXPECT_EQ(f.targets[1].pin, lower);
}

TEST(TargetsTest, EachBadEntryGetsItsOwnLine) {
  struct Case {
    std::string line;
    std::string error;
  };
  // Each case is a whole one-line file: names must be 1 to 64 characters with no leading hyphen
  // and no slash, URLs must be https with only a host and a port (0, 70000 and an empty port are
  // refused), and pins must be 64 hex digits.
  const std::vector<Case> cases = {
      {"web-1 https://127.0.0.1:8799", "line 1: expected NAME URL PIN, found 2 fields"},
      {"web-1 https://127.0.0.1:8799 " + kPin + " extra", "line 1: expected NAME URL PIN, found 4 fields"},
      {"-web https://127.0.0.1:8799 " + kPin, "line 1: target name \"-web\" must be"},
      {"we/b https://127.0.0.1:8799 " + kPin, "line 1: target name \"we/b\" must be"},
      {std::string(65, 'n') + " https://127.0.0.1:8799 " + kPin, "must be 1 to 64"},
      {"web http://127.0.0.1:8799 " + kPin, "line 1: target web: URL must be https://HOST[:PORT]"},
      {"web https://127.0.0.1:8799/metrics " + kPin, "URL must be"},
      {"web https://user@127.0.0.1 " + kPin, "URL must be"},
      {"web https://127.0.0.1:8799?x=1 " + kPin, "URL must be"},
      {"web https://127.0.0.1:0 " + kPin, "URL must be"},
      {"web https://127.0.0.1:70000 " + kPin, "URL must be"},
      {"web https://127.0.0.1: " + kPin, "URL must be"},
      {"web https://127.0.0.1:8799 abc", "line 1: target web: pin must be the agent certificate's SHA-256"},
      {"web https://127.0.0.1:8799 " + std::string(64, 'g'), "pin must be"},
      {"web https://127.0.0.1:8799 " + kPin + "\x01", "line 1: contains a control character"},
      {"", "no targets"},
      {"# only a comment", "no targets"},
  };
  for (const auto& c : cases) {
    TargetFile f = parseTargets(c.line);
    // A file whose only line is bad gets just that line's error, not an extra no-targets error.
    ASSERT_EQ(f.errors.size(), 1u) << c.line;
    EXPECT_NE(f.errors[0].find(c.error), std::string::npos) << f.errors[0];
    EXPECT_TRUE(f.targets.empty()) << c.line;
  }
}

TEST(TargetsTest, ReportsEveryBadLineAndDuplicates) {
  // The first entry is kept, the third repeats its name and the fourth has a bad URL, so one
  // target survives and three errors come back in line order.
  TargetFile f = parseTargets("a https://127.0.0.1:1 " + kPin + "\nbad\na https://127.0.0.1:2 " + kPin +
                              "\nb nope " + kPin + "\n");
  ASSERT_EQ(f.errors.size(), 3u);
  // A single field is reported in the singular.
  EXPECT_EQ(f.errors[0], "line 2: expected NAME URL PIN, found 1 field");
  EXPECT_EQ(f.errors[1], "line 3: target a is listed twice");
  EXPECT_NE(f.errors[2].find("line 4: target b: URL"), std::string::npos);
  EXPECT_EQ(f.targets.size(), 1u);
}

TEST(TargetsTest, MissingFileIsOneError) {
  // An unreadable file gives one error that names the path.
  TargetFile f = loadTargets("/nonexistent/targets");
  ASSERT_EQ(f.errors.size(), 1u);
  EXPECT_NE(f.errors[0].find("cannot read /nonexistent/targets"), std::string::npos);
}

}  // namespace
}  // namespace qv::exporter
