/*
 * Returns the release key compiled in through QV_DEFAULT_RELEASE_KEY.
 */
#include "core/build_info.h"

namespace qv {

std::string_view defaultReleaseKey() { return QV_DEFAULT_RELEASE_KEY; }

}  // namespace qv
