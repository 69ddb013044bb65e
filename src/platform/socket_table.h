// The kernel's socket tables as the agent's network namespace shows them:
// TCP rows from /proc/net/tcp and tcp6, AF_UNIX stream sockets from one
// NETLINK_SOCK_DIAG dump, and which processes hold each socket inode
// (the "socket:[inode]" links under /proc/PID/fd).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qv::platform {

enum class SocketState { kListen, kEstablished };

struct TcpSocketRow {
  SocketState state = SocketState::kListen;
  std::string localAddress;  // numeric text; IPv4-mapped IPv6 shown as IPv4
  int localPort = 0;
  std::string remoteAddress;
  int remotePort = 0;
  uint64_t inode = 0;
};

inline constexpr size_t kMaxSocketRows = 20000;
// Far above 20,000 rows of ~150 bytes plus the time-wait rows a busy host keeps.
inline constexpr size_t kMaxProcNetFileBytes = 64u << 20;

// One data row of /proc/net/tcp or tcp6; nullopt for the header, a row in any
// state but listen ("0A") or established ("01"), and anything malformed.
std::optional<TcpSocketRow> parseProcNetTcpLine(std::string_view line);

struct TcpSocketTable {
  bool available = false;  // at least one of the files exists
  bool complete = true;    // read whole, within the row and byte limits
  std::vector<TcpSocketRow> rows;
};

// Appends the kept rows of one file's text to `table`; past `maxRows` kept
// rows the read stops and `complete` turns false.
void parseProcNetTcp(std::string_view text, TcpSocketTable& table, size_t maxRows = kMaxSocketRows);

// "net/tcp" and "net/tcp6" under `procRoot` (the caller's own namespace for "/proc").
TcpSocketTable readTcpSocketTable(const std::string& procRoot, size_t maxRows = kMaxSocketRows,
                                  size_t maxFileBytes = kMaxProcNetFileBytes);

struct UnixSocketRow {
  SocketState state = SocketState::kListen;
  uint64_t inode = 0;
  std::string path;       // its bound name ("@name" when abstract); an accepted socket has its listener's
  uint64_t peerInode = 0;  // 0 when none
};

struct UnixSocketTable {
  bool available = false;
  bool complete = true;
  std::vector<UnixSocketRow> rows;
};

// The rows of a sequence of sock_diag reply messages (one recv buffer);
// returns false once NLMSG_DONE or NLMSG_ERROR is seen (the dump is over).
// `error` is set for NLMSG_ERROR; malformed messages end the buffer.
bool parseSockDiagUnixReply(std::span<const uint8_t> buffer, UnixSocketTable& table, bool& error,
                            size_t maxRows = kMaxSocketRows);

// One dump of AF_UNIX stream sockets in listen and established state.
UnixSocketTable readUnixSocketTable(size_t maxRows = kMaxSocketRows,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// The peer's path for every row that has one (the key the connecting side uses).
std::string unixPeerPath(const UnixSocketTable& table, const UnixSocketRow& row,
                         const std::unordered_map<uint64_t, size_t>& byInode);

struct SocketOwnerMap {
  bool accessible = true;  // no fd folder was refused
  bool complete = true;    // every process visited within the deadline
  // Processes refused although the caller holds both capabilities (a
  // supervisor outside the caller's reach): skipped like ended ones.
  size_t refusedProcesses = 0;
  std::unordered_map<uint64_t, std::vector<int>> pidsByInode;  // pid order, no repeats
};

// The effective CAP_DAC_READ_SEARCH (list any fd folder) and CAP_SYS_PTRACE
// (read any fd link): with both, a refusal says nothing about the caller.
bool holdsSocketOwnerCapabilities();

// "socket:[N]" from a /proc/PID/fd link target; nullopt otherwise.
std::optional<uint64_t> socketInodeOf(std::string_view linkTarget);

// Walks /proc/PID/fd of `pids` for the links to `wanted` inodes. An fd folder
// or link refused with EACCES or EPERM clears `accessible` when
// `refusalMeansUnprivileged` (a process that ended meanwhile does not count),
// else only skips that process; passing `deadline` clears `complete`.
SocketOwnerMap readSocketOwners(const std::string& procRoot, const std::vector<int>& pids,
                                const std::unordered_set<uint64_t>& wanted,
                                std::chrono::steady_clock::time_point deadline,
                                bool refusalMeansUnprivileged = true);

// One socket and one process holding it, with every name the process
// answers to (ProcessEntry::names, else its `name`).
struct SocketOwnerRow {
  uint64_t inode = 0;
  int pid = 0;
  std::vector<std::string> names;
};

// Who holds the sockets of a whole host, as a process that may read every
// fd folder (the root broker) sees them, for one that may not.
struct SocketOwnerTable {
  bool accessible = true;  // no fd folder was refused
  bool complete = true;    // every table read whole, every process visited, within the row limit
  std::vector<SocketOwnerRow> rows;  // by inode, then pid
};

// The holders of the sockets in the TCP table under `procRoot` and in
// `unixTable` (the sockets runtime dependencies look at; any other socket is
// of no use to the asker), through listProcesses and readSocketOwners. Past
// `maxRows` rows or the deadline, `complete` turns false.
SocketOwnerTable readSocketOwnerTable(const std::string& procRoot, const UnixSocketTable& unixTable,
                                      size_t maxRows,
                                      std::chrono::steady_clock::time_point deadline);

}  // namespace qv::platform
