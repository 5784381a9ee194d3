#pragma once
// Older daemons kept the agents file, the accounts file and the remote
// bindings in the runtime folder; the current layout keeps the files in the
// config folder and the bindings in the state folder. Start-up moves what is
// still in the old places, right after it took the single-instance lock.

#include <cstdint>
#include <filesystem>

#include "pemu/platform/error.hpp"

namespace pemu::engine::daemon::layout_migration {

struct Moved {
    std::uint64_t moved = 0;
    std::uint64_t failed = 0;
    friend bool operator==(const Moved&, const Moved&) = default;
};

// Moves one regular file (links are not followed) to a destination that
// does not exist yet: true when moved; false, with the source untouched,
// when there is no such regular file or the destination exists. A
// destination that could not be written whole is removed again, so a later
// start moves the complete file.
platform::Result<bool> move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// "agents.json" and "accounts.json" to the config folder (unless it is the
// runtime folder), then every entry of "remote-bindings" not starting with
// "." to the state folder's "remote-bindings"; the old bindings folder goes
// when it is empty.
Moved adopt_runtime_files(const std::filesystem::path& runtime_dir,
                          const std::filesystem::path& config_dir,
                          const std::filesystem::path& state_dir);

}  // namespace pemu::engine::daemon::layout_migration
