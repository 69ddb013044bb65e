/*
 * Tests reading logs from the systemd journal and the HTTP route that serves them. A fixture
 * writes a real journal of seven entries, or reports a missing prerequisite through
 * QV_MISSING_PREREQUISITE when the journal writer is absent. It then points LogReaderOptions at
 * that journal, and readLog turns a source name and a line count into a fixed-width table. Further
 * tests cover the time column of renderJournalTable, how the lines query value is parsed, and the
 * signature and role checks of the /logs handler, which here reads a plain file under an approved
 * root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "api/request_auth.h"
#include "diagnostics/log_reader.h"
#include "diagnostics/log_routes.h"
#include "support/fake_clock.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/journal_writer.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"

namespace qv::diagnostics {
namespace {

// One journal record to write; an empty identifier or unit leaves that field out of the record
// instead of writing it empty.
struct Entry {
  const char* identifier;
  const char* unit;
  int priority;
  const char* message;
};

// A real journal of these entries, one second apart.
bool writeJournal(const testing::TempDir& dir, const std::vector<Entry>& entries) {
  std::vector<testing::JournalEntry> journal;
  for (const auto& e : entries) {
    testing::JournalEntry entry;
    if (*e.identifier) entry.fields.emplace_back("SYSLOG_IDENTIFIER", e.identifier);
    if (*e.unit) entry.fields.emplace_back("_SYSTEMD_UNIT", e.unit);
    // PRIORITY goes in as decimal text; the tables in these tests show priority 6 as the info
    // level.
    entry.fields.emplace_back("PRIORITY", std::to_string(e.priority));
    entry.fields.emplace_back("MESSAGE", e.message);
    journal.push_back(std::move(entry));
  }
  return testing::writeJournal(dir, journal);
}

class JournalLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::journalWriterAvailable())
      QV_MISSING_PREREQUISITE("systemd-journal-remote is not installed");
    // Six thousand x characters after the prefix make a message far wider than a table row, for
    // the cut-to-width test; being static, the string is built once and shared by every test in
    // this fixture.
    static const std::string kLong = "start " + std::string(6000, 'x');
    // Entries get their times in this order, so the entry at index i lands i seconds after the
    // first; asking for the two newest lines therefore yields the wildcard entry and NGINX-helper,
    // which is also the longest identifier at 12 characters.
    ASSERT_TRUE(writeJournal(dir, {
                                      {"bulk", "", 6, kLong.c_str()},
                                      {"kernel", "", 6, "boot done"},
                                      {"nginx", "nginx.service", 3, "bind failed\nsecond line"},
                                      {"myapp", "orders-api.service", 4, "queue slow"},
                                      {"cron", "cron.service", 6, "ran *"},
                                      {"we*rd?", "", 6, "literal wildcard"},
                                      {"NGINX-helper", "", 6, "helper up"},
                                  }));
    // readLog looks for the journal in this directory; MissingJournalGivesNothing points it at one
    // that does not exist.
    options.journalDirectory = dir.file("journal");
  }
  testing::TempDir dir;
  LogReaderOptions options;
};

TEST_F(JournalLogsTest, SystemSourceGivesNewestLinesOldestFirst) {
  std::string text = readLog("os", 2, options);
  // The Provider column is as wide as NGINX-helper, 12 characters, plus one separating space,
  // which is why the eight-letter heading is followed by five spaces.
  EXPECT_EQ(text,
            "TimeCreated          Level Provider     Message\n"
            "-----------          ----- --------     -------\n"
            "2025-12-15T12:00:05Z info  we*rd?       literal wildcard\n"
            "2025-12-15T12:00:06Z info  NGINX-helper helper up");
  // Both names select the system source, and a count of 0 is raised to 1 instead of giving only
  // the heading.
  EXPECT_EQ(readLog("system", 0, options), readLog("os", 1, options)) << "lines 0 counts as 1";
}

TEST_F(JournalLogsTest, ApplicationSourceIsAPlainSubstring) {
  // Reads up to 5000 lines for a source and returns, comma-joined in this fixed order, each known
  // message found; the two-line nginx message is searched with its line break shown as a space.
  auto messages = [&](const std::string& source) {
    std::string text = readLog(source, 5000, options);
    std::string found;
    for (const char* m : {"boot done", "bind failed second line", "queue slow", "ran *",
                          "literal wildcard", "helper up"}) {
      if (text.find(m) != std::string::npos) found += std::string(found.empty() ? "" : ",") + m;
    }
    return found;
  };
  struct Case {
    std::string source;
    std::string found;
  } cases[] = {
      {"nginx", "bind failed second line,helper up"},   // case-insensitive, line breaks flattened
      {"orders-api", "queue slow"},                     // unit name
      {"ngi'nx", "bind failed second line,helper up"},  // quotes removed
      {"ngi\u2019nx", "bind failed second line,helper up"},
      {"*", "literal wildcard"},  // wildcards are literal characters
      {"we*rd?", "literal wildcard"},
      {"c*n", ""},
      {"'; $(touch " + dir.file("ran") + ")", ""},
      {"--directory=/", ""},
      {"no-such-app", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(messages(c.source), c.found) << c.source;
  // The shell-style case would have created this file had the source text been run anywhere; its
  // absence shows the text was only matched.
  EXPECT_NE(::access(dir.file("ran").c_str(), F_OK), 0) << "a source never runs anything";

  // With a count of 1 only the newest matching entry, NGINX-helper, is kept, and a table for a
  // single application has no Provider column.
  std::string one = readLog("nginx", 1, options);
  EXPECT_EQ(one.find("bind failed"), std::string::npos) << "only the newest match";
  EXPECT_NE(one.find("helper up"), std::string::npos);
  EXPECT_EQ(one.find("Provider"), std::string::npos) << "no provider column for one application";
}

TEST_F(JournalLogsTest, LongMessagesAreShownCutToTheLineWidth) {
  std::string text = readLog("bulk", 10, options);
  // Takes the text after the last line feed, which is the final table row; if no line feed
  // existed, npos plus 1 would wrap to 0 and select the whole text.
  auto row = text.substr(text.rfind('\n') + 1);
  // The row is cut to exactly kLogLineWidth characters, yet the level and the start of the message
  // survive the cut.
  EXPECT_EQ(row.size(), kLogLineWidth);
  EXPECT_NE(row.find("info  start xxx"), std::string::npos) << text;
}

TEST_F(JournalLogsTest, MissingJournalGivesNothing) {
  options.journalDirectory = dir.file("absent");
  // A journal directory that does not exist gives an empty string, not an error message.
  EXPECT_EQ(readLog("os", 10, options), "");
  // With the journalctl program also pointed at a missing file, an application source gives an
  // empty string as well.
  options.journalctl = dir.file("no-such-journalctl");
  EXPECT_EQ(readLog("nginx", 10, options), "");
}

TEST(JournalTable, EntryTimesTheClockCannotHoldShowNoTime) {
  // Microsecond counts as text, as in __REALTIME_TIMESTAMP. 9223372036854775 is the signed 64-bit
  // maximum, 9223372036854775807, with its last three digits dropped, so its nanosecond value
  // still fits while one microsecond more does not; that value, the unsigned 64-bit maximum and
  // non-numbers all show a dash.
  struct Case {
    const char* micros;
    const char* shown;
  } cases[] = {
      {"1765800000000000", "2025-12-15T12:00:00Z"},
      {"9223372036854775", "2262-04-11T23:47:16Z"},  // the clock's last second
      {"9223372036854776", "-"},
      {"18446744073709551615", "-"},
      {"soon", "-"},
  };
  for (const auto& c : cases) {
    Json entry = Json::object({{"__REALTIME_TIMESTAMP", c.micros}, {"MESSAGE", "m"}});
    std::string table = renderJournalTable({entry}, false);
    // Looks for the time at the start of a row, right after a line feed and followed by a space,
    // so the heading cannot match.
    EXPECT_NE(table.find(std::string("\n") + c.shown + " "), std::string::npos) << c.micros << "\n"
                                                                                << table;
  }
}

// Only whole numbers from 1 to 5000 are taken; absence, 0, negatives, trailing letters, an empty
// value and a number too large for 64 bits all fall back to 200.
TEST(LogsHandlerTest, LinesQueryValue) {
  struct Case {
    std::optional<std::string> value;
    long long lines;
  } cases[] = {{std::nullopt, 200}, {"0", 200},    {"1", 1},
               {"5000", 5000},      {"5001", 200}, {"-3", 200},
               {"12abc", 200},      {"", 200},     {"99999999999999999999", 200}};
  for (const auto& c : cases)
    EXPECT_EQ(requestedLogLines(c.value), c.lines) << c.value.value_or("<absent>");
}

// Builds the real /logs route from a key store and bearer credential kept in a temporary
// directory, then calls its inner handler directly so the caller record can be set for each case.
TEST(LogsHandlerTest, OnlySignedControllersReadLogs) {
  testing::TempDir dir;
  std::string root = dir.path() + "/logs";
  dir.write("logs/a.log", "l1\nl2\nl3\n");
  LogReaderOptions options;
  options.roots = {root};
  testing::FakeClock clock;
  testing::RecordingAuditSink audit;
  api::KeyStore keys(dir.file("keys.json"), clock, audit);
  api::BearerCredential bearer(dir.path(), "", audit);
  auto routes = logRoutes(options, {keys, bearer, clock});
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].path, "/logs");
  ASSERT_TRUE(routes[0].auth) << "behind the authentication wrapper";
  // The wrapper's own refusals are tested with it; the caller record is set by hand here.
  api::Handler handler = routes[0].handler;

  struct Case {
    bool withAuth;
    bool isSigned;
    const char* role;
    int status;
    const char* body;
  } cases[] = {
      {false, false, "", 401, "authenticated request context missing\n"},
      {true, true, "observer", 403, "signed administrator required\n"},
      {true, false, "controller", 403, "signed administrator required\n"},
      {true, true, "controller", 200, "l2\nl3\n"},
  };
  for (const auto& c : cases) {
    api::HttpRequest req;
    req.method = "GET";
    req.path = "/logs";
    // The source is path: plus the file's absolute path, percent-encoded with %3A for the colon
    // and %2F for the slash; lines=2 asks for the last two of the file's three lines.
    req.rawQuery = "source=path%3A" + root + "%2Fa.log&lines=2";
    // Without this call the handler finds no caller record and answers 401; with it, a 200 needs
    // both a signature and the controller role.
    if (c.withAuth) api::withRequestAuth(req, c.isSigned, false, c.role, "k");
    api::HttpResponse res;
    handler(req, res);
    EXPECT_EQ(res.status, c.status) << c.role;
    EXPECT_EQ(res.body, c.body) << c.role;
    // Every answer, refusals included, is sent as UTF-8 plain text.
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace qv::diagnostics
