/*
 * Maps the many service, unit and executable names of well-known server products onto canonical
 * names, and builds the Linux service inventory from them. Static tables hold the names, and
 * serviceNameMatches tests one name against a pattern with at most one wildcard star.
 * detectServicesWithStatus takes the service manager's listing and the process names from
 * processNameSet. It lets classifyLinuxServices turn them into one entry per canonical product,
 * then drops mysql unless the databaseServerKind source says "mysql", and adds t3code when its
 * probe answers. Each table is built on first use and only read after that.
 */
#include "metrics/service_inventory.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/text.h"

namespace qv {
namespace {

const std::unordered_map<std::string_view, std::string_view>& aliasTable() {
  // Built once, on the first call; a function-local static is initialised exactly once even when
  // several threads call at the same time.
  static const std::unordered_map<std::string_view, std::string_view> kAliases = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    // groups is destroyed when the lambda returns, but the map keeps only views of its string
    // literals, which live for the whole program.
    const std::vector<ServiceNameRow> groups = {
        {"apache", {"apache", "apache2", "httpd"}},
        {"nginx", {"nginx"}},
        {"caddy", {"caddy"}},
        // MariaDB is the MySQL that Debian ships.
        {"mysql", {"mysql", "mysqld", "mariadb", "mariadbd"}},
        {"postgresql", {"postgres", "postgresql"}},
        {"php-fpm",
         {"php-fpm", "php7.4-fpm", "php8.0-fpm", "php8.1-fpm", "php8.2-fpm", "php8.3-fpm", "php8.4-fpm",
          "php8.5-fpm"}},
        {"docker", {"docker", "dockerd"}},
        {"containerd", {"containerd"}},
        {"kubelet", {"kubelet"}},
        {"redis", {"redis", "redis-server"}},
        {"memcached", {"memcached"}},
        {"mongod", {"mongod"}},
        {"dovecot", {"dovecot"}},
        {"postfix", {"postfix"}},
        {"rspamd", {"rspamd"}},
        {"spamassassin", {"spamassassin", "spamd"}},
        {"traefik", {"traefik"}},
        {"prometheus", {"prometheus"}},
        {"alertmanager", {"alertmanager", "prometheus-alertmanager"}},
        {"node-exporter", {"prometheus-node-exporter", "node-exporter", "node_exporter"}},
        {"influxdb", {"influxdb", "influxd"}},
        {"loki", {"loki"}},
        {"mosquitto", {"mosquitto"}},
        {"gitea", {"gitea"}},
        {"forgejo", {"forgejo"}},
        {"grafana", {"grafana", "grafana-server"}},
        {"portainer", {"portainer"}},
        {"nodejs", {"node", "nodejs", "next-server"}},
        {"dotnet", {"dotnet"}},
        {"home-assistant", {"hass", "homeassistant", "home-assistant"}},
        {"frigate", {"frigate"}},
        {"node-red", {"node-red", "nodered"}},
        {"pihole", {"pihole", "pihole-ftl"}},
        {"anydesk", {"anydesk"}},
        {"tailscale", {"tailscale", "tailscaled"}},
        {"t3code", {"t3code"}},
        {"amp", {"amp"}},
        {"dsh", {"dsh"}},
        {"server-httpd", {"server-httpd"}},
        {"serviceproxy", {"serviceproxy"}},
    };
    for (const auto& g : groups) {
      // emplace keeps the first entry, so an alias listed in two groups would map to the earlier
      // group's canonical name.
      for (auto a : g.names) m.emplace(a, g.canonical);
    }
    return m;
  }();
  return kAliases;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Observed {
  bool running = false;
  bool managed = false;
};

}  // namespace

std::string canonicalServiceObservationName(std::string_view name) {
  // Example: " MariaDBD" trims and lowers to "mariadbd", which the table maps to "mysql"; "sshd"
  // is not in this table and gives "".
  std::string key = toLowerAscii(trimSpace(name));
  auto it = aliasTable().find(key);
  return it == aliasTable().end() ? "" : std::string(it->second);
}

bool isWindowsMySQLServerServiceName(std::string_view name) {
  if (name == "mysql") return true;
  if (!name.starts_with("mysql")) return false;
  auto rest = name.substr(5);
  // Two to four digits must follow "mysql": "mysql80" and "mysql8042" pass, while "mysql8" and
  // "mysqlrouter" do not.
  return rest.size() >= 2 && rest.size() <= 4 && allDigits(rest);
}

bool isWindowsPostgreSQLServerServiceName(std::string_view name) {
  if (name == "postgresql") return true;
  for (std::string_view prefix : {"postgresql-x64-", "postgresql-x86-"}) {
    if (name.starts_with(prefix)) {
      auto rest = name.substr(prefix.size());
      // Only the first matching prefix is tried, and the version must be one to three digits:
      // "postgresql-x64-16" passes, "postgresql-x64-" does not.
      return rest.size() >= 1 && rest.size() <= 3 && allDigits(rest);
    }
  }
  return false;
}

// Not read by classifyLinuxServices, which uses only the Linux tables and the general process
// table.
const std::vector<ServiceNameRow>& windowsServiceNameTable() {
  static const std::vector<ServiceNameRow> kRows = {
      {"iis", {"w3svc"}},
      {"apache", {"apache2.4"}},
      {"nginx", {"nginx"}},
      {"caddy", {"caddy"}},
      {"mssql", {"mssqlserver"}},
      {"docker", {"docker", "com.docker.service"}},
      {"containerd", {"containerd"}},
      {"kubelet", {"kubelet"}},
      {"sshd", {"sshd"}},
      {"named", {"dns"}},
      {"redis", {"redis"}},
      {"memcached", {"memcached"}},
      {"mosquitto", {"mosquitto"}},
      {"home-assistant", {"homeassistant", "home-assistant"}},
      {"grafana", {"grafana"}},
      {"prometheus", {"prometheus"}},
      {"alertmanager", {"alertmanager"}},
      {"windows-exporter", {"windows_exporter", "windows-exporter", "wmi_exporter"}},
      {"anydesk", {"anydesk"}},
      {"tailscale", {"tailscale"}},
      {"amp", {"amp"}},
      {"dsh", {"dsh"}},
      {"traefik", {"traefik"}},
      {"portainer", {"portainer"}},
  };
  return kRows;
}

// Executable names shared across platforms; classifyLinuxServices reads this table together with
// the Linux-only process table.
const std::vector<ServiceNameRow>& processNameTable() {
  static const std::vector<ServiceNameRow> kRows = {
      {"apache", {"httpd", "apache2"}},
      {"nginx", {"nginx"}},
      {"caddy", {"caddy"}},
      {"iis", {"w3wp"}},
      {"mysql", {"mysqld"}},
      {"postgresql", {"postgres"}},
      {"php-fpm", {"php-fpm"}},
      {"docker", {"dockerd"}},
      {"containerd", {"containerd"}},
      {"kubelet", {"kubelet"}},
      {"redis", {"redis-server"}},
      {"memcached", {"memcached"}},
      {"nodejs", {"node", "nodejs", "next-server"}},
      {"dotnet", {"dotnet"}},
      {"home-assistant", {"hass", "homeassistant", "home-assistant"}},
      {"frigate", {"frigate"}},
      {"node-red", {"node-red", "nodered"}},
      {"mosquitto", {"mosquitto"}},
      {"gitea", {"gitea"}},
      {"forgejo", {"forgejo"}},
      {"grafana", {"grafana", "grafana-server"}},
      {"prometheus", {"prometheus"}},
      {"alertmanager", {"alertmanager"}},
      {"node-exporter", {"node_exporter", "prometheus-node-exporter"}},
      {"windows-exporter", {"windows_exporter", "wmi_exporter"}},
      {"anydesk", {"anydesk"}},
      {"tailscale", {"tailscale-ipn", "tailscaled"}},
      {"influxdb", {"influxd"}},
      {"loki", {"loki"}},
      {"dovecot", {"dovecot"}},
      {"postfix", {"postfix"}},
      {"rspamd", {"rspamd"}},
      {"spamassassin", {"spamd", "spamassassin"}},
      {"traefik", {"traefik"}},
      {"portainer", {"portainer"}},
  };
  return kRows;
}

// Order inside a row matters: classifyLinuxServices stops at the first name that any installed
// unit matches.
const std::vector<ServiceNameRow>& linuxServiceNameTable() {
  static const std::vector<ServiceNameRow> kRows = {
      {"apache", {"apache2", "httpd"}},
      {"nginx", {"nginx"}},
      {"caddy", {"caddy"}},
      {"mysql", {"mariadb", "mysql", "mysqld"}},
      // The umbrella unit only starts the cluster units; they tell whether a server runs.
      {"postgresql", {"postgresql@*", "postgresql"}},
      {"php-fpm", {"php*-fpm", "php-fpm"}},
      {"docker", {"docker"}},
      {"containerd", {"containerd"}},
      {"kubelet", {"kubelet"}},
      {"sshd", {"ssh", "sshd"}},
      {"named", {"named", "bind9"}},
      {"redis", {"redis-server", "redis"}},
      {"memcached", {"memcached"}},
      {"mongod", {"mongod"}},
      {"postfix", {"postfix"}},
      {"dovecot", {"dovecot"}},
      {"rspamd", {"rspamd"}},
      {"spamassassin", {"spamd", "spamassassin"}},
      {"mosquitto", {"mosquitto"}},
      {"home-assistant", {"home-assistant", "homeassistant"}},
      {"grafana", {"grafana-server", "grafana"}},
      {"prometheus", {"prometheus"}},
      {"alertmanager", {"prometheus-alertmanager", "alertmanager"}},
      {"node-exporter", {"prometheus-node-exporter", "node_exporter", "node-exporter"}},
      {"influxdb", {"influxdb"}},
      {"loki", {"loki"}},
      {"gitea", {"gitea"}},
      {"forgejo", {"forgejo"}},
      {"node-red", {"nodered", "node-red"}},
      {"pihole", {"pihole-ftl"}},
      {"anydesk", {"anydesk"}},
      {"tailscale", {"tailscaled", "tailscale"}},
      {"traefik", {"traefik"}},
      {"portainer", {"portainer"}},
  };
  return kRows;
}

const std::vector<ServiceNameRow>& linuxProcessNameTable() {
  static const std::vector<ServiceNameRow> kRows = {
      {"mysql", {"mariadbd"}},
      // Debian names the executable after its version: php-fpm8.2.
      {"php-fpm", {"php-fpm*"}},
      {"sshd", {"sshd"}},
      {"named", {"named"}},
      {"pihole", {"pihole-ftl"}},
  };
  return kRows;
}

bool serviceNameMatches(std::string_view pattern, std::string_view name) {
  // Only the first star acts as a wildcard; anything after it, another star included, must appear
  // literally at the end of the name.
  auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == name;
  auto prefix = pattern.substr(0, star);
  // Example: "php*-fpm" splits into "php" and "-fpm". "php8.2-fpm" has 10 characters, more than 7,
  // and matches, while "php-fpm" has exactly 7 and does not, which is why the row also lists
  // "php-fpm".
  auto suffix = pattern.substr(star + 1);
  // The star stands for at least one character: "postgresql@*" is not the template itself.
  return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

std::set<std::string> processNameSet(const std::vector<platform::ProcessEntry>& processes) {
  std::set<std::string> out;
  for (const auto& p : processes) {
    for (const auto& n : p.names) {
      // Each alternative name of a process is trimmed and lowered; empty results are dropped, and
      // the set removes duplicates.
      std::string l = toLowerAscii(trimSpace(n));
      if (!l.empty()) out.insert(std::move(l));
    }
    // The single name is used only when the list is empty, and it is lowered but not trimmed.
    if (p.names.empty() && !p.name.empty()) out.insert(toLowerAscii(p.name));
  }
  return out;
}

std::vector<Service> classifyLinuxServices(const std::vector<platform::InstalledService>& installed,
                                           const std::set<std::string>& processes) {
  std::map<std::string, Observed> seen;
  for (const auto& row : linuxServiceNameTable()) {
    // Patterns are tried in row order. For the first pattern that matches any installed service,
    // running is the OR over every service it matches, so one active postgresql@16-main among
    // several cluster units is enough.
    for (auto pattern : row.names) {
      bool matched = false;
      bool running = false;
      for (const auto& svc : installed) {
        if (serviceNameMatches(pattern, svc.name)) {
          matched = true;
          running = running || svc.running;
        }
      }
      // A row with no installed match adds no entry here, so managed stays false unless a unit was
      // found.
      if (!matched) continue;
      auto& entry = seen[std::string(row.canonical)];
      entry.running = entry.running || running;
      entry.managed = true;
      break;  // only the first installed name of a row counts
    }
  }
  // Process evidence only ever sets running; it can create an entry with managed false for a
  // product that has no unit.
  auto processRows = [&](const std::vector<ServiceNameRow>& rows) {
    for (const auto& row : rows) {
      bool running = std::any_of(row.names.begin(), row.names.end(), [&](std::string_view pattern) {
        // Exact names use the set's own lookup; star patterns have to scan every process name.
        if (pattern.find('*') == std::string_view::npos) return processes.contains(std::string(pattern));
        return std::any_of(processes.begin(), processes.end(),
                           [&](const std::string& p) { return serviceNameMatches(pattern, p); });
      });
      if (running) seen[std::string(row.canonical)].running = true;
    }
  };
  // Both process tables feed the same map, so mysqld from one table and mariadbd from the other
  // both mark mysql as running.
  processRows(processNameTable());
  processRows(linuxProcessNameTable());
  std::vector<Service> out;
  out.reserve(seen.size());
  for (const auto& [name, state] : seen) out.push_back(Service{name, state.running, state.managed});
  return out;  // std::map keeps byte order
}

ServiceDetection detectServicesWithStatus(const ServiceInventorySources& sources) {
  std::optional<std::vector<platform::ProcessEntry>> processes;
  // With no process source, the second overload gets nullopt and only the service listing counts.
  if (sources.processes) processes = sources.processes();
  return detectServicesWithStatus(sources, processes);
}

ServiceDetection detectServicesWithStatus(const ServiceInventorySources& sources,
                                          const std::optional<std::vector<platform::ProcessEntry>>& processes) {
  // An unset databaseServerKind yields "", so any mysql entry, whether managed or seen as a
  // process, is removed below.
  std::string kind = sources.databaseServerKind ? sources.databaseServerKind() : "";
  ServiceDetection out;
  platform::ServiceListing listing;
  // With no manager, the listing stays default-constructed and the manager name stays empty.
  if (sources.manager != nullptr) {
    listing = sources.manager->listServices();
    out.inventory.manager = std::string(sources.manager->name());
  }
  std::set<std::string> names;
  // nullopt processes leave the name set empty rather than failing.
  if (processes) names = processNameSet(*processes);
  out.services = classifyLinuxServices(listing.services, names);
  // MySQL is reported only when a genuine server executable is installed.
  if (kind != "mysql") {
    std::erase_if(out.services, [](const Service& s) { return s.name == "mysql"; });
  }
  if (sources.t3Running && sources.t3Running()) {
    // t3code has no unit, so it is reported as running but not managed; appending breaks the name
    // order that classifyLinuxServices gave, hence the sort.
    out.services.push_back(Service{"t3code", true, false});
    std::sort(out.services.begin(), out.services.end(),
              [](const Service& a, const Service& b) { return a.name < b.name; });
  }
  // Both flags copy the listing's completeness.
  out.inventory.available = listing.complete;
  out.inventory.complete = listing.complete;
  return out;
}

}  // namespace qv
