/*
 * Maps process names to canonical product names and reports which allowed dependent-to-dependency
 * pairs are actually connected on this host. TCP rows are matched by port and address: an
 * established connection's remote endpoint is compared with the listening rows, and a wildcard
 * listener counts when the remote address is one of the local addresses. Unix rows are matched by
 * shared socket path keys. Both classifiers collect pair-table indices in a std::set, so their
 * answers come out in table order. A 32-byte challenge key turns listener endpoints into HMAC
 * digests, and outgoing connections are digested the same way and looked up among the digests that
 * remote targets carry.
 */
#include "dependencies/runtime_classification.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "core/ip_text.h"
#include "core/text.h"

namespace qv::dependencies {
namespace {

// Both are compared with a row's state case-insensitively, so "LISTEN" and "listen" select the
// same rows.
constexpr std::string_view kListen = "listen";
constexpr std::string_view kEstablished = "established";

// Callers pass names that are already lower-cased and trimmed. Besides "php-fpm" itself, a
// versioned name is accepted only when a digit follows directly: "php-fpm8.2" is true, while
// "php-fpm-pool" and "php-fpmx" are false.
bool phpFpm(std::string_view name) {
  if (name == "php-fpm") return true;
  return name.size() > 7 && name.substr(0, 7) == "php-fpm" && name[7] >= '0' && name[7] <= '9';
}

std::string lowerTrimmed(std::string_view name) { return toLowerAscii(trimSpace(name)); }

// Returns the one name that every process maps to. It is empty when the list is empty, any entry
// is empty, any entry maps to nothing, or two entries disagree. For example, {"nginx","nginx"}
// gives "nginx", and {"nginx","apache2"} gives "".
template <typename NameOf>
std::string canonical(const std::vector<std::string>& processes, NameOf nameOf) {
  if (processes.empty()) return "";
  std::string first;
  for (const auto& process : processes) {
    if (process.empty()) return "";
    std::string name = nameOf(process);
    if (name.empty()) return "";
    if (first.empty()) {
      first = std::move(name);
    } else if (name != first) {
      return "";
    }
  }
  return first;
}

}  // namespace

const std::vector<DependencyPair>& dependencyPairTable() {
  // Built once on first use. The views point at string literals, so they stay valid for the life
  // of the program. Row order fixes every pair index: apache->dotnet is 0, apache->mysql is 1, and
  // so on. Every set of indices and every sorted answer depends on this order, so reordering rows
  // changes all outputs.
  static const std::vector<DependencyPair> kPairs = [] {
    const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> rows = {
        {"apache", {"dotnet", "mysql", "nodejs", "php-fpm"}},
        {"caddy", {"dotnet", "nodejs", "php-fpm"}},
        {"dotnet", {"mysql", "postgresql", "redis"}},
        {"frigate", {"mosquitto"}},
        {"forgejo", {"mysql", "postgresql", "redis"}},
        {"gitea", {"mysql", "postgresql", "redis"}},
        {"grafana", {"influxdb", "loki", "mysql", "postgresql", "prometheus"}},
        {"home-assistant", {"mosquitto"}},
        {"iis", {"dotnet", "mysql", "nodejs"}},
        {"kubelet", {"containerd", "docker"}},
        {"nginx", {"dotnet", "nodejs", "php-fpm"}},
        {"nodejs", {"mysql", "postgresql", "redis"}},
        {"node-red", {"mosquitto"}},
        {"php-fpm", {"memcached", "mysql", "postgresql", "redis"}},
        {"portainer", {"docker"}},
        {"postfix", {"dovecot"}},
        {"prometheus", {"alertmanager", "node-exporter", "windows-exporter"}},
        {"rspamd", {"redis"}},
        {"spamassassin", {"redis"}},
        {"traefik", {"dotnet", "docker", "nodejs"}},
    };
    std::vector<DependencyPair> pairs;
    for (const auto& [dependent, dependencies] : rows) {
      for (auto dependency : dependencies) pairs.push_back({dependent, dependency});
    }
    return pairs;
  }();
  return kPairs;
}

// A linear scan of the whole table, run for every candidate in the classifier loops.
int dependencyPairIndex(std::string_view dependent, std::string_view dependency) {
  const auto& pairs = dependencyPairTable();
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].dependent == dependent && pairs[i].dependency == dependency) return static_cast<int>(i);
  }
  return -1;
}

// Checks only the dependency column. "redis" is true, but "nginx" is false because it appears only
// as a dependent.
bool tableDependency(std::string_view name) {
  const auto& pairs = dependencyPairTable();
  return std::any_of(pairs.begin(), pairs.end(), [&](const DependencyPair& p) { return p.dependency == name; });
}

// Unknown names give "". Some names, such as "node", "dotnet" and "prometheus", are in both maps,
// so one process can act as a dependent and as a dependency.
std::string runtimeDependentName(std::string_view processName) {
  std::string name = lowerTrimmed(processName);
  if (phpFpm(name)) return "php-fpm";
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"apache2", "apache"}, {"httpd", "apache"}, {"caddy", "caddy"}, {"w3wp", "iis"},
      {"grafana", "grafana"}, {"grafana-server", "grafana"}, {"hass", "home-assistant"},
      {"homeassistant", "home-assistant"}, {"home-assistant", "home-assistant"}, {"frigate", "frigate"},
      {"forgejo", "forgejo"}, {"gitea", "gitea"}, {"kubelet", "kubelet"}, {"nginx", "nginx"},
      {"portainer", "portainer"}, {"postfix", "postfix"}, {"prometheus", "prometheus"}, {"rspamd", "rspamd"},
      {"spamd", "spamassassin"}, {"spamassassin", "spamassassin"}, {"traefik", "traefik"}, {"node", "nodejs"},
      {"nodejs", "nodejs"}, {"next-server", "nodejs"}, {"node-red", "node-red"}, {"nodered", "node-red"},
      {"dotnet", "dotnet"},
  };
  auto it = kNames.find(name);
  return it == kNames.end() ? "" : it->second;
}

std::string runtimeDependencyName(std::string_view processName) {
  std::string name = lowerTrimmed(processName);
  if (phpFpm(name)) return "php-fpm";
  // Debian's MariaDB server runs as mariadbd; "mysqld" is a link to it.
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"postgres", "postgresql"}, {"loki", "loki"}, {"node", "nodejs"}, {"nodejs", "nodejs"},
      {"next-server", "nodejs"}, {"dotnet", "dotnet"}, {"mysqld", "mysql"}, {"mariadbd", "mysql"},
      {"dockerd", "docker"}, {"dovecot", "dovecot"}, {"influxd", "influxdb"}, {"memcached", "memcached"},
      {"mosquitto", "mosquitto"}, {"containerd", "containerd"}, {"prometheus", "prometheus"},
      {"alertmanager", "alertmanager"}, {"redis-server", "redis"}, {"wmi_exporter", "windows-exporter"},
      {"windows_exporter", "windows-exporter"}, {"node_exporter", "node-exporter"},
      {"prometheus-node-exporter", "node-exporter"},
  };
  auto it = kNames.find(name);
  return it == kNames.end() ? "" : it->second;
}

std::string canonicalRuntimeDependent(const std::vector<std::string>& processes) {
  return canonical(processes, [](const std::string& p) { return runtimeDependentName(p); });
}

std::string canonicalRuntimeDependency(const std::vector<std::string>& processes) {
  return canonical(processes, [](const std::string& p) { return runtimeDependencyName(p); });
}

// Goes through the names in order and stops at the first that either map knows. An empty list
// gives "".
std::string runtimeProcessName(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (!runtimeDependentName(name).empty() || !runtimeDependencyName(name).empty()) return name;
  }
  return names.empty() ? "" : names.front();
}

std::string normalizeDependencyAddress(std::string_view text) {
  std::string_view rest = trimSpace(text);
  while (!rest.empty() && rest.front() == '[') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ']') rest.remove_suffix(1);
  if (auto percent = rest.rfind('%'); percent != std::string_view::npos) rest = rest.substr(0, percent);
  std::string candidate(rest);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr in{};
  if (parseIPv4(candidate, in)) {
    return ::inet_ntop(AF_INET, &in, buf, sizeof buf) != nullptr ? std::string(buf) : toLowerAscii(candidate);
  }
  in6_addr in6{};
  if (parseIPv6(candidate, in6)) {
    if (IN6_IS_ADDR_V4MAPPED(&in6)) {
      std::memcpy(&in.s_addr, in6.s6_addr + 12, 4);
      if (::inet_ntop(AF_INET, &in, buf, sizeof buf) != nullptr) return buf;
    } else if (::inet_ntop(AF_INET6, &in6, buf, sizeof buf) != nullptr) {
      return buf;
    }
  }
  return toLowerAscii(candidate);
}

bool isLoopbackAddress(std::string_view normalized) {
  in_addr in{};
  if (parseIPv4(normalized, in)) return (ntohl(in.s_addr) >> 24) == 127;
  in6_addr in6{};
  if (parseIPv6(normalized, in6)) {
    if (IN6_IS_ADDR_LOOPBACK(&in6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6) && in6.s6_addr[12] == 127;
  }
  return false;
}

// A plain text comparison, which only works on normalised input; inet_ntop writes the all-zero v6
// address as "::".
bool isWildcardAddress(std::string_view normalized) {
  return normalized == "0.0.0.0" || normalized == "::" || normalized == "*";
}

// The two loopback addresses always come first. Interface addresses follow in input order, and a
// value is skipped when it is empty or already present.
std::vector<std::string> localDependencyAddresses(const std::vector<std::string>& interfaceAddresses) {
  std::vector<std::string> out = {"127.0.0.1", "::1"};
  for (const auto& address : interfaceAddresses) {
    std::string normalized = normalizeDependencyAddress(address);
    if (!normalized.empty() && std::find(out.begin(), out.end(), normalized) == out.end()) {
      out.push_back(std::move(normalized));
    }
  }
  return out;
}

namespace {

bool validPort(int port) { return port >= 1 && port <= 65535; }

bool normalizedEndpointMatch(int remotePort, const std::string& remote, int listenerPort, const std::string& local,
                             const std::unordered_set<std::string>& localAddresses) {
  if (!validPort(remotePort) || remotePort != listenerPort) return false;
  if (remote.empty() || local.empty()) return false;
  return remote == local || (isWildcardAddress(local) && localAddresses.contains(remote));
}

// Iterating the set yields indices in ascending order, which keeps the output in pair-table order.
// Callers insert only indices that dependencyPairIndex returned as 0 or greater.
std::vector<DependencyRelationship> relationshipsFromPairs(const std::set<int>& pairs, std::string_view kind) {
  std::vector<DependencyRelationship> out;
  const auto& table = dependencyPairTable();
  for (int index : pairs) {
    out.push_back({std::string(table[static_cast<size_t>(index)].dependent),
                   std::string(table[static_cast<size_t>(index)].dependency), std::string(kind)});
  }
  return out;
}

}  // namespace

bool endpointMatchesLocalListener(const DependencySocketRow& connection, const DependencySocketRow& listener,
                                  const std::unordered_set<std::string>& localAddresses) {
  return normalizedEndpointMatch(connection.remotePort, normalizeDependencyAddress(connection.remoteAddress),
                                 listener.localPort, normalizeDependencyAddress(listener.localAddress),
                                 localAddresses);
}

namespace {

// The listeners of one (port, dependency name): the first in table order on
// a wildcard address and the first on each specific address. A connection
// then finds its first matching listener in constant time, so the work is
// rows plus listeners whatever number of listeners share a port.
struct ListenerBucket {
  // SIZE_MAX means this bucket has no wildcard listener yet.
  size_t firstWildcard = SIZE_MAX;
  std::unordered_map<std::string, size_t> firstByAddress;
};

}  // namespace

// Works in two passes over the same rows. The first pass numbers the named, valid listening rows
// in row order and files each one into a bucket keyed by port and dependency name. The second pass
// takes each established connection with a canonical dependent and tries every dependency name
// that forms an allowed pair with it. It picks the pair whose matching listener has the lowest
// position, so a connection yields at most one pair.
std::vector<DependencyRelationship> classifyRuntimeRelationships(const std::vector<DependencySocketRow>& rows,
                                                                 const std::vector<std::string>& localAddresses) {
  std::unordered_set<std::string> locals;
  for (const auto& address : localAddresses) locals.insert(normalizeDependencyAddress(address));
  std::vector<std::string> names;  // the dependency names seen, in first-seen order
  auto nameIndex = [&](const std::string& name) {
    auto it = std::find(names.begin(), names.end(), name);
    if (it != names.end()) return static_cast<uint64_t>(it - names.begin());
    names.push_back(name);
    return static_cast<uint64_t>(names.size() - 1);
  };
  // The port sits above the low 8 bits. For example, port 5432 with name index 2 gives 5432*256+2
  // = 1390594.
  std::unordered_map<uint64_t, ListenerBucket> buckets;  // port << 8 | name index
  size_t position = 0;
  for (const auto& row : rows) {
    if (!equalFoldAscii(row.state, kListen) || !validPort(row.localPort)) continue;
    std::string name = canonicalRuntimeDependency(row.processes);
    if (name.empty()) continue;
    std::string local = normalizeDependencyAddress(row.localAddress);
    // The position is taken before the empty-address check, so a skipped row still uses up a
    // number.
    size_t here = position++;
    if (local.empty()) continue;
    auto& bucket = buckets[(static_cast<uint64_t>(row.localPort) << 8) | nameIndex(name)];
    // Only the first wildcard is kept. emplace also keeps the first position for each exact
    // address, including the wildcard text itself.
    if (isWildcardAddress(local) && bucket.firstWildcard == SIZE_MAX) bucket.firstWildcard = here;
    bucket.firstByAddress.emplace(std::move(local), here);
  }
  std::set<int> pairs;
  for (const auto& row : rows) {
    if (!equalFoldAscii(row.state, kEstablished) || !validPort(row.remotePort)) continue;
    std::string dependent = canonicalRuntimeDependent(row.processes);
    if (dependent.empty()) continue;
    std::string remote = normalizeDependencyAddress(row.remoteAddress);
    if (remote.empty()) continue;
    // A local remote address lets wildcard listeners on that port count as matches.
    const bool local = locals.contains(remote);
    size_t best = SIZE_MAX;
    int bestPair = -1;
    for (size_t n = 0; n < names.size(); ++n) {
      int pair = dependencyPairIndex(dependent, names[n]);
      if (pair < 0) continue;
      auto bucket = buckets.find((static_cast<uint64_t>(row.remotePort) << 8) | n);
      if (bucket == buckets.end()) continue;
      // Takes the earlier of the wildcard position and the exact-address position. When the remote
      // address is not local, only an exact match can count.
      size_t first = local ? bucket->second.firstWildcard : SIZE_MAX;
      if (auto it = bucket->second.firstByAddress.find(remote); it != bucket->second.firstByAddress.end()) {
        first = std::min(first, it->second);
      }
      if (first < best) {
        best = first;
        bestPair = pair;
      }
    }
    if (bestPair >= 0) pairs.insert(bestPair);
  }
  return relationshipsFromPairs(pairs, "established-tcp");
}

// The explicit length of 3 puts the NUL character in the search set; without it the literal would
// end at the '\0'. For example, "  /run/x.sock " is trimmed to "/run/x.sock".
std::optional<std::string> normalizedDependencySocketKey(std::string_view key) {
  std::string_view trimmed = trimSpace(key);
  if (trimmed.empty() || trimmed == "*" || trimmed == "0" || trimmed.size() > 512) return std::nullopt;
  if (trimmed.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return std::nullopt;
  return std::string(trimmed);
}

// Keys are compared only after normalising. Discarded keys never match, so two lists holding only
// "*" do not intersect.
bool dependencyKeysIntersect(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::unordered_set<std::string> left;
  for (const auto& key : a) {
    if (auto k = normalizedDependencySocketKey(key)) left.insert(std::move(*k));
  }
  for (const auto& key : b) {
    if (auto k = normalizedDependencySocketKey(key); k && left.contains(*k)) return true;
  }
  return false;
}

// The first pass gives each named listening row a position in listenerNames and records that
// position under every normalised local key. The second pass collects, for each connected row, the
// listener positions behind its remote keys. It then walks them in ascending order and keeps the
// first that forms an allowed pair, so one connection yields at most one pair.
std::vector<DependencyRelationship> classifyUnixRuntimeRelationships(
    const std::vector<DependencyUnixSocketRow>& rows) {
  std::vector<std::string> listenerNames;
  std::unordered_map<std::string, std::vector<size_t>> byKey;  // listener positions, ascending
  for (const auto& row : rows) {
    if (!equalFoldAscii(row.state, kListen)) continue;
    std::string name = canonicalRuntimeDependency(row.processes);
    if (name.empty()) continue;
    for (const auto& key : row.localKeys) {
      auto k = normalizedDependencySocketKey(key);
      if (!k) continue;
      auto& positions = byKey[*k];
      // Positions only grow, so comparing with the last entry is enough to stop one row that lists
      // the same key twice from being recorded twice.
      if (positions.empty() || positions.back() != listenerNames.size()) positions.push_back(listenerNames.size());
    }
    listenerNames.push_back(std::move(name));
  }
  std::set<int> pairs;
  for (const auto& row : rows) {
    if (!equalFoldAscii(row.state, kEstablished)) continue;
    std::string dependent = canonicalRuntimeDependent(row.processes);
    if (dependent.empty()) continue;
    std::set<size_t> candidates;
    for (const auto& key : row.remoteKeys) {
      auto k = normalizedDependencySocketKey(key);
      if (!k) continue;
      if (auto it = byKey.find(*k); it != byKey.end()) candidates.insert(it->second.begin(), it->second.end());
    }
    for (size_t position : candidates) {
      int pair = dependencyPairIndex(dependent, listenerNames[position]);
      if (pair >= 0) {
        pairs.insert(pair);
        break;
      }
    }
  }
  return relationshipsFromPairs(pairs, "established-unix");
}

// Keyed by pair index, so pairs outside the table are dropped. The first relationship seen for a
// pair is kept, unless a later "established-unix" one replaces it. The map then returns the
// results in pair-table order.
std::vector<DependencyRelationship> mergeRuntimeRelationships(
    const std::vector<std::vector<DependencyRelationship>>& lists) {
  std::map<int, DependencyRelationship> merged;
  for (const auto& list : lists) {
    for (const auto& relationship : list) {
      int pair = dependencyPairIndex(relationship.dependent, relationship.dependency);
      if (pair < 0) continue;
      auto [it, inserted] = merged.emplace(pair, relationship);
      if (!inserted && relationship.kind == "established-unix") it->second = relationship;
    }
  }
  std::vector<DependencyRelationship> out;
  for (auto& [pair, relationship] : merged) out.push_back(std::move(relationship));
  return out;
}

std::optional<std::string> dependencyEndpointDigest(const ChallengeKey& key, std::string_view address, int port) {
  std::string normalized = normalizeDependencyAddress(address);
  if (port < 1 || port > 65535 || !isIPLiteral(normalized)) return std::nullopt;
  std::string message = "tcp|" + normalized + "|" + std::to_string(port);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length) == nullptr) {
    return std::nullopt;
  }
  return hexLower(std::span<const unsigned char>(digest, length));
}

// A wildcard listener is digested once for each non-loopback local IP address. A specific
// non-loopback IP listener is digested for its own address. Loopback and non-IP listeners give no
// digest. Digests are gathered per dependency name in sorted, de-duplicated sets.
std::vector<DependencyListenerDigest> dependencyListenerDigests(const std::vector<DependencySocketRow>& rows,
                                                                const ChallengeKey& key,
                                                                const std::vector<std::string>& localAddresses) {
  std::vector<std::string> expanded;
  for (const auto& address : localAddresses) {
    std::string normalized = normalizeDependencyAddress(address);
    if (isIPLiteral(normalized) && !isLoopbackAddress(normalized) &&
        std::find(expanded.begin(), expanded.end(), normalized) == expanded.end()) {
      expanded.push_back(std::move(normalized));
    }
  }
  std::map<std::string, std::set<std::string>> perDependency;
  for (const auto& row : rows) {
    if (!equalFoldAscii(row.state, kListen) || row.localPort < 1 || row.localPort > 65535) continue;
    std::string name = canonicalRuntimeDependency(row.processes);
    if (name.empty() || !tableDependency(name)) continue;
    std::string local = normalizeDependencyAddress(row.localAddress);
    // The views point into expanded or local, and both outlive this loop iteration.
    std::vector<std::string_view> addresses;
    if (isWildcardAddress(local)) {
      addresses.assign(expanded.begin(), expanded.end());
    } else if (isIPLiteral(local) && !isLoopbackAddress(local)) {
      addresses.push_back(local);
    }
    for (auto address : addresses) {
      if (auto digest = dependencyEndpointDigest(key, address, row.localPort)) {
        perDependency[name].insert(std::move(*digest));
      }
    }
  }
  std::vector<DependencyListenerDigest> out;
  // A dependency name appears in many pairs. Erasing it after its first output emits each name
  // once, at the place it first appears in the table.
  for (const auto& pair : dependencyPairTable()) {
    std::string name(pair.dependency);
    auto it = perDependency.find(name);
    if (it == perDependency.end()) continue;
    out.push_back({name, std::vector<std::string>(it->second.begin(), it->second.end())});
    perDependency.erase(it);
  }
  return out;
}

// Digests the remote endpoint of each established, non-loopback connection with the same key that
// the listener digests use, then looks it up among the targets' digests. A match counts only when
// the dependent and the target's dependency form an allowed pair.
std::vector<RemoteConnectionDependencyRelationship> classifyRemoteConnectionRelationships(
    const std::vector<DependencySocketRow>& rows, const ChallengeKey& key,
    const std::vector<RemoteConnectionDependencyTarget>& targets) {
  std::unordered_map<std::string, const RemoteConnectionDependencyTarget*> byDigest;
  for (const auto& target : targets) {
    // When two targets share a digest, emplace keeps the first target.
    for (const auto& digest : target.listenerDigests) byDigest.emplace(digest, &target);
  }
  std::map<std::string, RemoteConnectionDependencyRelationship> recorded;
  for (const auto& row : rows) {
    if (!equalFoldAscii(row.state, kEstablished)) continue;
    std::string dependent = canonicalRuntimeDependent(row.processes);
    if (dependent.empty()) continue;
    std::string remote = normalizeDependencyAddress(row.remoteAddress);
    // A non-IP remote address passes this check but then gets no digest, so the row is skipped
    // below.
    if (isLoopbackAddress(remote)) continue;
    auto digest = dependencyEndpointDigest(key, remote, row.remotePort);
    if (!digest) continue;
    auto it = byDigest.find(*digest);
    if (it == byDigest.end()) continue;
    const auto& target = *it->second;
    if (dependencyPairIndex(dependent, target.dependency) < 0) continue;
    // Connections with the same dependent, dependency and target collapse into one entry. The
    // output is sorted by this key string.
    std::string sortKey = dependent + "->" + target.dependency + "@" + target.id;
    recorded.emplace(sortKey, RemoteConnectionDependencyRelationship{dependent, target.dependency, target.id,
                                                                     "established-remote-tcp"});
  }
  std::vector<RemoteConnectionDependencyRelationship> out;
  for (auto& [sortKey, relationship] : recorded) out.push_back(std::move(relationship));
  return out;
}

}  // namespace qv::dependencies
