// sock_diag replies for AF_UNIX as a damaged or hostile buffer may hold them:
// parsing never reads past the buffer, keeps the row limit, and only ever
// keeps listening or established rows.
#include <vector>

#include "fuzz_support.h"
#include "platform/socket_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so the sanitizer sees any read past it.
  std::vector<uint8_t> buffer(data, data + size);
  constexpr size_t kLimit = 32;
  qv::platform::UnixSocketTable table;
  bool error = false;
  (void)qv::platform::parseSockDiagUnixReply(buffer, table, error, kLimit);
  QV_FUZZ_CHECK(table.rows.size() <= kLimit);
  std::unordered_map<uint64_t, size_t> byInode;
  for (size_t i = 0; i < table.rows.size(); ++i) byInode.emplace(table.rows[i].inode, i);
  for (const auto& row : table.rows) {
    QV_FUZZ_CHECK(row.state == qv::platform::SocketState::kListen ||
                  row.state == qv::platform::SocketState::kEstablished);
    QV_FUZZ_CHECK(row.path.size() <= size);
    (void)qv::platform::unixPeerPath(table, row, byInode);
  }
  return 0;
}
