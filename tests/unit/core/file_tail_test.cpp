/*
 * Checks tailRegularFile through one table of paths. It returns at most the last limit bytes,
 * starting after the first newline inside that window, and refuses anything that is not a regular
 * file. A FIFO is refused in both link modes and a directory is refused too. A symlink is refused
 * under kRefuse and read through under kFollow. A missing path gives kNotFound, while the other
 * refusals give kInvalid.
 */
#include "core/file_tail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace qv {
namespace {

TEST(FileTailTest, NewestBytesFromALineStartOfRegularFilesOnly) {
  qv::testing::TempDir dir;
  dir.write("short", "a\nb\n");
  dir.write("long", "first line\nsecond\nthird\n");
  dir.write("one line", std::string(100, 'x'));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.file("short").c_str(), dir.file("link").c_str()), 0);

  struct Case {
    const char* name;
    int64_t limit;
    TailLinks links;
    std::optional<std::string> want;  // nullopt: an error
    ErrorKind kind = ErrorKind::kInvalid;
  };
  // Worked numbers: "long" is 24 bytes, so a limit of 8 covers "d\nthird\n", and the partial "d\n"
  // before the newline is dropped. A limit of 10 on the 100-byte "one line" holds no newline at
  // all, so nothing is returned.
  const Case cases[] = {
      {"short", 1024, TailLinks::kRefuse, "a\nb\n"},
      {"long", 14, TailLinks::kRefuse,
       "second\nthird\n"},  // the window starts at the line's newline
      {"long", 8, TailLinks::kRefuse, "third\n"},
      {"one line", 10, TailLinks::kRefuse, ""},
      {"fifo", 1024, TailLinks::kRefuse, std::nullopt},
      {"fifo", 1024, TailLinks::kFollow, std::nullopt},
      {"dir", 1024, TailLinks::kRefuse, std::nullopt},
      {"link", 1024, TailLinks::kRefuse, std::nullopt},
      {"link", 1024, TailLinks::kFollow, "a\nb\n"},
      {"missing", 1024, TailLinks::kRefuse, std::nullopt, ErrorKind::kNotFound},
  };
  for (const auto& c : cases) {
    auto tail = tailRegularFile(dir.file(c.name), c.limit, c.links);
    if (c.want) {
      ASSERT_TRUE(tail) << c.name << ": " << tail.error().message;
      EXPECT_EQ(*tail, *c.want) << c.name << " " << c.limit;
    } else {
      ASSERT_FALSE(tail) << c.name;
      EXPECT_EQ(tail.error().kind, c.kind) << c.name;
    }
  }
}

}  // namespace
}  // namespace qv
