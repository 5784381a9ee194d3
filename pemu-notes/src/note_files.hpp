#pragma once

// What the store and the history share below their interfaces: the note id
// rule, bounded reads of regular files, owner-only folders, the calendar.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "pemu/platform/error.hpp"

namespace pemu::notes::files {

inline constexpr std::uint64_t kMaxNoteBytes = 4'194'304;
// No size limit: the update cycle may change a note of any size.
inline constexpr std::uint64_t kUnlimited = UINT64_MAX;

bool valid_id(std::string_view id);
platform::Error invalid_id();

// A note or version file read whole. Links are followed, but what they lead
// to must be a regular file ("note is not a regular file"): a link to a
// device or a FIFO would otherwise be read without end or block. At most
// `limit` + 1 bytes are read whatever the size said; more is "note is too
// large to open". The text must be UTF-8.
platform::Result<std::string> read_regular(const std::filesystem::path& path,
                                           std::uint64_t limit = kMaxNoteBytes);

// The folder and its parents created owner-only, and the folder itself set
// to 0700.
platform::Result<void> private_folder(const std::filesystem::path& path);

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
Civil civil_from_days(std::int64_t days);
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

}  // namespace pemu::notes::files
