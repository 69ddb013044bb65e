// Dependencies seen in live connections: the host's TCP and Unix-socket
// tables, their owning processes named with canonical product names, and the
// pairs that appear in the fixed table of plausible dependencies.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dependencies/dependency_receipt.h"
#include "dependencies/runtime_classification.h"
#include "platform/socket_table.h"

namespace qv::dependencies {

struct RuntimeDependencyOptions {
  // Where the process and socket tables are read (a fixture tree in tests).
  std::string procRoot = "/proc";
  // The whole /proc walk (tables and fd links); past it the answer is incomplete.
  std::chrono::milliseconds walkBudget = std::chrono::milliseconds(4000);
  // Stand-ins for tests; empty means the host's own sock_diag dump and interfaces.
  std::function<platform::UnixSocketTable()> unixSockets;
  std::function<std::optional<std::vector<std::string>>()> interfaceAddresses;
  // Asked only when this process may not read other users' fd folders: the
  // root broker's owner table, nullopt when it gave none. Empty: not asked.
  std::function<std::optional<platform::SocketOwnerTable>()> brokerSocketOwners;
};

// The host's socket tables with their owners, as the classification takes them.
struct RuntimeSocketSnapshot {
  bool available = false;
  bool accessible = false;
  bool complete = false;
  std::vector<DependencySocketRow> tcpRows;
  std::vector<DependencyUnixSocketRow> unixRows;
  std::vector<std::string> localAddresses;
};

// The 32 bytes of a challenge: exactly 43 characters of URL-safe Base64
// without padding; nullopt for anything else.
std::optional<std::array<uint8_t, 32>> dependencyChallengeBytes(std::string_view text);

// 1 to 64 targets, ids of 20 to 64 characters, 1 to 256 digests a target and
// at most 512 in all.
bool validRemoteConnectionDependencyTargets(
    const std::vector<RemoteConnectionDependencyTarget>& targets);

// Reads the tables afresh on every call, within the row, byte and time
// bounds; one collector serves every request (the route admits one at a time).
class RuntimeDependencyCollector {
 public:
  explicit RuntimeDependencyCollector(RuntimeDependencyOptions options = {});

  DependencyReceipt collectRuntimeDependencyReceipt();
  // `challenge` already checked with dependencyChallengeBytes.
  DependencyListenerDigestReceipt collectDependencyListenerDigestReceipt(
      const std::string& challenge);
  // `challenge` and `targets` already checked.
  RemoteConnectionDependencyReceipt collectRemoteConnectionDependencyReceipt(
      const std::string& challenge, const std::vector<RemoteConnectionDependencyTarget>& targets);

  // The tables read afresh (exposed for the end-to-end checks).
  RuntimeSocketSnapshot runtimeDependencySocketRows();

 private:
  RuntimeDependencyOptions options_;
  bool privilegeNoticeWritten_ = false;
};

}  // namespace qv::dependencies
