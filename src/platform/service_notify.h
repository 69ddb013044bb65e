// The systemd service protocol without libsystemd: whether this process runs
// under the service manager, and the state datagrams ("READY=1",
// "STOPPING=1") sent to $NOTIFY_SOCKET.
#pragma once

#include <string_view>

#include "base/result.h"

namespace qv::platform {

// True when $INVOCATION_ID or $NOTIFY_SOCKET is set.
bool runsAsService();

// Sends one datagram to $NOTIFY_SOCKET (a path, or "@name" for the abstract
// namespace). Without the variable there is nobody to tell: success.
Status notifyServiceManager(std::string_view state);

}  // namespace qv::platform
