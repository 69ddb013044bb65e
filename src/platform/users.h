// The password database, read through the reentrant calls only (the sampler
// runs beside other threads): a user's name for display and a home folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::platform {

// The login name of `uid`; nullopt when the database has no entry.
std::optional<std::string> userName(uint32_t uid);

// The home folder recorded for `uid`; nullopt when there is no entry or it is empty.
std::optional<std::string> userHome(uint32_t uid);

}  // namespace qv::platform
