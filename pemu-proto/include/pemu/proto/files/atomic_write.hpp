#pragma once

// Owner-only state written so that a crash never leaves a torn file: the new
// content goes to a temporary sibling created with mode 0600, is synced to
// stable storage and then renamed over the target, and the folder is synced
// after the rename. A reader sees the old file or the new one, never a mix.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "pemu/platform/error.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

// Errors of file operations are the platform layer's: a kind that decides
// recovery, the error number when the system failed, and a message naming
// what failed ("<context>: <system text> (os error N)").
using IoErrorKind = platform::ErrorKind;
using IoError = platform::Error;

// Creates the folder and every missing parent with mode 0700 (whatever the
// umask). An existing folder is fine and keeps its mode; an existing
// non-folder is an error.
std::expected<void, IoError> create_private_directory(const std::filesystem::path& folder);

// Fills the buffer with the content to write; an error stops the write before
// any file is created.
using AtomicContentWriter = std::function<std::expected<void, IoError>(std::string& buffer)>;

// Writes `folder/file_name` atomically and owner-only: creates the folder
// privately, fills a buffer through `content`, creates the temporary sibling
// ".<file_name>.tmp-<pid>-<n>" (platform::create_temporary: n from the one
// process-wide counter, a name already taken is skipped) with mode 0600, writes and syncs it,
// renames it over the target and syncs the folder. The temporary file is
// removed on any failure.
std::expected<void, IoError> write_atomic(const std::filesystem::path& folder,
                                          std::string_view file_name,
                                          const AtomicContentWriter& content);

// write_atomic of fixed bytes.
std::expected<void, IoError> write_bytes_atomic(const std::filesystem::path& folder,
                                                std::string_view file_name, std::string_view bytes);

// Writes any value that has a JSON form (a described record, a json::Value,
// ...) as compact JSON through write_atomic.
template <class T>
std::expected<void, IoError> write_json_atomic(const std::filesystem::path& folder,
                                               std::string_view file_name, const T& value) {
    return write_atomic(folder, file_name,
                        [&value](std::string& buffer) -> std::expected<void, IoError> {
                            buffer += record::write_text(value);
                            return {};
                        });
}

namespace detail {
// The counter value the next atomic write will start from (tests predict
// temporary names with it).
std::uint64_t peek_atomic_write_counter();
}  // namespace detail

}  // namespace pemu::proto
