#pragma once
// An agent's own transcript (Claude Code's or Codex's JSON lines) turned into
// the last turns a person can read, each cleaned of control characters and
// bounded in size, and for Codex how full the context window was at the end.
// A file outside the provider's store, of another owner, or of another
// conversation is refused.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/platform/error.hpp"

namespace pemu::engine::transcript {

struct TranscriptTurn {
    std::string text;       // bounded, never blank
    std::string_view role;  // "You", "Claude" or "Codex"
    std::uint64_t line = 0; // 1-based within the window read
    friend bool operator==(const TranscriptTurn&, const TranscriptTurn&) = default;
};

struct ContextUsage {
    std::uint64_t used_tokens = 0;
    std::uint64_t context_window = 0;  // above zero
    friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
};

// What a caller keeps to skip an unchanged file with one status query.
struct TranscriptFingerprint {
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified_ns;  // since the epoch
    friend bool operator==(const TranscriptFingerprint&, const TranscriptFingerprint&) = default;
};

struct Loaded {
    std::optional<ContextUsage> context_usage;
    std::vector<TranscriptTurn> turns;  // oldest first, at most 100
    TranscriptFingerprint fingerprint;
};
struct Unchanged {};
using TranscriptLoad = std::variant<Loaded, Unchanged>;

inline constexpr std::size_t max_turns = 100;
inline constexpr std::uint64_t window_bytes = 8 * 1024 * 1024;
inline constexpr std::size_t max_turn_bytes = 256 * 1024;

// The latest turns of the transcript at `path` of conversation `identity`;
// `cwd` is compared with a Codex transcript's first line. A provider other
// than "claude-code" or "codex" loads nothing without touching any file.
platform::Result<TranscriptLoad> load(const std::filesystem::path& home,
                                      const std::filesystem::path& path, std::string_view provider,
                                      std::string_view identity, std::string_view cwd,
                                      const std::optional<TranscriptFingerprint>& previous);

// For "codex", the opened file's first line must name `identity` and `cwd`
// exactly; any other provider passes.
platform::Result<void> validate_opened_identity(int fd, std::string_view provider,
                                                std::string_view identity, std::string_view cwd);

std::optional<std::pair<std::string_view, std::string>> claude_turn(const json::Value& line);
std::optional<std::pair<std::string_view, std::string>> codex_turn(const json::Value& line);
std::optional<std::string> extract_content(const json::Value& content);
std::string bounded_text(std::string_view text);
std::optional<ContextUsage> codex_context_usage(const json::Value& line);

}  // namespace pemu::engine::transcript
