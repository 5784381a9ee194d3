#pragma once

// Mention links: a link to "pemu://note/<id>" or "pemu://session/<id>" is a
// chip of another note or of a terminal session. Also the chip labels and the
// display names of agents that such chips show.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pemu::notes {

struct MentionTarget {
    enum Kind : std::uint8_t { Note, Session };
    Kind kind = Note;
    std::string id;

    std::string url() const;
    static std::optional<MentionTarget> parse(std::string_view url);
    bool operator==(const MentionTarget&) const = default;
};

struct Mention {
    MentionTarget target;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const Mention&) const = default;
};

// The text on one line: runs of white space become one blank, ends trimmed.
std::string one_line(std::string_view text);
// "@" and the title on one line, or "@Untitled".
std::string note_label(std::string_view title);
std::string session_label(std::string_view agent_name, std::string_view title);
std::string agent_display_name(std::string_view agent_id);

}  // namespace pemu::notes
