// remote-probe: drives the remote agent's host foundations one call at a
// time, for tests that check them against real files, processes and
// terminals from outside.
//
//   log-append FILE                 standard input appended; prints the first offset
//   log-read FILE OFFSET [MAX]      bytes to standard output, "offset N" to standard error
//   log-end FILE                    prints the end offset
//   observe PID                     the process identity as JSON
//   facts PID                       the process facts as JSON
//   spawn COLS ROWS -- ARGV...      runs ARGV on a new terminal: its bytes, then
//                                   "exit code N" or "exit signal N" on standard error
//   lock-probe PATH                 prints true or false
//   token-bind DIR TOKEN            binds TOKEN to DIR/auth.sha256
//   token-verify DIR TOKEN          prints true or false
//   hello SOCK --session ID --token T [...]
//                                   a controller printing what a Holder sends
//                                   (see hello.cpp)

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/files.hpp"
#include "pemu/pty/process_facts.hpp"
#include "pemu/pty/process_identity.hpp"
#include "pemu/pty/pty.hpp"
#include "pemu/record/record.hpp"
#include "pemu/remote/output_log.hpp"
#include "pemu/remote/state.hpp"

extern char** environ;

int hello_command(const std::vector<std::string>& args);

namespace {

using namespace pemu;
using remote::Error;
using remote::ErrorKind;
using remote::Result;

constexpr std::size_t chunk_bytes = 65536;

void out(std::string_view text) { (void)platform::write_all(STDOUT_FILENO, text); }
void err(std::string_view text) { (void)platform::write_all(STDERR_FILENO, text); }

int usage() {
    err("usage: remote-probe log-append|log-read|log-end|observe|facts|spawn|lock-probe|"
        "token-bind|token-verify ...\n");
    return 2;
}

int failed(const Error& error) {
    err("remote-probe: " + error.message + "\n");
    return 1;
}

template <class T>
bool number(std::string_view text, T& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

int log_append(const std::string& path) {
    auto log = remote::RemoteOutputLog::open(path);
    if (!log) return failed(log.error());
    std::optional<std::uint64_t> first;
    std::string buffer(chunk_bytes, '\0');
    while (true) {
        auto n = platform::read_some(STDIN_FILENO, buffer.data(), buffer.size());
        if (!n) return failed(n.error());
        if (*n == 0) break;
        auto at = log->append(std::string_view(buffer.data(), *n));
        if (!at) return failed(at.error());
        if (!first) first = *at;
    }
    out(std::to_string(first.value_or(log->end_offset())) + "\n");
    return 0;
}

int log_read(const std::string& path, std::uint64_t offset, std::uint64_t max) {
    auto log = remote::RemoteOutputLog::open(path);
    if (!log) return failed(log.error());
    auto chunk = log->read_from(offset, static_cast<std::size_t>(max));
    if (!chunk) return failed(chunk.error());
    out(chunk->bytes);
    err("offset " + std::to_string(chunk->offset) + "\n");
    return 0;
}

int log_end(const std::string& path) {
    auto log = remote::RemoteOutputLog::open(path);
    if (!log) return failed(log.error());
    out(std::to_string(log->end_offset()) + "\n");
    return 0;
}

int observe(pid_t pid) {
    auto identity = pty::process_identity::observe(pid);
    if (!identity) return failed(identity.error());
    out(record::write_text(*identity) + "\n");
    return 0;
}

int facts(pid_t pid) {
    auto identity = pty::process_identity::observe(pid);
    if (!identity) return failed(identity.error());
    const platform::ProcFs procfs;
    proto::ProcessFacts facts;
    facts.identity = *identity;
    facts.executable = pty::process_facts::value(pty::process_facts::executable(pid, procfs));
    facts.working_directory =
        pty::process_facts::value(pty::process_facts::working_directory(pid, procfs));
    facts.user_ids = pty::process_facts::value(pty::process_facts::user_ids(pid, procfs));
    // The account needs the account worker, which is not this program's job.
    facts.account = proto::ProcessValue<proto::ProcessAccount>::unavailable(
        proto::UnavailableReason::unsupported);
    auto groups = pty::process_facts::groups(pid, procfs);
    if (groups) {
        facts.process_group = proto::ProcessValue<std::uint32_t>::available(groups->process_group);
        facts.foreground_process_group =
            proto::ProcessValue<std::optional<std::uint32_t>>::available(groups->foreground_group);
    } else {
        const auto reason = pty::process_facts::reason_for(groups.error().kind);
        facts.process_group = proto::ProcessValue<std::uint32_t>::unavailable(reason);
        facts.foreground_process_group =
            proto::ProcessValue<std::optional<std::uint32_t>>::unavailable(reason);
    }
    out(record::write_text(facts) + "\n");
    return 0;
}

int spawn(std::uint16_t cols, std::uint16_t rows, std::vector<std::string> argv) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return failed(Error::from_errno(errno));
    pty::PtySpec spec(std::move(argv), cwd);
    spec.cols = cols;
    spec.rows = rows;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        spec.env.emplace_back(std::string(text.substr(0, equals)),
                              std::string(text.substr(equals + 1)));
    }
    auto started = pty::Pty::spawn(spec);
    if (!started) return failed(started.error());
    auto stream = started->writer();
    if (!stream) return failed(stream.error());
    std::string buffer(chunk_bytes, '\0');
    while (true) {
        auto n = stream->read(buffer.data(), buffer.size());
        if (!n) {
            if (n.error().os_error == EINTR) continue;
            return failed(n.error());
        }
        if (*n == 0) break;
        out(std::string_view(buffer.data(), *n));
    }
    auto exit = started->wait();
    if (!exit) return failed(exit.error());
    err(std::string(exit->kind == pty::Exit::Kind::code ? "exit code " : "exit signal ") +
        std::to_string(exit->value) + "\n");
    return 0;
}

remote::SessionPaths auth_paths(const std::string& dir) {
    remote::SessionPaths paths;
    paths.session_dir = dir;
    paths.auth_sha256 = remote::join_path(dir, "auth.sha256");
    return paths;
}

int run(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    if (args[0] == "hello") return hello_command(std::vector<std::string>(args.begin() + 1, args.end()));
    const std::string& verb = args[0];
    const std::size_t count = args.size() - 1;
    if (verb == "log-append" && count == 1) return log_append(args[1]);
    if (verb == "log-end" && count == 1) return log_end(args[1]);
    if (verb == "log-read" && (count == 2 || count == 3)) {
        std::uint64_t offset = 0;
        std::uint64_t max = UINT64_MAX;
        if (!number(args[2], offset) || (count == 3 && !number(args[3], max))) return usage();
        return log_read(args[1], offset, max);
    }
    if ((verb == "observe" || verb == "facts") && count == 1) {
        pid_t pid = 0;
        if (!number(args[1], pid)) return usage();
        return verb == "observe" ? observe(pid) : facts(pid);
    }
    if (verb == "spawn" && count >= 4 && args[3] == "--") {
        std::uint16_t cols = 0;
        std::uint16_t rows = 0;
        if (!number(args[1], cols) || !number(args[2], rows)) return usage();
        return spawn(cols, rows, std::vector<std::string>(args.begin() + 4, args.end()));
    }
    if (verb == "lock-probe" && count == 1) {
        auto held = remote::probe_lock(args[1]);
        if (!held) return failed(held.error());
        out(*held ? "true\n" : "false\n");
        return 0;
    }
    if (verb == "token-bind" && count == 2) {
        auto bound = remote::bind_session_token(auth_paths(args[1]), proto::SessionToken(args[2]));
        if (!bound) return failed(bound.error());
        return 0;
    }
    if (verb == "token-verify" && count == 2) {
        auto same = remote::verify_session_token(auth_paths(args[1]), proto::SessionToken(args[2]));
        if (!same) return failed(same.error());
        out(*same ? "true\n" : "false\n");
        return 0;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return run(args);
}
