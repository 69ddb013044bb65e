/*
 * Sends the restart request through the privileged command runner; the boolean form keeps only
 * whether it was accepted.
 */
#include "actions/reboot_control.h"

namespace qv {

Outcome requestedReboot(const PrivilegedArgv& privileged) {
  return privileged("shutdown", {"/r", "/t", "0"});
}

bool gracefulReboot(const PrivilegedArgv& privileged) {
  return requestedReboot(privileged).ok;
}

}  // namespace qv
