#pragma once
// Reading Claude Code and Codex JSON Lines transcripts from a byte offset:
// only the few line kinds that carry token usage are parsed, everything
// else is skipped, and a last line without its newline is left for the next
// scan.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pemu/platform/fd.hpp"
#include "pemu/usage/usage.hpp"

namespace pemu::usage {

// The 64-bit FNV-1a hash of the bytes.
std::uint64_t fnv1a_64(std::string_view bytes) noexcept;

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" as Unix seconds.
std::optional<std::int64_t> parse_timestamp(std::string_view text);

// The Codex file's last cumulative total, which tells a repeated event.
struct CodexTotal {
    std::int64_t input_tokens = 0;
    std::int64_t cached_input_tokens = 0;
    std::int64_t output_tokens = 0;
    friend bool operator==(const CodexTotal&, const CodexTotal&) = default;
};
PEMU_RECORD(CodexTotal);

// Complete lines from an offset through one 65,536-byte buffer.
class LineReader {
  public:
    static constexpr std::size_t buffer_size = 65536;
    static Result<LineReader> open(const std::string& path, std::uint64_t offset);
    // The next complete line without its newline; none at the end, where
    // bytes without a newline stay unread. A read failure after some lines
    // ends the file quietly; before any, it is the error.
    Result<std::optional<std::string_view>> next();
    // Bytes of the complete lines handed out so far.
    std::uint64_t consumed() const { return consumed_; }

  private:
    platform::UniqueFd fd_;
    std::uint64_t position_ = 0;
    std::uint64_t consumed_ = 0;
    std::string buffer_;
    std::size_t start_ = 0;
    std::string long_line_;  // a line longer than the buffer, gathered
    std::string current_;    // the last such line handed out
    bool ended_ = false;
    bool any_line_ = false;
};

struct CodexState {
    std::int64_t retention_hour = 0;
    HourMap& hours;
    DetailMap& details;
    std::optional<std::string>& model;
    std::optional<CodexTotal>& total;
};

// Claude's de-duplication: every hash counted, and the hashes per hour.
struct ClaudeState {
    std::int64_t retention_hour = 0;
    HourMap& hours;
    DetailMap& details;
    std::unordered_set<std::uint64_t>& seen;
    std::map<std::int64_t, std::vector<std::uint64_t>>& seen_by_hour;
};

void parse_codex_line(std::string_view line, CodexState& state);
void parse_claude_line(std::string_view line, ClaudeState& state);

// Bytes of complete lines read, or the error of opening, seeking or a read
// before the first complete line.
Result<std::uint64_t> parse_codex(const std::string& path, std::uint64_t offset, CodexState& state);
Result<std::uint64_t> parse_claude(const std::string& path, std::uint64_t offset, ClaudeState& state);

}  // namespace pemu::usage
