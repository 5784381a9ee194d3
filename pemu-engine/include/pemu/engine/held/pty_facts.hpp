#pragma once

// Samples of a held session's terminal facts from its holder: the child's
// pid and foreground process, whether it asks for a secret, and whether the
// shell's foreground job waits for a line. Taken by the held pump.

#include <optional>
#include <string_view>

#include "pemu/engine/holder/client.hpp"

namespace pemu::engine {

struct Shared;

// The child's `alive` when a stat was taken.
std::optional<bool> sample_held_pty_facts(Shared& shared, const HolderClient& holder,
                                          std::string_view agent);

}  // namespace pemu::engine
