/*
 * Reads the TCP and Unix socket tables, finds which processes hold each socket inode, and hands
 * the labelled rows to the classifiers as three receipts. runtimeDependencySocketRows builds one
 * snapshot per call. Each collect method takes its own snapshot, checks that it is complete and
 * within the row limits, and only then fills in a result. When the owners cannot be read directly,
 * an optional broker callback supplies them. If they still cannot be read, a warning is logged
 * once per collector and the receipts stay incomplete. A challenge string is decoded into the
 * 32-byte key that the digest receipts use.
 */
#include "dependencies/runtime_dependencies.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/base64url.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/net_interfaces.h"
#include "platform/procfs.h"

namespace qv::dependencies {
namespace {

// Logged at most once per collector, guarded by privilegeNoticeWritten_.
constexpr std::string_view kPrivilegeNotice =
    "qvwarden: runtime dependencies need root, or CAP_DAC_READ_SEARCH and CAP_SYS_PTRACE, to see which process "
    "owns a connection";

// These are limits on the targets a caller passes in: at most 64 targets, up to 256 digests each,
// and 512 distinct digests in total.
constexpr size_t kMaxTargets = 64;
constexpr size_t kMaxTargetDigests = 256;
constexpr size_t kMaxAllTargetDigests = 512;

// Accepts 20 to 64 characters, each an ASCII letter, a digit, '-' or '_'.
bool validTargetId(std::string_view id) {
  if (id.size() < 20 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// A snapshot that is incomplete, or has more rows than platform::kMaxSocketRows in either table,
// gives no answer at all.
bool usableTable(const RuntimeSocketSnapshot& snapshot) {
  return snapshot.complete && snapshot.tcpRows.size() <= platform::kMaxSocketRows &&
         snapshot.unixRows.size() <= platform::kMaxSocketRows;
}

// An injected callback takes priority over the platform interface list. When neither yields
// addresses, only the two loopback addresses remain.
std::vector<std::string> hostInterfaceAddresses(const RuntimeDependencyOptions& options) {
  std::optional<std::vector<std::string>> addresses;
  if (options.interfaceAddresses) {
    addresses = options.interfaceAddresses();
  } else if (auto interfaces = platform::listNetInterfaces()) {
    addresses.emplace();
    for (const auto& iface : *interfaces) {
      addresses->insert(addresses->end(), iface.addresses.begin(), iface.addresses.end());
    }
  }
  return localDependencyAddresses(addresses.value_or(std::vector<std::string>{}));
}

// Any state other than kListen is reported as "established", which the classifiers then treat as a
// connection.
const char* stateText(platform::SocketState state) {
  return state == platform::SocketState::kListen ? "listen" : "established";
}

// The name a process's socket rows carry; an over-long name counts as no
// name, so the row has no canonical name.
std::string ownerName(const std::vector<std::string>& names) {
  std::string name = runtimeProcessName(names);
  if (name.size() > kMaxProcessNameBytes) name.clear();
  return name;
}

// The broker's rows for the sockets we look at, in the form of our own walk;
// its names replace ours, since it could read every executable link.
platform::SocketOwnerMap ownersFromBroker(const platform::SocketOwnerTable& table,
                                          const std::unordered_set<uint64_t>& wanted,
                                          std::unordered_map<int, std::string>& nameOf) {
  // Keeps only the inodes that appear in our tables. Each pid is listed once per inode, and the
  // lists are sorted by pid. A pid's name from the broker overwrites the one from our own process
  // walk.
  platform::SocketOwnerMap owners;
  owners.complete = table.complete;
  for (const auto& row : table.rows) {
    if (!wanted.contains(row.inode)) continue;
    auto& holders = owners.pidsByInode[row.inode];
    if (std::find(holders.begin(), holders.end(), row.pid) == holders.end())
      holders.push_back(row.pid);
    nameOf[row.pid] = ownerName(row.names);
  }
  for (auto& [inode, holders] : owners.pidsByInode) std::sort(holders.begin(), holders.end());
  return owners;
}

}  // namespace

// 43 characters is the unpadded base64url length of 32 bytes: 256 bits divided into 6-bit
// characters rounds up to 43. The decoded length is still checked, so only exactly 32 bytes are
// accepted.
std::optional<std::array<uint8_t, 32>> dependencyChallengeBytes(std::string_view text) {
  if (text.size() != 43) return std::nullopt;
  auto bytes = base64UrlDecode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Rejects the whole list on the first problem. The problems are: an empty list or one over the
// target limit, an invalid or repeated id, a dependency not in the table, a digest count outside 1
// to 256, or a digest that is not 64 lower-case hex characters or repeats anywhere. The total is
// checked after each target. The views in both sets point into targets, which outlive the call.
bool validRemoteConnectionDependencyTargets(const std::vector<RemoteConnectionDependencyTarget>& targets) {
  if (targets.empty() || targets.size() > kMaxTargets) return false;
  std::set<std::string_view> ids;
  std::set<std::string_view> digests;
  for (const auto& target : targets) {
    if (!validTargetId(target.id) || !ids.insert(target.id).second) return false;
    if (!tableDependency(target.dependency)) return false;
    if (target.listenerDigests.empty() || target.listenerDigests.size() > kMaxTargetDigests) return false;
    for (const auto& digest : target.listenerDigests) {
      if (digest.size() != 64 || !isLowerHex(digest) || !digests.insert(digest).second) return false;
    }
    if (digests.size() > kMaxAllTargetDigests) return false;
  }
  return true;
}

RuntimeDependencyCollector::RuntimeDependencyCollector(RuntimeDependencyOptions options)
    : options_(std::move(options)) {}

RuntimeSocketSnapshot RuntimeDependencyCollector::runtimeDependencySocketRows() {
  RuntimeSocketSnapshot snapshot;
  // The deadline starts before any reading, so the whole walk counts against walkBudget.
  auto deadline = std::chrono::steady_clock::now() + options_.walkBudget;
  platform::TcpSocketTable tcp = platform::readTcpSocketTable(options_.procRoot);
  // If no TCP table can be read, nothing is available.
  if (!tcp.available) return snapshot;
  snapshot.available = true;
  platform::UnixSocketTable unixTable = options_.unixSockets ? options_.unixSockets() : platform::readUnixSocketTable();
  auto processes = platform::listProcesses(options_.procRoot);
  // If the process list fails, the snapshot is available but not accessible.
  if (!processes) return snapshot;

  std::unordered_set<uint64_t> wanted;
  for (const auto& row : tcp.rows) wanted.insert(row.inode);
  for (const auto& row : unixTable.rows) wanted.insert(row.inode);
  std::vector<int> pids;
  std::unordered_map<int, std::string> nameOf;
  for (const auto& entry : *processes) {
    pids.push_back(entry.pid);
    // A process with no names list falls back to its single name.
    nameOf.emplace(entry.pid, ownerName(entry.names.empty() ? std::vector<std::string>{entry.name}
                                                            : entry.names));
  }
  // Only a caller without the two capabilities learns from a refusal that
  // it cannot see owners; with them a refused process (a supervisor in
  // another namespace's reach) is skipped like one that ended.
  platform::SocketOwnerMap owners = platform::readSocketOwners(options_.procRoot, pids, wanted, deadline,
                                                               !platform::holdsSocketOwnerCapabilities());
  // owners is replaced only when the broker returns a table.
  if (!owners.accessible && options_.brokerSocketOwners) {
    // The root broker reads every process's fd links for us.
    if (auto table = options_.brokerSocketOwners())
      owners = ownersFromBroker(*table, wanted, nameOf);
  }
  if (!owners.accessible) {
    // Without the owners every list would be empty: say so instead of
    // answering "no dependencies".
    if (!privilegeNoticeWritten_) {
      privilegeNoticeWritten_ = true;
      log::warning("dependencies", kPrivilegeNotice);
    }
    return snapshot;
  }
  snapshot.accessible = true;
  // Maps an inode to the names of the pids that hold it, in the order of the owner list.
  auto holders = [&](uint64_t inode) {
    std::vector<std::string> names;
    auto it = owners.pidsByInode.find(inode);
    if (it == owners.pidsByInode.end()) return names;
    for (int pid : it->second) names.push_back(nameOf[pid]);
    return names;
  };
  for (const auto& row : tcp.rows) {
    auto names = holders(row.inode);
    if (names.empty()) continue;  // no process holds it (a socket being torn down)
    snapshot.tcpRows.push_back(
        {stateText(row.state), row.localAddress, row.localPort, row.remoteAddress, row.remotePort, std::move(names)});
  }
  std::unordered_map<uint64_t, size_t> byInode;
  // Indexes Unix rows by inode so that unixPeerPath can find a socket's peer. For a repeated
  // inode, the first row is kept.
  for (size_t i = 0; i < unixTable.rows.size(); ++i) byInode.emplace(unixTable.rows[i].inode, i);
  for (const auto& row : unixTable.rows) {
    auto names = holders(row.inode);
    if (names.empty()) continue;
    DependencyUnixSocketRow out;
    out.state = stateText(row.state);
    // The socket's own path becomes its local key, and the peer's path becomes the remote key,
    // which is what classifyUnixRuntimeRelationships matches on.
    if (!row.path.empty()) out.localKeys.push_back(row.path);
    if (std::string peer = platform::unixPeerPath(unixTable, row, byInode); !peer.empty()) out.remoteKeys.push_back(peer);
    out.processes = std::move(names);
    snapshot.unixRows.push_back(std::move(out));
  }
  snapshot.localAddresses = hostInterfaceAddresses(options_);
  // Besides every table being complete, the snapshot needs fewer than 65536 processes and must
  // finish within the deadline. Otherwise the rows are dropped, so no partial table reaches a
  // classifier.
  snapshot.complete = tcp.complete && unixTable.complete && owners.complete && processes->size() < 65536 &&
                      std::chrono::steady_clock::now() <= deadline;
  if (!snapshot.complete) {
    snapshot.tcpRows.clear();
    snapshot.unixRows.clear();
  }
  return snapshot;
}

// available and accessible are always copied. Relationships are filled in only from a usable
// snapshot, with TCP and Unix results merged so that Unix wins for a pair.
DependencyReceipt RuntimeDependencyCollector::collectRuntimeDependencyReceipt() {
  DependencyReceipt receipt;
  receipt.source = "runtimeConnections";
  RuntimeSocketSnapshot snapshot = runtimeDependencySocketRows();
  receipt.available = snapshot.available;
  receipt.accessible = snapshot.accessible;
  if (!usableTable(snapshot)) return receipt;
  receipt.complete = true;
  receipt.relationships = mergeRuntimeRelationships({
      classifyRuntimeRelationships(snapshot.tcpRows, snapshot.localAddresses),
      classifyUnixRuntimeRelationships(snapshot.unixRows),
  });
  return receipt;
}

DependencyListenerDigestReceipt RuntimeDependencyCollector::collectDependencyListenerDigestReceipt(
    const std::string& challenge) {
  DependencyListenerDigestReceipt receipt;
  receipt.challenge = challenge;
  auto key = dependencyChallengeBytes(challenge);
  RuntimeSocketSnapshot snapshot = runtimeDependencySocketRows();
  receipt.available = snapshot.available;
  receipt.accessible = snapshot.accessible;
  // The challenge is echoed even when it fails to decode, but then the receipt stays incomplete.
  if (!usableTable(snapshot) || !key) return receipt;
  auto listeners = dependencyListenerDigests(snapshot.tcpRows, *key, snapshot.localAddresses);
  // A digest under two names, or too many, cannot be matched unambiguously.
  std::unordered_set<std::string> seen;
  size_t total = 0;
  for (const auto& listener : listeners) {
    for (const auto& digest : listener.listenerDigests) {
      ++total;
      if (!seen.insert(digest).second) return receipt;
    }
  }
  // Too many digests in total leaves the receipt incomplete and without listeners.
  if (total > kMaxListenerDigests) return receipt;
  receipt.complete = true;
  receipt.listeners = std::move(listeners);
  return receipt;
}

RemoteConnectionDependencyReceipt RuntimeDependencyCollector::collectRemoteConnectionDependencyReceipt(
    const std::string& challenge, const std::vector<RemoteConnectionDependencyTarget>& targets) {
  RemoteConnectionDependencyReceipt receipt;
  receipt.challenge = challenge;
  auto key = dependencyChallengeBytes(challenge);
  RuntimeSocketSnapshot snapshot = runtimeDependencySocketRows();
  receipt.available = snapshot.available;
  receipt.accessible = snapshot.accessible;
  // An unusable snapshot or a bad challenge leaves the receipt incomplete.
  if (!usableTable(snapshot) || !key) return receipt;
  receipt.complete = true;
  receipt.relationships = classifyRemoteConnectionRelationships(snapshot.tcpRows, *key, targets);
  return receipt;
}

}  // namespace qv::dependencies
