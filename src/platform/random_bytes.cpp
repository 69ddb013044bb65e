/*
 * Fills the whole span from getrandom, which may return fewer bytes than asked.
 */
#include "platform/random_bytes.h"

#include <sys/random.h>

namespace qv::platform {

Status fillRandomBytes(std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      // A signal interrupted the call before any bytes were reported, so ask again.
      if (errno == EINTR) continue;
      return failErrno("getrandom", errno);
    }
    got += static_cast<size_t>(n);
  }
  return ok();
}

}  // namespace qv::platform
