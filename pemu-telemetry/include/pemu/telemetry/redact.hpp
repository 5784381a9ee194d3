#pragma once

// Free text that may leave the machine (where a fatal error happened, the
// frames of a crash report) passes through `redact::scrub` first: the home
// folder, the login name, e-mail addresses and token-like words become fixed
// markers, control characters spaces, and the text is bounded.

#include <optional>
#include <string>
#include <string_view>

namespace pemu::telemetry::redact {

inline constexpr std::size_t max_chars = 400;

// What is scrubbed out: worked out once per process by `scrub`.
struct Identity {
    std::optional<std::string> home;  // used when at least 2 bytes
    std::optional<std::string> user;  // used when at least 3 bytes
};

// The scrubbed copy of one text; never fails, safe from any thread.
std::string scrub(std::string_view text);
// The same against a given identity, for tests.
std::string scrub_with(std::string_view text, const Identity& identity);

}  // namespace pemu::telemetry::redact
