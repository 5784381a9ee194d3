#include "pemu/pty/detached.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "pemu/platform/child.hpp"
#include "pemu/platform/jobs.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/process_watch.hpp"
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

}  // namespace detached

// The watch state shared by every thread that asks a leader.
struct DetachedLeader::Watch {
    std::mutex mutex;
    std::optional<Exit> exit;
    int waiting = 0;  // threads blocked on the pidfd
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
