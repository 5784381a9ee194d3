#include "pemu/remote/environment.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "pemu/platform/child.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/remote/account.hpp"
#include "pemu/remote/state.hpp"

extern char** environ;

namespace pemu::remote::environment {
namespace {

constexpr std::size_t read_chunk = 16384;
constexpr std::size_t max_payload = dump_header_bytes + max_dump_body;
constexpr auto exit_poll = std::chrono::milliseconds(10);

// Keeps what fits; says whether anything was left over.
bool append_bounded(std::string& buffer, std::string_view bytes, std::size_t bound) {
    const std::size_t room = bound > buffer.size() ? bound - buffer.size() : 0;
    buffer.append(bytes.substr(0, std::min(room, bytes.size())));
    return bytes.size() > room;
}

std::uint64_t header_length(std::string_view payload) {
    std::uint64_t n = 0;
    for (std::size_t i = 9; i < dump_header_bytes; ++i) {
        n = (n << 8) | static_cast<unsigned char>(payload[i]);
    }
    return n;
}

bool dump_complete(std::string_view payload) {
    return payload.size() >= dump_header_bytes && payload.starts_with(dump_marker) &&
           header_length(payload) <= payload.size() - dump_header_bytes;
}

// The shell may go on writing right after the dump, in the same read as its
// last bytes: once the header has told the dump's length, what follows it is
// noise again, never part of the payload.
void take_payload(DumpStream& out, std::string_view bytes) {
    while (!bytes.empty()) {
        if (out.payload_exceeded) {
            (void)append_bounded(out.payload, bytes, max_payload);
            return;
        }
        if (dump_complete(out.payload)) {
            out.noise_truncated |= append_bounded(out.noise, bytes, max_noise);
            return;
        }
        std::size_t want = dump_header_bytes - std::min(out.payload.size(), dump_header_bytes);
        if (want == 0) {
            const std::uint64_t total = dump_header_bytes + header_length(out.payload);
            want = static_cast<std::size_t>(
                std::min<std::uint64_t>(total - out.payload.size(), bytes.size()));
        }
        const std::size_t take = std::min(want, bytes.size());
        out.payload_exceeded |= append_bounded(out.payload, bytes.substr(0, take), max_payload);
        bytes.remove_prefix(take);
    }
}

struct Bounded {
    std::string bytes;
    bool truncated = false;
};

Result<Bounded> read_bounded(int fd, std::size_t limit) {
    Bounded out;
    std::string chunk(read_chunk, '\0');
    while (true) {
        auto n = platform::read_some(fd, chunk.data(), chunk.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
        out.truncated |= append_bounded(out.bytes, std::string_view(chunk.data(), *n), limit);
    }
}

Result<std::string> utf8_text(std::string_view bytes) {
    if (!platform::utf8::valid(bytes)) {
        return fail(ErrorKind::invalid_data, "captured environment is not valid UTF-8");
    }
    return std::string(bytes);
}

bool skipped_name(std::string_view name) {
    return name == "_" || name == "PWD" || name == "OLDPWD" || name == "SHLVL" ||
           name.starts_with("PEMU_") || name.starts_with("SSH_");
}

void set_pair(Pairs& pairs, std::string name, std::string value) {
    for (auto& [n, v] : pairs) {
        if (n == name) {
            v = std::move(value);
            return;
        }
    }
    pairs.emplace_back(std::move(name), std::move(value));
}

Result<std::string> absolute_home() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return fail(ErrorKind::not_found, "HOME is unavailable");
    return std::string(home);
}

}  // namespace

Result<std::string> login_shell(const std::string& database) {
    auto entry = read_passwd_entry(static_cast<std::uint32_t>(::geteuid()), database);
    if (!entry) {
        if (entry.error().kind == ErrorKind::not_found) {
            return fail(ErrorKind::not_found, "remote account record is unavailable");
        }
        return std::unexpected(entry.error());
    }
    std::string shell = entry->shell.empty() ? std::string("/bin/sh") : entry->shell;
    auto facts = platform::files::facts_following(shell);
    if (!shell.starts_with('/') || !facts || !facts->regular) {
        return fail(ErrorKind::invalid_data,
                    "remote account login shell is not an absolute executable file");
    }
    return shell;
}

Result<DumpStream> read_dump_stream(int fd) {
    DumpStream out;
    std::string pending;
    bool found = false;
    std::string chunk(read_chunk, '\0');
    while (true) {
        auto n = platform::read_some(fd, chunk.data(), chunk.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
            out.noise_truncated |= append_bounded(out.noise, pending, max_noise);
            return out;
        }
        const std::string_view bytes(chunk.data(), *n);
        if (found) {
            take_payload(out, bytes);
            continue;
        }
        pending.append(bytes);
        if (pending.size() < dump_marker.size()) continue;
        const auto at = pending.find(dump_marker);
        if (at != std::string::npos) {
            out.noise_truncated |=
                append_bounded(out.noise, std::string_view(pending).substr(0, at), max_noise);
            take_payload(out, std::string_view(pending).substr(at));
            pending.clear();
            found = true;
        } else {
            // A marker may straddle two reads.
            const std::size_t keep = dump_marker.size() - 1;
            out.noise_truncated |= append_bounded(
                out.noise, std::string_view(pending).substr(0, pending.size() - keep), max_noise);
            pending.erase(0, pending.size() - keep);
        }
    }
}

Result<std::pair<std::string, Pairs>> parse_environment_dump(std::string_view p) {
    if (p.size() < dump_marker.size() || !p.starts_with(dump_marker)) {
        return fail(ErrorKind::invalid_data, "environment marker is missing");
    }
    if (p.size() < dump_header_bytes) {
        return fail(ErrorKind::invalid_data, "environment length header is incomplete");
    }
    const std::uint64_t n = header_length(p);
    if (p.size() - dump_header_bytes < n) {
        return fail(ErrorKind::invalid_data, "captured environment is incomplete");
    }
    std::string_view body = p.substr(dump_header_bytes, static_cast<std::size_t>(n));
    const auto cwd_end = std::min(body.find('\0'), body.size());
    auto cwd = utf8_text(body.substr(0, cwd_end));
    if (!cwd) return std::unexpected(cwd.error());
    if (!cwd->starts_with('/')) return fail(ErrorKind::invalid_data, "captured cwd is not absolute");
    body.remove_prefix(std::min(cwd_end + 1, body.size()));
    Pairs pairs;
    while (!body.empty()) {
        const auto end = std::min(body.find('\0'), body.size());
        const std::string_view piece = body.substr(0, end);
        body.remove_prefix(std::min(end + 1, body.size()));
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            return fail(ErrorKind::invalid_data, "captured environment entry has no '='");
        }
        auto name = utf8_text(piece.substr(0, eq));
        if (!name) return std::unexpected(name.error());
        auto value = utf8_text(piece.substr(eq + 1));
        if (!value) return std::unexpected(value.error());
        if (value->size() > max_value) {
            return fail(ErrorKind::invalid_data, "captured environment value exceeds 64 KiB");
        }
        if (skipped_name(*name)) continue;
        if (pairs.size() == max_variables) {
            return fail(ErrorKind::invalid_data, "captured environment exceeds 4096 variables");
        }
        pairs.emplace_back(std::move(*name), std::move(*value));
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return std::pair{std::move(*cwd), std::move(pairs)};
}

std::string merge_diagnostics(std::string_view first, std::string_view second) {
    std::string merged(first.substr(0, std::min(first.size(), max_diagnostics)));
    merged.append(second.substr(0, std::min(second.size(), max_diagnostics - merged.size())));
    return platform::utf8::lossy(merged);
}

Result<ShellCapture> run_login_shell(const std::string& shell, const std::string& program,
                                     const std::string& home, const std::optional<Pairs>& env,
                                     const std::optional<std::string>& target,
                                     std::chrono::milliseconds limit) {
    platform::ChildCommand command;
    command.program = shell;
    command.args = {"-l"};
    const std::string name = file_name(shell);
    if (name != "sh" && name != "dash") command.args.emplace_back("-i");
    command.args.emplace_back("-c");
    command.args.emplace_back(target ? R"(cd -- "$PEMU_REMOTE_CWD" && exec "$PEMU_REMOTE_SELF" __dump-environment)"
                                     : R"(exec "$PEMU_REMOTE_SELF" __dump-environment)");
    command.cwd = home;
    Pairs pairs = env ? *env : platform::launch::local_environment();
    if (target) set_pair(pairs, "PEMU_REMOTE_CWD", *target);
    set_pair(pairs, "PEMU_REMOTE_SELF", program);
    set_pair(pairs, "PEMU_ENV_CAPTURE", "1");
    command.env = std::move(pairs);
    command.stdout_mode = platform::Stdio::pipe;
    command.stderr_mode = platform::Stdio::pipe;
    command.new_session = true;
    auto started = platform::spawn_child(command);
    if (!started) return std::unexpected(started.error());
    platform::ChildProcess child = std::move(*started);
    if (!child.stdout_pipe().valid()) return fail(ErrorKind::other, "login shell stdout is unavailable");
    if (!child.stderr_pipe().valid()) return fail(ErrorKind::other, "login shell stderr is unavailable");
    platform::UniqueFd out_pipe = std::move(child.stdout_pipe());
    platform::UniqueFd err_pipe = std::move(child.stderr_pipe());

    // Both pipes are drained to their end, so the shell never blocks on one.
    std::optional<Result<DumpStream>> dump;
    std::optional<Result<Bounded>> errors;
    std::thread out_reader([&] { dump = read_dump_stream(out_pipe.get()); });
    std::thread err_reader([&] { errors = read_bounded(err_pipe.get(), max_stderr); });
    auto join = [&] {
        out_reader.join();
        err_reader.join();
    };

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<int> status;
    while (true) {
        auto polled = child.try_wait();
        if (!polled) {
            (void)platform::processes::signal_group(child.pid(), SIGKILL);
            (void)child.wait();
            join();
            return std::unexpected(polled.error());
        }
        if (*polled) {
            status = **polled;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Everything the shell started goes with it, so the pipes close.
            (void)platform::processes::signal_group(child.pid(), SIGKILL);
            (void)child.wait();
            join();
            return fail(ErrorKind::timed_out, "login environment capture timed out");
        }
        std::this_thread::sleep_for(exit_poll);
    }
    join();
    if (!dump || !*dump) {
        return dump ? std::unexpected((*dump).error())
                    : std::unexpected(Error::make(ErrorKind::other, "environment reader thread panicked"));
    }
    if (!errors || !*errors) {
        return errors ? std::unexpected((*errors).error())
                      : std::unexpected(Error::make(ErrorKind::other, "environment reader thread panicked"));
    }
    const DumpStream& stream = **dump;
    const Bounded& stderr_bytes = **errors;
    std::string diagnostics = merge_diagnostics(stream.noise, stderr_bytes.bytes);
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        std::string text = platform::describe_wait_status(*status);
        if (WIFSIGNALED(*status) && WCOREDUMP(*status)) text += " (core dumped)";
        return fail(ErrorKind::other, "login shell exited with " + text + ": " + diagnostics);
    }
    if (stream.payload_exceeded) {
        return fail(ErrorKind::invalid_data, "captured environment exceeds 1 MiB");
    }
    auto parsed = parse_environment_dump(stream.payload);
    if (!parsed) return std::unexpected(parsed.error());
    ShellCapture capture;
    capture.cwd = std::move(parsed->first);
    capture.environment = std::move(parsed->second);
    capture.diagnostics = std::move(diagnostics);
    capture.diagnostics_truncated = stream.noise_truncated || stderr_bytes.truncated;
    return capture;
}

Result<proto::EnvironmentCaptureResult> capture_environment(
    const proto::EnvironmentCaptureRequest& request, const std::string& program,
    const std::string& shell) {
    if (auto ok = request.validate(); !ok) {
        return fail(ErrorKind::invalid_input, ok.error().display());
    }
    auto home = absolute_home();
    if (!home) return std::unexpected(home.error());
    const auto limit = std::chrono::milliseconds(request.timeout_millis);
    auto first = run_login_shell(shell, program, *home, std::nullopt, std::nullopt, limit);
    if (!first) return std::unexpected(first.error());
    std::string target;
    if (!request.cwd) {
        target = first->cwd;
    } else if (*request.cwd == "~" || request.cwd->starts_with("~/")) {
        auto again = absolute_home();
        if (!again) return std::unexpected(again.error());
        target = *request.cwd == "~" ? *again : join_path(*again, request.cwd->substr(2));
    } else {
        target = *request.cwd;
    }
    auto second = run_login_shell(shell, program, *home, first->environment, target, limit);
    if (!second) return std::unexpected(second.error());
    proto::EnvironmentCaptureResult result;
    result.shell = platform::utf8::lossy(shell);
    result.cwd = std::move(second->cwd);
    for (auto& [name, value] : second->environment) {
        result.environment.push_back({std::move(name), std::move(value)});
    }
    result.diagnostics = merge_diagnostics(first->diagnostics, second->diagnostics);
    result.diagnostics_truncated = first->diagnostics_truncated || second->diagnostics_truncated;
    return result;
}

Result<proto::EnvironmentCaptureResult> capture_login_environment(
    const proto::EnvironmentCaptureRequest& request, const std::string& program) {
    auto shell = login_shell();
    if (!shell) return std::unexpected(shell.error());
    return capture_environment(request, program, *shell);
}

Result<> dump_environment(int out_fd) {
    const char* asked = std::getenv("PEMU_ENV_CAPTURE");
    if (asked == nullptr || std::string_view(asked) != "1") {
        return fail(ErrorKind::permission_denied, "environment capture was not requested");
    }
    std::string cwd(4096, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE || cwd.size() >= max_dump_body) return platform::last_os_error();
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    std::string payload = cwd;
    payload.push_back('\0');
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        payload.append(text);
        payload.push_back('\0');
    }
    std::string frame(dump_marker);
    const std::uint64_t n = payload.size();
    for (int shift = 56; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    frame += payload;
    return platform::write_all(out_fd, frame);
}

}  // namespace pemu::remote::environment
