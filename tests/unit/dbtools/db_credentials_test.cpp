/*
 * Tests named database credentials: the name rule, the text written for a MySQL option file and a
 * PostgreSQL password file, and DBCredentialStore's validation, file modes, listing and removal.
 * Each store works inside a fresh temporary root and reports to a recording audit sink. This lets
 * the tests also check that refused input leaves no files and no audit records. Storing a name for
 * one engine removes that name's file for the other engine.
 */
#include "dbtools/db_credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/fakes/recording_audit_sink.h"
#include "support/temp_dir.h"

namespace qv::dbtools {
namespace {

using qv::testing::readWholeFile;
using qv::testing::RecordingAuditSink;
using qv::testing::TempDir;

// lstat reports a symlink's own mode rather than its target's. Masking with 07777 keeps the
// setuid, setgid and sticky bits, so a result of 0600 means no extra bits are set.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The cases show that a valid name is 1 to 64 characters, does not start with '.', '-' or '_', and
// has no slash or space.
TEST(DBCredentialNames, FollowTheNameRule) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"db.main_1", true},
      {"A", true},
      {std::string(64, 'a'), true},
      {".hidden", false},
      {"-opt", false},
      {"_x", false},
      {"", false},
      {std::string(65, 'a'), false},
      {"a/b", false},
      {"a b", false},
      {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validCredentialName(c.name), c.valid) << c.name;
}

TEST(DBCredentialFormats, QuoteAndEscapeForEachClient) {
  struct Case {
    std::string what, got, want;
  } cases[] = {
      {"mysql quote and backslash", mysqlCredentialContent("app", R"(p"a\ss)", 0),
       "[client]\nuser=\"app\"\npassword=\"p\\\"a\\\\ss\"\nhost=127.0.0.1\nprotocol=tcp\n"},
      {"mysql with port", mysqlCredentialContent("u", "", 3307),
       "[client]\nuser=\"u\"\npassword=\"\"\nhost=127.0.0.1\nprotocol=tcp\nport=3307\n"},
      {"postgres default port", postgresCredentialContent("app", "a:b\\c", 0),
       "localhost:5432:*:app:a\\:b\\\\c\n"},
      {"postgres own port, user escaped", postgresCredentialContent("we:ird", "x", 6432),
       "127.0.0.1:6432:*:we\\:ird:x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Each refusal message names the engine and the bad field but never contains the password.
// Afterwards nothing is listed and nothing is audited. Refused values include a 129-character
// user, a DEL character, a newline in the password, port 65536 and port -1.
TEST(DBCredentialStore, RefusesBadInputWithoutRevealingTheSecret) {
  TempDir tmp;
  RecordingAuditSink audit;
  DBCredentialStore store(tmp.path(), audit);
  const std::string secret = "s3cret-value";
  struct Case {
    std::string name, engine, user;
    int64_t port;
    std::string password, want;
  } cases[] = {
      {".x", "mysql", "u", 0, secret, "invalid credential name"},
      {"n", "oracle", "u", 0, secret, "only MySQL and PostgreSQL named credentials are supported"},
      {"n", "mysql", "", 0, secret, "invalid MySQL user"},
      {"n", "mysql", std::string(129, 'u'), 0, secret, "invalid MySQL user"},
      {"n", "PostgreSQL", "u\x7f", 0, secret, "invalid PostgreSQL user"},
      {"n", "mysql", "u", 0, secret + "\n", "invalid MySQL password"},
      {"n", "postgres", "u", 0, std::string(4097, 'p'), "invalid PostgreSQL password"},
      {"n", "mysql", "u", 65536, secret, "invalid MySQL port"},
      {"n", "postgres", "u", -1, secret, "invalid PostgreSQL port"},
  };
  for (const auto& c : cases) {
    auto st = store.persist(c.name, c.engine, c.user, c.port, c.password);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message, c.want);
    EXPECT_EQ(st.error().message.find(secret), std::string::npos);
  }
  EXPECT_TRUE(store.list().empty());
  EXPECT_TRUE(audit.records().empty()) << "a refused credential is not audited";
  // A 4096-character password is accepted, so 4097 is the shortest length refused.
  EXPECT_TRUE(store.persist("n", "mysql", "u", 0, std::string(4096, 'p')));
}

// Storing "shared" for postgres after mysql deletes the mysql file. The remaining file holds the
// escaped line with mode 0600.
TEST(DBCredentialStore, OneEngineFilePerNamePrivateFilesSortedList) {
  TempDir tmp;
  RecordingAuditSink audit;
  DBCredentialStore store(tmp.path(), audit);
  ASSERT_TRUE(store.persist("shared", "mysql", "app", 0, "pw"));
  ASSERT_TRUE(store.persist("shared", " PostgreSQL ", "app", 6432, "pw"));
  ASSERT_TRUE(store.persist("alpha", "postgres", "app", 0, "pw"));
  // Files whose names break the credential pattern must not appear in list().
  tmp.write("dbcredentials/dbcredential-.bad.cnf", "x");
  tmp.write("dbcredentials/other.cnf", "x");

  auto mysqlPath = store.pathForEngine("shared", "mysql");
  auto pgPath = store.pathForEngine("shared", "postgres");
  ASSERT_TRUE(mysqlPath && pgPath);
  struct stat st {};
  EXPECT_NE(::lstat(mysqlPath->c_str(), &st), 0) << "the other engine's file must go";
  EXPECT_EQ(readWholeFile(*pgPath), "127.0.0.1:6432:*:app:pw\n");
  EXPECT_EQ(modeOf(*pgPath), 0600u);
  EXPECT_EQ(modeOf(store.directory()), 0700u);
  // The list is sorted by name, and a name stored for both engines appears once.
  EXPECT_EQ(store.list(), (std::vector<std::string>{"alpha", "shared"}));

  EXPECT_FALSE(store.pathForEngine("shared", "oracle"));
  EXPECT_FALSE(store.pathForEngine("../x", "mysql"));

  // Removing a name that was never stored succeeds, but an invalid name is refused.
  ASSERT_TRUE(store.remove("shared"));
  ASSERT_TRUE(store.remove("never-stored"));
  EXPECT_EQ(store.list(), (std::vector<std::string>{"alpha"}));
  EXPECT_FALSE(store.remove("-x"));
}

}  // namespace
}  // namespace qv::dbtools
