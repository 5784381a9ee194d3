#pragma once

// Cutting a screen snapshot into the regions that manifest rules read, and
// reading an agent's boxed prompt and its numbered choices.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/detect/manifest.hpp"

namespace pemu::engine::detect {

// A screen as the engine judges it: the latest progress report's state (0 to
// 4, absent before any report), the visible lines with trailing blank lines
// removed, the window title and the content generation the snapshot was
// taken at. Plain data, so any screen can hand one over.
struct ScreenSnapshot {
    std::optional<std::int64_t> progress_state;
    std::vector<std::string> lines;
    std::optional<std::string> title;
    std::uint64_t content_generation = 0;
};

namespace regions {

// The characters that make a line part of a box (no other member of the
// box-drawing block counts), and those that start a prompt line.
inline constexpr std::array<char32_t, 21> box_characters = {
    U'─', U'━', U'│', U'┃', U'┌', U'┐', U'└', U'┘', U'┏', U'┓', U'┗',
    U'┛', U'├', U'┤', U'┬', U'┴', U'┼', U'╭', U'╮', U'╯', U'╰',
};
inline constexpr std::array<char32_t, 5> prompt_markers = {U'╭', U'╰', U'❯', U'›', U'»'};

// Lines of `kind` from the snapshot; `line_count` matters only for
// bottom_non_empty_lines.
std::vector<std::string> extract(RegionKind kind, std::uint64_t line_count,
                                 const ScreenSnapshot& snapshot);

bool is_box_line(std::string_view line);

// The last n non-blank lines, in screen order.
std::vector<std::string> bottom_non_empty(std::span<const std::string> lines, std::uint64_t n);

// The body of the bottom-most box drawn with │, or the lines from the last
// prompt-marker line down, or nothing.
std::vector<std::string> prompt_box_body(std::span<const std::string> lines);

// The labels of the lines that read as numbered choices, in order.
std::vector<std::string> numbered_options(std::span<const std::string> lines);

}  // namespace regions

namespace redact {

// The text with secrets masked ("password: x" becomes "password=•••", an
// authorization scheme word masked with its credential) and terminal CSI
// sequences removed.
std::string redact(std::string_view text);

}  // namespace redact

}  // namespace pemu::engine::detect
