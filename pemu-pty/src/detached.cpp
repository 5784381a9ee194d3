#include "pemu/pty/detached.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "pemu/platform/child.hpp"
#include "pemu/platform/descriptor_passing.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/peer_credentials.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/pty/process_identity.hpp"
#include "pemu/platform/jobs.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/process_watch.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/platform/program_path.hpp"
#include "pemu/platform/signals.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::pty {
namespace detached {
namespace {

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// What the runner prints is small; more than this is not read as an answer.
constexpr std::size_t max_runner_output = 1 << 20;

std::string read_all(int fd) {
    return platform::read_all(fd, max_runner_output).value_or("");
}

// The runner with standard input from the null device and one of its
// outputs captured.
Result<platform::ChildProcess> start_runner(const std::vector<std::string>& args,
                                            bool capture_stdout) {
    platform::ChildCommand command;
    command.program = launchctl_path();
    command.args = args;
    command.stdin_mode = platform::Stdio::null;
    command.stdout_mode = capture_stdout ? platform::Stdio::pipe : platform::Stdio::null;
    command.stderr_mode = capture_stdout ? platform::Stdio::null : platform::Stdio::pipe;
    return platform::spawn_child(command);
}

template <typename T>
std::optional<T> parse_signed(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-') return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Runs the runner with its output captured; none when it could not run or
// refused.
std::optional<std::string> runner_output(const std::vector<std::string>& args) {
    auto child = start_runner(args, true);
    if (!child) return std::nullopt;
    std::string out = read_all(child->stdout_pipe().get());
    auto status = child->wait();
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string launchctl_path() {
    if (const char* set = std::getenv(std::string(platform::jobs::runner_variable).c_str());
        set != nullptr && set[0] == '/') {
        return set;
    }
    if (auto self = platform::current_executable()) {
        return platform::parent_folder(*self) + "/" + std::string(platform::jobs::runner_name);
    }
    return std::string(platform::jobs::runner_name);
}

std::string domain() { return "gui/" + std::to_string(::getuid()); }

Result<void> launchctl(const std::vector<std::string>& args) {
    auto child = start_runner(args, false);
    if (!child) return std::unexpected(child.error());
    const std::string err = read_all(child->stderr_pipe().get());
    auto status = child->wait();
    if (!status) return std::unexpected(status.error());
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
    const std::string verb = args.empty() ? std::string() : args.front();
    return platform::fail(ErrorKind::other, "launchctl " + verb + ": " + platform::describe_wait_status(*status) +
                                                " " +
                                                std::string(trim(platform::utf8::lossy(err))));
}

std::string xml_escape(std::string_view text) { return platform::jobs::xml_escape(text); }

std::string description(std::string_view label, const std::vector<std::string>& args,
                        const EnvList& env) {
    return platform::jobs::format_description(label, args, env);
}

Result<void> bootstrap_job(std::string_view label, const std::vector<std::string>& args,
                           const EnvList& env, const std::string& folder) {
    const std::string path = folder + "/" + std::string(label) + ".plist";
    {
        auto fd = platform::security::create_private(path);
        if (!fd) return std::unexpected(fd.error());
        if (auto written = platform::write_all(fd->get(), description(label, args, env));
            !written) {
            ::unlink(path.c_str());
            return written;
        }
    }
    auto submitted = launchctl({"bootstrap", domain(), platform::utf8::lossy(path)});
    ::unlink(path.c_str());
    return submitted;
}

Result<void> bootout_job(std::string_view label) {
    return launchctl({"bootout", domain() + "/" + std::string(label)});
}

JobStatus parse_print(std::string_view output) {
    JobStatus status{true, "unknown", std::nullopt, std::nullopt};
    const std::string text = platform::utf8::lossy(output);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Only the job's own keys: nested dictionaries start with two tabs.
        if (!line.starts_with('\t') || line.starts_with("\t\t")) continue;
        line = trim(line);
        const auto eq = line.find(" = ");
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = trim(line.substr(eq + 3));
        if (key == "state") {
            struct Name {
                std::string_view printed, state;
            };
            static constexpr Name names[] = {
                {"running", "running"},         {"exited", "exited"},
                {"waiting", "waiting"},         {"spawning", "spawning"},
                {"not running", "not_running"}, {"spawn scheduled", "spawn_scheduled"},
            };
            status.state = "other";
            for (const auto& name : names) {
                if (value == name.printed) status.state = std::string(name.state);
            }
        } else if (key == "runs") {
            status.runs = parse_signed<std::int64_t>(value);
        } else if (key == "last exit code") {
            status.last_exit = parse_signed<std::int64_t>(trim(value.substr(0, value.find(':'))));
        }
    }
    return status;
}

JobStatus job_status(std::string_view label) {
    auto out = runner_output({"print", domain() + "/" + std::string(label)});
    if (!out) return JobStatus{false, "", std::nullopt, std::nullopt};
    return parse_print(*out);
}

std::vector<std::string> finished_labels(std::string_view list_output, std::string_view prefix,
                                         std::chrono::milliseconds min_age, std::uint64_t now) {
    std::vector<std::string> labels;
    const std::string text = platform::utf8::lossy(list_output);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const auto tab1 = line.find('\t');
        if (tab1 == std::string_view::npos) continue;
        const auto tab2 = line.find('\t', tab1 + 1);
        if (tab2 == std::string_view::npos) continue;
        const std::string_view pid = trim(line.substr(0, tab1));
        const std::string_view label = trim(line.substr(tab2 + 1));
        if (!label.starts_with(prefix) || label.size() <= prefix.size()) continue;
        const auto created = parse_hex(label.substr(prefix.size()));
        if (!created || pid != "-") continue;
        const std::uint64_t age = now > *created ? now - *created : 0;
        if (age > static_cast<std::uint64_t>(min_age.count())) labels.emplace_back(label);
    }
    return labels;
}

void sweep_finished_jobs(std::string_view prefix, std::chrono::milliseconds min_age) {
    auto out = runner_output({"list"});
    if (!out) return;
    for (const auto& label : finished_labels(*out, prefix, min_age, now_ms())) {
        (void)bootout_job(label);
    }
}

std::string label_suffix() {
    char buffer[17];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, now_ms(), 16);
    return std::string(buffer, end);
}

// ---- agents started detached ----

namespace {

// How long the launcher has to call back, and each later read or write.
constexpr std::chrono::seconds call_back_wait{10};
constexpr std::chrono::milliseconds exchange_timeout{10000};
constexpr int max_poll_ms = 1000;

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out += static_cast<char>((value >> shift) & 0xffu);
    }
}

void put_item(std::string& out, std::string_view item) {
    put_u32(out, static_cast<std::uint32_t>(item.size()));
    out.append(item);
}

// Removes the rendezvous socket when the attempt ends, whatever the outcome.
struct RemoveOnDrop {
    std::string path;
    ~RemoveOnDrop() { ::unlink(path.c_str()); }
};

std::unexpected<SpawnFailure> failed(Error error, bool agent_failed = false) {
    return std::unexpected(SpawnFailure{std::move(error), agent_failed});
}

// A receive time-out reads as "would block"; callers see it as what it is.
Error exchange_error(Error error) {
    if (error.os_error == EAGAIN || error.os_error == EWOULDBLOCK) {
        return Error{ErrorKind::timed_out, "the Agent helper did not answer in time",
                     error.os_error};
    }
    return error;
}

Result<std::size_t> read_some(int stream, char* buffer, std::size_t size) {
    auto got = platform::stream_socket::receive(stream, std::span<char>(buffer, size));
    if (!got) return std::unexpected(exchange_error(got.error()));
    return got;
}

// Waits for the launcher's connection until the deadline.
Result<UniqueFd> await_call_back(int listener, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return platform::fail(ErrorKind::timed_out, std::string(no_call_back));
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd entry{listener, POLLIN, 0};
        const int ready = platform::poll::poll(
            &entry, 1, static_cast<int>(std::clamp<long long>(left, 1, max_poll_ms)));
        // Timed out, interrupted or failed: look again until the deadline.
        if (ready <= 0 || (entry.revents & POLLIN) == 0) continue;
        return platform::stream_socket::accept(listener);
    }
}

// The caller must be our user and the configured launcher program.
Result<pid_t> verify_caller(int stream, const std::string& launcher_path) {
    auto peer = platform::peer_credentials(stream);
    if (!peer) return std::unexpected(peer.error());
    if (peer->uid != ::getuid()) {
        return platform::fail(ErrorKind::permission_denied, "helper runs as another user");
    }
    if (peer->pid < 0) return platform::fail(ErrorKind::other, "negative peer pid");
    auto program = platform::ProcFs().executable(peer->pid);
    if (!program) return std::unexpected(program.error());
    auto caller = platform::canonical_path(*program);
    if (!caller) return std::unexpected(caller.error());
    auto expected = platform::canonical_path(launcher_path);
    if (!expected) return std::unexpected(expected.error());
    if (*caller != *expected) {
        return platform::fail(ErrorKind::permission_denied, "the caller is not the Agent helper");
    }
    return peer->pid;
}

}  // namespace

std::uint64_t nonce() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const std::uint64_t nanos =
        since.count() < 0
            ? 0
            : static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    return nanos ^ (static_cast<std::uint64_t>(::getpid()) << 40);
}

std::string hex(std::uint64_t value) {
    char buffer[17];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
    return std::string(buffer, end);
}

std::string encode(const PtySpec& spec) {
    std::string body;
    put_u32(body, static_cast<std::uint32_t>(spec.argv.size()));
    for (const auto& arg : spec.argv) put_item(body, arg);
    put_u32(body, static_cast<std::uint32_t>(spec.env.size() * 2));
    for (const auto& [name, value] : spec.env) {
        put_item(body, name);
        put_item(body, value);
    }
    put_u32(body, 1);
    put_item(body, spec.cwd);
    std::string request(1, static_cast<char>(request_version));
    put_u32(request, static_cast<std::uint32_t>(body.size()));
    return request + body;
}

Result<void> send_with_fd(int stream, std::string_view bytes, int fd) {
    auto sent = platform::send_with_descriptor(stream, bytes.substr(0, 1), fd);
    if (!sent) return std::unexpected(exchange_error(sent.error()));
    if (*sent != 1) return platform::fail(ErrorKind::write_zero, "failed to write whole buffer");
    if (auto rest = platform::stream_socket::send_all(stream, bytes.substr(1)); !rest) {
        return std::unexpected(exchange_error(rest.error()));
    }
    return {};
}

Error read_errno(int stream) {
    char bytes[sizeof(int)];
    std::size_t have = 0;
    while (have < sizeof bytes) {
        auto got = read_some(stream, bytes + have, sizeof bytes - have);
        if (!got) return got.error();
        if (*got == 0) return Error::make(ErrorKind::unexpected_eof, "failed to fill whole buffer");
        have += *got;
    }
    int number = 0;
    std::memcpy(&number, bytes, sizeof number);
    return Error::from_errno(number);
}

std::expected<Pty, SpawnFailure> spawn(const PtySpec& spec, const LauncherConfig& config) {
    auto pair = posix::open_pair(spec);
    if (!pair) return failed(pair.error());

    const std::string id = hex(nonce());
    RemoveOnDrop socket_file{config.holders_folder + "/a" + id + ".sock"};
    auto listener = platform::stream_socket::listen(socket_file.path, 1);
    if (!listener) {
        // Not ours to remove: whatever was there is left alone.
        socket_file.path.clear();
        return failed(listener.error());
    }

    const std::string label = std::string(agent_label_prefix) + id;
    if (auto submitted = bootstrap_job(
            label, {config.launcher_path, std::string(exec_agent_flag), socket_file.path}, {},
            config.holders_folder);
        !submitted) {
        return failed(submitted.error());
    }
    // The job has done its part once the launcher has become the agent (or
    // failed); booting it out never reaches an agent that left its group.
    BootoutOnDrop bootout(label);
    const auto deadline = std::chrono::steady_clock::now() + call_back_wait;

    auto accepted = await_call_back(listener->get(), deadline);
    if (!accepted) return failed(accepted.error());
    UniqueFd stream = std::move(*accepted);
    if (auto blocking = platform::poll::set_nonblocking(stream, false); !blocking) {
        return failed(blocking.error());
    }
    listener->reset();

    auto caller = verify_caller(stream.get(), config.launcher_path);
    if (!caller) return failed(caller.error());
    auto exit_watch = ExitWatcher::open(*caller);
    if (!exit_watch) return failed(exit_watch.error());
    if (auto limited = platform::stream_socket::set_timeouts(stream.get(), exchange_timeout);
        !limited) {
        return failed(limited.error());
    }

    if (auto sent = send_with_fd(stream.get(), encode(spec), pair->slave.get()); !sent) {
        return failed(sent.error());
    }
    pair->slave.reset();

    char first = 0;
    auto got = read_some(stream.get(), &first, 1);
    if (!got) return failed(got.error());
    if (*got == 0) {
        return failed(Error::make(ErrorKind::unexpected_eof, "failed to fill whole buffer"));
    }
    switch (static_cast<unsigned char>(first)) {
        case reply_ready:
            break;
        case reply_failed:
            return failed(read_errno(stream.get()), true);
        default:
            return failed(Error::make(ErrorKind::other, "helper sent an unknown reply"));
    }
    const char go = static_cast<char>(go_byte);
    if (auto sent = platform::stream_socket::send_all(stream.get(), std::string_view(&go, 1));
        !sent) {
        return failed(exchange_error(sent.error()));
    }

    // The launcher's program image is replaced by the agent's, which closes
    // the socket; exactly four bytes before the end are the error of a
    // start that failed.
    std::string tail;
    char buffer[64];
    while (true) {
        auto more = read_some(stream.get(), buffer, sizeof buffer);
        if (!more) return failed(more.error(), true);
        if (*more == 0) break;
        if (tail.size() < sizeof buffer) tail.append(buffer, *more);
    }
    if (tail.size() == sizeof(int)) {
        int number = 0;
        std::memcpy(&number, tail.data(), sizeof number);
        return failed(Error::from_errno(number), true);
    }

    std::optional<proto::ProcessIdentity> identity;
    if (auto observed = process_identity::observe(*caller)) identity = *observed;
    auto leader = DetachedLeader::with_watch(*caller, label, std::move(*exit_watch));
    return Pty::detached(std::move(pair->master), std::move(leader), std::move(identity));
}

}  // namespace detached

BootoutOnDrop::~BootoutOnDrop() {
    if (!label_.empty()) (void)detached::bootout_job(label_);
}

Result<UniqueFd> ExitWatcher::open(pid_t pid) { return platform::open_pidfd(pid); }

// The watch state shared by every thread that asks a leader.
struct DetachedLeader::Watch {
    std::mutex mutex;
    std::condition_variable collected;
    std::optional<Exit> exit;
    int waiting = 0;  // threads blocked on the pidfd
    bool collecting = false;  // one thread waits in `wait` for everyone
    platform::UniqueFd pidfd;
};

namespace {

// How long the supervisor may take between the leader's end and its record.
constexpr std::chrono::seconds record_wait{2};
constexpr int no_record_code = 255;

}  // namespace

DetachedLeader::DetachedLeader(pid_t pid, std::string label, std::uint64_t start_ticks,
                               platform::UniqueFd pidfd)
    : pid_(pid), label_(std::move(label)), start_ticks_(start_ticks),
      watch_(std::make_shared<Watch>()) {
    watch_->pidfd = std::move(pidfd);
}

Result<DetachedLeader> DetachedLeader::watch(pid_t pid, std::string label) {
    std::uint64_t ticks = 0;
    if (auto stat = platform::ProcFs().stat(pid)) ticks = stat->start_ticks;
    auto pidfd = platform::open_pidfd(pid);
    if (!pidfd) {
        // Already gone: the record tells how it ended.
        if (pidfd.error().os_error != ESRCH) return std::unexpected(pidfd.error());
        DetachedLeader leader(pid, std::move(label), ticks, platform::UniqueFd());
        leader.watch_->exit = leader.recorded_exit();
        return leader;
    }
    return DetachedLeader(pid, std::move(label), ticks, std::move(*pidfd));
}

DetachedLeader DetachedLeader::with_watch(pid_t pid, std::string label, UniqueFd exit_watch) {
    std::uint64_t ticks = 0;
    if (auto stat = platform::ProcFs().stat(pid)) ticks = stat->start_ticks;
    return DetachedLeader(pid, std::move(label), ticks, std::move(exit_watch));
}

int DetachedLeader::exit_fd() const noexcept { return watch_->pidfd.get(); }

Result<Exit> DetachedLeader::wait() {
    std::unique_lock lock(watch_->mutex);
    while (true) {
        if (watch_->exit) return *watch_->exit;
        if (watch_->collecting) {
            watch_->collected.wait(lock);
            continue;
        }
        watch_->collecting = true;
        lock.unlock();
        std::optional<Exit> seen;
        auto ended = watch_->pidfd ? platform::wait_pidfd(watch_->pidfd.get(), std::nullopt)
                                   : Result<bool>(true);
        if (ended && *ended) {
            seen = recorded_exit();
        } else {
            // The watch failed: a plain probe still tells when it is gone,
            // though not how it ended.
            while (true) {
                auto probe = platform::processes::send_signal(pid_, 0);
                if (!probe && probe.error().os_error == ESRCH) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            seen = Exit{Exit::Kind::code, no_record_code};
        }
        lock.lock();
        watch_->collecting = false;
        if (!watch_->exit) watch_->exit = seen;
        watch_->collected.notify_all();
    }
}

Exit DetachedLeader::recorded_exit() const {
    const auto folder = platform::jobs::open_folder();
    if (!folder) return Exit{Exit::Kind::code, no_record_code};
    std::optional<Exit> found;
    // The supervisor writes the record right after it collects the leader.
    const auto deadline = std::chrono::steady_clock::now() + record_wait;
    while (true) {
        auto record = platform::jobs::read_record(*folder, label_);
        if (!record) break;
        const bool ours = start_ticks_ == 0 || record->start_ticks == start_ticks_;
        if (!ours) break;
        if (record->state == platform::jobs::JobRecord::State::exited) {
            if (record->exit_signal) return Exit{Exit::Kind::signal, *record->exit_signal};
            if (record->exit_code) return Exit{Exit::Kind::code, *record->exit_code};
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Exit{Exit::Kind::code, no_record_code};
}

Result<std::optional<Exit>> DetachedLeader::wait_queue(
    std::optional<std::chrono::milliseconds> timeout) {
    auto ended = platform::wait_pidfd(watch_->pidfd.get(), timeout);
    if (!ended) return std::unexpected(ended.error());
    if (!*ended) return std::optional<Exit>();
    return std::optional<Exit>(recorded_exit());
}

Result<std::optional<Exit>> DetachedLeader::collect(
    std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock lock(watch_->mutex);
    if (watch_->exit) return watch_->exit;
    // A pidfd is only polled, never consumed, so blocking waiters may share
    // it; the count keeps try_wait from polling under a blocked waiter.
    ++watch_->waiting;
    lock.unlock();
    auto result = wait_queue(timeout);
    lock.lock();
    --watch_->waiting;
    if (watch_->exit) return watch_->exit;
    if (result && *result) watch_->exit = **result;
    return result;
}

Result<std::optional<Exit>> DetachedLeader::try_wait() {
    {
        std::lock_guard lock(watch_->mutex);
        if (watch_->exit) return watch_->exit;
        if (watch_->waiting > 0) return std::optional<Exit>();
    }
    return collect(std::chrono::milliseconds(0));
}

}  // namespace pemu::pty
