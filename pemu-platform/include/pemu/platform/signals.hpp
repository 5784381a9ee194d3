#pragma once

// The one translation between signal numbers on a wire and the signals of the
// running system. Peers built for macOS number signals differently (there
// SIGSTOP is 17 and SIGCONT 19; here 17 is SIGCHLD), so a number that crosses a
// boundary is always translated through this table and the rest of the code
// uses the symbolic constants.

#include <optional>
#include <span>
#include <string_view>

namespace pemu::platform::signals {

struct SignalRow {
    std::string_view name;  // "SIGSTOP"
    int local;              // the local constant, 0 when this system has none
    int wire;               // the macOS number used on the wire
};

// Every signal of the wire numbering, 1 to 31, in wire order.
std::span<const SignalRow> table() noexcept;

// Wire number to local signal; none for numbers outside the table and for
// signals this system does not have (SIGEMT, SIGINFO).
std::optional<int> from_wire(int wire) noexcept;

// Local signal to wire number; none for signals the wire cannot carry.
std::optional<int> to_wire(int local) noexcept;

// "SIGTERM" for SIGTERM; empty for an unknown local signal.
std::string_view name_of(int local) noexcept;

// Local signal by name, with or without the "SIG" prefix ("TERM", "SIGTERM").
std::optional<int> by_name(std::string_view name) noexcept;

}  // namespace pemu::platform::signals
