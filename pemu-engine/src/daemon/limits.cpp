#include "pemu/engine/daemon/limits.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>

namespace pemu::engine::daemon {

std::string hard_label(std::uint64_t hard) {
    if (hard >= 0x7FFF'FFFF'FFFF'FFFFULL) return "unlimited";
    return std::to_string(hard);
}


namespace {

// Up to three decimals, trailing zeros dropped.
std::string trimmed(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", value);
    std::string text = buffer;
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds elapsed) {
    const auto ns = elapsed.count();
    if (ns < 0) return "0ns";
    if (ns < 1000) return std::to_string(ns) + "ns";
    if (ns < 1'000'000) return trimmed(static_cast<double>(ns) / 1e3) + "us";
    if (ns < 1'000'000'000) return trimmed(static_cast<double>(ns) / 1e6) + "ms";
    return trimmed(static_cast<double>(ns) / 1e9) + "s";
}

double rounded_ms(std::chrono::nanoseconds elapsed) {
    const double seconds = static_cast<double>(elapsed.count()) / 1e9;
    return std::round(seconds * 100000.0) / 100.0;
}

}  // namespace pemu::engine::daemon
