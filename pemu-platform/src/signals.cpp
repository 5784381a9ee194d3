/*
 * Translates signals between this host's numbers, the wire numbers and their names, using one
 * table for every direction. A row whose local number is 0 has no counterpart on this host. A
 * signal that cannot be translated comes back as an empty result and is not passed through
 * unchanged.
 */
#include "pemu/platform/signals.hpp"

#include <array>
#include <csignal>

namespace pemu::platform::signals {
namespace {

// The wire numbering is that of macOS (BSD). Two of its signals do not exist
// here and stay untranslatable.
constexpr std::array<SignalRow, 31> rows{{
    {"SIGHUP", SIGHUP, 1},      {"SIGINT", SIGINT, 2},        {"SIGQUIT", SIGQUIT, 3},
    {"SIGILL", SIGILL, 4},      {"SIGTRAP", SIGTRAP, 5},      {"SIGABRT", SIGABRT, 6},
    {"SIGEMT", 0, 7},           {"SIGFPE", SIGFPE, 8},        {"SIGKILL", SIGKILL, 9},
    {"SIGBUS", SIGBUS, 10},     {"SIGSEGV", SIGSEGV, 11},     {"SIGSYS", SIGSYS, 12},
    {"SIGPIPE", SIGPIPE, 13},   {"SIGALRM", SIGALRM, 14},     {"SIGTERM", SIGTERM, 15},
    {"SIGURG", SIGURG, 16},     {"SIGSTOP", SIGSTOP, 17},     {"SIGTSTP", SIGTSTP, 18},
    {"SIGCONT", SIGCONT, 19},   {"SIGCHLD", SIGCHLD, 20},     {"SIGTTIN", SIGTTIN, 21},
    {"SIGTTOU", SIGTTOU, 22},   {"SIGIO", SIGIO, 23},         {"SIGXCPU", SIGXCPU, 24},
    {"SIGXFSZ", SIGXFSZ, 25},   {"SIGVTALRM", SIGVTALRM, 26}, {"SIGPROF", SIGPROF, 27},
    {"SIGWINCH", SIGWINCH, 28}, {"SIGINFO", 0, 29},           {"SIGUSR1", SIGUSR1, 30},
    {"SIGUSR2", SIGUSR2, 31},
}};

}  // namespace

// The span covers static storage and stays valid for the whole run. It includes the rows whose
// local number is 0, which a caller walking it must expect.
std::span<const SignalRow> table() noexcept { return rows; }

// Wire 30 gives the host's SIGUSR1, while wire 7 (SIGEMT) and numbers outside the table give
// nothing.
std::optional<int> from_wire(int wire) noexcept {
    for (const auto& row : rows) {
        if (row.wire == wire) {
            if (row.local == 0) return std::nullopt;
            return row.local;
        }
    }
    return std::nullopt;
}

std::optional<int> to_wire(int local) noexcept {
    // Without this test, 0 would match the SIGEMT row and be sent as 7.
    if (local <= 0) return std::nullopt;
    for (const auto& row : rows) {
        if (row.local == local) return row.wire;
    }
    return std::nullopt;
}

std::string_view name_of(int local) noexcept {
    if (local <= 0) return {};
    for (const auto& row : rows) {
        if (row.local == local) return row.name;
    }
    return {};
}

std::optional<int> by_name(std::string_view name) noexcept {
    for (const auto& row : rows) {
        // Returning 0 for SIGINFO would be harmful, since kill treats signal 0 as a mere existence
        // probe.
        if (row.local == 0) continue;
        // Accepts "SIGTERM" and "TERM" alike, in upper case only. Each name in the table starts
        // with "SIG", so substr(3) stays within it.
        if (row.name == name || row.name.substr(3) == name) return row.local;
    }
    return std::nullopt;
}

}  // namespace pemu::platform::signals
