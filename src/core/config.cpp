/*
 * Builds the agent's Config in layers: environment variables, then a key=value file named by
 * QVWARDEN_CONFIG or found beside the executable, then an optional JSON file, then defaults, then
 * QVWARDEN_INITCAPS, and last a rotated bearer token from the state directory. Most key=value
 * entries fill a field only while earlier layers left it unset, whereas the JSON file replaces its
 * whole set of fields at once. A file that fails to read or decode never stops loading: a bad
 * key=value file is skipped, and a JSON problem is recorded in jsonDegradation.
 */
#include "core/config.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/build_info.h"
#include "core/state_files.h"
#include "core/text.h"
#include "platform/system_info.h"

namespace qv {
namespace {

constexpr std::string_view kKeyValueFileName = "agent.conf";
// agent.conf is a handful of lines; anything bigger is not a configuration file.
constexpr int64_t kKeyValueFileLimit = 1'048'576;
constexpr int64_t kJsonFileLimit = 1'048'576;
// The rotated credential is at most 256 characters and a line feed; the slack
// allows for surrounding white space added by hand.
constexpr int64_t kAuthTokenFileLimit = 4096;

// Only a non-empty value counts as set.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Reads a configuration file that the operator may have linked into place, so a
// final symbolic link is followed; anything but a regular file within the limit
// is treated as unreadable.
Result<std::string> readConfigFileBounded(const std::string& path, int64_t limit) {
  // O_NONBLOCK keeps open from waiting on a FIFO, and fstat then checks the object actually opened
  // rather than the path.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failErrno("open " + path, errno);
  UniqueFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failErrno("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
  // The fstat size refuses an oversized file before any byte is read.
  if (st.st_size > limit) return fail(path + ": larger than " + std::to_string(limit) + " bytes");
  std::string data;
  // Reads at most one byte past the limit, so a file that grew after fstat is still caught: with a
  // limit of 4096, a 4097th byte fails the check below.
  const auto cap = static_cast<size_t>(limit) + 1;
  char buf[16384];
  while (data.size() < cap) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("read " + path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (data.size() > static_cast<size_t>(limit)) {
    return fail(path + ": larger than " + std::to_string(limit) + " bytes");
  }
  return data;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Strips every leading and trailing double quote, not one matched pair: a value written as ""x"
// becomes x.
std::string unquote(std::string_view value) {
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return std::string(value);
}

// Each key fills its field only while an earlier layer left it alone: name while it still equals
// the host name, state while it is the default directory, token and release_key while empty, and
// listen unless the environment set it. initcaps only adds capabilities. For a repeated key,
// listen takes the last line, while name, state, token and release_key keep the first line that
// changed them.
void applyKeyValueFile(Config& cfg, std::string_view content, bool listenFromEnv,
                       const std::string& host) {
  for (std::string_view raw : splitText(content, "\n")) {
    std::string_view line = trimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    auto kv = cut(line, "=");
    // Lines without "=" are skipped, as are keys not listed below; keys match case-insensitively.
    if (!kv.found) continue;
    const std::string key = toLowerAscii(trimSpace(kv.before));
    const std::string value = unquote(trimSpace(kv.after));
    if (key == "name") {
      if (cfg.name == host) cfg.name = value;
    } else if (key == "state") {
      // An empty value would make every state file relative to the working directory.
      if (cfg.stateDir == kDefaultStateDir && !value.empty()) cfg.stateDir = value;
    } else if (key == "token") {
      if (cfg.token.empty()) cfg.token = value;
    } else if (key == "listen") {
      if (!listenFromEnv) cfg.listen = value;
    } else if (key == "initcaps") {
      applyInitCaps(cfg.initCaps, value);
    } else if (key == "release_key") {
      if (cfg.releaseKey.empty()) cfg.releaseKey = value;
    }
  }
}

// The part of Config that the JSON file replaces as a whole.
struct JsonLayer {
  std::vector<std::string> mode;
  std::string controlURL;
  std::string controlToken;
  std::string controlFingerprint;
  int64_t intervalSec = 0;
  // All zeros, so thresholds the file leaves out are filled later by applyThresholdDefaults.
  Thresholds thresholds{0, 0, false, 0, 0};
  std::vector<Notifier> notifiers;
  std::vector<std::string> services;
  Caps initCaps;
  Json initWatchdog;
};

Result<JsonLayer> decodeJsonLayer(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& root = *parsed;
  JsonLayer layer;
  ObjectReader r(root, DecodeMode::kLenient);
  // The nested sections are taken as raw Json here and decoded below, each with its own reader and
  // context name.
  Json control, thresholds, notifiers, capabilities;
  r.field("mode", layer.mode)
      .field("control", control)
      .field("intervalSec", layer.intervalSec)
      .field("thresholds", thresholds)
      .field("notifiers", notifiers)
      .field("services", layer.services)
      .field("capabilities", capabilities)
      .field("watchdog", layer.initWatchdog);
  if (auto st = r.finish(); !st) return std::unexpected(st.error());

  // A missing (null) section counts as empty; otherwise a reader named after the section reads the
  // given fields and returns its finish status.
  auto nested = [](const Json& value, const char* context, auto&& read) -> Status {
    if (value.is_null()) return ok();
    ObjectReader reader(value, DecodeMode::kLenient, context);
    read(reader);
    return reader.finish();
  };
  if (auto st = nested(control, "control",
                       [&](ObjectReader& c) {
                         c.field("url", layer.controlURL)
                             .field("token", layer.controlToken)
                             .field("fingerprint", layer.controlFingerprint);
                       });
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = decodeThresholds(thresholds, layer.thresholds); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = nested(capabilities, "capabilities",
                       [&](ObjectReader& c) {
                         c.field("allowActions", layer.initCaps.allowActions)
                             .field("allowReboot", layer.initCaps.allowReboot)
                             .field("allowUpdate", layer.initCaps.allowUpdate);
                       });
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = decodeNotifiers(notifiers, layer.notifiers); !st) {
    return std::unexpected(st.error());
  }
  // The watchdog policy is decoded by its owner; here it only has to be an object.
  if (!layer.initWatchdog.is_null() && !layer.initWatchdog.is_object()) {
    return fail("json: field \"watchdog\" must be an object");
  }
  return layer;
}

void applyJson(Config& cfg, const std::string& path) {
  auto content = readPrivateRegularFileBounded(path, kJsonFileLimit);
  // Earlier layers stay in place; the reason is recorded as "unreadable" or "invalid".
  if (!content) {
    cfg.jsonDegradation = "unreadable";
    return;
  }
  auto layer = decodeJsonLayer(*content);
  if (!layer) {
    cfg.jsonDegradation = "invalid";
    return;
  }
  // Copied only after the whole file decoded, so an invalid file changes nothing but
  // jsonDegradation. Because cfg.initCaps is replaced, capabilities granted by an initcaps line in
  // the key-value file do not survive a valid JSON file.
  cfg.mode = std::move(layer->mode);
  cfg.controlURL = std::move(layer->controlURL);
  cfg.controlToken = std::move(layer->controlToken);
  cfg.controlFingerprint = std::move(layer->controlFingerprint);
  cfg.intervalSec = layer->intervalSec;
  cfg.thresholds = layer->thresholds;
  cfg.notifiers = std::move(layer->notifiers);
  cfg.services = std::move(layer->services);
  cfg.initCaps = layer->initCaps;
  cfg.initWatchdog = std::move(layer->initWatchdog);
  cfg.jsonDegradation.clear();
}

void applyDefaults(Config& cfg) {
  // Zero or negative, including a JSON file without intervalSec, becomes 30 seconds.
  if (cfg.intervalSec < 1) cfg.intervalSec = 30;
  applyThresholdDefaults(cfg.thresholds);
  // With neither layer naming a mode, the agent runs as "endpoint".
  if (cfg.mode.empty()) cfg.mode = {"endpoint"};
}

}  // namespace

Status decodeNotifiers(const Json& value, std::vector<Notifier>& out) {
  if (value.is_null()) return ok();
  if (!value.is_array()) return fail("json: field \"notifiers\" must be an array of objects");
  std::vector<Notifier> items;
  for (const auto& item : value) {
    Notifier n;
    ObjectReader r(item, DecodeMode::kLenient, "notifiers");
    r.field("kind", n.kind).field("url", n.url).field("priority", n.priority);
    if (auto st = r.finish(); !st) return st;
    items.push_back(std::move(n));
  }
  // out changes only when every item decodes; a bad item returns early and leaves the previous
  // list in place.
  out = std::move(items);
  return ok();
}

Status decodeThresholds(const Json& value, Thresholds& out) {
  if (value.is_null()) return ok();
  // One reader per field: a reader stops at its first error, and the fields
  // after a bad one still apply.
  Status first = ok();
  auto read = [&](const char* key, auto& target) {
    ObjectReader t(value, DecodeMode::kLenient, "thresholds");
    t.field(key, target);
    // Only the earliest error is returned; later ones are dropped.
    if (auto st = t.finish(); !st && first) first = st;
  };
  read("cpuPct", out.cpuPct);
  read("diskPct", out.diskPct);
  read("netLoss", out.netLoss);
  read("fail2banPerHour", out.fail2banPerHour);
  read("gpuTempC", out.gpuTempC);
  return first;
}

void applyThresholdDefaults(Thresholds& t) {
  // Zero counts as unset, so an explicit 0 becomes the default; netLoss is left as decoded.
  if (t.cpuPct == 0) t.cpuPct = 90;
  if (t.diskPct == 0) t.diskPct = 90;
  if (t.fail2banPerHour == 0) t.fail2banPerHour = 20;
  if (t.gpuTempC == 0) t.gpuTempC = 85;
}

bool Config::hasMode(std::string_view m) const {
  return std::find(mode.begin(), mode.end(), m) != mode.end();
}

std::string hostname() {
  std::string name = platform::systemHostName();
  // An empty system host name falls back to "server".
  return name.empty() ? std::string("server") : name;
}

// Only ever sets flags to true, so it adds capabilities and never removes one; "Actions, reboot"
// grants two, and unknown words are ignored.
void applyInitCaps(Caps& caps, std::string_view text) {
  for (std::string_view item : splitText(text, ",")) {
    const std::string word = toLowerAscii(trimSpace(item));
    if (word == "all") {
      caps.allowActions = caps.allowReboot = caps.allowUpdate = true;
    } else if (word == "actions") {
      caps.allowActions = true;
    } else if (word == "reboot") {
      caps.allowReboot = true;
    } else if (word == "update") {
      caps.allowUpdate = true;
    }
  }
}

bool modesInclude(const std::vector<std::string>& modes, std::string_view mode) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

Config loadConfig() {
  Config cfg;
  const std::string host = hostname();
  const std::string envListen = envValue("QVWARDEN_LISTEN");
  cfg.listen = envListen;
  cfg.token = envValue("QVWARDEN_TOKEN");
  cfg.stateDir = envValue("QVWARDEN_STATE");
  if (cfg.stateDir.empty()) cfg.stateDir = kDefaultStateDir;
  cfg.name = envValue("QVWARDEN_NAME");
  if (cfg.name.empty()) cfg.name = host;
  cfg.releaseKey = envValue("QVWARDEN_RELEASE_KEY");
  // An unset variable falls back to the build's key; a non-empty build key therefore also keeps
  // release_key in agent.conf from applying.
  if (cfg.releaseKey.empty()) cfg.releaseKey = defaultReleaseKey();
  // Set before the files are read; agent.conf can still change it, because its listen rule checks
  // whether the environment set the value, not whether the field is empty.
  if (cfg.listen.empty()) cfg.listen = kDefaultListen;

  const std::string configPath = envValue("QVWARDEN_CONFIG");
  std::string keyValuePath = configPath;
  if (keyValuePath.empty()) {
    const std::string dir = platform::executableDirectory();
    if (!dir.empty()) {
      std::string beside = joinPath(dir, kKeyValueFileName);
      // The file beside the executable is used only when it exists; a path from QVWARDEN_CONFIG is
      // tried regardless, and a failed read is passed over below.
      if (pathExists(beside)) keyValuePath = std::move(beside);
    }
  }
  if (!keyValuePath.empty()) {
    // An unreadable file is passed over silently; the layers below stand.
    if (auto content = readConfigFileBounded(keyValuePath, kKeyValueFileLimit)) {
      applyKeyValueFile(cfg, *content, !envListen.empty(), host);
    }
  }

  std::string jsonPath = envValue("QVWARDEN_CONFIG_JSON");
  // A QVWARDEN_CONFIG ending in ".json" is read as JSON and takes precedence over
  // QVWARDEN_CONFIG_JSON; the key-value reader above has already read it too, skipping its lines
  // without "=".
  if (configPath.size() > 4 && endsWith(configPath, ".json")) jsonPath = configPath;
  if (!jsonPath.empty()) applyJson(cfg, jsonPath);
  applyDefaults(cfg);

  // Applied after the JSON layer replaced initCaps, so these grants add to whatever the files
  // granted and are never lost.
  if (const std::string initCaps = envValue("QVWARDEN_INITCAPS"); !initCaps.empty()) {
    applyInitCaps(cfg.initCaps, initCaps);
  }

  // A valid token in the state directory's rotated-token file overrides every other source; an
  // unreadable or invalid one leaves the earlier token in place.
  if (auto content = readPrivateRegularFileBounded(joinPath(cfg.stateDir, kAuthTokenFileName),
                                                   kAuthTokenFileLimit)) {
    std::string_view rotated = trimSpace(*content);
    if (validBearerToken(rotated)) cfg.token = std::string(rotated);
  }
  return cfg;
}

bool validBearerToken(std::string_view token) {
  // Length must lie within kMinBearerToken..kMaxBearerToken inclusive, and every byte must be
  // printable ASCII other than space (33 to 126): "abc def" fails on its space (32).
  if (token.size() < kMinBearerToken || token.size() > kMaxBearerToken) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 33 && u <= 126;
  });
}

}  // namespace qv
