/*
 * Runs a program on a new pseudo-terminal and lets the parent resize, signal, query and reap it.
 * Pty::spawn prepares an ExecPlan and a terminal pair, forks, and learns over a pipe whether the
 * child's set-up worked. A set-up failure is an error from spawn, while a failed exec appears as a
 * message on the terminal and exit status 126 or 127. For a child of this process, exit_ keeps the
 * reaped status for later calls; when leader_ is set, waiting goes through that leader instead.
 * PtyStream does the plain reads and writes on a terminal descriptor.
 */
#include "pemu/pty/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <thread>

#include "pemu/platform/process_watch.hpp"
#include "pemu/pty/detached.hpp"
#include "pemu/pty/line_wait.hpp"
#include "pemu/pty/process_identity.hpp"

namespace pemu::pty {
namespace {

using platform::fail;

// Searched when the launch environment has no PATH at all.
constexpr std::string_view default_path = "/usr/bin:/bin:/usr/sbin:/sbin";
constexpr int open_pair_attempts = 8;

struct ExecMessage {
    int error;
    std::string_view text;
};

// Messages of the exec report by error number (the "searched" case of ENOENT
// and ENOTDIR is decided before this table is consulted).
constexpr std::array<ExecMessage, 11> exec_messages{{
    {EPERM, "Operation not permitted"},
    {ENOENT, "No such file or directory"},
    {E2BIG, "Argument list too long"},
    {ENOEXEC, "Exec format error"},
    {ENOMEM, "Cannot allocate memory"},
    {EACCES, "Permission denied"},
    {ENOTDIR, "Not a directory"},
    {EISDIR, "Is a directory"},
    {ETXTBSY, "Text file busy"},
    {ELOOP, "Too many levels of symbolic links"},
    {ENAMETOOLONG, "File name too long"},
}};

// The launch strings end up as C strings, where a NUL would silently cut off the rest.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Moves a descriptor to 3 or above, so that placing the terminal on 0 to 2 in
// the child can never overwrite it.
Result<void> lift_above_stdio(UniqueFd& fd) {
    if (fd.get() > STDERR_FILENO) return {};
    // Takes the lowest free number from 3 up, keeping close-on-exec; the reset below then gives up
    // the old low descriptor.
    int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (lifted < 0) return platform::last_os_error();
    fd.reset(lifted);
    return {};
}

// Best effort: retries after a signal, continues after a partial write and gives up silently on
// other errors. It needs nothing but write, so the child may use it after the fork.
void write_raw(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Child side: tells the parent which set-up step failed and ends.
[[noreturn]] void child_fail(int channel) noexcept {
    // Saved first because the write may change errno. The message is one int, small enough for a
    // pipe to deliver whole.
    const int error = errno;
    write_raw(channel, reinterpret_cast<const char*>(&error), sizeof error);
    ::_exit(127);
}

}  // namespace

// ---- ExecPlan ----

ExecPlan::Block ExecPlan::make_block(const std::vector<std::string>& strings) {
    // Packs the strings one after another with terminators and builds the null-ended pointer array
    // execve expects. For "ls" and "-l" the bytes take 6 places and the pointers are offsets 0 and
    // 3, then null. The bytes get their final size before the first pointer is taken, because
    // growing them later could leave the pointers dangling.
    Block block;
    std::size_t total = 0;
    for (const auto& s : strings) total += s.size() + 1;
    block.bytes.resize(total);
    std::size_t offset = 0;
    for (const auto& s : strings) {
        std::memcpy(block.bytes.data() + offset, s.data(), s.size());
        block.bytes[offset + s.size()] = '\0';
        block.pointers.push_back(block.bytes.data() + offset);
        offset += s.size() + 1;
    }
    block.pointers.push_back(nullptr);
    return block;
}

Result<ExecPlan> ExecPlan::from_spec(const PtySpec& spec) {
    for (const auto& arg : spec.argv) {
        if (has_nul(arg)) return fail(ErrorKind::invalid_input, "launch contains a NUL byte");
    }
    if (spec.argv.empty()) return fail(ErrorKind::invalid_input, "empty argv");
    std::vector<std::string> env;
    env.reserve(spec.env.size());
    std::optional<std::string_view> path;
    for (const auto& [name, value] : spec.env) {
        if (has_nul(name) || has_nul(value)) {
            return fail(ErrorKind::invalid_input, "launch contains a NUL byte");
        }
        env.push_back(name + "=" + value);
        // A later PATH entry replaces an earlier one for the search. The view stays valid through
        // make, which copies the folders it needs.
        if (name == "PATH") path = value;
    }
    return make(spec.argv, env, path);
}

// Works out every path to try in advance, so exec needs no allocation. A name with a slash is its
// own single candidate; otherwise "ls" with PATH "/usr/bin::/bin" gives "/usr/bin/ls" and
// "/bin/ls". A PATH that is set but empty gives no candidates and does not fall back to
// default_path.
ExecPlan ExecPlan::make(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        std::optional<std::string_view> path) {
    ExecPlan plan;
    plan.argv_ = make_block(argv);
    plan.env_ = make_block(env);
    const std::string program = argv.empty() ? std::string() : argv.front();
    plan.program_length_ = program.size();
    std::vector<std::string> candidates;
    if (program.find('/') != std::string::npos) {
        candidates.push_back(program);
    } else {
        plan.searched_ = true;
        std::string_view rest = path ? *path : default_path;
        while (true) {
            const auto colon = rest.find(':');
            const std::string_view folder = rest.substr(0, colon);
            // An empty element is not the current folder here: it is skipped.
            if (!folder.empty()) candidates.push_back(std::string(folder) + "/" + program);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    plan.candidates_ = make_block(candidates);
    return plan;
}

std::vector<std::string> ExecPlan::candidates() const {
    std::vector<std::string> list;
    for (char* candidate : candidates_.pointers) {
        if (candidate != nullptr) list.emplace_back(candidate);
    }
    return list;
}

std::string_view ExecPlan::program() const noexcept {
    if (argv_.pointers.empty() || argv_.pointers.front() == nullptr) return {};
    return std::string_view(argv_.pointers.front(), program_length_);
}

// Tries the candidates in order and returns when none could be started, since a successful execve
// does not return. A missing file or folder moves on to the next one. A permission failure also
// moves on but is remembered, so if "/a/x" is not executable and "/b/x" is missing the result is
// EACCES, not ENOENT. Other errors, such as ENOEXEC, end the search at once.
int ExecPlan::exec() const noexcept {
    bool denied = false;
    for (char* candidate : candidates_.pointers) {
        if (candidate == nullptr) break;
        ::execve(candidate, argv_.pointers.data(), env_.pointers.data());
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) continue;
        if (error == EACCES) {
            denied = true;
            continue;
        }
        return error;
    }
    return denied ? EACCES : ENOENT;
}

std::string_view ExecPlan::message_for(int error, bool searched) noexcept {
    // Applies to names looked up through PATH; a program given with a slash gets the table's text
    // for the same error.
    if (searched && (error == ENOENT || error == ENOTDIR)) return "command not found";
    for (const auto& row : exec_messages) {
        if (row.error == error) return row.text;
    }
    return "cannot execute";
}

int ExecPlan::status_for(int error) noexcept {
    // Follows the shell convention: 127 for not found, 126 for found but not runnable.
    return error == ENOENT || error == ENOTDIR ? 127 : 126;
}

// Writes for example "pemu: foo: command not found" to standard error, which in the spawned child
// is the new terminal, and returns the exit status to use. The pieces go out through write_raw to
// avoid buffered output after a fork.
int ExecPlan::report(int error) const noexcept {
    const std::string_view message = message_for(error, searched_);
    const std::string_view program_text = program();
    write_raw(STDERR_FILENO, "pemu: ", 6);
    write_raw(STDERR_FILENO, program_text.data(), program_text.size());
    write_raw(STDERR_FILENO, ": ", 2);
    write_raw(STDERR_FILENO, message.data(), message.size());
    write_raw(STDERR_FILENO, "\n", 1);
    return status_for(error);
}

void ExecPlan::exec_or_exit() const noexcept {
    const int error = exec();
    ::_exit(report(error));
}

// ---- Exit ----

Exit Exit::from_wait_status(int status) noexcept {
    // The low 7 bits hold the terminating signal and the next byte the exit code. Status 0x0100 is
    // code 1, and 0x8b is signal 11 because the core-dump bit 0x80 is masked off. The remaining
    // value, 127, marks no ended process and yields code -1.
    const int low = status & 0x7f;
    if (low >= 1 && low <= 126) return Exit{Kind::signal, low};
    if (low == 0) return Exit{Kind::code, (status >> 8) & 0xff};
    return Exit{Kind::code, -1};
}

// ---- terminal pair ----

namespace posix {

// Opens both ends in the parent, close-on-exec and without making either its controlling terminal.
// The size is set before returning, so a program started on the pair sees it from its first query.
Result<PtyPair> open_pair(const PtySpec& spec) {
    if (spec.argv.empty()) return fail(ErrorKind::invalid_input, "argv is empty");
    if (spec.cols == 0 || spec.rows == 0) {
        return fail(ErrorKind::invalid_input, "PTY dimensions must be non-zero");
    }
    UniqueFd master;
    for (int attempt = 0; attempt < open_pair_attempts; ++attempt) {
        // Just an interrupted open is repeated, up to eight attempts in total; other errors leave
        // the loop at once.
        if (attempt > 0) ::sched_yield();
        master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (master || errno != EINTR) break;
    }
    if (!master) return platform::last_os_error();
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        return platform::last_os_error();
    }
    char name[128];
    // ptsname_r returns the error number itself, hence os_error and not last_os_error.
    if (int error = ::ptsname_r(master.get(), name, sizeof name); error != 0) {
        return platform::os_error(error);
    }
    UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return platform::last_os_error();
    winsize size{};
    size.ws_row = spec.rows;
    size.ws_col = spec.cols;
    if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) return platform::last_os_error();
    return PtyPair{std::move(master), std::move(slave)};
}

void close_extra_fds(long table_size) noexcept {
    // Closes everything above standard error in one call; the loop is the fallback for when the
    // call fails, for instance on a kernel without it.
    if (::close_range(STDERR_FILENO + 1, ~0U, 0) == 0) return;
    for (long fd = STDERR_FILENO + 1; fd < table_size; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace posix

// ---- Pty ----

Result<Pty> Pty::spawn(const PtySpec& spec) {
    auto plan = ExecPlan::from_spec(spec);
    if (!plan) return std::unexpected(plan.error());
    // The folder is handed to chdir as a C string: a NUL inside would quietly
    // start the program somewhere else.
    if (has_nul(spec.cwd)) return fail(ErrorKind::invalid_input, "launch contains a NUL byte");
    auto pair = posix::open_pair(spec);
    if (!pair) return std::unexpected(pair.error());
    auto channel = platform::make_pipe();
    if (!channel) return std::unexpected(channel.error());
    // All four must be at 3 or above before the fork, or the child's dup2 calls could replace the
    // terminal or the report pipe.
    for (UniqueFd* fd : {&pair->master, &pair->slave, &channel->read, &channel->write}) {
        if (auto lifted = lift_above_stdio(*fd); !lifted) return std::unexpected(lifted.error());
    }

    // Everything the child touches is ready before the fork: no allocation, no
    // lock and no library state is used on the child's side.
    const long table_size = ::sysconf(_SC_OPEN_MAX);
    // Plain values and a reference are taken here so that the child merely reads memory that is
    // already prepared.
    const char* cwd = spec.cwd.c_str();
    const int slave = pair->slave.get();
    const int report_fd = channel->write.get();
    const ExecPlan& ready = *plan;

    const pid_t pid = ::fork();
    if (pid < 0) return platform::last_os_error();
    if (pid == 0) {
        // The copies made by dup2 do not carry close-on-exec, so they survive the exec while the
        // original descriptors do not.
        if (::dup2(slave, STDIN_FILENO) < 0 || ::dup2(slave, STDOUT_FILENO) < 0 ||
            ::dup2(slave, STDERR_FILENO) < 0) {
            child_fail(report_fd);
        }
        if (::chdir(cwd) != 0) child_fail(report_fd);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals stay ignored across an exec, as does the signal mask, so both are reset
        // to keep the parent's settings from leaking into the program.
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        ::sigemptyset(&defaults.sa_mask);
        // Real-time signals too; the ones the C library keeps for itself refuse.
        for (int sig = 1; sig <= 64; ++sig) ::sigaction(sig, &defaults, nullptr);
        // The new session must come first: a process has to be a session leader without a terminal
        // to acquire one. It also makes the child's PID its process group ID, which kill_group
        // relies on.
        if (::setsid() < 0) child_fail(report_fd);
        if (::ioctl(slave, TIOCSCTTY, 0) != 0) child_fail(report_fd);
        (void)::tcsetpgrp(STDIN_FILENO, ::getpid());
        // This closes the report pipe as well, so it must follow the last child_fail. The parent
        // then reads end of file, meaning the set-up succeeded, and later failures are reported on
        // the terminal.
        posix::close_extra_fds(table_size);
        ready.exec_or_exit();
    }

    // The parent must drop its copies: its own write end would keep the read below from reaching
    // end of file, and its slave would keep the terminal open after the child side is gone.
    pair->slave.reset();
    channel->write.reset();
    int error = 0;
    ssize_t n;
    do {
        n = ::read(channel->read.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    // A full int means a set-up step failed. The child is reaped here because no Pty will exist to
    // do it.
    if (n == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return platform::os_error(error);
    }

    Pty pty(pid, std::move(pair->master));
    // Best effort: if the record cannot be read, the Pty is returned without an identity. The
    // child has not been reaped yet, so its PID cannot belong to another process.
    if (auto identity = process_identity::observe(pid)) pty.identity_ = *identity;
    return pty;
}

Pty Pty::detached(UniqueFd master, DetachedLeader leader,
                  std::optional<proto::ProcessIdentity> identity) {
    // Read before the leader is moved away below.
    const pid_t pid = leader.pid();
    Pty pty(pid, std::move(master));
    pty.identity_ = std::move(identity);
    pty.leader_ = std::make_shared<DetachedLeader>(std::move(leader));
    return pty;
}

Result<void> Pty::resize(std::uint16_t cols, std::uint16_t rows) const {
    return resize_with_pixels(cols, rows, 0, 0);
}

// The stream owns a duplicate descriptor, so closing it leaves the Pty's master open.
Result<PtyStream> Pty::writer() const {
    auto copy = master_.duplicate();
    if (!copy) return std::unexpected(copy.error());
    return PtyStream(std::move(*copy));
}

Result<void> Pty::kill_group(int signal) const {
    // A negative PID addresses the whole process group. ESRCH counts as success, since nothing is
    // left to signal.
    if (::kill(-pid_, signal) == 0) return {};
    const int error = errno;
    if (error == ESRCH) return {};
    if (error != EPERM) return platform::os_error(error);
    // Some member of the group may not be ours to signal: reach the child at least.
    if (::kill(pid_, signal) == 0 || errno == ESRCH) return {};
    return platform::last_os_error();
}

Result<Pty::Size> Pty::size() const {
    winsize window{};
    if (::ioctl(master_.get(), TIOCGWINSZ, &window) != 0) return platform::last_os_error();
    return Size{window.ws_col, window.ws_row};
}

// Guesses that typed input should be hidden. A password prompt clears ECHO but keeps ICANON,
// giving true; a full-screen program clears ECHO, ICANON and ECHONL, giving false. A failed query
// also gives false.
bool Pty::secret_input() const {
    termios attributes{};
    if (::tcgetattr(master_.get(), &attributes) != 0) return false;
    const auto local = attributes.c_lflag;
    return (local & ECHO) == 0 && (local & (ICANON | ECHONL)) != 0;
}

Result<LineSettings> Pty::line_settings() const {
    // The master answers with the settings of the child's side.
    termios attributes{};
    if (::tcgetattr(master_.get(), &attributes) != 0) return platform::last_os_error();
    return LineSettings::from(attributes);
}

// Reads the sixth field after the command name. In "7 (sh) S 1 7 7 34816 42" that is 42; a
// missing, malformed or non-positive value gives nothing.
std::optional<pid_t> stat_foreground_group(std::string_view text) {
    const auto close = text.rfind(')');
    // Skips the parenthesis and the space after it; a record ending at the parenthesis has no
    // fields.
    if (close == std::string_view::npos || close + 2 > text.size()) return std::nullopt;
    text.remove_prefix(close + 2);
    // state, parent, group, session, terminal, foreground group
    std::string_view field;
    for (int index = 0; index < 6; ++index) {
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
            text.remove_prefix(1);
        const auto end = std::find_if(text.begin(), text.end(), [](char c) {
            return std::isspace(static_cast<unsigned char>(c));
        });
        field = text.substr(0, static_cast<std::size_t>(end - text.begin()));
        if (field.empty()) return std::nullopt;
        text.remove_prefix(field.size());
    }
    if (field.front() == '+') field.remove_prefix(1);
    pid_t group = 0;
    const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), group);
    if (ec != std::errc() || ptr != field.data() + field.size() || group <= 0) return std::nullopt;
    return group;
}

std::optional<pid_t> Pty::foreground_pgid() const {
    const pid_t group = ::tcgetpgrp(master_.get());
    if (group > 0) return group;
    // The master can stop answering (every slave descriptor closed while a
    // job still runs); the child's own record still names the group.
    auto text = platform::read_bounded_file("/proc/" + std::to_string(pid_) + "/stat", 4096);
    if (!text) return std::nullopt;
    return stat_foreground_group(*text);
}

bool Pty::job_awaits_line() const { return job_awaits_line(platform::ProcFs()); }

// Tells whether a foreground job, as distinct from the child itself, is waiting for a line of
// input. The terminal must be in line mode and the foreground group must differ from the child's
// own. The processes' state then decides, and if that is unknown, switched-off echo is taken as
// the sign of a prompt.
bool Pty::job_awaits_line(const platform::ProcFs& procfs) const {
    termios attributes{};
    if (::tcgetattr(master_.get(), &attributes) != 0) return false;
    if ((attributes.c_lflag & ICANON) == 0) return false;
    const auto group = foreground_pgid();
    if (!group || *group == pid_ || *group == 1) return false;
    switch (line_wait::group_reads_terminal_below(pid_, *group, procfs)) {
        case line_wait::GroupRead::blocked:
            return true;
        case line_wait::GroupRead::not_blocked:
            return false;
        case line_wait::GroupRead::unknown:
            return (attributes.c_lflag & ECHO) == 0;
    }
    return false;
}

// Zero columns or rows are refused, while zero pixel sizes are allowed and are what resize passes.
// The kernel sends SIGWINCH to the foreground group when the size changes.
Result<void> Pty::resize_with_pixels(std::uint16_t cols, std::uint16_t rows, std::uint16_t width,
                                     std::uint16_t height) const {
    if (cols == 0 || rows == 0) {
        return fail(ErrorKind::invalid_input, "PTY dimensions must be non-zero");
    }
    winsize size{};
    size.ws_col = cols;
    size.ws_row = rows;
    size.ws_xpixel = width;
    size.ws_ypixel = height;
    if (::ioctl(master_.get(), TIOCSWINSZ, &size) != 0) return platform::last_os_error();
    return {};
}

// Three outcomes: an error, an empty optional while the process still runs, or its exit. The
// result is kept because a child can be reaped once, and a second waitpid would fail.
Result<std::optional<Exit>> Pty::try_wait() {
    if (exit_) return exit_;
    // Not our child: its end is seen through the leader's watch.
    if (leader_) return leader_->try_wait();
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done < 0) return platform::last_os_error();
    if (done == 0) return std::optional<Exit>{};
    exit_ = Exit::from_wait_status(status);
    return exit_;
}

// Blocks without reading the master, so output must be consumed elsewhere: a child stuck writing
// to a full terminal does not exit.
Result<Exit> Pty::wait() {
    if (exit_) return *exit_;
    if (leader_) return leader_->wait();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return platform::last_os_error();
    }
    exit_ = Exit::from_wait_status(status);
    return *exit_;
}

// Polls for the exit until the limit, reading and discarding terminal output meanwhile so that a
// child blocked on a full terminal can finish. Output read here is lost to other readers. A
// negative limit counts as zero, which still checks once; an empty optional means time ran out.
Result<std::optional<Exit>> Pty::wait_timeout(std::chrono::nanoseconds limit) {
    using Clock = std::chrono::steady_clock;
    constexpr auto slice_cap = std::chrono::milliseconds(20);
    const auto deadline = Clock::now() + std::max(limit, std::chrono::nanoseconds(0));
    auto reaped = try_wait();
    if (!reaped) return reaped;
    bool draining = true;
    std::array<char, 16384> sink;
    while (!*reaped) {
        const auto now = Clock::now();
        if (now >= deadline) return std::optional<Exit>{};
        // Each round waits at most 20 ms before checking the child again, because its exit need
        // not make the master readable.
        const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, slice_cap);
        if (draining) {
            // At least 1 ms: with 300 microseconds left the cast gives 0, and a zero poll timeout
            // would spin.
            const auto ms = std::max<long>(
                1, static_cast<long>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()));
            pollfd waiter{master_.get(), POLLIN, 0};
            const int ready = ::poll(&waiter, 1, static_cast<int>(ms));
            if (ready < 0) {
                draining = errno == EINTR;
            } else if (ready > 0) {
                const ssize_t n = ::read(master_.get(), sink.data(), sink.size());
                if (n == 0) {
                    draining = false;
                } else if (n < 0) {
                    // EIO, which Linux gives once the slave side is closed, ends the draining, and
                    // later rounds just sleep.
                    draining = errno == EAGAIN || errno == EINTR;
                }
            }
        } else {
            std::this_thread::sleep_for(slice);
        }
        reaped = try_wait();
        if (!reaped) return reaped;
    }
    return reaped;
}

// Asks with SIGTERM, waits up to the limit, then forces with SIGKILL and allows 5 more seconds. A
// limit of zero leaves a single check between the two signals. Output that arrives during the
// waits is discarded by wait_timeout.
Result<Exit> Pty::terminate(std::chrono::nanoseconds limit) {
    if (auto sent = kill_group(SIGTERM); !sent) return std::unexpected(sent.error());
    auto ended = wait_timeout(limit);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return **ended;
    if (auto sent = kill_group(SIGKILL); !sent) return std::unexpected(sent.error());
    ended = wait_timeout(std::chrono::seconds(5));
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return **ended;
    return fail(ErrorKind::timed_out, "the child did not exit after SIGKILL");
}

Result<UniqueFd> pidfd_open(pid_t pid) {
    if (pid < 0) return fail(ErrorKind::invalid_input, "pid does not fit pid_t");
    return platform::open_pidfd(pid);
}

// ---- PtyStream ----

Result<std::size_t> PtyStream::read(char* buffer, std::size_t size) const {
    const ssize_t n = ::read(fd_.get(), buffer, size);
    if (n < 0) {
        // Linux reports EIO on the master when no slave is open any more; it is returned as 0
        // bytes, the usual end of stream.
        if (errno == EIO) return 0;
        return platform::last_os_error();
    }
    return static_cast<std::size_t>(n);
}

// One write, which may accept fewer bytes than given; the caller must check the count or use
// write_all.
Result<std::size_t> PtyStream::write(std::string_view bytes) const {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) return platform::last_os_error();
    return static_cast<std::size_t>(n);
}

Result<void> PtyStream::write_all(std::string_view bytes) const {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            // Nothing was written in this case, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return platform::last_os_error();
        }
        if (n == 0) return fail(ErrorKind::write_zero, "failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Converts to the int milliseconds of poll without overflow. The first test keeps the
// multiplication in range; 2147483 s plus 999 ms is 2147483999, which the second test cuts to
// 2147483647. Fractions are dropped, so anything under 1 ms becomes 0 and poll returns at once.
int wait_timeout_ms(std::uint64_t seconds, std::uint32_t nanoseconds) noexcept {
    constexpr std::uint64_t cap = 2147483647;
    if (seconds > cap / 1000) return static_cast<int>(cap);
    const std::uint64_t ms = seconds * 1000 + nanoseconds / 1000000;
    return static_cast<int>(ms > cap ? cap : ms);
}

Result<bool> PtyStream::wait_readable(std::uint64_t seconds, std::uint32_t nanoseconds) const {
    pollfd waiter{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&waiter, 1, wait_timeout_ms(seconds, nanoseconds));
    if (ready < 0) return platform::last_os_error();
    // Hang-up and error count as readable, so the caller goes on to read and learns of them there.
    // False means the time ran out or some other condition was reported.
    return ready > 0 && (waiter.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace pemu::pty
