/*
 * Turns an argument list into one run of the program and its exit status. The list is matched to a
 * mode, the process leaves its terminal for the manager, spec and usage modes, and dispatch then
 * calls the function that serves the mode. The manager and spec modes end through finish_run,
 * which reports a failure and flushes telemetry on both outcomes. Settings are gathered for
 * manager mode alone, from options and the environment, and a malformed number among them reads as
 * unset instead of stopping the start.
 */
#include "pemu/holder/entry.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "pemu/engine/holder/group_guard.hpp"
#include "pemu/engine/holder/manager_server.hpp"
#include "pemu/engine/holder/protocol.hpp"
#include "pemu/engine/holder/relay.hpp"
#include "pemu/engine/holder/server.hpp"
#include "pemu/platform/allocator.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/fatal.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/platform/program_path.hpp"
#include "pemu/pty/account_lookup.hpp"
#include "pemu/record/record.hpp"
#include "pemu/telemetry/panic.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::holder {

namespace {

namespace procs = platform::processes;

constexpr auto final_flush = std::chrono::seconds(1);

// The kinds of a holder error as telemetry names them.
std::string_view error_kind_field(engine::HolderError::Kind kind) {
    switch (kind) {
        case engine::HolderError::Kind::invalid_request:
            return "invalid_request";
        case engine::HolderError::Kind::transport:
            return "transport";
        case engine::HolderError::Kind::rejected:
            return "rejected";
        case engine::HolderError::Kind::launch:
            return "launch";
    }
    // Reached only by a value outside the enumerators. Without a default case, a compiler that
    // warns about unhandled enumerators can point at a new kind.
    return "transport";
}

// The end of the two long-lived modes: the error line and event, the flush.
int finish_run(const engine::HolderResult<void>& outcome) {
    if (!outcome) {
        platform::diagnostic(outcome.error().display());
        // The event carries the kind alone; the full error text goes to the diagnostic. It has to
        // be recorded before the flush below to be part of it.
        telemetry::record("holder.manager_failed", telemetry::Level::incident,
                          {{"kind", telemetry::Value::static_text(telemetry::StaticText(
                                        error_kind_field(outcome.error().kind())))}});
        telemetry::flush(final_flush);
        return 1;
    }
    telemetry::flush(final_flush);
    return 0;
}

// Needs exactly one value, so both an empty list and "1", "2" return 1 before any lookup. The
// reply is complete before the write, so a failed lookup leaves standard output empty.
int run_account_facts(const std::vector<std::string>& values) {
    // Every failure here is silent: the caller reads an empty reply.
    if (values.size() != 1) return 1;
    auto uid = pty::process_facts::account::parse_uid(values[0]);
    if (!uid) return 1;
    const std::string reply = pty::process_facts::account::account_reply(*uid);
    if (reply.empty()) return 1;
    if (!platform::write_all(STDOUT_FILENO, reply)) return 1;
    return 0;
}

// A file that cannot be read stays in place; one that does not parse is already removed, because
// the removal comes before the parsing. A failed removal does not stop the session.
int run_spec(const std::string& path) {
    auto bytes = platform::read_file(path);
    if (!bytes) {
        platform::diagnostic("read " + path + ": " + bytes.error().message);
        return 1;
    }
    // The launch file is consumed by its first reader.
    (void)platform::remove_file(path);
    auto spec = record::read_bytes<engine::HolderLaunchSpec>(*bytes);
    if (!spec) {
        platform::diagnostic("spec did not parse: " + spec.error().display());
        return 1;
    }
    return finish_run(engine::HolderServer::run(std::move(*spec)));
}

// Falls back to the program name from the command line when the platform cannot tell the
// executable's path, and to an empty string when the list is empty too.
int run_relay(const std::vector<std::string>& args, const std::vector<std::string>& values) {
    const std::string executable =
        platform::current_executable().value_or(args.empty() ? std::string() : args.front());
    if (auto relayed = engine::run_relay(executable, values); !relayed) {
        platform::diagnostic("relay: " + relayed.error().message);
        return 1;
    }
    return 0;
}

// A fatal error on request (PEMU_TEST_FATAL_ERROR), for the tests of what
// the fatal-error path records. Not inlined, so that the stack names it.
[[noreturn]] __attribute__((noinline)) void fail_as_tests_ask() {
    platform::diagnostic("a fatal error, as PEMU_TEST_FATAL_ERROR asks");
    platform::fatal_error();
}

int run_manager(const ManagerOptions& options) {
    // Before any lane starts: each session's lanes would otherwise take
    // arenas of their own, and a burst of large output lines (log batches
    // and frames of megabytes) would leave every arena at its high-water
    // mark; blocks from 128 KiB get pages of their own, given back when freed.
    platform::allocator::limit_arenas(4);
    platform::allocator::map_blocks_from(128 * 1024);
    // Telemetry is optional: with no folder given, or when its start fails, the manager runs on
    // without the panic hook.
    if (options.telemetry_state_dir &&
        telemetry::init(telemetry::ProcessKind::holder, *options.telemetry_state_dir)) {
        telemetry::panic::install_panic_hook();
    }
    // Comes after the telemetry start, so that the path under test has something to record with,
    // and before the server exists.
    if (options.fatal_error_test) fail_as_tests_ask();
    (void)procs::raise_fd_limit();
    engine::HolderManagerServer server(options.folder, options.idle);
    server.with_engine(options.engine_pid, options.abandon)
        .with_agent_launcher(options.agent_launcher)
        .with_group_guard(true);
    return finish_run(server.run());
}

// The one place each mode is served.
int dispatch(const CommandLine& line, const std::vector<std::string>& args) {
    switch (line.mode) {
        case Mode::account_facts:
            return run_account_facts(line.values);
        case Mode::group_guard:
            return engine::group_guard_main();
        case Mode::relay:
            return run_relay(args, line.values);
        case Mode::manager:
            // at(0) cannot throw here or for the spec: match_command_line gives these two modes
            // exactly one value. The account facts and relay lists may be empty, so they are
            // passed on whole.
            return run_manager(manager_options(args, line.values.at(0)));
        case Mode::spec:
            return run_spec(line.values.at(0));
        case Mode::usage:
            break;
    }
    platform::diagnostic_as_is(usage_line);
    return exit_usage;
}

}  // namespace

std::optional<std::string> option_value(const std::vector<std::string>& args,
                                        std::string_view name) {
    // Element 0 is the program. Values are scanned like names: in "h", "--spec", "--manager", "x"
    // a search for --manager stops at index 2 and gives "x".
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] != name) continue;
        if (i + 1 < args.size()) return args[i + 1];
        return std::nullopt;
    }
    return std::nullopt;
}

// The first three modes count only at index 1, while --manager and --spec are found anywhere. The
// order decides between them: a line holding both runs the manager, wherever --spec stands.
CommandLine match_command_line(const std::vector<std::string>& args) {
    const std::size_t count = args.size();
    if (count >= 2 && args[1] == "--account-facts") {
        return {Mode::account_facts, {args.begin() + 2, args.end()}};
    }
    if (count == 2 && args[1] == "--group-guard") return {Mode::group_guard, {}};
    if (count >= 2 && args[1] == "--relay") return {Mode::relay, {args.begin() + 2, args.end()}};
    if (auto folder = option_value(args, "--manager")) return {Mode::manager, {*folder}};
    if (auto path = option_value(args, "--spec")) return {Mode::spec, {*path}};
    return {Mode::usage, {}};
}

std::chrono::nanoseconds duration_setting(const char* text, std::chrono::nanoseconds fallback) {
    if (text == nullptr) return fallback;
    const std::string_view view(text);
    double seconds = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), seconds);
    // The whole text must be used up, so "5s" falls back. from_chars skips no leading space and
    // takes no plus sign, so " 5" and "+5" fall back as well.
    if (error != std::errc() || end != view.data() + view.size() || view.empty()) return fallback;
    // from_chars reads "inf" and "nan" without an error, so they have to be turned away here.
    if (!std::isfinite(seconds) || seconds < 0) return fallback;
    // "2.5" becomes 2500000000. Rounding keeps a product that lands just below a whole nanosecond
    // from losing it in the cast.
    const double nanos = std::round(seconds * 1e9);
    // The largest 64-bit value has no exact double and becomes 2^63, one too many, hence >= and
    // not >. "1e10" gives 1e19 and falls back before the cast, which would be undefined.
    if (nanos >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return fallback;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

std::optional<std::int32_t> parse_engine_pid(std::string_view text) {
    // from_chars takes a minus but no plus, so the plus is dropped first: "+42" is read as "42".
    // Without the second check "+-7" would pass as -7.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

ManagerOptions manager_options(const std::vector<std::string>& args, std::string folder) {
    ManagerOptions options;
    options.folder = std::move(folder);
    options.telemetry_state_dir = option_value(args, "--telemetry-state-dir");
    options.idle = duration_setting(std::getenv("PEMU_HOLDER_IDLE_SECONDS"), default_idle);
    // A malformed id leaves engine_pid empty, the same as when the option is absent.
    if (auto pid = option_value(args, "--engine-pid")) options.engine_pid = parse_engine_pid(*pid);
    options.abandon = duration_setting(std::getenv("PEMU_HOLDER_ABANDON_SECONDS"), default_abandon);
    options.agent_launcher = option_value(args, "--agent-launcher");
    const char* fatal = std::getenv("PEMU_TEST_FATAL_ERROR");
    options.fatal_error_test = fatal != nullptr && *fatal != '\0';
    return options;
}

int run(const std::vector<std::string>& args) {
    platform::set_program_name("pemu-holder");
    const CommandLine line = match_command_line(args);
    // Done before dispatch, so that a server starts already detached. The first three modes keep
    // the session and the SIGHUP handling they were started with.
    switch (line.mode) {
        case Mode::account_facts:
        case Mode::relay:
        case Mode::group_guard:
            break;
        case Mode::manager:
        case Mode::spec:
        case Mode::usage:
            // Long-lived modes outlive the terminal and the shell that started them.
            procs::become_session_leader();
            procs::ignore_signal(SIGHUP);
            break;
    }
    return dispatch(line, args);
}

}  // namespace pemu::holder
