#pragma once

// Session titles chosen by agents: on the user's behalf (the user's wording,
// cleaned of what cannot be shown) or on the agent's own account (a short
// hyphenated slug of at most four words that must name the task). The
// user's preference "agentsNameSessions" can stop the second kind.

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace pemu::proto::naming {

enum class SessionNameError {
    Empty,         // nothing is left after normalising
    TooLong,       // the slug has more than 48 characters
    TooManyWords,  // the slug has more than 4 words
    Generic,       // the slug names the agent or the session, not the task
};

// The fixed sentence reported for a refused name.
std::string_view message(SessionNameError error);

inline constexpr std::size_t max_user_name_chars = 128;
inline constexpr std::size_t max_agent_name_chars = 48;
inline constexpr std::size_t max_agent_name_words = 4;

inline constexpr std::array<std::string_view, 16> generic_agent_names = {
    "agent",  "chat",     "claude",      "claude-code", "codex",   "conversation",
    "cursor", "gemini",   "new-session", "new-task",    "session", "shell",
    "task",   "terminal", "untitled",    "work",
};

// Trims Unicode white space, drops control characters anywhere, keeps the
// first 128 characters and trims again. Case and punctuation stay.
std::expected<std::string, SessionNameError> normalize_user_name(std::string_view text);

// Lower-cased letters and digits of any script, each run of other
// characters turned into one hyphen, apostrophes dropped inside a word.
std::expected<std::string, SessionNameError> normalize_agent_name(std::string_view text);

// Whether agents may name their sessions on their own account, from the
// bytes of the desktop app's preferences file. Fails open: only an explicit
// JSON false under "agentsNameSessions" of the top-level object says no.
bool enabled(std::string_view prefs_bytes);

// enabled() of the current user's preferences file (found from HOME and
// PEMUTAL_APP_SUPPORT, read afresh on every call); yes when HOME is unset or
// the file cannot be read.
bool enabled_for_current_user();

}  // namespace pemu::proto::naming
