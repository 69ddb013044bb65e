/*
 * Builds snapshots of the host's TCP and AF_UNIX stream sockets and maps socket inodes to the
 * processes holding them. TCP rows come from the text of net/tcp and net/tcp6, parsed line by line
 * as chunks arrive. Unix rows come from one netlink sock_diag dump, received until NLMSG_DONE.
 * readSocketOwnerTable gathers the inodes of both tables and walks each process's fd links to find
 * their holders. Each table carries available, complete or accessible flags, and each reader stops
 * at a row limit, byte limit or deadline by clearing complete rather than failing.
 */
#include "platform/socket_table.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/unique_fd.h"
#include "platform/procfs.h"

namespace qv::platform {
namespace {

// Takes exactly eight hex digits; any other length or trailing junk gives nullopt, so hexEndpoint
// always copies whole 32-bit words.
std::optional<uint32_t> hexWord(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kernel prints each 32-bit word of the address as it lies in memory,
// read as a native integer: copying the integer back gives network order.
std::optional<std::pair<std::string, int>> hexEndpoint(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  // The kernel prints the port as four hex digits, so the value stays within 0 to 65535.
  if (port.size() != 4) return std::nullopt;
  unsigned portValue = 0;
  auto [pend, pec] = std::from_chars(port.data(), port.data() + port.size(), portValue, 16);
  if (pec != std::errc() || pend != port.data() + port.size()) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.size() == 8) {
    auto word = hexWord(addr);
    if (!word) return std::nullopt;
    in_addr in{};
    std::memcpy(&in.s_addr, &*word, 4);
    if (::inet_ntop(AF_INET, &in, buf, sizeof buf) == nullptr) return std::nullopt;
  } else if (addr.size() == 32) {
    in6_addr in6{};
    for (int i = 0; i < 4; ++i) {
      auto word = hexWord(addr.substr(static_cast<size_t>(i) * 8, 8));
      if (!word) return std::nullopt;
      std::memcpy(in6.s6_addr + i * 4, &*word, 4);
    }
    // An IPv4-mapped tcp6 address is printed from its last four bytes, so the same peer reads
    // alike in both files.
    if (IN6_IS_ADDR_V4MAPPED(&in6)) {
      in_addr in{};
      std::memcpy(&in.s_addr, in6.s6_addr + 12, 4);
      if (::inet_ntop(AF_INET, &in, buf, sizeof buf) == nullptr) return std::nullopt;
    } else if (::inet_ntop(AF_INET6, &in6, buf, sizeof buf) == nullptr) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return std::pair<std::string, int>{buf, static_cast<int>(portValue)};
}

// Splits on runs of spaces and tabs and keeps at most max tokens; text after the last kept token
// is never scanned, and a blank line gives an empty vector.
std::vector<std::string_view> fields(std::string_view line, size_t max) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size() && out.size() < max) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// EACCES and EPERM both mean a permission refusal; other errors, such as ENOENT for a process that
// has gone, do not.
bool refused(int err) { return err == EACCES || err == EPERM; }

}  // namespace

std::optional<TcpSocketRow> parseProcNetTcpLine(std::string_view line) {
  // Stripping a trailing CR lets a CRLF line parse like an LF one.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto f = fields(line, 10);
  // Ten tokens reach the inode column f[9]; the header line fails the next check because its first
  // token has no trailing colon, unlike a slot number such as "0:".
  if (f.size() < 10) return std::nullopt;
  if (f[0].empty() || f[0].back() != ':') return std::nullopt;
  TcpSocketRow row;
  if (f[3] == "0A") {
    row.state = SocketState::kListen;
  } else if (f[3] == "01") {
    row.state = SocketState::kEstablished;
  } else {
    return std::nullopt;
  }
  auto local = hexEndpoint(f[1]);
  auto remote = hexEndpoint(f[2]);
  if (!local || !remote) return std::nullopt;
  uint64_t inode = 0;
  auto [end, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode, 10);
  if (ec != std::errc() || end != f[9].data() + f[9].size()) return std::nullopt;
  row.localAddress = std::move(local->first);
  row.localPort = local->second;
  row.remoteAddress = std::move(remote->first);
  row.remotePort = row.state == SocketState::kListen ? 0 : remote->second;
  row.inode = inode;
  return row;
}

// Parses each '\n'-separated line, the last possibly unterminated; rejected lines cost nothing.
// The limit is checked only when another kept row arrives, so exactly maxRows rows leaves complete
// true.
void parseProcNetTcp(std::string_view text, TcpSocketTable& table, size_t maxRows) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    auto row = parseProcNetTcpLine(line);
    if (!row) continue;
    if (table.rows.size() >= maxRows) {
      table.complete = false;
      return;
    }
    table.rows.push_back(std::move(*row));
  }
}

TcpSocketTable readTcpSocketTable(const std::string& procRoot, size_t maxRows, size_t maxFileBytes) {
  TcpSocketTable table;
  for (const char* name : {"/net/tcp", "/net/tcp6"}) {
    // The name is appended to procRoot, so "/proc" gives "/proc/net/tcp".
    UniqueFd fd(::open((procRoot + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      // A missing file still counts as complete; any other open error does not.
      if (errno != ENOENT) table.complete = false;
      continue;
    }
    table.available = true;
    // Read in chunks and parse whole lines as they come, so the row limit
    // stops the read early instead of after the whole file.
    std::string pending;
    std::array<char, 65536> buf{};
    size_t total = 0;
    // Once complete is false, reading stops; after a limit hit in tcp, tcp6 is still opened and
    // marks available, but none of it is read.
    while (table.complete) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        table.complete = false;
        break;
      }
      if (n == 0) break;
      total += static_cast<size_t>(n);
      // total counts one file's bytes; passing maxFileBytes abandons that file even when rows stay
      // under the limit.
      if (total > maxFileBytes) {
        table.complete = false;
        break;
      }
      pending.append(buf.data(), static_cast<size_t>(n));
      // Only text up to the last newline is parsed; the partial line waits in pending, so a row
      // split across two reads is joined first.
      size_t lastNl = pending.rfind('\n');
      if (lastNl == std::string::npos) continue;
      parseProcNetTcp(std::string_view(pending).substr(0, lastNl + 1), table, maxRows);
      pending.erase(0, lastNl + 1);
    }
    // A final line without a newline is parsed after EOF, unless a limit or error already stopped
    // the read.
    if (table.complete && !pending.empty()) parseProcNetTcp(pending, table, maxRows);
  }
  return table;
}

// Returns true while the dump may continue; false at NLMSG_DONE, NLMSG_ERROR, a malformed header
// or the row limit.
bool parseSockDiagUnixReply(std::span<const uint8_t> buffer, UnixSocketTable& table, bool& error,
                            size_t maxRows) {
  size_t offset = 0;
  while (buffer.size() - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header{};
    // Copied rather than cast, since offsets in the buffer need not be aligned for nlmsghdr.
    std::memcpy(&header, buffer.data() + offset, sizeof header);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > buffer.size() - offset) {
      error = true;
      return false;
    }
    const uint8_t* payload = buffer.data() + offset + NLMSG_HDRLEN;
    size_t payloadLen = header.nlmsg_len > NLMSG_HDRLEN ? header.nlmsg_len - NLMSG_HDRLEN : 0;
    size_t advance = NLMSG_ALIGN(header.nlmsg_len);
    // Aligning the last message can point past the buffer end; clamping keeps the size subtraction
    // in the loop condition from wrapping.
    offset = advance > buffer.size() - offset ? buffer.size() : offset + advance;
    if (header.nlmsg_type == NLMSG_DONE) return false;
    if (header.nlmsg_type == NLMSG_ERROR) {
      error = true;
      return false;
    }
    // Other message types and short payloads are skipped, but the walk goes on.
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payloadLen < sizeof(unix_diag_msg)) continue;
    unix_diag_msg msg{};
    std::memcpy(&msg, payload, sizeof msg);
    if (msg.udiag_family != AF_UNIX || msg.udiag_type != SOCK_STREAM) continue;
    UnixSocketRow row;
    // AF_UNIX stream states use the TCP state numbers; only the two states requested in the dump
    // are kept.
    if (msg.udiag_state == TCP_LISTEN) {
      row.state = SocketState::kListen;
    } else if (msg.udiag_state == TCP_ESTABLISHED) {
      row.state = SocketState::kEstablished;
    } else {
      continue;
    }
    row.inode = msg.udiag_ino;
    size_t attrOffset = NLMSG_ALIGN(sizeof(unix_diag_msg));
    // Attributes follow the message at its aligned size; a length that does not fit the payload
    // ends the attribute walk but keeps the row.
    while (attrOffset + sizeof(rtattr) <= payloadLen) {
      rtattr attr{};
      std::memcpy(&attr, payload + attrOffset, sizeof attr);
      if (attr.rta_len < sizeof(rtattr) || attr.rta_len > payloadLen - attrOffset) break;
      const uint8_t* data = payload + attrOffset + RTA_LENGTH(0);
      size_t dataLen = attr.rta_len - RTA_LENGTH(0);
      if (attr.rta_type == UNIX_DIAG_NAME && dataLen > 0) {
        std::string name(reinterpret_cast<const char*>(data), dataLen);
        // A name starting with NUL is abstract: "\0svc" becomes "@svc". Any other name is cut at
        // its first NUL.
        if (name[0] == '\0') {
          row.path = "@" + name.substr(1);
        } else {
          name.erase(std::find(name.begin(), name.end(), '\0'), name.end());
          row.path = std::move(name);
        }
      } else if (attr.rta_type == UNIX_DIAG_PEER && dataLen >= sizeof(uint32_t)) {
        uint32_t peer = 0;
        std::memcpy(&peer, data, sizeof peer);
        row.peerInode = peer;
      }
      attrOffset += RTA_ALIGN(attr.rta_len);
    }
    // The check comes after the row is built, so the (maxRows+1)th matching row ends the dump with
    // complete false.
    if (table.rows.size() >= maxRows) {
      table.complete = false;
      return false;
    }
    table.rows.push_back(std::move(row));
  }
  return true;
}

// Sends one dump request and parses replies until the dump ends, the deadline passes or a call
// fails; a failure after sending leaves available true, complete false and no rows.
UnixSocketTable readUnixSocketTable(size_t maxRows, std::chrono::milliseconds timeout) {
  UnixSocketTable table;
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) {
    table.complete = false;
    return table;
  }
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_UNIX;
  // udiag_states is a bitmask indexed by state number, so the kernel filters to these two states.
  message.request.udiag_states = (1u << TCP_LISTEN) | (1u << TCP_ESTABLISHED);
  // These flags ask for the name and peer attributes that the parser reads.
  message.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
  // A zeroed address, nl_pid 0, is the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    table.complete = false;
    return table;
  }
  table.available = true;
  // One deadline covers the whole dump; each poll waits only for what is left of it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      table.complete = false;
      break;
    }
    pollfd pfd{fd.get(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    // An interrupted poll loops back and recomputes the time left instead of counting as a
    // timeout.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      table.complete = false;
      break;
    }
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      table.complete = false;
      break;
    }
    bool error = false;
    bool more = parseSockDiagUnixReply(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), table, error,
                                       maxRows);
    if (error) table.complete = false;
    if (!more || n == 0) break;
  }
  // Callers never get a partial dump: either every row or none, with complete saying which.
  if (!table.complete) table.rows.clear();
  return table;
}

// byInode must map inodes to indexes into this same table's rows; peerInode 0 or a peer absent
// from the table gives an empty path.
std::string unixPeerPath(const UnixSocketTable& table, const UnixSocketRow& row,
                         const std::unordered_map<uint64_t, size_t>& byInode) {
  if (row.peerInode == 0) return "";
  auto it = byInode.find(row.peerInode);
  return it == byInode.end() ? "" : table.rows[it->second].path;
}

std::optional<uint64_t> socketInodeOf(std::string_view linkTarget) {
  // "socket:[12345]" yields 12345; "socket:[]" fails the length check, and "pipe:[7]" or
  // "socket:[12a]" fail the prefix or digit checks.
  constexpr std::string_view kPrefix = "socket:[";
  if (linkTarget.size() <= kPrefix.size() + 1 || linkTarget.substr(0, kPrefix.size()) != kPrefix ||
      linkTarget.back() != ']') {
    return std::nullopt;
  }
  std::string_view digits = linkTarget.substr(kPrefix.size(), linkTarget.size() - kPrefix.size() - 1);
  uint64_t inode = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return inode;
}

bool holdsSocketOwnerCapabilities() {
  // Version 3 sets span two 32-bit words: cap/32 picks the word and cap%32 the bit. A failed
  // capget returns false, so refusals are then read as lack of privilege.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return false;
  auto has = [&](int cap) { return (data[static_cast<size_t>(cap / 32)].effective & (1u << (cap % 32))) != 0; };
  return has(CAP_DAC_READ_SEARCH) && has(CAP_SYS_PTRACE);
}

SocketOwnerMap readSocketOwners(const std::string& procRoot, const std::vector<int>& pids,
                                const std::unordered_set<uint64_t>& wanted,
                                std::chrono::steady_clock::time_point deadline, bool refusalMeansUnprivileged) {
  SocketOwnerMap map;
  // Returns true when the walk must stop.
  auto refusal = [&] {
    if (refusalMeansUnprivileged) {
      map.accessible = false;
      return true;
    }
    // With both capabilities a refusal only skips this process and is counted.
    ++map.refusedProcesses;
    return false;
  };
  for (int pid : pids) {
    // The deadline is checked before each process and, inside one, every 256 fd entries to keep
    // clock reads rare.
    if (std::chrono::steady_clock::now() > deadline) {
      map.complete = false;
      break;
    }
    std::string folder = procRoot + "/" + std::to_string(pid) + "/fd";
    UniqueFd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) {
      if (refused(errno) && refusal()) break;
      continue;  // the process ended meanwhile, or is out of reach whatever we hold
    }
    // The DIR takes over the descriptor, so dirFd releases it and closedir closes it; if fdopendir
    // fails, dirFd still closes it.
    DIR* dir = ::fdopendir(dirFd.get());
    if (dir == nullptr) continue;
    int fdNumber = dirFd.release();
    bool stop = false;
    size_t seen = 0;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      if ((++seen & 255) == 0 && std::chrono::steady_clock::now() > deadline) {
        map.complete = false;
        stop = true;
        break;
      }
      // "socket:[N]" needs at most 29 bytes for a 64-bit N; readlinkat adds no terminating NUL, so
      // n gives the length.
      char target[64];
      ssize_t n = ::readlinkat(fdNumber, entry->d_name, target, sizeof target);
      if (n < 0) {
        if (refused(errno)) {
          stop = refusal();
          break;  // one refused link: the rest of this process is refused too
        }
        continue;  // the descriptor was closed meanwhile
      }
      auto inode = socketInodeOf(std::string_view(target, static_cast<size_t>(n)));
      if (!inode || !wanted.contains(*inode)) continue;
      auto& holders = map.pidsByInode[*inode];
      // All fds of one pid are seen together, so comparing with the last holder keeps each pid
      // once per inode, in the order of pids.
      if (holders.empty() || holders.back() != pid) holders.push_back(pid);
    }
    ::closedir(dir);
    // A refusal under refusalMeansUnprivileged or a passed deadline ends the whole walk, keeping
    // what was found.
    if (stop || !map.accessible) break;
  }
  return map;
}

SocketOwnerTable readSocketOwnerTable(const std::string& procRoot, const UnixSocketTable& unixTable,
                                      size_t maxRows,
                                      std::chrono::steady_clock::time_point deadline) {
  SocketOwnerTable table;
  // TCP is read with its default row and byte limits; its inodes and unixTable's are the only ones
  // looked for.
  TcpSocketTable tcp = readTcpSocketTable(procRoot);
  // A process list that reaches this length counts as incomplete below.
  constexpr size_t kProcessLimit = 65536;
  auto processes = listProcesses(procRoot, kProcessLimit);
  if (!processes) {
    table.complete = false;
    return table;
  }
  std::unordered_set<uint64_t> wanted;
  for (const auto& row : tcp.rows) wanted.insert(row.inode);
  for (const auto& row : unixTable.rows) wanted.insert(row.inode);
  std::vector<int> pids;
  // These point into *processes, which outlives the loop that builds rows.
  std::unordered_map<int, const ProcessEntry*> entryOf;
  for (const auto& entry : *processes) {
    pids.push_back(entry.pid);
    entryOf.emplace(entry.pid, &entry);
  }
  SocketOwnerMap owners =
      readSocketOwners(procRoot, pids, wanted, deadline, !holdsSocketOwnerCapabilities());
  if (!owners.accessible) {
    table.accessible = false;
    table.complete = false;
    return table;
  }
  std::vector<uint64_t> inodes;
  inodes.reserve(owners.pidsByInode.size());
  for (const auto& [inode, holders] : owners.pidsByInode) inodes.push_back(inode);
  // Sorting gives rows by inode; within an inode, pids keep the walk's order, that of the process
  // list.
  std::sort(inodes.begin(), inodes.end());
  table.complete = tcp.available && tcp.complete && unixTable.complete && owners.complete &&
                   processes->size() < kProcessLimit;
  for (uint64_t inode : inodes) {
    for (int pid : owners.pidsByInode[inode]) {
      if (table.rows.size() >= maxRows) {
        table.complete = false;
        return table;
      }
      // at() cannot miss, since every pid in owners came from the same entries.
      const ProcessEntry& entry = *entryOf.at(pid);
      table.rows.push_back(
          {inode, pid, entry.names.empty() ? std::vector<std::string>{entry.name} : entry.names});
    }
  }
  return table;
}

}  // namespace qv::platform
