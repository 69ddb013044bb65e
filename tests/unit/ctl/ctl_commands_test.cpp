/*
 * Tests the controller's command-line entry point, runCtl, by passing it argument vectors and
 * in-memory streams, then checking the exit status and the captured stdout and stderr. One test
 * checks signing against the shared vector file. One checks that keygen and pubkey handle the key
 * file and its permissions. One table-driven test checks usage and local errors. Every run keeps
 * its state only in the temporary directory passed with --dir.
 */
#include "ctl/ctl_commands.h"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "api/request_signing.h"
#include "core/state_files.h"
#include "json/json.h"
#include "support/temp_dir.h"

namespace qv::ctl {
namespace {

using testing::TempDir;

// One run's exit status, plus everything the command wrote to stdout and stderr, kept so tests can
// compare them after runCtl returns.
struct CtlRun {
  int status;
  std::string out, err;
};

// The input string becomes stdin. With the default empty input, a command that reads stdin sees
// end of file at once.
CtlRun ctl(std::vector<std::string> args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int status = runCtl(args, in, out, err);
  return {status, out.str(), err.str()};
}

// The controller signs exactly what the shared vectors say the agent verifies.
TEST(CtlSigningTest, SharedVectors) {
  auto vectors = parseJson(*readFile(QV_SOURCE_DIR "/tests/data/signing_vectors.json"));
  ASSERT_TRUE(vectors);
  std::string seedHex = (*vectors)["seedHex"];
  std::string seed;
  // Turns the hex seed into raw bytes two digits at a time, so "0aff" gives the bytes 0x0a and
  // 0xff.
  for (size_t i = 0; i < seedHex.size(); i += 2) seed += static_cast<char>(std::stoi(seedHex.substr(i, 2), nullptr, 16));
  auto key = api::SigningKey::fromSeed(seed);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->keyID(), (*vectors)["keyID"]);
  // Each case carries its own method, target, base64 body, timestamp and nonce. The signature must
  // match byte for byte. The timestamp is parsed with stoll for signing, but the header must echo
  // it back as the same text.
  for (const Json& c : (*vectors)["cases"]) {
    auto body = api::base64Decode(c["bodyBase64"].get<std::string>());
    auto h = api::signRequest(*key, c["method"].get<std::string>(), c["target"].get<std::string>(), *body,
                              std::stoll(c["timestamp"].get<std::string>()), c["nonce"].get<std::string>());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->signature, c["signatureBase64"]) << c["target"];
    EXPECT_EQ(h->keyID, (*vectors)["keyID"]);
    EXPECT_EQ(h->timestamp, c["timestamp"]);
  }
}

// keygen must create the key with mode 0600 inside a directory with mode 0700. Its output starts
// with exactly the text that pubkey prints.
TEST(CtlCommandsTest, KeygenWritesAnOwnerOnlyKeyAndRefusesToOverwrite) {
  TempDir dir;
  std::string d = dir.file("cfg");
  CtlRun first = ctl({"--dir", d, "keygen"});
  ASSERT_EQ(first.status, kExitOk) << first.err;
  struct stat st {};
  ASSERT_EQ(::stat((d + "/controller.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  CtlRun pub = ctl({"--dir", d, "pubkey"});
  EXPECT_EQ(pub.status, kExitOk);
  // Everything before "private key:" in the keygen output must equal the pubkey output.
  EXPECT_EQ(first.out.substr(0, first.out.find("private key:")), pub.out);

  // A second keygen fails with kExitLocal and leaves the existing key in place.
  CtlRun again = ctl({"--dir", d, "keygen"});
  EXPECT_EQ(again.status, kExitLocal);
  EXPECT_NE(again.err.find("already exists"), std::string::npos);
  EXPECT_EQ(ctl({"--dir", d, "pubkey"}).out, pub.out);  // the key was kept

  ::chmod((d + "/controller.key").c_str(), 0640);
  // With the key widened to 0640, so the group can read it, pubkey refuses to use it and exits
  // with kExitLocal.
  CtlRun exposed = ctl({"--dir", d, "pubkey"});
  EXPECT_EQ(exposed.status, kExitLocal);
  EXPECT_NE(exposed.err.find("accessible by others"), std::string::npos);
}

// Malformed command lines exit with kExitUsage. A missing pin, or an agent URL that is not https,
// exits with kExitLocal. In every case stdout stays empty, and errPart only needs to appear
// somewhere in stderr.
TEST(CtlCommandsTest, UsageAndLocalErrors) {
  TempDir dir;
  std::string d = dir.file("cfg");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string errPart;
  };
  const Case cases[] = {
      {"no command", {"--dir", d}, kExitUsage, "no command given"},
      {"unknown command", {"--dir", d, "frobnicate"}, kExitUsage, "unknown command"},
      {"unknown option", {"--dir", d, "--bogus", "keys"}, kExitUsage, "unknown option --bogus"},
      {"option without value", {"--dir"}, kExitUsage, "--dir needs a value"},
      {"request without target", {"--dir", d, "request", "GET"}, kExitUsage, "METHOD TARGET"},
      {"bad key id", {"--dir", d, "revoke", "XYZ"}, kExitUsage, "32 lower-case"},
      {"no pin yet", {"--dir", d, "keys"}, kExitLocal, "run \"qvwarden-ctl pin\" first"},
      {"plain http refused", {"--dir", d, "--agent", "http://127.0.0.1:1", "fingerprint"}, kExitLocal,
       "must start with https://"},
  };
  for (const auto& c : cases) {
    CtlRun r = ctl(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
  // --help needs no --dir; it succeeds and writes the usage text to stdout.
  CtlRun help = ctl({"--help"});
  EXPECT_EQ(help.status, kExitOk);
  EXPECT_NE(help.out.find("usage: qvwarden-ctl"), std::string::npos);
}

}  // namespace
}  // namespace qv::ctl
