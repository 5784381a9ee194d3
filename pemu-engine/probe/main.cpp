// holder-probe: the holder area from a shell.
//
//   holder-probe safe-dir PATH
//   holder-probe exit-marker encode JSON
//   holder-probe exit-marker drain [CHUNK...]   standard input in chunks of
//                                               the sizes given (the rest in
//                                               one last chunk)
//   holder-probe stat SOCKET [--line-probe]
//   holder-probe write SOCKET TEXT | resize SOCKET COLS ROWS
//   holder-probe signal SOCKET N              N as the wire numbers it
//   holder-probe kill-tree SOCKET
//   holder-probe follow SOCKET [--from N] [--for SECONDS]
//                                               payload bytes to standard
//                                               output, "offset length" per
//                                               frame to standard error
//   holder-probe type SOCKET                  standard input as input frames
//   holder-probe output SOCKET [--from N]       "offset length" per run
//   holder-probe ping FOLDER [--engine-pid N]   (without the option the
//                                               probe's own pid is sent)
//   holder-probe launch-spec FOLDER SPEC [--engine-pid N]
//                                               asks the manager to host the
//                                               session of that launch file
//   holder-probe shutdown FOLDER                shutdown-if-idle
//   holder-probe launch FOLDER SESSION [--telemetry STATE]
//                                               the pid that holds the
//                                               session (with --telemetry
//                                               the recorder runs as the
//                                               engine's, under STATE)
//   holder-probe job-plist LABEL [NAME=VALUE...] -- ARGS...
//                                               the description a detached
//                                               job is submitted with
//
// Results go to standard output with a line feed; an error prints its display
// text and exits with status 1; a misused command line exits with status 2.

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/holder/client.hpp"
#include "pemu/engine/holder/launcher.hpp"
#include "pemu/engine/holder/manager_client.hpp"
#include "pemu/engine/holder/output_stream.hpp"
#include "pemu/engine/holder/paths.hpp"
#include "pemu/engine/holder/protocol.hpp"
#include "pemu/engine/telemetry/holder_state_dir.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/pty/detached.hpp"
#include "pemu/record/record.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/term/replies.hpp"

namespace {

using namespace pemu::engine;

// Writes to standard error, keeping standard output for results, and returns the exit status so
// that a caller can write "return usage()".
int usage() {
    std::fputs(
        "usage: holder-probe safe-dir PATH\n"
        "       holder-probe exit-marker encode JSON | exit-marker drain [CHUNK...]\n"
        "       holder-probe stat SOCKET [--line-probe]\n"
        "       holder-probe write SOCKET TEXT | resize SOCKET COLS ROWS\n"
        "       holder-probe signal SOCKET N | kill-tree SOCKET | type SOCKET\n"
        "       holder-probe follow SOCKET [--from N] [--for SECONDS]\n"
        "       holder-probe output SOCKET [--from N]\n"
        "       holder-probe ping FOLDER [--engine-pid N]\n"
        "       holder-probe launch-spec FOLDER SPEC [--engine-pid N]\n"
        "       holder-probe shutdown FOLDER\n"
        "       holder-probe launch FOLDER SESSION [--telemetry STATE]\n"
        "       holder-probe job-plist LABEL [NAME=VALUE...] -- ARGS...\n",
        stderr);
    return 2;
}

// Writes by length because a string_view need not end in a zero byte and may hold one in the
// middle.
void print_line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

// The error text goes to standard output, where a result would have been; the status 1 is what
// tells them apart.
int fail(std::string_view text) {
    print_line(text);
    return 1;
}

// Printable ASCII as it is, a backslash doubled, every other byte as \xHH.
std::string escaped(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        // Goes through unsigned char because a plain char may be signed: byte 0xff would otherwise
        // be negative, fail the range test as -1 and be printed with more than two hex digits.
        const auto b = static_cast<unsigned char>(c);
        if (b == '\\') {
            out += "\\\\";
        } else if (b >= 0x20 && b < 0x7f) {
            out.push_back(c);
        } else {
            // Room for the backslash, the x, two digits and the closing zero.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        }
    }
    return out;
}

// Takes the whole text or nothing: "12x", "-1", "+1", an empty text and a value beyond 64 bits all
// give nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Repeats the read because a pipe may hand over fewer bytes than asked for. A result shorter than
// count means that the input ended or a read failed, and exit_marker relies on that to stop.
std::string read_exactly(std::size_t count) {
    std::string out;
    char buffer[65536];
    while (out.size() < count) {
        const std::size_t want = std::min(sizeof buffer, count - out.size());
        const ssize_t n = ::read(0, buffer, want);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// The drain form shows how the marker is found when output arrives in pieces. With "drain 3 5" and
// ten bytes of input, the rounds read 3, 5 and 2 bytes.
int exit_marker(const std::vector<std::string_view>& args) {
    if (args.size() == 2 && args[0] == "encode") {
        auto status = pemu::record::read_bytes<HolderExitStatus>(args[1]);
        if (!status) return fail(status.error().display());
        print_line(escaped(HolderExitMarker::encode(*status)));
        return 0;
    }
    if (args.empty() || args[0] != "drain") return usage();
    // All sizes are parsed before standard input is touched, so a bad one ends in the usage text
    // with nothing consumed.
    std::vector<std::size_t> chunks;
    for (std::size_t i = 1; i < args.size(); ++i) {
        auto n = number(args[i]);
        if (!n) return usage();
        chunks.push_back(static_cast<std::size_t>(*n));
    }
    // Minus one as size_t is the largest value there is, so read_exactly runs until the input
    // ends.
    chunks.push_back(static_cast<std::size_t>(-1));  // the rest
    std::string pending;
    std::string output;
    std::optional<HolderExitStatus> status;
    for (const std::size_t chunk : chunks) {
        const std::string bytes = read_exactly(chunk);
        // pending outlives the round, so whatever drain leaves in it is looked at again together
        // with the next chunk. A marker split between two chunks depends on this.
        pending += bytes;
        auto drained = HolderExitMarker::drain(pending);
        output += drained.output;
        // A round without a status must not wipe out one found earlier.
        if (drained.status) status = drained.status;
        // A short chunk means the input is over. The test comes after the drain so that the last
        // bytes are still processed; a chunk size of 0 is never short and simply drains once more.
        if (bytes.size() < chunk) break;
    }
    // Exactly two lines come out: escaping turns line feeds in the output into \x0a, and the
    // second line is the status or null.
    print_line(escaped(output));
    print_line(status ? pemu::record::write_text(*status) : "null");
    return 0;
}

int output(const std::vector<std::string_view>& args) {
    if (args.empty()) return usage();
    std::optional<std::uint64_t> from;
    if (args.size() == 3 && args[1] == "--from") {
        from = number(args[2]);
        if (!from) return usage();
    } else if (args.size() != 1) {
        return usage();
    }
    // There are three outcomes: an error, a successful call that yields no stream, and a stream.
    // The first two both end with status 1 but print different texts.
    auto opened = HolderOutputStream::open(std::string(args[0]), from);
    if (!opened) return fail(opened.error().display());
    if (!*opened) return fail("no output stream");
    HolderOutputStream& stream = **opened;
    print_line("start " + std::to_string(stream.start_offset()) +
               (stream.resumed() ? " resumed" : ""));
    std::string run;
    while (true) {
        // An empty offset ends the command with status 0, where follow would keep waiting. Any
        // error ends it with status 1; follow's exception for stream_ended does not exist here.
        auto offset = stream.next_run_into(std::chrono::seconds(5), 524'288, run);
        if (!offset) return fail(offset.error().display());
        if (!*offset) return 0;
        print_line(std::to_string(**offset) + " " + std::to_string(run.size()));
        // Standard output to a pipe is buffered, so without this a reader would not see the line
        // when the run arrives.
        std::fflush(stdout);
    }
}

// One request to a session socket; its reply's JSON, or the error.
int drive(std::string_view socket, const HolderRequest& request) {
    auto reply = HolderClient(std::string(socket)).request(request);
    if (!reply) return fail(reply.error().display());
    print_line(pemu::record::write_text(*reply));
    return 0;
}

// Fills in just the fields its operation uses and sends the request through drive. Each branch
// checks the argument count before it indexes, and args[0], the socket, exists because main
// demands at least one operand.
int drive_command(std::string_view command, const std::vector<std::string_view>& args) {
    HolderRequest request;
    // A plain "stat SOCKET" is handled in main and does not get here.
    if (command == "stat" && args.size() == 2 && args[1] == "--line-probe") {
        request.op = HolderOperation::stat;
        request.line_probe = true;
    } else if (command == "write" && args.size() == 2) {
        request.op = HolderOperation::write;
        // The text travels inside JSON, which cannot hold arbitrary bytes, hence base64.
        request.data = pemu::term::base64_encode(args[1]);
    } else if (command == "resize" && args.size() == 3) {
        const auto cols = number(args[1]);
        const auto rows = number(args[2]);
        // Checked before the casts to 16 bits, where 65536 would turn into 0. Zero itself is
        // passed on.
        if (!cols || !rows || *cols > 65535 || *rows > 65535) return usage();
        request.op = HolderOperation::resize;
        request.cols = static_cast<std::uint16_t>(*cols);
        request.rows = static_cast<std::uint16_t>(*rows);
    } else if (command == "signal" && args.size() == 2) {
        const auto sig = number(args[1]);
        // The limit is the largest 32-bit signed value, so the cast below keeps the number;
        // negative ones were already refused by number().
        if (!sig || *sig > 2147483647) return usage();
        request.op = HolderOperation::signal;
        request.sig = static_cast<std::int32_t>(*sig);
    } else if (command == "kill-tree" && args.size() == 1) {
        request.op = HolderOperation::kill_tree;
    } else {
        return usage();
    }
    return drive(args[0], request);
}

// Keeps the two outputs apart: payload bytes go to standard output unchanged, while the start line
// and the frame offsets go to standard error.
int follow(const std::vector<std::string_view>& args) {
    if (args.empty()) return usage();
    std::optional<std::uint64_t> from;
    std::optional<std::uint64_t> seconds;
    // The socket plus option pairs always makes an odd count, which also keeps args[i + 1] in
    // range. An option given twice takes its last value.
    if (args.size() % 2 != 1) return usage();
    for (std::size_t i = 1; i < args.size(); i += 2) {
        const auto value = number(args[i + 1]);
        if (!value) return usage();
        if (args[i] == "--from") {
            from = value;
        } else if (args[i] == "--for") {
            seconds = value;
        } else {
            return usage();
        }
    }
    auto opened = HolderOutputStream::open(std::string(args[0]), from);
    if (!opened) return fail(opened.error().display());
    if (!*opened) return fail("no output stream");
    HolderOutputStream& stream = **opened;
    std::fprintf(stderr, "start %llu%s\n", static_cast<unsigned long long>(stream.start_offset()),
                 stream.resumed() ? " resumed" : "");
    // Without --for the limit is a billion seconds, about 31 years, which still fits a 64-bit
    // clock counting nanoseconds.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::seconds(seconds.value_or(1'000'000'000));
    std::string frame;
    while (std::chrono::steady_clock::now() < until) {
        // Emptied each round so that the size printed below belongs to this frame alone.
        frame.clear();
        // The short wait brings control back to the deadline test even when the session is silent.
        auto offset = stream.read_frame_into(std::chrono::milliseconds(100), frame);
        // The holder shuts the stream down when the session ends.
        if (!offset) {
            if (offset.error().mark() == HolderError::Mark::stream_ended) return 0;
            return fail(offset.error().display());
        }
        // No frame came in this wait, which is not an end: go round again and check the time.
        if (!*offset) continue;
        std::fwrite(frame.data(), 1, frame.size(), stdout);
        // Flushed before the offset line, so whoever sees that line on standard error can already
        // read the frame's bytes.
        std::fflush(stdout);
        std::fprintf(stderr, "%llu %zu\n", static_cast<unsigned long long>(**offset), frame.size());
    }
    return 0;
}

// Each read becomes one frame, so the frame borders follow the way the input arrives. A file of
// 150,000 bytes needs at least three frames, since one holds at most 65,536.
int type(const std::vector<std::string_view>& args) {
    if (args.size() != 1) return usage();
    auto opened = HolderInputStream::connect_version(std::string(args[0]), 1);
    if (!opened) return fail(opened.error().display());
    if (!*opened) return fail("no input stream");
    std::string chunk(65'536, '\0');
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
        // The end of the input and a failed read both finish with status 0.
        if (n <= 0) return 0;
        auto sent = (*opened)->send(InputFrameKind::bytes, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        if (!sent) return fail(sent.error().display());
    }
}

// Starts /bin/sh in the root directory at 80 by 24 through the launcher directly, without the
// manager that launch-spec asks.
int launch(const std::vector<std::string_view>& args) {
    if (args.size() != 2 && !(args.size() == 4 && args[2] == "--telemetry")) return usage();
    if (args.size() == 4) {
        const std::string state(args[3]);
        // Comes before the launch so that the recorder and the state folder are in place when the
        // holder starts. The folder is set only if init reports success, and the launch goes ahead
        // either way.
        if (pemu::telemetry::init(pemu::telemetry::ProcessKind::engine, state)) {
            telemetry::set_holder_state_dir(state);
        }
    }
    const HolderPaths paths(args[0], std::string(args[1]));
    HolderLaunchSpec spec;
    // The id is taken back from paths, not from the argument, so the socket and log names built
    // from it agree with paths.
    spec.session_id = paths.session_id();
    spec.socket_path = paths.directory() + "/" + spec.session_id + ".sock";
    spec.pid_file_path = paths.pid_file();
    spec.log_file_path = paths.directory() + "/" + spec.session_id + ".log";
    spec.argv = {"/bin/sh"};
    spec.cwd = "/";
    spec.cols = 80;
    spec.rows = 24;
    auto pid = HolderLauncher::launch(HolderLauncher::default_executable_path(), paths, spec);
    // The status is kept instead of returning through fail(), because the flushes below have to
    // run after a failed launch as well.
    const int status = pid ? 0 : 1;
    if (pid) {
        print_line(std::to_string(*pid));
    } else {
        print_line(pid.error().display());
    }
    // Shows the pid or the error before the telemetry flush, which may take up to two seconds.
    std::fflush(stdout);
    pemu::telemetry::flush(std::chrono::seconds(2));
    return status;
}

// A manager request as it is: the op, the launch description, and the engine pid when given.
int manager_request(std::string_view folder, HolderManagerOperation op,
                    std::optional<HolderLaunchSpec> spec, std::optional<std::int32_t> engine) {
    HolderManagerRequest request;
    request.op = op;
    request.spec = std::move(spec);
    request.engine_pid = engine;
    auto pid = HolderManagerClient(HolderManagerPaths(folder).socket()).request(request);
    // A refusal already carries the manager's whole text.
    if (!pid && pid.error().kind() == HolderError::Kind::rejected) return fail(pid.error().message());
    // Errors of other kinds are printed through display() instead of the bare message.
    if (!pid) return fail(pid.error().display());
    print_line(std::to_string(*pid));
    return 0;
}

// "--engine-pid N" at `at`, or nothing there; false when it is malformed.
bool engine_option(const std::vector<std::string_view>& args, std::size_t at,
                   std::optional<std::int32_t>& engine) {
    // No option is valid and leaves engine unset, so the request goes out without an engine pid.
    if (args.size() == at) return true;
    if (args.size() != at + 2 || args[at] != "--engine-pid") return false;
    // Parsed as a signed 32-bit value, unlike number(): a minus sign is accepted, and a value that
    // does not fit is refused, not cut off.
    std::int32_t value = 0;
    const auto text = args[at + 1];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    engine = value;
    return true;
}

int launch_spec(const std::vector<std::string_view>& args) {
    std::optional<std::int32_t> engine;
    // The count is tested first since folder and file are needed in any case; the option may then
    // start at index 2, so only two or four arguments pass.
    if (args.size() < 2 || !engine_option(args, 2, engine)) return usage();
    // The file is read and decoded here before the manager is contacted, so a missing or malformed
    // file fails without a request being sent.
    auto bytes = pemu::platform::read_file(std::string(args[1]));
    if (!bytes) return fail(bytes.error().message);
    auto spec = pemu::record::read_bytes<HolderLaunchSpec>(*bytes);
    if (!spec) return fail(spec.error().display());
    return manager_request(args[0], HolderManagerOperation::launch, std::move(*spec), engine);
}

int job_plist(const std::vector<std::string_view>& args) {
    if (args.empty()) return usage();
    const std::string label(args.front());
    pemu::pty::detached::EnvList env;
    std::size_t i = 1;
    // Stops at the first "--"; a later one belongs to the program's own arguments.
    for (; i < args.size() && args[i] != "--"; ++i) {
        // Splits at the first equals sign: "A=b=c" gives the name A and the value "b=c", and "A="
        // gives an empty value. A missing sign or an empty name is misuse.
        const auto eq = args[i].find('=');
        if (eq == std::string_view::npos || eq == 0) return usage();
        env.emplace_back(std::string(args[i].substr(0, eq)), std::string(args[i].substr(eq + 1)));
    }
    // Reaching the end means there was no "--", so the program cannot be told from the
    // environment. The check also keeps the iterator arithmetic below within args.
    if (i == args.size()) return usage();
    const std::vector<std::string> program(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                           args.end());
    const std::string text = pemu::pty::detached::description(label, program, env);
    // Written without the line feed that print_line would add, so the output is the description
    // byte for byte.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Every command takes at least one operand, so args is never empty from here on.
    if (argc < 3) return usage();
    const std::string_view command = argv[1];
    // These are views into argv, which lasts as long as the process, so the handlers can pass them
    // around without copying.
    std::vector<std::string_view> args(argv + 2, argv + argc);
    if (command == "safe-dir" && args.size() == 1) {
        print_line(safe_directory(args[0]));
        return 0;
    }
    if (command == "exit-marker") return exit_marker(args);
    // Has to stand before the general branch for session commands below, which would answer a stat
    // without --line-probe with the usage text.
    if (command == "stat" && args.size() == 1) {
        auto stat = HolderClient(std::string(args[0])).stat();
        if (!stat) return fail(stat.error().display());
        print_line(pemu::record::write_text(*stat));
        return 0;
    }
    if (command == "output") return output(args);
    if (command == "follow") return follow(args);
    if (command == "type") return type(args);
    if (command == "stat" || command == "write" || command == "resize" || command == "signal" ||
        command == "kill-tree") {
        return drive_command(command, args);
    }
    // Three operands are the folder and the option with its value, so the option is looked for at
    // index 1. The form without it is handled further down by the client's own ping().
    if (command == "ping" && args.size() == 3) {
        std::optional<std::int32_t> engine;
        if (!engine_option(args, 1, engine)) return usage();
        return manager_request(args[0], HolderManagerOperation::ping, std::nullopt, engine);
    }
    if (command == "launch-spec") return launch_spec(args);
    if (command == "shutdown" && args.size() == 1) {
        // Success prints the pid from the manager's reply, as ping and launch-spec do.
        return manager_request(args[0], HolderManagerOperation::shutdown_if_idle, std::nullopt,
                               std::nullopt);
    }
    if (command == "ping" && args.size() == 1) {
        auto pid = HolderManagerClient(HolderManagerPaths(args[0]).socket()).ping();
        if (!pid) return fail(pid.error().display());
        print_line(std::to_string(*pid));
        return 0;
    }
    if (command == "launch") return launch(args);
    if (command == "job-plist") return job_plist(args);
    // Reached by an unknown command, and also by safe-dir, ping or shutdown with the wrong number
    // of operands, since their conditions include the count.
    return usage();
}
