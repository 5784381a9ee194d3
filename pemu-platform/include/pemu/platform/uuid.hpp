#pragma once

// Random identifiers for names that must not collide: temporary files,
// conversation ids.

#include <string>

#include "pemu/platform/error.hpp"

namespace pemu::platform {

// A random version-4 UUID, lower-case 8-4-4-4-12; fails with "random" when
// the system's random source does.
Result<std::string> uuid_v4();

}  // namespace pemu::platform
