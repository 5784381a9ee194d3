#pragma once
// What an agent's own conversation store says about a conversation before
// it is resumed: whether its transcript was ever written.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemu::engine::history {

// 1 to 128 bytes, each an ASCII letter, digit, "-" or "_": only such ids are
// ever joined into a path.
bool conversation_id_allowed(std::string_view id) noexcept;

// The Claude Code conversation that can be resumed: `conversation_id` when
// "<id>.jsonl" is a non-empty regular file (a link is not followed) in a
// project folder of one of `roots` (each a ".claude/projects" folder), else
// the stem of `transcript_path` when that is such a file named
// "<id>.jsonl", else none.
std::optional<std::string> claude_resumable_conversation(
    const std::vector<std::filesystem::path>& roots,
    const std::optional<std::string>& conversation_id,
    const std::optional<std::string>& transcript_path);

}  // namespace pemu::engine::history
