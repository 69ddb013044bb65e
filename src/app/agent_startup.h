// The agent's start-up after the configuration checks: identities, stores,
// background loops, the HTTPS server and serving until stopped.
#pragma once

#include "core/config.h"

namespace qv {

// Runs start-up steps 7 onwards and serves; returns the process exit status.
int startAgent(Config config);

}  // namespace qv
