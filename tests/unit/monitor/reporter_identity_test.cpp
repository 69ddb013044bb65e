#include "monitor/reporter_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/request_signing.h"
#include "support/temp_dir.h"

namespace qv::monitor {
namespace {

using qv::testing::readWholeFile;
using qv::testing::TempDir;

constexpr const char* kInvalidKey =
    "stored reporter key is invalid; restore it or remove the reporter in Quorvane before "
    "re-enrolling";

std::string keyFromSeed(char fill) {
  auto key = api::SigningKey::fromSeed(std::string(32, fill));
  EXPECT_TRUE(key.has_value());
  return key->seed() + key->publicKey();
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(ReporterIdentity, CreatedWhenMissingAndKeptAcrossLoads) {
  TempDir dir;
  const std::string stateDir = dir.file("state/nested");
  auto created = loadOrCreateReporterIdentity(stateDir);
  ASSERT_TRUE(created.has_value()) << created.error().message;
  ASSERT_EQ(created->size(), 64u);
  auto derived = api::SigningKey::fromSeed(created->substr(0, 32));
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ(derived->publicKey(), created->substr(32));

  const std::string path = stateDir + "/reporter-key";
  const std::string text = readWholeFile(path);
  EXPECT_EQ(text.size(), 88u);
  EXPECT_EQ(api::base64Decode(text), *created);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(stateDir), 0700u);

  ::chmod(path.c_str(), 0644);
  auto again = loadOrCreateReporterIdentity(stateDir);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, *created);
  EXPECT_EQ(readWholeFile(path), text);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(ReporterIdentity, SurroundingWhiteSpaceIsTolerated) {
  TempDir dir;
  const std::string key = keyFromSeed('k');
  dir.write("reporter-key", " \n\t" + api::base64Encode(key) + "\r\n  ");
  auto loaded = loadOrCreateReporterIdentity(dir.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(*loaded, key);
}

TEST(ReporterIdentity, BadStoredKeyStopsAndIsLeftAlone) {
  const std::string a = keyFromSeed('a');
  const std::string b = keyFromSeed('b');
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"seed of one key, public half of another",
       api::base64Encode(a.substr(0, 32) + b.substr(32))},
      {"not base64", "this is not base64 at all!!"},
      {"base64 without padding", api::base64Encode(a).substr(0, 86)},
      {"only the seed", api::base64Encode(a.substr(0, 32))},
      {"too long", api::base64Encode(a + "x")},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.write("reporter-key", c.content, 0644);
    auto loaded = loadOrCreateReporterIdentity(dir.path());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, kInvalidKey);
    EXPECT_EQ(loaded.error().kind, ErrorKind::kInvalid);
    EXPECT_EQ(readWholeFile(path), c.content);
    EXPECT_EQ(modeOf(path), 0644u);
  }
}

TEST(ReporterIdentity, FileSystemFailuresNameTheStep) {
  TempDir dir;
  const std::string blocker = dir.write("plain-file", "x");
  auto underFile = loadOrCreateReporterIdentity(blocker + "/state");
  ASSERT_FALSE(underFile.has_value());
  EXPECT_EQ(underFile.error().message.rfind("create state directory: ", 0), 0u)
      << underFile.error().message;

  ASSERT_EQ(::mkdir(dir.file("reporter-key").c_str(), 0700), 0);
  auto notAFile = loadOrCreateReporterIdentity(dir.path());
  ASSERT_FALSE(notAFile.has_value());
  EXPECT_EQ(notAFile.error().message,
            "read reporter key: private-state object is not a bounded regular file");
}

}  // namespace
}  // namespace qv::monitor
