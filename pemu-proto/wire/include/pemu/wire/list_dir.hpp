#pragma once
// One level of a folder as a session's process sees it: the entries of a
// listing and why a listing failed. The remote agent answers its list-dir
// command with them and the daemon copies them into its own answer.

#include <cstdint>
#include <string>

#include "pemu/record/record.hpp"

namespace pemu::proto {

enum class ListDirEntryKind : std::uint8_t { directory, file, other };
PEMU_ENUM(ListDirEntryKind);

enum class ListDirFailure : std::uint8_t { permission_denied, not_found, not_a_directory, unreadable };
PEMU_ENUM(ListDirFailure);

// `symlink` is written only when true: most entries are not links.
struct ListDirEntry {
    std::string name;
    ListDirEntryKind kind = ListDirEntryKind::directory;
    bool symlink = false;

    friend bool operator==(const ListDirEntry&, const ListDirEntry&) = default;
};
PEMU_RECORD(ListDirEntry);

}  // namespace pemu::proto
