#pragma once

// The user's include file (~/.pemu-include): extra folders and patterns, one
// per line, gitignore style. Writers in every process serialise on an
// exclusive flock of "<path>.lock"; the file is only ever replaced by a
// rename, so a reader without the lock sees the old or the new whole file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/fd.hpp"
#include "pemu/proto/files/atomic_write.hpp"

namespace pemu::proto::include {

// The pattern without its trailing "/" characters (build/ and build are one
// entry).
std::string pattern_key(std::string_view pattern);

// Every pattern line of the content in file order: lines trimmed of white
// space, blank lines and lines starting with "#" skipped.
std::vector<std::string> pattern_lines(std::string_view content);

// The file's content; empty text on any failure (missing, unreadable, not
// UTF-8). Takes no lock.
std::string load(const std::filesystem::path& path);

// The exclusive lock of one include file, held until this object is
// destroyed (which closes the lock file).
class Lock {
  private:
    friend std::expected<Lock, IoError> lock(const std::filesystem::path& path);
    explicit Lock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    platform::UniqueFd fd_;
};

// Creates the parent folder if needed, opens (creating with mode 0600)
// "<path>.lock" and waits for its exclusive flock, however long it takes.
std::expected<Lock, IoError> lock(const std::filesystem::path& path);

// Replaces the file's content under the lock. A text that is empty or only
// white space deletes the file instead.
std::expected<void, IoError> store(const std::filesystem::path& path, std::string_view text);

// store without taking the lock: the caller holds it.
std::expected<void, IoError> store_locked(const std::filesystem::path& path, std::string_view text);

struct IncludeUpdate {
    std::filesystem::path path;         // as given
    std::string text;                   // the whole content after the call
    std::vector<std::string> patterns;  // pattern_lines(text)
    std::vector<std::string> added;     // what this call appended, in argument order
};

// Appends the patterns whose key is not in the file yet, one per line, under
// one hold of the lock. Each pattern is trimmed; empty ones and comments are
// skipped. A pattern holding a line break or a NUL byte (it would write
// several lines) or that is not UTF-8 refuses the whole call.
std::expected<IncludeUpdate, IoError> add_patterns(const std::filesystem::path& path,
                                                   const std::vector<std::string>& patterns);

}  // namespace pemu::proto::include
