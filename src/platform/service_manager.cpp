#include "platform/service_manager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>

// Only the runner's virtual interface is used here, so this layer needs no
// code of the layers above it.
#include "platform/command_runner.h"
#include "platform/line_fields.h"

namespace qv::platform {
namespace {

constexpr std::string_view kServiceSuffix = ".service";
// An /etc/init.d or /run directory with more entries than this is not read further.
constexpr size_t kMaxDirectoryEntries = 4096;
constexpr size_t kMaxPidFileBytes = 64;
// A direct init directory asks each script for its state; past this many
// scripts a listing leaves the rest unknown (each query may take 4 s).
constexpr size_t kMaxStatusQueries = 64;

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "nginx.service" -> "nginx"; other unit kinds give "".
std::string serviceBaseName(std::string_view unit) {
  if (unit.size() <= kServiceSuffix.size() || !unit.ends_with(kServiceSuffix)) return "";
  return lower(unit.substr(0, unit.size() - kServiceSuffix.size()));
}

// The first field of a listing row, without the status bullet systemd may print.
std::vector<std::string_view> rowFields(std::string_view line) {
  auto f = whiteSpaceFields(line);
  if (!f.empty() && (f[0] == "\xe2\x97\x8f" || f[0] == "*" || f[0] == "\xc3\x97")) f.erase(f.begin());
  return f;
}

bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<Outcome> mutationRefusal(std::string_view service, std::string_view verb) {
  if (!serviceMutationVerb(verb)) return Outcome{std::string(kServiceVerbRefused), false};
  if (!plausibleServiceName(service)) return Outcome{std::string(kServiceNameRefused), false};
  return std::nullopt;
}

class SystemdServiceManager final : public ServiceManager {
 public:
  explicit SystemdServiceManager(CommandRunner& runner) : runner_(runner) {}
  std::string_view name() const override { return kSystemdManagerName; }

  ServiceListing listServices() override {
    // Unit files name what is installed (also disabled, never-loaded units);
    // the unit list gives the state of everything loaded, template instances included.
    auto files = runner_.runDependencyCommand(
        "systemctl", {"list-unit-files", "--type=service", "--plain", "--no-legend", "--no-pager"});
    auto units = runner_.runDependencyCommand(
        "systemctl",
        {"list-units", "--type=service", "--all", "--plain", "--no-legend", "--no-pager", "--full"});
    ServiceListing listing;
    listing.complete = files.completed && files.exitCode == 0 && units.completed && units.exitCode == 0;
    std::map<std::string, size_t> index;
    auto add = [&](const std::string& n) -> InstalledService& {
      auto [it, inserted] = index.emplace(n, listing.services.size());
      if (inserted) listing.services.push_back(InstalledService{n, false, true});
      return listing.services[it->second];
    };
    if (files.completed) {
      for (auto& n : parseSystemdUnitFiles(files.output)) add(n);
    }
    if (units.completed) {
      for (auto& u : parseSystemdUnitList(units.output)) {
        auto& row = add(u.name);
        row.running = row.running || u.running;
      }
    }
    return listing;
  }

  Outcome mutate(std::string_view service, std::string_view verb) override {
    if (auto refused = mutationRefusal(service, verb)) return *refused;
    auto r = runner_.runBoundedArgv("systemctl", {std::string(verb), "--", std::string(service)});
    return {std::move(r.text), r.success};
  }

 private:
  CommandRunner& runner_;
};

// Reads a pid file and tells whether that process is alive under `procRoot`.
bool pidFileAlive(const std::string& path, const std::string& procRoot) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text(kMaxPidFileBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  auto f = whiteSpaceFields(text);
  if (f.empty() || f[0].size() > 10) return false;
  for (char c : f[0]) {
    if (c < '0' || c > '9') return false;
  }
  if (f[0] == "0") return false;
  return isDirectory(procRoot + "/" + std::string(f[0]));
}

std::vector<std::string> directoryNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (out.size() >= kMaxDirectoryEntries) break;
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Init-directory entries that are not services.
bool initScriptIgnored(std::string_view n) {
  static const std::set<std::string_view> kIgnored = {"README", "skeleton", "rc", "rcS", "functions",
                                                      ".depend.boot", ".depend.start", ".depend.stop"};
  return kIgnored.contains(n) || n.starts_with('.') || n.ends_with(".dpkg-dist") ||
         n.ends_with(".dpkg-old") || n.ends_with(".dpkg-new") || n.ends_with("~");
}

class SysvServiceManager final : public ServiceManager {
 public:
  SysvServiceManager(CommandRunner& runner, ServiceManagerPaths paths)
      : runner_(runner), paths_(std::move(paths)) {}
  std::string_view name() const override { return kSysvManagerName; }

  // Installed services are the executable scripts of the init directory.
  // Their state comes from pid files under /run: asking every script for its
  // status would start a shell (and more) per installed service on every
  // snapshot. A script without a readable pid file is left not running here;
  // the process projection of the inventory still sees its program. A direct
  // init directory holds a few test scripts, and there each one is asked.
  ServiceListing listServices() override {
    ServiceListing listing;
    if (paths_.scriptsDirect && !directDirUsable()) return listing;
    DIR* probe = ::opendir(paths_.initDir.c_str());
    if (probe == nullptr) return listing;
    ::closedir(probe);
    listing.complete = true;
    size_t statusQueries = 0;
    for (const auto& entry : directoryNames(paths_.initDir)) {
      if (initScriptIgnored(entry) || !plausibleServiceName(entry)) continue;
      std::string path = paths_.initDir + "/" + entry;
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
      // Scripts run by their own name there, so a listed name must be that name.
      if (paths_.scriptsDirect && lower(entry) != entry) continue;
      InstalledService svc;
      svc.name = lower(entry);
      std::optional<bool> state;
      if (!paths_.scriptsDirect) {
        state = pidState(entry);
      } else if (++statusQueries <= kMaxStatusQueries) {
        state = queryRunning(entry);
      }
      svc.stateKnown = state.has_value();
      svc.running = state.value_or(false);
      listing.services.push_back(std::move(svc));
    }
    return listing;
  }

  // `service` takes no "--"; a name that could read as an option never gets here.
  Outcome mutate(std::string_view service, std::string_view verb) override {
    if (auto refused = mutationRefusal(service, verb)) return *refused;
    if (paths_.scriptsDirect) {
      if (!directDirUsable()) return {std::string(kInitDirNotAbsolute), false};
      std::string script = scriptPath(service);
      if (!scriptSafe(script)) return {std::string(kInitScriptUnsafe), false};
      auto r = runner_.runBoundedArgv(script, {std::string(verb)});
      return {std::move(r.text), r.success};
    }
    auto r = runner_.runBoundedArgv("service", {std::string(service), std::string(verb)});
    return {std::move(r.text), r.success};
  }

  // LSB status codes: 0 running, 1-3 not running; anything else says nothing.
  std::optional<bool> queryRunning(std::string_view service) override {
    if (!plausibleServiceName(service)) return std::nullopt;
    DependencyRunResult r;
    if (paths_.scriptsDirect) {
      std::string script = scriptPath(service);
      if (!directDirUsable() || !scriptSafe(script)) return std::nullopt;
      r = runner_.runDependencyCommand(script, {"status"});
    } else {
      r = runner_.runDependencyCommand("service", {std::string(service), "status"});
    }
    if (!r.completed) return std::nullopt;
    if (r.exitCode == 0) return true;
    if (r.exitCode >= 1 && r.exitCode <= 3) return false;
    return std::nullopt;
  }

 private:
  // A relative directory would name different scripts for agent and broker.
  bool directDirUsable() const { return paths_.initDir.starts_with('/'); }
  std::string scriptPath(std::string_view service) const {
    return paths_.initDir + "/" + std::string(service);
  }
  bool scriptSafe(const std::string& path) const {
    return paths_.scriptSafe && paths_.scriptSafe(path);
  }

  std::optional<bool> pidState(const std::string& name) const {
    std::vector<std::string> candidates = {paths_.runDir + "/" + name + ".pid",
                                           paths_.runDir + "/" + name + "/" + name + ".pid"};
    std::string sub = paths_.runDir + "/" + name;
    if (isDirectory(sub)) {
      for (const auto& n : directoryNames(sub)) {
        if (n.ends_with(".pid")) candidates.push_back(sub + "/" + n);
        if (candidates.size() >= 18) break;
      }
    }
    bool anyFile = false;
    for (const auto& c : candidates) {
      if (::access(c.c_str(), F_OK) != 0) continue;
      anyFile = true;
      if (pidFileAlive(c, paths_.procRoot)) return true;
    }
    if (anyFile) return false;
    return std::nullopt;
  }

  CommandRunner& runner_;
  ServiceManagerPaths paths_;
};

}  // namespace

std::vector<InstalledService> parseSystemdUnitList(std::string_view text) {
  std::vector<InstalledService> out;
  std::set<std::string> seen;
  for (auto line : lines(text)) {
    auto f = rowFields(line);
    if (f.size() < 4) continue;
    std::string n = serviceBaseName(f[0]);
    if (n.empty() || !plausibleServiceName(n)) continue;
    if (f[1] == "not-found") continue;  // referenced but not installed
    if (!seen.insert(n).second) continue;
    out.push_back(InstalledService{n, f[2] == "active", true});
  }
  return out;
}

std::vector<std::string> parseSystemdUnitFiles(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto line : lines(text)) {
    auto f = rowFields(line);
    if (f.size() < 2) continue;
    std::string n = serviceBaseName(f[0]);
    // A template ("postgresql@.service") is not a service of its own; its
    // instances show up in the unit list.
    if (n.empty() || n.ends_with('@') || !plausibleServiceName(n)) continue;
    if (seen.insert(n).second) out.push_back(std::move(n));
  }
  return out;
}

Outcome ServiceManager::mutate(std::string_view, std::string_view) {
  return {"this service manager cannot change services", false};
}

std::optional<bool> ServiceManager::queryRunning(std::string_view) { return std::nullopt; }

bool serviceMutationVerb(std::string_view verb) {
  return verb == "start" || verb == "stop" || verb == "restart" || verb == "reload";
}

bool plausibleServiceName(std::string_view name) {
  if (name.empty() || name.size() > 256 || name[0] == '-' || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '@' || c == '.' || c == '_' || c == ':' ||
           c == '+' || c == '-';
  });
}

std::unique_ptr<ServiceManager> makeSystemdServiceManager(CommandRunner& runner) {
  return std::make_unique<SystemdServiceManager>(runner);
}

std::unique_ptr<ServiceManager> makeSysvServiceManager(CommandRunner& runner,
                                                       const ServiceManagerPaths& paths) {
  return std::make_unique<SysvServiceManager>(runner, paths);
}

ServiceManagerPaths ServiceManagerPaths::fromEnvironment(ScriptCheck scriptSafe) {
  ServiceManagerPaths paths;
  const char* dir = std::getenv(std::string(kInitDirVariable).c_str());
  if (dir == nullptr || *dir == '\0') return paths;
  paths.initDir = dir;
  paths.scriptsDirect = true;
  paths.scriptSafe = std::move(scriptSafe);
  return paths;
}

std::unique_ptr<ServiceManager> makeServiceManager(CommandRunner& runner, const ServiceManagerPaths& paths) {
  if (paths.scriptsDirect) return makeSysvServiceManager(runner, paths);
  if (isDirectory(paths.systemdRunDir)) return makeSystemdServiceManager(runner);
  return makeSysvServiceManager(runner, paths);
}

}  // namespace qv::platform
