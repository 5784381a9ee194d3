// telemetry-probe FOLDER [N [exit]]: starts the recorder as the engine does
// with FOLDER as its state folder, records N events "telemetry.test" (default
// 0) and flushes. Prints the spool folder, or "off" when telemetry stays off.
// With "exit" it does not flush: it returns from main while another thread
// keeps recording "telemetry.racing", as a daemon's threads may at exit.
// telemetry-probe FOLDER health MS: registers the gauge "probe" (7), counts
// "probe.count" three times, runs the health sampler every MS milliseconds
// for three windows and flushes.
// telemetry-probe FOLDER panic: installs the fatal-error hook, then lets an
// exception escape a thread, which ends the process.
// telemetry-probe FOLDER fatal: installs the hook, then a thread takes the
// tree's fatal-error path.
// telemetry-probe FOLDER reported|term|json-member|json-kind: the same, the
// fatal error raised through a function that reports it for its caller: one
// of the probe's own, the terminal state's internal-fault report, a missing
// JSON member, a JSON value of another kind.
// telemetry-probe FOLDER crash-scan DIR: records the new crash reports of
// DIR as the daemon's watcher does, flushes and prints how many.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include "pemu/json/value.hpp"
#include "pemu/platform/fatal.hpp"
#include "pemu/term/grid/fatal.hpp"
#include "pemu/telemetry/crash_reports.hpp"
#include "pemu/telemetry/health.hpp"
#include "pemu/telemetry/metrics.hpp"
#include "pemu/telemetry/panic.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace {

constexpr std::chrono::seconds flush_wait{5};
// The queue holds 8192 events; flushing well before that keeps a long run
// from dropping any.
constexpr std::uint64_t flush_every = 4096;

}  // namespace

namespace {

// Not inlined, so that the stack names it.
[[noreturn]] __attribute__((noinline)) void fail_in_probe() {
    throw pemu::telemetry::panic::FatalError("probe secret: this message stays on the machine");
}

[[noreturn]] __attribute__((noinline)) void fail_fatally_in_probe() {
    std::fputs("telemetry-probe: probe secret: an impossible state\n", stderr);
    pemu::platform::fatal_error();
}

// A report made for the caller, as the tree's reporting helpers make them.
[[noreturn]] __attribute__((noinline, noipa)) void report_for_caller(
    std::string_view message, std::source_location where = std::source_location::current()) {
    std::fprintf(stderr, "telemetry-probe: %.*s\n", static_cast<int>(message.size()), message.data());
    pemu::platform::fatal_error_for(where, pemu::platform::reporter_address(&report_for_caller));
}

[[noreturn]] __attribute__((noinline)) void fail_through_a_report() {
    report_for_caller("probe secret: an impossible state");
}

[[noreturn]] __attribute__((noinline)) void fail_in_terminal_state_check() {
    pemu::term::fatal("probe secret: out of bounds access");
}

// What the probe reads is opaque to the optimiser, as a parsed value is.
pemu::json::Value opaque(pemu::json::Value value) {
    static volatile bool keep = true;
    return keep ? value : pemu::json::Value();
}

[[noreturn]] __attribute__((noinline)) void fail_on_a_missing_member() {
    std::fputs("telemetry-probe: probe secret: a member taken for granted\n", stderr);
    const pemu::json::Value object = opaque(pemu::json::Value(pemu::json::Object{}));
    (void)object.as_object().at("absent");
    std::abort();
}

[[noreturn]] __attribute__((noinline)) void fail_on_a_value_of_another_kind() {
    std::fputs("telemetry-probe: probe secret: a kind taken for granted\n", stderr);
    const pemu::json::Value number = opaque(pemu::json::Value(7.5));
    (void)number.as_string();
    std::abort();
}

[[noreturn]] void panic_in_a_thread(const char* folder, void (*fail)()) {
    using namespace pemu::telemetry;
    if (!init(ProcessKind::engine, folder)) {
        std::printf("off\n");
        std::exit(0);
    }
    panic::install_panic_hook();
    std::thread(fail).join();
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pemu::telemetry;
    if (argc == 3 && std::string_view(argv[2]) == "panic")
        panic_in_a_thread(argv[1], fail_in_probe);
    if (argc == 3 && std::string_view(argv[2]) == "fatal")
        panic_in_a_thread(argv[1], fail_fatally_in_probe);
    if (argc == 3 && std::string_view(argv[2]) == "reported")
        panic_in_a_thread(argv[1], fail_through_a_report);
    if (argc == 3 && std::string_view(argv[2]) == "term")
        panic_in_a_thread(argv[1], fail_in_terminal_state_check);
    if (argc == 3 && std::string_view(argv[2]) == "json-member")
        panic_in_a_thread(argv[1], fail_on_a_missing_member);
    if (argc == 3 && std::string_view(argv[2]) == "json-kind")
        panic_in_a_thread(argv[1], fail_on_a_value_of_another_kind);
    if (argc == 4 && std::string_view(argv[2]) == "crash-scan") {
        if (!init(ProcessKind::engine, argv[1])) {
            std::printf("off\n");
            return 0;
        }
        const std::size_t recorded = crash_reports::scan(argv[3], argv[1]);
        flush(flush_wait);
        std::printf("%zu\n", recorded);
        return 0;
    }
    if (argc < 2 || argc > 4 ||
        (argc == 4 && std::string_view(argv[3]) != "exit" && std::string_view(argv[2]) != "health")) {
        std::fprintf(stderr, "usage: telemetry-probe FOLDER [N [exit]] | FOLDER health MS | FOLDER panic | FOLDER fatal|reported|term|json-member|json-kind | FOLDER crash-scan DIR\n");
        return 2;
    }
    std::uint64_t count = 0;
    const bool health = argc == 4 && std::string_view(argv[2]) == "health";
    if (argc >= 3 && !health) {
        const std::string_view text(argv[2]);
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
        if (ec != std::errc() || end != text.data() + text.size()) {
            std::fprintf(stderr, "telemetry-probe: N must be a whole number\n");
            return 2;
        }
    }
    if (!init(ProcessKind::engine, argv[1])) {
        std::printf("off\n");
        return 0;
    }
    if (health) {
        const std::chrono::milliseconds interval(std::stoul(argv[3]));
        health::register_gauge("probe", [] { return Value::u64(7); });
        for (int i = 0; i < 3; ++i) metrics::count("probe.count", 1);
        health::start_health_sampler(interval);
        std::this_thread::sleep_for(interval * 3 + interval / 2);
        flush(flush_wait);
        std::printf("%s/telemetry/spool\n", argv[1]);
        return 0;
    }
    if (argc == 4) {
        std::thread([] {
            for (;;) {
                record("telemetry.racing", Level::info, {});
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }).detach();
        for (std::uint64_t i = 0; i < count; ++i) {
            record("telemetry.test", Level::info, {{"index", Value::u64(i)}});
        }
        std::printf("%s/telemetry/spool\n", argv[1]);
        return 0;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        record("telemetry.test", Level::info, {{"index", Value::u64(i)}});
        if ((i + 1) % flush_every == 0) flush(flush_wait);
    }
    flush(flush_wait);
    std::printf("%s/telemetry/spool\n", argv[1]);
    return 0;
}
