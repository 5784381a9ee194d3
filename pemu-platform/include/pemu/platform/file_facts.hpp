#pragma once

// What a file or folder is, read from its descriptor or (without following a
// link) from its path, and the few plain file operations that checked files
// need around them: open without following a link, bounded reads, creating a
// folder with an exact mode, rename and remove.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::platform::files {

struct Facts {
    bool regular = false;
    bool directory = false;
    bool symlink = false;
    uid_t owner = 0;
    mode_t mode = 0;  // permission bits with set-id and sticky (07777)
    std::uint64_t size = 0;
    std::int64_t modified_s = 0;   // modification time: whole seconds
    std::int64_t modified_ns = 0;  // and nanoseconds within the second
    std::int64_t status_changed_s = 0;   // status-change time: whole seconds
    std::int64_t status_changed_ns = 0;  // and nanoseconds within the second
    bool socket = false;
    dev_t device = 0;  // with `inode`, which file this is
    ino_t inode = 0;
};

// Facts of an open file.
Result<Facts> facts(int fd);
// Facts of what the path names, links followed.
Result<Facts> facts_following(const std::string& path);
// Facts of the path itself; a link is described, not followed.
Result<Facts> facts_no_follow(const std::string& path);
// Facts of `name` inside the open folder; a link is described, not followed.
Result<Facts> facts_at(int folder, const std::string& name);

// Read-only, close-on-exec, non-blocking, refusing a link at the last component.
Result<UniqueFd> open_read_no_follow(const std::string& path);

// Up to `limit` bytes from the current position (fewer only at the end).
Result<std::string> read_up_to(int fd, std::size_t limit);

// Creates one folder and sets exactly `mode` (the umask cannot narrow it).
// An existing entry is the error EEXIST, left untouched.
Result<void> make_directory(const std::string& path, mode_t mode);

Result<void> rename(const std::string& from, const std::string& to);
// Removes a file; a missing one is not an error.
void remove_quietly(const std::string& path);

// One entry of a folder listing, its kind read without following a link.
struct FolderEntry {
    enum class Kind : std::uint8_t { regular, directory, symlink, other, unknown };
    std::string name;
    Kind kind = Kind::unknown;  // unknown: the kind could not be read
};
// The entries of a folder except "." and "..", in the order the system gives.
Result<std::vector<FolderEntry>> list_folder(const std::string& path);

// The same one entry at a time, for listings that stop after a bound.
class FolderReader {
  public:
    static Result<FolderReader> open(const std::string& path);
    FolderReader(FolderReader&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
    FolderReader& operator=(FolderReader&&) = delete;
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;
    ~FolderReader();
    // None at the end.
    Result<std::optional<FolderEntry>> next();

  private:
    FolderReader() = default;
    void* dir_ = nullptr;  // DIR*
};

uid_t effective_uid() noexcept;
pid_t own_pid() noexcept;

// Whether a file may be trusted to hold code or settings the daemon acts on:
// owned by the effective user or root, and writable by neither group nor
// others (so no other local user can have changed it).
bool owner_trusted(const Facts& facts) noexcept;

}  // namespace pemu::platform::files
