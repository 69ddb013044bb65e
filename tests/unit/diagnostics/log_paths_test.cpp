/*
 * Tests that path: log sources are limited to plain log files under approved roots, and how the
 * tail of such a file is taken. The fixture creates a 0700 logs directory inside a temporary
 * directory, makes it the only root, and reads through readLog with a default of 200 lines, while
 * some tests call pathInsideApprovedLogRoot and tailVerifiedRegularFile directly. Symlinks,
 * directories, sibling paths and control characters exercise the refusals, and a file of about 20
 * MiB exercises the byte limit on tails.
 */
#include "diagnostics/log_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "diagnostics/log_reader.h"
#include "support/temp_dir.h"

namespace qv::diagnostics {
namespace {

class LogPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() + "/logs";
    ::mkdir(root.c_str(), 0700);
    options.roots = {root};
  }
  // Writes under the root and returns the new file's absolute path, which some tests hand straight
  // to tailVerifiedRegularFile.
  std::string put(const std::string& relative, const std::string& content) {
    return dir.write("logs/" + relative, content);
  }
  std::string read(const std::string& source, long long lines = 200) {
    return readLog(source, lines, options);
  }

  testing::TempDir dir;
  std::string root;
  LogReaderOptions options;
};

// Accepted are .log in either case, .err and .out, nested or reached through a link that resolves
// inside the root. Refused are other extensions, relative paths, .. segments, links leaving the
// root, hidden directories, names carrying id_rsa, .env or .pem, a directory named like a log, a
// missing file, and a sibling directory whose name merely starts with the root's.
TEST_F(LogPathsTest, OnlyPlainLogFilesUnderTheRootsAreRead) {
  put("app.log", "one\ntwo\n");
  put("APP2.LOG", "upper\n");
  put("job.err", "e\n");
  put("job.out", "o\n");
  put("notes.txt", "x\n");
  put(".ssh/known.log", "x\n");
  put("id_rsa.log", "x\n");
  put("deploy.env.log", "x\n");
  put("tls.pem.log", "x\n");
  put("sub/dir/deep.log", "deep\n");
  ::mkdir((root + "/folder.log").c_str(), 0700);
  std::string outside = dir.write("elsewhere/secret.log", "outside\n");
  ::symlink(outside.c_str(), (root + "/escape.log").c_str());
  ::symlink((root + "/app.log").c_str(), (root + "/alias.log").c_str());
  ::mkdir((dir.path() + "/logsevil").c_str(), 0700);
  std::string sibling = dir.write("logsevil/a.log", "sibling\n");

  // A refusal quotes the path as given after the path: prefix, so an empty path quotes nothing.
  auto refused = [](const std::string& p) {
    return "refused: only log files may be read via path: (not '" + p + "')";
  };
  // Spaces around the path, doubled slashes and . segments are accepted, but a .. segment is
  // refused even though this one would stay inside the root.
  struct Case {
    std::string source;
    std::string answer;
  } cases[] = {
      {"path:" + root + "/app.log", "one\ntwo\n"},
      {"path:  " + root + "//sub/./dir/deep.log  ", "deep\n"},
      {"path:" + root + "/APP2.LOG", "upper\n"},
      {"path:" + root + "/job.err", "e\n"},
      {"path:" + root + "/job.out", "o\n"},
      {"path:" + root + "/alias.log", "one\ntwo\n"},  // a link that stays inside
      {"path:logs/app.log", refused("logs/app.log")},
      {"path:" + root + "/sub/../app.log", refused(root + "/sub/../app.log")},
      {"path:" + root + "/escape.log", refused(root + "/escape.log")},
      {"path:" + root + "/notes.txt", refused(root + "/notes.txt")},
      {"path:" + root + "/.ssh/known.log", refused(root + "/.ssh/known.log")},
      {"path:" + root + "/id_rsa.log", refused(root + "/id_rsa.log")},
      {"path:" + root + "/deploy.env.log", refused(root + "/deploy.env.log")},
      {"path:" + root + "/tls.pem.log", refused(root + "/tls.pem.log")},
      {"path:" + root + "/folder.log", refused(root + "/folder.log")},
      {"path:" + root + "/missing.log", refused(root + "/missing.log")},
      {"path:" + sibling, refused(sibling)},  // a root is a whole path component
      {"path:", refused("")},
      {"nginx\nrm -rf /", std::string(kInvalidLogSource)},
      {std::string("path:/var/log/a.log\0x", 21), std::string(kInvalidLogSource)},
      {"a\rb", std::string(kInvalidLogSource)},
      {"path:" + std::string(300, 'a'), std::string(kInvalidLogSource)},
  };
  // Sources holding a line feed, a carriage return or a NUL, or 305 characters long, are invalid
  // before any path check; the NUL case passes an explicit length of 21 because the literal would
  // otherwise end at the NUL, 19 characters in.
  for (const auto& c : cases) EXPECT_EQ(read(c.source), c.answer) << c.source;
}

// A root with or without a trailing slash matches itself and what lies below it, but only at a
// path-component boundary, so /var/logs is not under /var/log.
TEST_F(LogPathsTest, RootComparisonIgnoresTrailingSlashes) {
  struct Case {
    const char* path;
    const char* root;
    bool inside;
  } cases[] = {
      {"/var/log", "/var/log", true},        {"/var/log/", "/var/log", true},
      {"/var/log/x.log", "/var/log/", true}, {"/var/logs/x.log", "/var/log", false},
      {"/var/x.log", "/var/log", false},     {"/programdata/app/x.log", "/programdata", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pathInsideApprovedLogRoot(c.path, {c.root}), c.inside) << c.path;
  // With no roots argument the built-in list is used; it covers the MySQL data directory and
  // leaves /etc out.
  EXPECT_TRUE(pathInsideApprovedLogRoot("/usr/local/mysql/data/host.err"));
  EXPECT_FALSE(pathInsideApprovedLogRoot("/etc/x.log"));
}

// An unterminated last line still counts as a line, and a final line feed is kept only when the
// file has one; empty lines count too, so the last two of \n\nx\n are the empty second line and x.
TEST_F(LogPathsTest, TailKeepsLastLinesAndTheFinalLineFeed) {
  struct Case {
    const char* content;
    size_t lines;
    const char* tail;
  } cases[] = {
      {"a\nb\nc\n", 2, "b\nc\n"},
      {"a\nb\nc", 2, "b\nc"},
      {"a\nb\nc\n", 10, "a\nb\nc\n"},
      {"a\nb\nc\n", 1, "c\n"},
      {"\n\nx\n", 2, "\nx\n"},
      {"only", 3, "only"},
      {"", 5, ""},
  };
  for (const auto& c : cases) {
    std::string path = put("t.log", c.content);
    auto tail = tailVerifiedRegularFile(path, c.lines);
    ASSERT_TRUE(tail.has_value()) << tail.error().message;
    EXPECT_EQ(*tail, c.tail) << c.content;
  }
  // An empty tail is a valid result from the direct call, but readLog replaces it with a note.
  put("empty.log", "");
  EXPECT_EQ(read("path:" + root + "/empty.log"), "(log is empty)");
}

TEST_F(LogPathsTest, LargeFileReadsOnlyTheLastEightMiB) {
  // 13-byte lines do not divide 8 MiB, so the read starts inside a line.
  std::string path = root + "/big.log";
  {
    std::ofstream out(path, std::ios::binary);
    char line[32];
    // Each line is L, eleven digits and a line feed, 13 bytes; 20 MiB divided by 13 gives
    // 1,613,193 lines.
    for (int i = 0; i < 20 * 1024 * 1024 / 13; ++i) {
      std::snprintf(line, sizeof line, "L%011d\n", i);
      out << line;
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Line count from the file size, so the last line written is L followed by total - 1 padded to
  // eleven digits.
  const long long total = st.st_size / 13;

  std::string asked = read("path:" + path, 5000);
  // 5000 whole lines of 13 bytes, 65,000 bytes, ending with the file's last line.
  ASSERT_EQ(asked.size(), 5000u * 13);
  char last[32];
  std::snprintf(last, sizeof last, "L%011lld\n", total - 1);
  EXPECT_TRUE(asked.ends_with(last));

  // A line count far above the file's, so only kTailByteLimit decides how much is returned.
  auto all = tailVerifiedRegularFile(path, 100'000'000);
  ASSERT_TRUE(all.has_value());
  EXPECT_LE(all->size(), kTailByteLimit);
  // The read starts inside a line; dropping that fragment leaves only whole lines, kTailByteLimit
  // divided by 13 and rounded down.
  EXPECT_EQ(all->size() % 13, 0u) << "the partial first line is dropped";
  EXPECT_EQ(all->front(), 'L');
  EXPECT_EQ(all->size() / 13, kTailByteLimit / 13);
}

TEST_F(LogPathsTest, LinksAreNeverFollowedAtOpen) {
  std::string real = put("real/app.log", "real\n");
  std::string outside = dir.write("elsewhere/other.log", "outside\n");
  ::symlink(outside.c_str(), (root + "/final.log").c_str());
  ::symlink((dir.path() + "/elsewhere").c_str(), (root + "/swapped").c_str());

  // A link as the final component is treated like any file that is not regular and reports
  // kInvalid, while a link in a directory component reports kRefused.
  struct Case {
    std::string path;
    std::string error;
    ErrorKind kind;
  } cases[] = {
      {root + "/final.log", "not a regular file", ErrorKind::kInvalid},
      // a directory link swapped in
      {root + "/swapped/other.log", "file changed while opening", ErrorKind::kRefused},
      {root, "not a regular file", ErrorKind::kInvalid},
  };
  for (const auto& c : cases) {
    auto tail = tailVerifiedRegularFile(c.path, 10);
    ASSERT_FALSE(tail.has_value()) << c.path;
    EXPECT_EQ(tail.error().message, c.error) << c.path;
    EXPECT_EQ(tail.error().kind, c.kind) << c.path;
  }
  // A real nested directory with no links reads normally; value_or gives ? on any error.
  EXPECT_EQ(tailVerifiedRegularFile(real, 10).value_or("?"), "real\n");
}

}  // namespace
}  // namespace qv::diagnostics
