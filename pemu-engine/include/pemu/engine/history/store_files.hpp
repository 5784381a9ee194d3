#pragma once
// Small pieces the store readers share: whether a canonical path lies in a
// canonical root, and bounded positional reads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace pemu::engine::history {

// `path` begins, component by component, with `root` (the root itself
// counts). Both should be canonical.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Up to `limit` bytes from `offset`, in reads of at most 64 KiB; a read
// error or the end keeps what was read.
std::string read_window(int fd, std::uint64_t offset, std::size_t limit);

}  // namespace pemu::engine::history
