#include "pemu/remote/persistence.hpp"

#include <signal.h>

#include <thread>

#include "pemu/platform/child.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/pty/process_facts.hpp"
#include "pemu/remote/json_io.hpp"
#include "pemu/remote/state.hpp"

namespace pemu::remote::persistence {
namespace {

constexpr auto ready_poll = std::chrono::milliseconds(10);
constexpr auto lifetime_step = std::chrono::milliseconds(100);
constexpr std::size_t witness_record_bound = 4096;

bool passed(platform::Deadline deadline) { return platform::Clock::now() >= deadline; }

Result<> check_nonce(const std::string& nonce) {
    if (auto ok = proto::check_identifier("persistence probe nonce", nonce); !ok) {
        return fail(ErrorKind::invalid_input, ok.error().display());
    }
    return {};
}

platform::ChildCommand quiet(std::string program, std::vector<std::string> args) {
    platform::ChildCommand command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.stdin_mode = platform::Stdio::null;
    command.stdout_mode = platform::Stdio::null;
    command.stderr_mode = platform::Stdio::null;
    return command;
}

// The recorded pid is the witness only while it runs this very program: a
// pid the system handed to someone else since is never signalled or
// believed.
std::optional<pid_t> live_witness(const std::string& record, const std::string& own_path) {
    auto pid = read_witness_state(record);
    if (!pid || *pid == 0 || !process_exists(static_cast<int>(*pid))) return std::nullopt;
    auto exe = pty::process_facts::executable(static_cast<pid_t>(*pid), platform::ProcFs());
    auto own = platform::canonical_path(own_path);
    if (!exe || !own || *exe != *own) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

Result<> refuse_existing(const std::string& record) {
    if (auto ok = reject_symlink(record); !ok) return ok;
    if (platform::files::facts_following(record)) {
        return fail(ErrorKind::already_exists, "persistence probe nonce already exists");
    }
    return {};
}

Result<bool> begin_native(const std::string& nonce, const std::string& record,
                          const std::string& own_path) {
    if (auto ok = refuse_existing(record); !ok) return std::unexpected(ok.error());
    auto command = quiet(own_path, {"__persistence-witness"});
    command.stdin_mode = platform::Stdio::pipe;
    command.new_session = true;
    auto started = platform::spawn_child(command);
    if (!started) return std::unexpected(started.error());
    platform::ChildProcess child = std::move(*started);
    if (!child.stdin_pipe().valid()) return fail(ErrorKind::broken_pipe, "witness stdin unavailable");
    {
        const platform::UniqueFd input = std::move(child.stdin_pipe());
        if (auto ok = platform::write_all(input.get(), record::write_text(WitnessStart{nonce}));
            !ok) {
            return fail(ErrorKind::invalid_data, ok.error().message);
        }
    }
    const auto deadline = platform::Clock::now() + witness_ready_limit;
    while (!passed(deadline)) {
        if (auto pid = read_witness_state(record);
            pid && std::cmp_equal(*pid, child.pid()) && process_exists(child.pid())) {
            return true;  // left running: the check and the cleanup find it
        }
        auto ended = child.try_wait();
        if (!ended) return std::unexpected(ended.error());
        if (*ended) {
            return fail(ErrorKind::other, "persistence witness exited during startup with " +
                                              platform::describe_wait_status(**ended));
        }
        std::this_thread::sleep_for(ready_poll);
    }
    (void)child.kill(SIGKILL);
    (void)child.wait();
    return fail(ErrorKind::timed_out, "persistence witness did not become ready");
}

Result<bool> begin_supervisor(const std::string& nonce, const std::string& record,
                              const std::string& root, const std::string& own_path) {
    if (auto ok = refuse_existing(record); !ok) return std::unexpected(ok.error());
    auto ran = run_transient_unit(unit_name("probe", nonce), own_path,
                                  {"__persistence-witness-arg", nonce, root});
    if (!ran) return std::unexpected(ran.error());
    if (!*ran) return false;
    const auto deadline = platform::Clock::now() + witness_ready_limit;
    while (!passed(deadline)) {
        if (live_witness(record, own_path)) return true;
        std::this_thread::sleep_for(ready_poll);
    }
    return false;
}

Result<bool> cleanup(const std::string& nonce, const std::string& record,
                     const std::string& own_path) {
    if (auto pid = live_witness(record, own_path)) (void)platform::processes::send_signal(*pid, SIGTERM);
    if (auto ok = reject_symlink(record); !ok) return std::unexpected(ok.error());
    if (auto removed = platform::remove_file(record); !removed && removed.error().os_error != ENOENT) {
        return std::unexpected(removed.error());
    }
    stop_transient_unit(unit_name("probe", nonce));
    return false;
}

}  // namespace

std::string unit_name(std::string_view role, std::string_view identifier) {
    std::string name = "pemu-";
    name += role;
    name += '-';
    name += identifier;
    return name;
}

Result<std::string> witness_record_path(const std::string& nonce, const std::string& state_root) {
    if (auto ok = validate_identifier(nonce); !ok) return std::unexpected(ok.error());
    auto layout = state_layout_at(state_root);
    if (!layout) return std::unexpected(layout.error());
    const std::string folder = join_path(layout->root, "persistence-probes");
    if (auto ok = create_private_dir_all(folder); !ok) return std::unexpected(ok.error());
    return join_path(folder, nonce + ".json");
}

Result<std::uint32_t> read_witness_state(const std::string& path) {
    if (auto ok = reject_symlink(path); !ok) return std::unexpected(ok.error());
    auto file = platform::files::open_read_no_follow(path);
    if (!file) return std::unexpected(file.error());
    auto text = platform::files::read_up_to(file->get(), witness_record_bound + 1);
    if (!text) return std::unexpected(text.error());
    if (text->size() > witness_record_bound) {
        return fail(ErrorKind::invalid_data, "persistence witness record exceeds its size limit");
    }
    auto state = decode_request<WitnessState>(*text);
    if (!state) return std::unexpected(state.error());
    return state->pid;
}

Result<bool> persistence_step(const proto::PersistenceProbeRequest& request,
                              const std::string& own_path) {
    if (auto ok = check_nonce(request.nonce); !ok) return std::unexpected(ok.error());
    auto layout = state_layout();
    if (!layout) return std::unexpected(layout.error());
    auto record = witness_record_path(request.nonce, layout->root);
    if (!record) return std::unexpected(record.error());
    using Action = proto::PersistenceProbeAction;
    switch (request.action) {
        case Action::begin_native:
            return begin_native(request.nonce, *record, own_path);
        case Action::begin_supervisor:
            return begin_supervisor(request.nonce, *record, layout->root, own_path);
        case Action::check:
            return live_witness(*record, own_path).has_value();
        case Action::cleanup:
            return cleanup(request.nonce, *record, own_path);
    }
    return false;
}

Result<> run_witness(const std::string& nonce, const std::string& state_root) {
    if (auto ok = check_nonce(nonce); !ok) return ok;
    auto record = witness_record_path(nonce, state_root);
    if (!record) return std::unexpected(record.error());
    if (auto ok = reject_symlink(*record); !ok) return ok;
    auto file = create_new_private_file(*record);
    if (!file) return std::unexpected(file.error());
    const WitnessState self{static_cast<std::uint32_t>(platform::files::own_pid())};
    if (auto ok = platform::write_all(file->get(), record::write_text(self)); !ok) {
        return fail(ErrorKind::invalid_data, ok.error().message);
    }
    const auto deadline = platform::Clock::now() + witness_lifetime;
    while (!passed(deadline)) std::this_thread::sleep_for(lifetime_step);
    platform::files::remove_quietly(*record);
    return {};
}

Result<> witness_from_stdin(int in_fd) {
    auto start = read_json_request<WitnessStart>(in_fd, witness_request_limit);
    if (!start) return std::unexpected(start.error());
    auto layout = state_layout();
    if (!layout) return std::unexpected(layout.error());
    return run_witness(start->nonce, layout->root);
}

Result<bool> run_transient_unit(const std::string& unit, const std::string& program,
                                const std::vector<std::string>& args) {
    std::vector<std::string> all{"--user", "--quiet", "--collect", "--unit=" + unit, program};
    all.insert(all.end(), args.begin(), args.end());
    auto started = platform::spawn_child(quiet("systemd-run", std::move(all)));
    if (!started) {
        if (started.error().kind == ErrorKind::not_found) return false;
        return std::unexpected(started.error());
    }
    auto status = started->wait();
    if (!status) return std::unexpected(status.error());
    return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

void stop_transient_unit(const std::string& unit) {
    auto started = platform::spawn_child(quiet("systemctl", {"--user", "stop", unit}));
    if (started) (void)started->wait();
}

Result<bool> start_supervised_holder(const std::string& own_path, const std::string& session_id,
                                     const std::string& state_root) {
    if (auto ok = validate_identifier(session_id); !ok) return std::unexpected(ok.error());
    return run_transient_unit(unit_name("holder", session_id), own_path,
                              {"__holder-file", session_id, state_root});
}

Result<> stop_supervised_holder(const std::string& session_id) {
    stop_transient_unit(unit_name("holder", session_id));
    return {};
}

Result<> stop_supervised_holder_until(const std::string& session_id, platform::Deadline deadline) {
    const auto timed_out = [] {
        return fail(ErrorKind::timed_out, "transient supervisor cleanup timed out");
    };
    if (passed(deadline)) return timed_out();
    auto started =
        platform::spawn_child(quiet("systemctl", {"--user", "stop", unit_name("holder", session_id)}));
    if (!started) return std::unexpected(started.error());
    while (true) {
        auto ended = started->try_wait();
        if (!ended) return std::unexpected(ended.error());
        if (*ended) {
            if (passed(deadline)) return timed_out();
            return {};
        }
        if (passed(deadline)) {
            (void)started->kill(SIGKILL);
            (void)started->wait();
            return timed_out();
        }
        std::this_thread::sleep_for(std::min<platform::Clock::duration>(
            deadline - platform::Clock::now(), ready_poll));
    }
}

}  // namespace pemu::remote::persistence
