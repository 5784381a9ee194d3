#pragma once
// Small facts of the daemon's start-up and accept loop: the hard descriptor
// limit as it is printed and how durations appear in the daemon's lines.

#include <chrono>
#include <cstdint>
#include <string>

namespace pemu::engine::daemon {

// The decimal number, or "unlimited" from 2^63 - 1 up.
std::string hard_label(std::uint64_t hard);

// A duration as the daemon prints it: a number directly followed by its
// unit, "100ms", "1s", "1.5s", "250us".
std::string duration_text(std::chrono::nanoseconds elapsed);

// Milliseconds rounded to two decimals, halves away from zero, as the
// telemetry `ms` fields carry them.
double rounded_ms(std::chrono::nanoseconds elapsed);

}  // namespace pemu::engine::daemon
