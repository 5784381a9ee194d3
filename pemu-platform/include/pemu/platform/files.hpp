#pragma once

// Plain file operations for every file store of the tree: whole reads, whole
// writes, durable replaces, private folders, locks. Each retries the
// interruptions that a signal handler causes, so no caller loops on EINTR.
// Messages that name a path read "<what> <path>: <system text> (os error N)".

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::platform {

// open(2) with close-on-exec added; the error is the bare system error.
Result<UniqueFd> open_file(const std::string& path, int flags, mode_t mode = 0);
// openat(2) of `name` inside the open folder, close-on-exec added.
Result<UniqueFd> open_at(int folder, const std::string& name, int flags, mode_t mode = 0);

// Whether the descriptor is a terminal (isatty(3)).
bool is_terminal(int fd);

// One read call (retried on interruption); 0 at the end.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size);
// One write call (retried on interruption); the count it wrote.
Result<std::size_t> write_some(int fd, std::string_view bytes);
// Writes all of `bytes`; a write that makes no progress is write_zero.
Result<void> write_all(int fd, std::string_view bytes);
// As write_all, for a non-blocking descriptor whose reader may fall behind:
// a full queue is waited for in polls of at most 100 ms, and once the
// deadline has passed with bytes left it is timed out "write deadline
// expired" (what was written stays written).
Result<void> write_all_until(int fd, std::string_view bytes,
                             std::chrono::steady_clock::time_point deadline);
// As write_all, for a pipe whose reader may be gone: EPIPE is an error
// value, and the SIGPIPE it raises is taken from this thread, not delivered.
Result<void> write_all_to_pipe(int fd, std::string_view bytes);
// Reads from the descriptor's position to the end (a pipe's last writer
// gone); at most `bound` bytes are kept, the rest is read and dropped.
Result<std::string> read_all(int fd, std::size_t bound = SIZE_MAX);
// Reads up to `size` bytes at `offset` without moving the position.
Result<std::size_t> read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset);
// Exactly `size` bytes from the descriptor's position, or from `offset`
// without moving it; an end before that is unexpected_eof "failed to fill
// whole buffer".
Result<void> read_exact(int fd, void* buffer, std::size_t size);
Result<void> read_exact_at(int fd, void* buffer, std::size_t size, std::uint64_t offset);
// Writes all of `bytes` at `offset` without moving the position; a write
// that makes no progress is write_zero.
Result<void> write_all_at(int fd, std::string_view bytes, std::uint64_t offset);
// The size of the open file.
Result<std::uint64_t> file_size(int fd);
// The whole file; the bare system error when it cannot be opened or read.
Result<std::string> read_file(const std::string& path);

// The absolute path with every link and "." or ".." resolved (realpath);
// the bare system error when some part does not exist.
Result<std::string> canonical_path(const std::string& path);

// When the file or folder was created, in whole seconds since the epoch
// (statx's birth time, links not followed); none when the file system
// does not record it or the path cannot be read.
std::optional<std::int64_t> birth_time_seconds(const std::string& path);

// fsync that retries interruptions.
Result<void> full_sync(int fd);
// fdatasync that retries interruptions: the data, and only the metadata
// needed to read it back.
Result<void> data_sync(int fd);
// Closes the descriptor now and reports a failed close (where some file
// systems report a write that failed late). Never retried: the descriptor is
// gone whatever close says, so an interruption counts as success.
Result<void> close_checked(UniqueFd fd);

// Appends up to `count` bytes of `from`, starting at `offset`, at the write
// position of `to`, copied inside the kernel where it can (the file's pages
// never pass through this process); the count copied, less at the source's
// end. Interrupted work is resumed; a failure may leave part of it written.
Result<std::uint64_t> copy_file_range_at(int from, std::uint64_t offset, int to,
                                         std::uint64_t count);
// Asks the file system for room for `size` bytes without changing the
// file's size, so data written later is placed at once instead of at the
// next writeback. Only a hint: a file system without it is not an error.
void reserve_space(int fd, std::uint64_t size);
// Closes the descriptor on a thread of the process's own. The last close of
// a file that is no longer linked frees its pages and blocks, milliseconds
// for a large file that the caller need not wait for. When that thread
// cannot start or falls far behind, the descriptor is closed at once.
void close_in_background(UniqueFd fd);
// Makes completed renames in the folder durable. A file system that cannot
// sync folders says EINVAL; the rename has happened then, so that is success.
Result<void> sync_folder(const std::string& folder);

// chmod(2), interruptions retried, with the bare system error.
Result<void> change_mode(const std::string& path, mode_t mode);

// rename(2), unlink(2), rmdir(2) with the bare system error.
Result<void> rename_file(const std::string& from, const std::string& to);
// rename(2) that never replaces: an existing target is EEXIST and both
// names stay as they were.
Result<void> rename_no_replace(const std::string& from, const std::string& to);
Result<void> remove_file(const std::string& path);
Result<void> remove_folder(const std::string& path);
// Removes the entry and, for a folder, everything in it (links are removed,
// never followed); a missing entry is not an error.
Result<void> remove_tree(const std::string& path);

// Waits for an exclusive flock of the open file, however long it takes.
Result<void> lock_exclusive(int fd);
// Takes an exclusive flock of the open file without waiting: false when
// another holder has it.
Result<bool> try_lock_exclusive(int fd);
// Opens the lock file, creating it owner-only whatever the umask (a lock file
// that came out read-only could not be opened for writing by the next
// writer), and waits for its exclusive flock. The lock lasts as long as the
// descriptor. Errors read "cannot open <path>: ..." or "cannot lock <path>: ...".
Result<UniqueFd> lock_file(const std::string& path);

// Creates the folder and every missing parent with mode 0700 whatever the
// umask. An existing folder is fine and keeps its mode; an existing
// non-folder is an error ("cannot create folder <path>: ...").
Result<void> create_private_folders(const std::string& folder);

// A new owner-only temporary file beside its final name.
struct TemporaryFile {
    UniqueFd fd;
    std::string path;
};

// Creates "<base>.tmp-<pid>-<n>" with mode 0600 whatever the umask, n from the
// one process-wide counter, so no two threads ever pick the same name. A name
// that is taken (a leftover of an earlier process with our pid) is skipped for
// the next value.
Result<TemporaryFile> create_temporary(const std::string& base);
// The counter value the next temporary file starts from (tests predict names
// with it).
std::uint64_t peek_temporary_counter();

// Writes `bytes` to a temporary file made from `temporary_base`, syncs it,
// renames it over `target` and syncs the folder of `target`, so a crash leaves
// the old or the new whole file. The temporary file is removed on failure.
Result<void> replace_durably(const std::string& temporary_base, const std::string& target,
                             std::string_view bytes);

// Fills the buffer from the system's random source; false when the source
// fails, and the buffer's content is then not to be used.
[[nodiscard]] bool random_bytes(unsigned char* buffer, std::size_t size);

}  // namespace pemu::platform
