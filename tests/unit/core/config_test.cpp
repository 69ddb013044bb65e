/*
 * Tests loadConfig, which merges a key=value agent.conf, a JSON configuration file, the QVWARDEN_
 * environment variables and a state-directory auth-token into one Config. It also tests the
 * helpers applyInitCaps and Config::hasMode. Each Case lists environment variables and optional
 * file contents. runCase builds them in a fresh temporary directory, replacing "{dir}" with that
 * directory, under a ScopedEnvironment that first unsets every QVWARDEN_ variable. It then calls
 * loadConfig and checks jsonDegradation before running the case's own check. Only the cases that
 * place an agent.conf beside the test executable take the file lock exclusively; all others share
 * it.
 */
#include "core/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "core/build_info.h"
#include "core/state_health.h"
#include "platform/system_info.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using qv::testing::TempDir;

// The variables ScopedEnvironment saves and unsets. Every name a case sets is in this list, so
// each is restored afterwards, and none can leak in from the outer environment.
constexpr const char* kVars[] = {
    "QVWARDEN_LISTEN", "QVWARDEN_TOKEN",       "QVWARDEN_STATE",       "QVWARDEN_NAME",
    "QVWARDEN_CONFIG", "QVWARDEN_CONFIG_JSON", "QVWARDEN_RELEASE_KEY", "QVWARDEN_INITCAPS",
};

// Clears every QVWARDEN_ variable for one case and puts the originals back afterwards.
class ScopedEnvironment {
 public:
  // Stores each prior value, or nullopt when the variable was absent, before clearing it. This
  // lets the destructor tell a variable that was set to empty from one that was never set.
  ScopedEnvironment() {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  // Puts every saved value back, and unsets variables that were absent before even if the case
  // gave them a value.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Overwrites any current value. It is undone only for names in kVars, which every case uses.
  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // Name and prior-value pairs, in kVars order.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Replaces every "{dir}" marker (5 characters) with dir. For example "{dir}/state" with dir D
// becomes "D/state"; other braces such as "{unused}" are left as they are.
std::string replaceDir(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

// Valid JSON padded with trailing spaces to exactly `size` bytes.
std::string paddedJson(std::string json, size_t size) {
  // The trailing spaces are whitespace after the JSON value, so the text still decodes and only
  // its size changes. The two size cases use this to land exactly on and one byte past 1,048,576.
  json.resize(size, ' ');
  return json;
}

// Thirty-two characters. The auth-token cases show a token is used after its surrounding blank
// lines are trimmed if it has 32 to 256 printable ASCII characters and no space. Anything else is
// ignored in favour of the environment token.
const std::string kToken32(32, 'k');

// One loadConfig scenario. A nullopt file is not written at all, which is different from writing
// an empty file.
struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;  // "{dir}" is the case's folder
  std::optional<std::string> conf;                       // {dir}/agent.conf ("{dir}" too)
  std::optional<std::string> json;                       // {dir}/config.json
  std::optional<std::string> authToken;                  // {dir}/state/auth-token
  std::string health;                                    // expected "config" state, "" none
  std::function<void(const Config&)> check;
};

void runCase(const Case& c, const std::optional<std::string>& besideExecutable = std::nullopt) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  ScopedEnvironment env;
  // Only environment values and agent.conf get "{dir}" replaced; the JSON and auth-token contents
  // are written verbatim.
  for (const auto& [name, value] : c.env) env.set(name, replaceDir(value, dir.path()));
  if (c.conf) dir.write("agent.conf", replaceDir(*c.conf, dir.path()));
  if (c.json) dir.write("config.json", *c.json);
  if (c.authToken) dir.write("state/auth-token", *c.authToken);
  std::string beside = platform::executableDirectory() + "/agent.conf";
  // ctest runs each case of this file as a process of its own, side by side:
  // the file a case puts beside the executable would be read by every other
  // case that names no file of its own. Writers hold the lock alone.
  const std::string lockPath = platform::executableDirectory() + "/.config-test.lock";
  // O_CREAT lets whichever case runs first create the shared lock file.
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock) << lockPath;
  // Readers take the lock shared and the writer takes it exclusive, so no other case runs
  // loadConfig while the extra agent.conf sits beside the executable.
  ASSERT_EQ(::flock(lock.get(), besideExecutable ? LOCK_EX : LOCK_SH), 0);
  if (besideExecutable) {
    // Refuses to overwrite an agent.conf that is already there, because the remove below would
    // then delete a file this test did not create.
    ASSERT_NE(::access(beside.c_str(), F_OK), 0) << "refusing to replace " << beside;
    FILE* f = std::fopen(beside.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(besideExecutable->c_str(), f);
    std::fclose(f);
  }
  Config cfg = loadConfig();
  // Removed right after loading and while still holding the exclusive lock, so the file never
  // outlives this case.
  if (besideExecutable) std::remove(beside.c_str());
  // The cases show "" when the JSON layer raises no problem, "unreadable" for a missing or
  // oversize file, and "invalid" for decode, type or trailing-data errors.
  EXPECT_EQ(cfg.jsonDegradation, c.health);
  c.check(cfg);
}

// Common pairs that point the state directory, agent.conf and JSON file into the case's temporary
// folder.
const std::pair<std::string, std::string> kState{"QVWARDEN_STATE", "{dir}/state"};
const std::pair<std::string, std::string> kConf{"QVWARDEN_CONFIG", "{dir}/agent.conf"};
const std::pair<std::string, std::string> kJson{"QVWARDEN_CONFIG_JSON", "{dir}/config.json"};

// Values loadConfig falls back to when JSON supplies nothing usable. Cases with an absent,
// unreadable or invalid JSON file share this check, which shows a failed JSON layer leaves every
// field it controls at its default.
void expectDefaultsFromJsonLayer(const Config& cfg) {
  EXPECT_EQ(cfg.mode, std::vector<std::string>{"endpoint"});
  EXPECT_EQ(cfg.intervalSec, 30);
  EXPECT_EQ(cfg.thresholds.cpuPct, 90);
  EXPECT_EQ(cfg.thresholds.diskPct, 90);
  EXPECT_FALSE(cfg.thresholds.netLoss);
  EXPECT_EQ(cfg.thresholds.fail2banPerHour, 20);
  EXPECT_EQ(cfg.thresholds.gpuTempC, 85);
  EXPECT_TRUE(cfg.notifiers.empty());
  EXPECT_TRUE(cfg.services.empty());
  EXPECT_TRUE(cfg.initWatchdog.is_null());
}

TEST(LoadConfig, LayersAndPrecedence) {
  const std::string host = hostname();
  const Case cases[] = {
      {"nothing configured gives the defaults",
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "",
       [&](const Config& c) {
         EXPECT_EQ(c.listen, "127.0.0.1:8799");
         EXPECT_EQ(c.token, "");
         EXPECT_EQ(c.stateDir, "/var/lib/quorvane");
         EXPECT_EQ(c.name, host);
         EXPECT_EQ(c.releaseKey, defaultReleaseKey());
         // All three init capabilities start off.
         EXPECT_FALSE(c.initCaps.allowActions || c.initCaps.allowReboot || c.initCaps.allowUpdate);
         EXPECT_EQ(c.controlURL, "");
         expectDefaultsFromJsonLayer(c);
       }},
      {"environment sets its fields",
       {kState,
        {"QVWARDEN_LISTEN", "10.1.2.3:9000"},
        {"QVWARDEN_TOKEN", "envtoken"},
        {"QVWARDEN_NAME", "edge-1"},
        {"QVWARDEN_RELEASE_KEY", "cmVsZWFzZQ=="}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "",
       [](const Config& c) {
         EXPECT_EQ(c.listen, "10.1.2.3:9000");
         EXPECT_EQ(c.token, "envtoken");
         // Only the suffix is checked because the temporary folder's path differs on each run.
         EXPECT_TRUE(c.stateDir.ends_with("/state"));
         EXPECT_EQ(c.name, "edge-1");
         EXPECT_EQ(c.releaseKey, "cmVsZWFzZQ==");
       }},
      {"environment wins over every file line",
       {kState,
        kConf,
        {"QVWARDEN_LISTEN", "127.0.0.2:1"},
        {"QVWARDEN_TOKEN", "envtoken"},
        {"QVWARDEN_NAME", "envname"},
        {"QVWARDEN_RELEASE_KEY", "envkey"}},
       "listen=127.0.0.3:2\ntoken=filetoken\nname=filename\nstate=/elsewhere\n"
       "release_key=filekey\n",
       std::nullopt,
       std::nullopt,
       "",
       [](const Config& c) {
         EXPECT_EQ(c.listen, "127.0.0.2:1");
         EXPECT_EQ(c.token, "envtoken");
         EXPECT_EQ(c.name, "envname");
         // The file's state=/elsewhere line loses to QVWARDEN_STATE, as every other file line
         // loses to its variable.
         EXPECT_TRUE(c.stateDir.ends_with("/state"));
         EXPECT_EQ(c.releaseKey, "envkey");
       }},
      {"empty environment values count as unset",
       {kConf,
        {"QVWARDEN_LISTEN", ""},
        {"QVWARDEN_TOKEN", ""},
        {"QVWARDEN_NAME", ""},
        {"QVWARDEN_STATE", ""},
        {"QVWARDEN_INITCAPS", ""}},
       "listen=127.0.0.3:2\ntoken=filetoken\nname=filename\nstate={unused}\n",
       std::nullopt,
       std::nullopt,
       "",
       [](const Config& c) {
         // An empty QVWARDEN_ value falls through to the file line instead of setting the field to
         // empty.
         EXPECT_EQ(c.listen, "127.0.0.3:2");
         EXPECT_EQ(c.token, "filetoken");
         EXPECT_EQ(c.name, "filename");
         // The state value is taken verbatim, braces and all, with no check that it is a path.
         EXPECT_EQ(c.stateDir, "{unused}");
       }},
      {"last listen line wins, first of every other key wins",
       {kState, kConf},
       "listen=127.0.0.1:1\nlisten=127.0.0.1:2\ntoken=first\ntoken=second\n"
       "name=n1\nname=n2\nrelease_key=k1\nrelease_key=k2\n",
       std::nullopt,
       std::nullopt,
       "",
       [](const Config& c) {
         // listen keeps its last line, while token, name and release_key keep their first: two
         // listen lines ending ":1" and ":2" give ":2", but token lines "first" and "second" give
         // "first".
         EXPECT_EQ(c.listen, "127.0.0.1:2");
         EXPECT_EQ(c.token, "first");
         EXPECT_EQ(c.name, "n1");
         EXPECT_EQ(c.releaseKey, "k1");
       }},
      {"first state line wins over the default",
       {kConf},
       "state=/srv/qv-one\nstate=/srv/qv-two\n",
       std::nullopt,
       std::nullopt,
       "",
       [](const Config& c) { EXPECT_EQ(c.stateDir, "/srv/qv-one"); }},
      {"empty state line keeps the default instead of the working directory",
       {kConf},
       "state=\nstate=\"\"\n",
       std::nullopt,
       std::nullopt,
       "",
       [](const Config& c) { EXPECT_EQ(c.stateDir, "/var/lib/quorvane"); }},
      {"line syntax: trimming, quotes, comments, CRLF, keys without =",
       {kState, kConf},
       "# token=commented\r\n  #listen=127.0.0.9:9\r\njust words\r\n\r\n"
       "  TOKEN   =   \"s3cret\"  \r\n  Name = \"\"quoted\"\" \r\nlisten=127.0.0.1:7=7\r\n",
       std::nullopt,
       std::nullopt,
       "",
       [](const Config& c) {
         // Keys match in any case, spaces around key and value are trimmed, and surrounding quotes
         // are stripped, even doubled ones, so the name line gives quoted.
         EXPECT_EQ(c.token, "s3cret");
         EXPECT_EQ(c.name, "quoted");
         // Only the first "=" separates key from value, so the value keeps its own "=". Lines
         // starting with "#", blank lines and lines with no "=" set nothing, and each trailing
         // carriage return is dropped.
         EXPECT_EQ(c.listen, "127.0.0.1:7=7");
       }},
      {"initcaps lines add, mixed case and spaces, unknown words set nothing",
       {kState, kConf},
       "initcaps=reboot, Update\ninitcaps=bogus, ,actionz\n",
       std::nullopt,
       std::nullopt,
       "",
       [](const Config& c) {
         // Flags from separate initcaps lines accumulate. Empty entries and unknown words such as
         // "actionz" are skipped without any error.
         EXPECT_FALSE(c.initCaps.allowActions);
         EXPECT_TRUE(c.initCaps.allowReboot);
         EXPECT_TRUE(c.initCaps.allowUpdate);
       }},
      {"QVWARDEN_INITCAPS adds to the file's flags",
       {kState, kConf, {"QVWARDEN_INITCAPS", "ACTIONS"}},
       "initcaps=reboot\n",
       std::nullopt,
       std::nullopt,
       "",
       [](const Config& c) {
         // ACTIONS from the environment joins the file's reboot flag instead of replacing it.
         EXPECT_TRUE(c.initCaps.allowActions);
         EXPECT_TRUE(c.initCaps.allowReboot);
         EXPECT_FALSE(c.initCaps.allowUpdate);
       }},
      {"unreadable QVWARDEN_CONFIG is ignored",
       {kState, {"QVWARDEN_CONFIG", "{dir}/missing.conf"}, {"QVWARDEN_TOKEN", "env"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "",
       [](const Config& c) {
         // A QVWARDEN_CONFIG naming a missing file leaves the environment and the defaults in
         // force, and no JSON health problem is reported.
         EXPECT_EQ(c.token, "env");
         EXPECT_EQ(c.listen, "127.0.0.1:8799");
       }},
      {"key=value file over 1 MiB is ignored",
       {kState, kConf},
       "token=big\n" + std::string(1'048'576, '#'),
       std::nullopt,
       std::nullopt,
       "",
       [](const Config& c) { EXPECT_EQ(c.token, ""); }},
      {"QVWARDEN_CONFIG ending in .json is scanned as lines and decoded as JSON",
       {kState, {"QVWARDEN_CONFIG", "{dir}/config.json"}},
       std::nullopt,
       "token=fromlines\ninitcaps=all\n",
       std::nullopt,
       "invalid",
       [](const Config& c) {
         // The same file is read both ways: its key=value lines supply the token and initcaps, and
         // decoding it as JSON fails with "invalid".
         EXPECT_EQ(c.token, "fromlines");
         // The failed decode replaces nothing: the line's flags stand.
         EXPECT_TRUE(c.initCaps.allowActions && c.initCaps.allowReboot && c.initCaps.allowUpdate);
         expectDefaultsFromJsonLayer(c);
       }},
      {"QVWARDEN_CONFIG ending in .json is the JSON configuration",
       {kState, {"QVWARDEN_CONFIG", "{dir}/config.json"}, {"QVWARDEN_CONFIG_JSON", "{dir}/x"}},
       std::nullopt,
       R"({"mode":["reporter"]})",
       std::nullopt,
       "",
       [](const Config& c) { EXPECT_EQ(c.mode, std::vector<std::string>{"reporter"}); }},
      {"JSON decoding: every key, any case, unknown keys ignored",
       {kState, kJson},
       std::nullopt,
       R"({"MODE":["endpoint","autonomous"],"intervalsec":5,"unknown":{"x":1},
           "Control":{"URL":"https://ctl.example:8443","Token":"ct","FINGERPRINT":"ab12"},
           "thresholds":{"cpupct":50.5,"netLoss":true,"fail2banPerHour":7,"gpuTempC":70},
           "notifiers":[{"kind":"ntfy","url":"https://n.example/t","priority":"high","x":0}],
           "services":["nginx","mysql"],
           "capabilities":{"allowActions":true,"allowUPDATE":true},
           "watchdog":{"enabled":true,"watches":[]}})",
       std::nullopt,
       "",
       [](const Config& c) {
         // Key names match in any case at every level, including nested keys such as those under
         // Control.
         EXPECT_EQ(c.mode, (std::vector<std::string>{"endpoint", "autonomous"}));
         EXPECT_EQ(c.intervalSec, 5);
         EXPECT_EQ(c.controlURL, "https://ctl.example:8443");
         EXPECT_EQ(c.controlToken, "ct");
         EXPECT_EQ(c.controlFingerprint, "ab12");
         // cpuPct keeps its fraction, unlike intervalSec, where a fractional value makes the whole
         // file invalid.
         EXPECT_EQ(c.thresholds.cpuPct, 50.5);
         EXPECT_EQ(c.thresholds.diskPct, 90);  // absent: zero, then the default
         EXPECT_TRUE(c.thresholds.netLoss);
         EXPECT_EQ(c.thresholds.fail2banPerHour, 7);
         EXPECT_EQ(c.thresholds.gpuTempC, 70);
         ASSERT_EQ(c.notifiers.size(), 1u);
         EXPECT_EQ(c.notifiers[0].kind, "ntfy");
         EXPECT_EQ(c.notifiers[0].url, "https://n.example/t");
         // The notifier's unknown "x" key is ignored, as is the unknown top-level key.
         EXPECT_EQ(c.notifiers[0].priority, "high");
         EXPECT_EQ(c.services, (std::vector<std::string>{"nginx", "mysql"}));
         EXPECT_TRUE(c.initCaps.allowActions);
         // allowReboot is absent from capabilities and reads as false.
         EXPECT_FALSE(c.initCaps.allowReboot);
         EXPECT_TRUE(c.initCaps.allowUpdate);
         // watchdog is kept as raw JSON and compared whole.
         EXPECT_EQ(c.initWatchdog, Json::parse(R"({"enabled":true,"watches":[]})"));
       }},
      {"JSON without capabilities clears the file's flags; QVWARDEN_INITCAPS adds after",
       {kState, kConf, kJson, {"QVWARDEN_INITCAPS", "update"}},
       "initcaps=all\n",
       R"({"mode":[]})",
       std::nullopt,
       "",
       [](const Config& c) {
         // A JSON file that decodes but has no capabilities key still clears the file's
         // initcaps=all. QVWARDEN_INITCAPS=update is then applied on top.
         EXPECT_FALSE(c.initCaps.allowActions);
         EXPECT_FALSE(c.initCaps.allowReboot);
         EXPECT_TRUE(c.initCaps.allowUpdate);
         // An empty mode array falls back to the default ["endpoint"].
         EXPECT_EQ(c.mode, std::vector<std::string>{"endpoint"});
       }},
      {"JSON zero and negative numbers take the defaults",
       {kState, kJson},
       std::nullopt,
       R"({"intervalSec":-5,"thresholds":{"cpuPct":0,"diskPct":0,"fail2banPerHour":0,"gpuTempC":0}})",
       std::nullopt,
       "",
       [](const Config& c) { expectDefaultsFromJsonLayer(c); }},
      {"JSON of exactly 1,048,576 bytes is read",
       {kState, kJson},
       std::nullopt,
       paddedJson(R"({"mode":["reporter"]})", 1'048'576),
       std::nullopt,
       "",
       [](const Config& c) { EXPECT_EQ(c.mode, std::vector<std::string>{"reporter"}); }},
      {"JSON one byte over 1,048,576 is unreadable and defaults apply",
       {kState, kJson},
       std::nullopt,
       paddedJson(R"({"mode":["reporter"],"intervalSec":5})", 1'048'577),
       std::nullopt,
       "unreadable",
       [](const Config& c) { expectDefaultsFromJsonLayer(c); }},
      {"missing JSON file is unreadable",
       {kState, {"QVWARDEN_CONFIG_JSON", "{dir}/nope.json"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "unreadable",
       [](const Config& c) { expectDefaultsFromJsonLayer(c); }},
      {"JSON type mismatches are invalid and replace nothing",
       {kState, kConf, kJson},
       "initcaps=reboot\n",
       R"({"mode":["reporter"],"intervalSec":"60"})",
       std::nullopt,
       "invalid",
       [](const Config& c) {
         // A type mismatch makes the whole JSON file replace nothing. The valid mode is dropped
         // too, and the file's reboot flag survives, unlike a file that decodes and clears it.
         EXPECT_TRUE(c.initCaps.allowReboot);
         expectDefaultsFromJsonLayer(c);
       }},
      {"JSON fractional interval is invalid",
       {kState, kJson},
       std::nullopt,
       R"({"intervalSec":1.5})",
       std::nullopt,
       "invalid",
       [](const Config& c) { EXPECT_EQ(c.intervalSec, 30); }},
      {"JSON nested type mismatch is invalid",
       {kState, kJson},
       std::nullopt,
       R"({"mode":["reporter"],"notifiers":[{"kind":1}]})",
       std::nullopt,
       "invalid",
       [](const Config& c) { expectDefaultsFromJsonLayer(c); }},
      {"JSON watchdog that is not an object is invalid",
       {kState, kJson},
       std::nullopt,
       R"({"mode":["reporter"],"watchdog":[1]})",
       std::nullopt,
       "invalid",
       [](const Config& c) { expectDefaultsFromJsonLayer(c); }},
      {"JSON with trailing data is invalid",
       {kState, kJson},
       std::nullopt,
       R"({"mode":["reporter"]} {})",
       std::nullopt,
       "invalid",
       [](const Config& c) { expectDefaultsFromJsonLayer(c); }},
      {"auth-token replaces the environment and file tokens",
       {kState, kConf, {"QVWARDEN_TOKEN", "envtoken"}},
       "token=filetoken\n",
       std::nullopt,
       "\n  " + kToken32 + "\n\n",
       "",
       [](const Config& c) { EXPECT_EQ(c.token, kToken32); }},
      {"auth-token of 256 printable characters is used",
       {kState, {"QVWARDEN_TOKEN", "envtoken"}},
       std::nullopt,
       std::nullopt,
       std::string(128, '!') + std::string(128, '~'),
       "",
       [](const Config& c) { EXPECT_EQ(c.token, std::string(128, '!') + std::string(128, '~')); }},
      {"auth-token of 31 characters is ignored",
       {kState, {"QVWARDEN_TOKEN", "envtoken"}},
       std::nullopt,
       std::nullopt,
       std::string(31, 'k') + "\n",
       "",
       [](const Config& c) { EXPECT_EQ(c.token, "envtoken"); }},
      {"auth-token of 257 characters is ignored",
       {kState, {"QVWARDEN_TOKEN", "envtoken"}},
       std::nullopt,
       std::nullopt,
       std::string(257, 'k'),
       "",
       [](const Config& c) { EXPECT_EQ(c.token, "envtoken"); }},
      {"auth-token with a space inside is ignored",
       {kState, {"QVWARDEN_TOKEN", "envtoken"}},
       std::nullopt,
       std::nullopt,
       std::string(20, 'k') + " " + std::string(20, 'k'),
       "",
       [](const Config& c) { EXPECT_EQ(c.token, "envtoken"); }},
      {"auth-token with a control or non-ASCII byte is ignored",
       {kState, {"QVWARDEN_TOKEN", "envtoken"}},
       std::nullopt,
       std::nullopt,
       std::string(20, 'k') + "\x7f\xc3\xa9" + std::string(20, 'k'),
       "",
       [](const Config& c) { EXPECT_EQ(c.token, "envtoken"); }},
      {"auth-token is read from the state directory named by agent.conf",
       {kConf},
       "state={dir}/state\n",
       std::nullopt,
       kToken32,
       "",
       [](const Config& c) {
         // The auth-token is looked for in the state directory named by agent.conf, since no
         // environment variable names one here.
         EXPECT_TRUE(c.stateDir.ends_with("/state"));
         EXPECT_EQ(c.token, kToken32);
       }},
  };
  // Each case gets its own environment and temporary folder, and runs while holding the lock
  // shared.
  for (const auto& c : cases) runCase(c);
}

// Both cases write token=besidetoken beside the executable under the exclusive lock. That file is
// used only when QVWARDEN_CONFIG is unset; a QVWARDEN_CONFIG naming a missing file does not fall
// back to it.
TEST(LoadConfig, AgentConfBesideTheExecutable) {
  const Case cases[] = {
      {"used when QVWARDEN_CONFIG is not set",
       {kState},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "",
       [](const Config& c) { EXPECT_EQ(c.token, "besidetoken"); }},
      {"not tried when QVWARDEN_CONFIG names a missing file",
       {kState, {"QVWARDEN_CONFIG", "{dir}/missing.conf"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "",
       [](const Config& c) { EXPECT_EQ(c.token, ""); }},
  };
  for (const auto& c : cases) runCase(c, std::string("token=besidetoken\n"));
}

// applyInitCaps only ever sets flags. Comma-separated words are trimmed and matched in any case
// against all, actions, reboot and update. Near misses such as "allx", "action" or "reboots" and
// empty entries set nothing, and a flag already true stays true. Caps braces list allowActions,
// allowReboot, allowUpdate in that order.
TEST(ApplyInitCaps, SetsNamedFlagsOnly) {
  struct Row {
    const char* text;
    Caps start;
    Caps want;
  } rows[] = {
      {"", {}, {}},
      {"all", {}, {true, true, true}},
      {" ALL ", {}, {true, true, true}},
      {"actions", {}, {true, false, false}},
      {"reboot,update", {}, {false, true, true}},
      {"Reboot, UPDATE ,", {}, {false, true, true}},
      {"allx,action,reboots,,", {}, {}},
      {"reboot", {true, false, true}, {true, true, true}},  // never clears
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    Caps caps = r.start;
    applyInitCaps(caps, r.text);
    EXPECT_EQ(caps.allowActions, r.want.allowActions);
    EXPECT_EQ(caps.allowReboot, r.want.allowReboot);
    EXPECT_EQ(caps.allowUpdate, r.want.allowUpdate);
  }
}

// hasMode needs an exact entry: letter case and trailing spaces count, and an empty mode list
// matches nothing.
TEST(ConfigHasMode, ExactCaseSensitiveEntries) {
  struct Row {
    std::vector<std::string> mode;
    const char* ask;
    bool want;
  } rows[] = {
      {{"endpoint", "autonomous"}, "autonomous", true},
      {{"Reporter"}, "reporter", false},
      {{"reporter "}, "reporter", false},
      {{"endpoint"}, "reporter", false},
      {{}, "endpoint", false},
  };
  for (const auto& r : rows) {
    // mode is assigned directly, so an empty list stays empty here instead of taking the
    // "endpoint" fallback loadConfig applies.
    Config c;
    c.mode = r.mode;
    EXPECT_EQ(c.hasMode(r.ask), r.want) << r.ask;
  }
}

}  // namespace
}  // namespace qv
