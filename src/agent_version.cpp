// The version constant, kept out of every library: an executable linking this
// object (or another build of it) says which release it is.
#include "core/build_info.h"

#ifndef QV_AGENT_VERSION
#error "QV_AGENT_VERSION must be defined by the build"
#endif

namespace qv {

extern const std::string_view kAgentVersion = QV_AGENT_VERSION;

}  // namespace qv
