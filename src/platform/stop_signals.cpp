/*
 * Turns SIGTERM and SIGINT into bytes on a nonblocking self-pipe: the handler writes the signal
 * number and waitForStopSignal polls the read end, so the handlers must be installed first.
 */
#include "platform/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace qv::platform {
namespace {

int gPipe[2] = {-1, -1};

// Calls only write and restores errno, which the interrupted code may be reading.
void onStopSignal(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  ssize_t n = ::write(gPipe[1], &byte, 1);  // a full pipe already holds a stop request
  (void)n;
  errno = saved;
}

}  // namespace

void installStopSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
  });
}

int waitForStopSignal(std::chrono::milliseconds timeout) {
  // Without a pipe, from no install or a failed pipe2, this returns 0 at once.
  if (gPipe[0] < 0) return 0;
  pollfd pfd{gPipe[0], POLLIN, 0};
  int rc = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  if (rc <= 0) return 0;
  unsigned char byte = 0;
  if (::read(gPipe[0], &byte, 1) != 1) return 0;
  return byte;
}

}  // namespace qv::platform
