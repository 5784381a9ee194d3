#pragma once

// Owner-only files and folders: created 0600/0700, checked before use, replaced
// atomically, and never redirected by a planted link where the checked opens
// are used.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/platform/files.hpp"

namespace pemu::platform {

inline constexpr mode_t owner_only_file_mode = 0600;
inline constexpr mode_t owner_only_dir_mode = 0700;
inline constexpr mode_t group_or_other_bits = 0077;
// Tightening keeps the owner bits and set-user-id, set-group-id and sticky.
inline constexpr mode_t tighten_mask = 07700;

// Writes through an 8192-byte buffer into an open file.
class BufferedWriter {
  public:
    static constexpr std::size_t capacity = 8192;
    explicit BufferedWriter(int fd) : fd_(fd) { buffer_.reserve(capacity); }
    Result<void> write(std::string_view bytes);
    Result<void> flush();

  private:
    int fd_;
    std::string buffer_;
};

namespace private_files {

// Opens for appending (create when missing, 0600, close-on-exec); a link at
// the last component is refused.
Result<UniqueFd> open_append(const std::string& path);
// Opens for writing (create, truncate, 0600, no link check) and tightens the
// mode of a file that already existed with group or other bits.
Result<UniqueFd> create(const std::string& path);
// Tightens an open file to mode & 07700 when any group or other bit is set.
Result<void> restrict(int fd);
// Creates the folder and its missing parents 0700; existing folders keep their mode.
Result<void> create_dir_all(const std::string& path);
// create, write everything, close. Neither atomic nor synced.
Result<void> write(const std::string& path, std::string_view bytes);
// Writes the temporary file and renames it over the final path; on failure the
// temporary file is removed and the final file untouched.
Result<void> replace_via(const std::string& temporary, const std::string& final_path,
                         std::string_view bytes);
using StreamWriter = std::function<Result<void>(BufferedWriter&)>;
Result<void> replace_streamed(const std::string& temporary, const std::string& final_path,
                              const StreamWriter& writer);

struct TightenCounts {
    std::uint64_t examined = 0;
    std::uint64_t changed = 0;
};
// Makes every entry of the tree that the effective user owns owner-only, up to
// `limit` examined entries. Links are neither changed nor followed.
TightenCounts tighten_tree(const std::string& root, std::uint64_t limit);

}  // namespace private_files

namespace security {

// Checked open: read always, write/create/create-new on request, close-on-exec,
// no link at the last component, never blocks, new files 0600; anything but a
// regular file fails with "expected a regular file".
Result<UniqueFd> open_regular(const std::string& path, bool write, bool create, bool create_new);
// A new file 0600; EEXIST when the name is taken (a link included).
Result<UniqueFd> create_private(const std::string& path);
// Opens (creating when absent) a regular, singly linked file of the effective
// user and sets it to 0600.
Result<UniqueFd> open_private_rw(const std::string& path);
Result<UniqueFd> read_owned(const std::string& path, bool strict);
// Regular, one hard link, owned by the effective user, and with `strict` no
// group or other bit.
Result<void> validate_file(int fd, bool strict);
// 0700 with `executable`, else 0600.
Result<void> owner_only(const std::string& path, bool executable);
// Creates the folder and parents 0700; refuses a link; sets exactly 0700.
Result<void> private_dir_all(const std::string& path);
// A folder (not a link) of the effective user with none of `forbidden` set.
Result<void> validate_directory(const std::string& path, mode_t forbidden);
// Makes a completed rename in the folder durable (sync_folder).
Result<void> sync_directory(const std::string& path);

}  // namespace security

// A folder opened and checked once, then used only through its descriptor, so
// that swapping its path afterwards cannot redirect later operations.
class PrivateDirectory {
  public:
    static Result<PrivateDirectory> open(const std::string& path);
    // Valid names: not empty, not "." or "..", none of "/", ":", "\" and NUL.
    static Result<void> name(std::string_view entry);

    // With `create`: a new 0600 file for writing (EEXIST when taken); without:
    // read-only and non-blocking. Links are never followed.
    Result<UniqueFd> open_file(std::string_view entry, bool create) const;
    Result<UniqueFd> create(std::string_view entry) const { return open_file(entry, true); }
    Result<UniqueFd> read(std::string_view entry) const { return open_file(entry, false); }
    // Links the final name to the temporary file; never replaces (EEXIST).
    Result<void> publish(std::string_view temporary, std::string_view final_name) const;
    Result<void> unlink(std::string_view entry) const;
    Result<void> sync() const;

    int fd() const noexcept { return fd_.get(); }

  private:
    explicit PrivateDirectory(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace pemu::platform
