// The pure half of runtime dependencies: canonical product names, the pair
// table, address normalisation, the local TCP and Unix-socket
// classifications, and the challenge-keyed endpoint digests. No I/O, so
// fixture tables and benchmarks drive it directly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dependencies/dependency_receipt.h"

namespace qv::dependencies {

struct DependencySocketRow {
  std::string state;  // "listen" or "established"
  std::string localAddress;
  int localPort = 0;
  std::string remoteAddress;
  int remotePort = 0;  // 0 for listening rows
  std::vector<std::string> processes;
};

struct DependencyUnixSocketRow {
  std::string state;
  std::vector<std::string> localKeys;
  std::vector<std::string> remoteKeys;
  std::vector<std::string> processes;
};

using ChallengeKey = std::array<uint8_t, 32>;

inline constexpr size_t kMaxProcessNameBytes = 128;
inline constexpr size_t kMaxListenerDigests = 512;

struct DependencyPair {
  std::string_view dependent;
  std::string_view dependency;
};
// The allowed pairs, in the order every answer follows.
const std::vector<DependencyPair>& dependencyPairTable();
// Position in the pair table; -1 when the pair is not allowed.
int dependencyPairIndex(std::string_view dependent, std::string_view dependency);
// A dependency name the table lists.
bool tableDependency(std::string_view name);

// One process name (lower-cased and trimmed first); empty when none.
std::string runtimeDependentName(std::string_view processName);
std::string runtimeDependencyName(std::string_view processName);
// Defined only when every name is non-empty, has one and all agree.
std::string canonicalRuntimeDependent(const std::vector<std::string>& processes);
std::string canonicalRuntimeDependency(const std::vector<std::string>& processes);

// The name a process is known by: the first of its names that either table
// maps ("redis-server" before its exe "redis-check-rdb"), else the first.
std::string runtimeProcessName(const std::vector<std::string>& names);

// Trimmed, brackets and zone stripped, canonical IP text; else lower-cased.
std::string normalizeDependencyAddress(std::string_view text);
bool isLoopbackAddress(std::string_view normalized);
bool isWildcardAddress(std::string_view normalized);

// "127.0.0.1", "::1" and every interface address, normalised.
std::vector<std::string> localDependencyAddresses(const std::vector<std::string>& interfaceAddresses);

bool endpointMatchesLocalListener(const DependencySocketRow& connection, const DependencySocketRow& listener,
                                  const std::unordered_set<std::string>& localAddresses);

std::vector<DependencyRelationship> classifyRuntimeRelationships(const std::vector<DependencySocketRow>& rows,
                                                                 const std::vector<std::string>& localAddresses);

// Trimmed key, or nullopt when discarded (empty, "*", "0", over 512 bytes, NUL/CR/LF).
std::optional<std::string> normalizedDependencySocketKey(std::string_view key);
bool dependencyKeysIntersect(const std::vector<std::string>& a, const std::vector<std::string>& b);
std::vector<DependencyRelationship> classifyUnixRuntimeRelationships(
    const std::vector<DependencyUnixSocketRow>& rows);

// One entry per pair, "established-unix" winning, in pair-table order.
std::vector<DependencyRelationship> mergeRuntimeRelationships(
    const std::vector<std::vector<DependencyRelationship>>& lists);

// HMAC-SHA256 over "tcp|{address}|{port}" as 64 lower-case hex; nullopt when
// the address is not an IP address or the port is outside 1 to 65535.
std::optional<std::string> dependencyEndpointDigest(const ChallengeKey& key, std::string_view address, int port);

// Loopback addresses are never digested: a wildcard listener expands to the
// non-loopback local addresses only.
std::vector<DependencyListenerDigest> dependencyListenerDigests(const std::vector<DependencySocketRow>& rows,
                                                                const ChallengeKey& key,
                                                                const std::vector<std::string>& localAddresses);

std::vector<RemoteConnectionDependencyRelationship> classifyRemoteConnectionRelationships(
    const std::vector<DependencySocketRow>& rows, const ChallengeKey& key,
    const std::vector<RemoteConnectionDependencyTarget>& targets);

}  // namespace qv::dependencies
