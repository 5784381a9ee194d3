#pragma once

// The agents a shell's foreground process may be, beyond the names the
// engine knows: alias executables, Node.js programs told apart by their npm
// package, and versioned executable names.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pemu::engine::recognition {

struct Matcher {
    enum class Kind : std::uint8_t { exact, npm_package, prefix };
    Kind kind = Kind::exact;
    std::string_view name = {};
    std::string_view package = {};  // npm_package only
};

// A row's matchers, in order; unused slots have an empty name.
struct Row {
    std::string_view canonical;
    Matcher matchers[4];
};

// The npm package a process runs (absent, or a failed lookup, as nullopt).
using PackageLookup = std::function<std::optional<std::string>(pid_t)>;

// The canonical agent name of a process, if it is one of the known aliases;
// the package is asked at most once per call, only when a name matched.
std::optional<std::string_view> recognize(std::string_view process_name, std::optional<pid_t> pid,
                                          const PackageLookup& package_of);

// The same with the system's process table.
std::optional<std::string_view> recognize(std::string_view process_name, std::optional<pid_t> pid);

}  // namespace pemu::engine::recognition
