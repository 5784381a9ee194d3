#include "pemu/engine/remote/executor.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>

#include "pemu/engine/telemetry/rpc.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/telemetry/metrics.hpp"
#include "pemu/telemetry/recorder.hpp"

extern char** environ;

namespace pemu::engine::remote {
namespace {

namespace tm = pemu::telemetry;
using Clock = std::chrono::steady_clock;
using platform::ErrorKind;

constexpr std::string_view wsl_program = "wsl.exe";
constexpr std::size_t scratch_size = 16 * 1024;
constexpr auto poll_interval = std::chrono::milliseconds(10);

// A worker's answer, handed over once. The worker owns its copy of the
// slot, so a run that stops waiting for it leaves nothing dangling.
template <typename T>
struct Slot {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<T> value;
    bool panicked = false;
    bool done = false;

    void finish(std::optional<T> v, bool broke) {
        std::lock_guard guard(lock);
        value = std::move(v);
        panicked = broke;
        done = true;
        changed.notify_all();
    }
};

template <typename T>
std::jthread start_worker(std::shared_ptr<Slot<T>> slot, std::function<T()> body) {
    return std::jthread([slot, body = std::move(body)] {
        try {
            slot->finish(body(), false);
        } catch (...) {
            slot->finish(std::nullopt, true);
        }
    });
}

std::vector<std::pair<std::string, std::string>> current_environment() {
    std::vector<std::pair<std::string, std::string>> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return env;
}

void set_variable(std::vector<std::pair<std::string, std::string>>& env, std::string_view name,
                  std::string value) {
    std::erase_if(env, [&](const auto& e) { return e.first == name; });
    env.emplace_back(std::string(name), std::move(value));
}

}  // namespace

PEMU_RECORD(CommandSpec) {
    static const record::RecordDesc d =
        record::Record<CommandSpec>("CommandSpec").field("program", &CommandSpec::program).field("args", &CommandSpec::args);
    return d;
}

bool CommandOutput::exited_with(int code) const { return status >= 0 && status == code; }

CommandSpec ProcessExecutor::chosen(CommandSpec spec) const {
    if (spec.program != wsl_program) spec.program = program_;
    return spec;
}

platform::ChildCommand ProcessExecutor::command(const CommandSpec& spec) const {
    platform::ChildCommand command;
    command.program = spec.program;
    command.args = spec.args;
    command.stdin_mode = platform::Stdio::pipe;
    command.stdout_mode = platform::Stdio::pipe;
    command.stderr_mode = platform::Stdio::pipe;
    // The child leads its own session and group, so that one kill ends it
    // and everything it started.
    command.new_session = true;
    const bool wsl = spec.program == wsl_program;
    if (wsl) {
        auto env = current_environment();
        std::erase_if(env, [](const auto& e) { return e.first == "WSLENV"; });
        command.env = std::move(env);
    } else if (askpass_) {
        auto env = current_environment();
        set_variable(env, "SSH_ASKPASS", *askpass_);
        set_variable(env, "SSH_ASKPASS_REQUIRE", "force");
        // ssh asks only with a display; the child's own environment says
        // whether it has one.
        const bool has_display =
            std::ranges::any_of(env, [](const auto& e) { return e.first == "DISPLAY"; });
        if (!has_display) set_variable(env, "DISPLAY", "pemu-native-askpass");
        command.env = std::move(env);
    }
    return command;
}

platform::Result<Drained> drain_bounded(int fd, std::size_t bound) {
    Drained drained;
    drained.bytes.reserve(std::min<std::size_t>(bound, 64 * 1024));
    char scratch[scratch_size];
    for (;;) {
        auto n = platform::read_some(fd, scratch, sizeof scratch);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return drained;
        const std::size_t got = *n;
        const std::size_t kept = drained.bytes.size();
        const std::size_t room = kept < bound ? bound - kept : 0;
        drained.bytes.append(scratch, std::min(got, room));
        if (got > room) drained.truncated = true;
    }
}

void terminate_process_group(platform::ChildProcess& child) {
    (void)platform::processes::signal_group(child.pid(), SIGKILL);
    (void)child.kill(SIGKILL);
    (void)child.wait();
}

Result<CommandOutput> ProcessExecutor::run(CommandSpec spec, std::string_view input,
                                           std::chrono::milliseconds limit, std::size_t stdout_limit) const {
    spec = chosen(std::move(spec));
    auto shared = std::make_shared<const std::string>(input);
    auto first = run_once(spec, shared, limit, stdout_limit);
    if (!first) return first;
    if (first->exited_with(255) && classify(first->err) == SshFailureClass::control_master) {
        tm::record("ssh.control_master_retry", tm::Level::warn, {});
        return run_once(spec, shared, limit, stdout_limit);
    }
    return first;
}

Result<CommandOutput> ProcessExecutor::run_once(const CommandSpec& spec, std::shared_ptr<const std::string> input,
                                                std::chrono::milliseconds limit, std::size_t stdout_limit) const {
    platform::ChildCommand cmd = command(chosen(spec));
    tm::metrics::count("ssh.commands", 1);
    const auto started_at = Clock::now();
    auto spawned = platform::spawn_child(cmd);
    if (!spawned) return std::unexpected(Failure(spawned.error()));
    platform::ChildProcess child = std::move(*spawned);
    platform::UniqueFd in = std::move(child.stdin_pipe());
    platform::UniqueFd out = std::move(child.stdout_pipe());
    platform::UniqueFd err = std::move(child.stderr_pipe());
    const char* missing = !in ? "SSH stdin is unavailable" : !out ? "SSH stdout is unavailable"
                                                         : !err ? "SSH stderr is unavailable"
                                                                : nullptr;
    if (missing != nullptr) {
        terminate_process_group(child);
        return failed(ErrorKind::other, missing);
    }

    // Each worker owns the descriptor it uses: a run that gives up on them
    // (time-out) lets them end when the killed group's pipes close.
    auto writer_slot = std::make_shared<Slot<platform::Result<void>>>();
    auto out_slot = std::make_shared<Slot<platform::Result<Drained>>>();
    auto err_slot = std::make_shared<Slot<platform::Result<Drained>>>();
    std::vector<std::jthread> workers;
    try {
        auto in_fd = std::make_shared<platform::UniqueFd>(std::move(in));
        workers.push_back(start_worker<platform::Result<void>>(writer_slot, [in_fd, input] {
            auto wrote = platform::write_all_to_pipe(in_fd->get(), *input);
            in_fd->reset();  // end of input for the remote side
            return wrote;
        }));
        auto out_fd = std::make_shared<platform::UniqueFd>(std::move(out));
        workers.push_back(start_worker<platform::Result<Drained>>(
            out_slot, [out_fd, stdout_limit] { return drain_bounded(out_fd->get(), stdout_limit); }));
        auto err_fd = std::make_shared<platform::UniqueFd>(std::move(err));
        workers.push_back(start_worker<platform::Result<Drained>>(
            err_slot, [err_fd] { return drain_bounded(err_fd->get(), stderr_bound); }));
    } catch (const std::system_error& e) {
        // Without its readers the child could block on a full pipe: end it.
        terminate_process_group(child);
        // Left detached: each owns its descriptor and ends when the killed
        // group's pipes close.
        for (auto& w : workers) w.detach();
        return failed(ErrorKind::other, std::string("SSH worker thread could not start: ") + e.what());
    }

    const auto deadline = Clock::now() + limit;
    int wait_status = 0;
    for (;;) {
        auto waited = child.try_wait();
        if (!waited) {
            // Left detached: they end with the child's pipes (see above).
            for (auto& w : workers) w.detach();
            return std::unexpected(Failure(waited.error()));
        }
        if (*waited) {
            wait_status = **waited;
            break;
        }
        if (Clock::now() < deadline) {
            std::this_thread::sleep_for(poll_interval);
            continue;
        }
        if (tm::is_enabled()) {
            const double ms = std::round(static_cast<double>(limit.count()) * 100.0) / 100.0;
            tm::record("ssh.command_timeout", tm::Level::warn, {{"timeout", tm::Value::f64(ms)}});
        }
        terminate_process_group(child);
        // Left detached: they end when the killed group's pipes close.
        for (auto& w : workers) w.detach();
        return failed(ErrorKind::timed_out, "SSH command timed out");
    }

    for (auto& w : workers) w.join();
    CommandOutput output;
    output.wait_status = wait_status;
    output.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    if (writer_slot->panicked) return failed(ErrorKind::other, "SSH input thread panicked");
    if (!*writer_slot->value && output.exited_with(0)) {
        return std::unexpected(Failure(writer_slot->value->error()));
    }
    for (auto* slot : {out_slot.get(), err_slot.get()}) {
        if (slot->panicked) return failed(ErrorKind::other, "SSH output thread panicked");
        if (!*slot->value) return std::unexpected(Failure(slot->value->error()));
    }
    output.out = std::move((*out_slot->value)->bytes);
    output.out_dropped = (*out_slot->value)->truncated;
    output.err = std::move((*err_slot->value)->bytes);
    output.err_dropped = (*err_slot->value)->truncated;
    tm::metrics::observe("ssh.command", Clock::now() - started_at);
    return output;
}

Result<ProcessChannel> ProcessExecutor::open(CommandSpec spec) const {
    spec = chosen(std::move(spec));
    tm::metrics::count("ssh.channels", 1);
    auto spawned = platform::spawn_child(command(spec));
    if (!spawned) return std::unexpected(Failure(spawned.error()));
    ProcessChannel channel;
    channel.child = std::move(*spawned);
    channel.stdin_pipe = std::move(channel.child.stdin_pipe());
    channel.stdout_pipe = std::move(channel.child.stdout_pipe());
    auto err = std::make_shared<platform::UniqueFd>(std::move(channel.child.stderr_pipe()));
    const char* missing = !channel.stdin_pipe ? "SSH stdin is unavailable"
                          : !channel.stdout_pipe ? "SSH stdout is unavailable"
                          : !*err                ? "SSH stderr is unavailable"
                                                 : nullptr;
    if (missing != nullptr) {
        terminate_process_group(channel.child);
        return failed(ErrorKind::other, missing);
    }
    channel.diagnostics = std::make_shared<ProcessChannel::Diagnostics>();
    try {
        // Left detached: it owns the channel's stderr and ends when the SSH
        // process closes it.
        std::thread([err, diagnostics = channel.diagnostics] {
            auto drained = drain_bounded(err->get(), stderr_bound);
            err->reset();
            std::lock_guard guard(diagnostics->lock);
            diagnostics->bytes = drained ? std::move(drained->bytes) : std::string();
            diagnostics->complete = true;
        }).detach();
    } catch (const std::system_error& e) {
        terminate_process_group(channel.child);
        return failed(ErrorKind::other, std::string("SSH worker thread could not start: ") + e.what());
    }
    return channel;
}

Result<CommandOutput> require_success(CommandOutput output, std::string_view phase) {
    if (output.exited_with(0)) return output;
    std::optional<SshFailureClass> found;
    if (output.exited_with(255)) found = classify(output.err);
    if (tm::is_enabled()) {
        const int ws = output.wait_status;
        const bool by_signal = output.status < 0 && WIFSIGNALED(ws);
        const int sig = by_signal ? WTERMSIG(ws) : 0;
        tm::record("ssh.command_failed", tm::Level::warn,
                   {{"phase", tm::Value::text(std::string(phase))},
                    {"exit", output.status >= 0 ? tm::Value::i64(output.status) : tm::Value::null()},
                    {"signal", sig >= 1 && sig <= 126 ? tm::Value::i64(sig) : tm::Value::null()},
                    {"ssh_failure", tm::Value::boolean(found.has_value())},
                    {"class", found ? tm::Value::text(std::string(class_name(*found))) : tm::Value::null()}});
    }
    if (!found) {
        const int ws = output.status >= 0 ? (output.status << 8) : output.wait_status;
        return failed(ErrorKind::other, std::string(phase) + " failed with " + platform::describe_wait_status(ws) +
                                            ": " + platform::utf8::lossy(output.err));
    }
    return std::unexpected(Failure::of(SshFailure::make(*found, phase, output.err)));
}

Failure Failure::of(SshFailure failure) {
    Failure f(platform::Error::make(class_error_kind(failure.failure_class), failure.display()));
    f.ssh = std::move(failure);
    return f;
}

Failure Failure::of(BootstrapError error) {
    Failure f(platform::Error::make(ErrorKind::other, error.message()));
    f.bootstrap = std::move(error);
    return f;
}

}  // namespace pemu::engine::remote
