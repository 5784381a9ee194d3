#pragma once

// Programs on pseudo-terminals: the launch description, the exec plan built
// before the fork, the started child with the master side, and the byte stream
// over the master.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/pty/line_input.hpp"
#include "pemu/proto/process/process_identity.hpp"

namespace pemu::pty {

using platform::Error;
using platform::ErrorKind;
using platform::Result;
using platform::UniqueFd;

struct PtySpec {
    std::vector<std::string> argv;
    // The child's complete environment; nothing is inherited.
    std::vector<std::pair<std::string, std::string>> env;
    std::string cwd;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;

    PtySpec(std::vector<std::string> argv_, std::string cwd_)
        : argv(std::move(argv_)), cwd(std::move(cwd_)) {}
};

// Everything the child needs to execute, prepared in the parent so that the
// child makes only system calls between fork and exec. The strings live in
// heap blocks that stay put when the plan is moved.
class ExecPlan {
  public:
    static Result<ExecPlan> from_spec(const PtySpec& spec);
    // argv and env strings ("NAME=value"), and the PATH value if any.
    static ExecPlan make(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::optional<std::string_view> path);

    // Tries the candidates; returns only on failure, with the error number.
    int exec() const noexcept;
    // Writes "pemu: <program>: <message>\n" to descriptor 2 (five writes) and
    // returns the exit status: 127 for not found, else 126.
    int report(int error) const noexcept;
    [[noreturn]] void exec_or_exit() const noexcept;

    // The message and status that `report` uses for an error number.
    static std::string_view message_for(int error, bool searched) noexcept;
    static int status_for(int error) noexcept;

    std::vector<std::string> candidates() const;
    bool searched() const noexcept { return searched_; }
    std::string_view program() const noexcept;

  private:
    struct Block {
        std::vector<char> bytes;      // NUL-terminated strings, back to back
        std::vector<char*> pointers;  // into `bytes`, NULL-terminated
    };
    static Block make_block(const std::vector<std::string>& strings);

    Block argv_;
    Block env_;
    Block candidates_;
    std::size_t program_length_ = 0;
    bool searched_ = false;
};

// How a child ended. A wait status that is neither an exit nor a signal (a
// stopped child) reads as code -1.
struct Exit {
    enum class Kind { code, signal };
    Kind kind = Kind::code;
    int value = 0;

    static Exit from_wait_status(int status) noexcept;
    bool operator==(const Exit&) const = default;
};

class PtyStream;
class DetachedLeader;

// The POSIX terminal primitives under Pty (not `unix`: GNU modes predefine
// that name as a macro).
namespace posix {
struct PtyPair {
    UniqueFd master;
    UniqueFd slave;
};
// A terminal pair sized rows by cols.
Result<PtyPair> open_pair(const PtySpec& spec);
// Closes every descriptor from 3 up. Async-signal-safe; `table_size` is the
// descriptor-table size, read before the fork, for systems without close_range.
void close_extra_fds(long table_size) noexcept;
}  // namespace posix

class Pty {
  public:
    static Result<Pty> spawn(const PtySpec& spec);
    // A terminal whose child is not ours: an agent started detached.
    static Pty detached(UniqueFd master, DetachedLeader leader,
                        std::optional<proto::ProcessIdentity> identity);

    Pty(Pty&&) noexcept = default;
    Pty& operator=(Pty&&) noexcept = default;

    pid_t child_pid() const noexcept { return pid_; }
    const std::optional<proto::ProcessIdentity>& identity() const noexcept { return identity_; }
    int master_fd() const noexcept { return master_.get(); }
    // The detached leader when the child is not ours; shared, so that the
    // end path can wait for it while others ask.
    const std::shared_ptr<DetachedLeader>& detached_leader() const noexcept { return leader_; }

    // A stream on a duplicate of the master, for reading and writing.
    Result<PtyStream> writer() const;
    // Signals the child's process group (see the source for the fallbacks).
    Result<void> kill_group(int signal) const;
    // ECHO off with ICANON or ECHONL on: a line is read without echo.
    bool secret_input() const;
    // How the child's side of the terminal stores typed input now.
    Result<LineSettings> line_settings() const;
    std::optional<pid_t> foreground_pgid() const;
    // A job started from the child (not the child itself) is in the
    // foreground and blocked reading a line from the terminal.
    bool job_awaits_line() const;
    bool job_awaits_line(const platform::ProcFs& procfs) const;
    struct Size {
        std::uint16_t cols = 0;
        std::uint16_t rows = 0;
    };
    // The terminal's window size now.
    Result<Size> size() const;
    // Both non-zero; pixel sizes zero.
    Result<void> resize(std::uint16_t cols, std::uint16_t rows) const;
    Result<void> resize_with_pixels(std::uint16_t cols, std::uint16_t rows, std::uint16_t width,
                                    std::uint16_t height) const;
    // Without blocking: none while the child runs. The exit is kept once collected.
    Result<std::optional<Exit>> try_wait();
    // Blocks until the child has ended.
    Result<Exit> wait();
    // Waits at most `limit`, reading and dropping terminal output meanwhile
    // (slices of at most 20 ms), so a child blocked on a full terminal can go
    // on to its end. None: still running at the limit.
    Result<std::optional<Exit>> wait_timeout(std::chrono::nanoseconds limit);
    // SIGTERM to the group, `limit` to end; then SIGKILL and up to 5 s.
    Result<Exit> terminate(std::chrono::nanoseconds limit);

  private:
    Pty(pid_t pid, UniqueFd master) : pid_(pid), master_(std::move(master)) {}
    pid_t pid_ = -1;
    std::optional<Exit> exit_;
    UniqueFd master_;
    std::optional<proto::ProcessIdentity> identity_;
    std::shared_ptr<DetachedLeader> leader_;
};

class PtyStream {
  public:
    explicit PtyStream(UniqueFd fd) : fd_(std::move(fd)) {}

    // One read; 0 at end of stream (the master's EIO once every holder of the
    // slave side has closed it).
    Result<std::size_t> read(char* buffer, std::size_t size) const;
    // One write.
    Result<std::size_t> write(std::string_view bytes) const;
    // Every byte, retrying interruptions.
    Result<void> write_all(std::string_view bytes) const;
    // One poll for input: true when readable (or hung up, or in error).
    Result<bool> wait_readable(std::uint64_t seconds, std::uint32_t nanoseconds) const;
    int fd() const noexcept { return fd_.get(); }

  private:
    UniqueFd fd_;
};

// A process descriptor that turns readable when the process ends, without
// racing the reuse of its pid.
Result<UniqueFd> pidfd_open(pid_t pid);

// The foreground group field of a /proc stat record's text (after the last
// ")"), when it names a group.
std::optional<pid_t> stat_foreground_group(std::string_view stat_text);

// The poll timeout of `wait_readable`: whole milliseconds, rounded down,
// capped at 2,147,483,647 (also on overflow).
int wait_timeout_ms(std::uint64_t seconds, std::uint32_t nanoseconds) noexcept;

}  // namespace pemu::pty
