#include "pemu/engine/holder/group_guard.hpp"

#include <signal.h>

#include <charconv>
#include <cstdio>

#include "pemu/engine/holder/process_tree.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine {
namespace {

// The guard's lines are a few dozen bytes; a longer one is not one of them
// and is dropped whole rather than held in memory.
constexpr std::size_t max_line_bytes = 256;

template <typename T>
std::optional<T> parse_number(std::string_view text) {
    // One optional sign; from_chars takes only "-".
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string group_line(char tag, pid_t pgid) {
    std::string line(1, tag);
    line += std::to_string(pgid);
    line += '\n';
    return line;
}

// A pid or group the guard may signal: never every process, never process 1.
std::optional<pid_t> parse_target(std::string_view text) {
    auto value = parse_number<std::int32_t>(text);
    if (!value || *value <= 1) return std::nullopt;
    return static_cast<pid_t>(*value);
}

std::optional<ProcessSample> parse_sample(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto pid = parse_target(text.substr(0, colon));
    auto start = parse_number<std::int64_t>(text.substr(colon + 1));
    if (!pid || !start) return std::nullopt;
    return ProcessSample{*pid, *start};
}

}  // namespace

std::optional<std::int64_t> process_start_seconds(pid_t pid) {
    // The sessions' samples come from the process tree's one definition
    // (boot time plus start ticks); the guard must read the same, or no
    // sample would ever match.
    auto observed = observe_process(pid);
    if (!observed) return std::nullopt;
    return static_cast<std::int64_t>(observed->start_seconds);
}

void GroupGuardState::apply(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return;
    const char command = line.front();
    const std::string_view rest = line.substr(1);
    switch (command) {
        case '+':
            if (auto group = parse_target(rest)) groups_.insert(*group);
            break;
        case '-':
            if (auto group = parse_target(rest)) groups_.erase(*group);
            break;
        case 's':
            if (auto sample = parse_sample(rest)) samples_.insert(*sample);
            break;
        case 'c':
            if (auto sample = parse_sample(rest)) samples_.erase(*sample);
            break;
        default:
            break;
    }
}

GuardKiller GuardKiller::system() {
    return GuardKiller{
        [](pid_t pgid) { (void)platform::processes::signal_group(pgid, SIGKILL); },
        [](const ProcessSample& sample) {
            if (process_start_seconds(sample.pid) != sample.start) return;
            // A stopped process dies of SIGKILL only once it runs again.
            (void)platform::processes::send_signal(sample.pid, SIGKILL);
            (void)platform::processes::send_signal(sample.pid, SIGCONT);
        },
    };
}

void clean_up_group_guard(const GroupGuardState& state, const GuardKiller& killer) {
    for (pid_t group : state.groups()) killer.kill_group(group);
    for (const auto& sample : state.samples()) killer.kill_sample(sample);
}

void run_group_guard(int fd) { run_group_guard(fd, GuardKiller::system()); }

void run_group_guard(int fd, const GuardKiller& killer) {
    GroupGuardState state;
    std::string line;
    bool overlong = false;
    char buffer[4096];
    bool reading = true;
    while (reading) {
        auto got = platform::read_some(fd, buffer, sizeof buffer);
        if (!got || *got == 0) break;
        std::string_view chunk(buffer, *got);
        while (!chunk.empty()) {
            const auto newline = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, newline);
            if (!overlong) {
                if (line.size() + piece.size() > max_line_bytes) {
                    overlong = true;
                    line.clear();
                } else {
                    line.append(piece);
                }
            }
            if (newline == std::string_view::npos) break;
            chunk.remove_prefix(newline + 1);
            if (!overlong) {
                // Text that is not UTF-8 means the input is not the manager's.
                if (!platform::utf8::valid(line)) {
                    reading = false;
                    break;
                }
                state.apply(line);
            }
            line.clear();
            overlong = false;
        }
    }
    clean_up_group_guard(state, killer);
}

int group_guard_main() {
    // Only the end of the input ends the guard: a lost terminal or a signal
    // meant for the manager's session must not let the agents go unguarded.
    for (int signal : {SIGHUP, SIGINT, SIGTERM}) platform::processes::ignore_signal(signal);
    run_group_guard(0);
    return 0;
}

// ---- GroupGuard ----

GroupGuard::GroupGuard(platform::ChildProcess child, platform::UniqueFd input)
    : pid_(child.pid()), input_(std::move(input)), child_(std::move(child)) {}

GroupGuard::~GroupGuard() = default;

platform::Result<std::shared_ptr<GroupGuard>> GroupGuard::spawn(const std::string& executable) {
    platform::ChildCommand command;
    command.program = executable;
    command.args = {std::string(group_guard_flag)};
    command.stdin_mode = platform::Stdio::pipe;
    command.stdout_mode = platform::Stdio::null;
    command.stderr_mode = platform::Stdio::null;
    command.new_session = true;
    auto child = platform::spawn_child(command);
    if (!child) return std::unexpected(child.error());
    // The write end is close-on-exec from its creation, so no session's agent
    // holds it: the guard sees the end of its input exactly when we go.
    platform::UniqueFd input = std::move(child->stdin_pipe());
    return std::shared_ptr<GroupGuard>(new GroupGuard(std::move(*child), std::move(input)));
}

void GroupGuard::register_group(pid_t pgid) { write(group_line('+', pgid)); }

void GroupGuard::release(pid_t pgid) { write(group_line('-', pgid)); }

void GroupGuard::send_all(char tag, const std::vector<ProcessSample>& samples) {
    if (samples.empty()) return;
    std::string text;
    for (const auto& sample : samples) {
        text += tag;
        text += std::to_string(sample.pid);
        text += ':';
        text += std::to_string(sample.start);
        text += '\n';
    }
    write(text);
}

void GroupGuard::write(std::string_view bytes) {
    std::lock_guard lock(input_mutex_);
    if (!input_) return;
    if (!platform::write_all_to_pipe(input_.get(), bytes)) input_.reset();
}

bool GroupGuard::open() const {
    std::lock_guard lock(input_mutex_);
    return input_.valid();
}

void GroupGuard::finish() {
    {
        std::lock_guard lock(input_mutex_);
        input_.reset();
    }
    std::optional<platform::ChildProcess> child;
    {
        std::lock_guard lock(child_mutex_);
        child.swap(child_);
    }
    if (child) (void)child->wait();
}

}  // namespace pemu::engine
