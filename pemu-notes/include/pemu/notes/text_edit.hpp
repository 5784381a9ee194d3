#pragma once

// Agents' edits of a note's Markdown: an exact replacement of text copied
// from read_note (with one tolerance for re-aligned table rows), and the
// replacement of everything under one heading. Refusals are messages written
// for the agent; a refused edit leaves the note as it was.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pemu/notes/store.hpp"

namespace pemu::notes {

struct Edited {
    std::string changed;
    std::uint64_t replacements = 0;
    bool table_spacing = false;
};

namespace text_edit {

// The note's Markdown without front matter: what read_note shows and what
// edits search.
std::string body(const Note& note);

std::expected<Edited, std::string> edit(Note& note, std::string_view old_string, std::string_view new_string,
                                        bool replace_all);
std::expected<Edited, std::string> replace_section(Note& note, std::string_view heading, std::string_view markdown);

// The changed lines with one line of context on each side.
std::string around(std::string_view text, std::size_t position, std::size_t span);
// Trimmed, and cut to 120 characters and "…".
std::string shorten(std::string_view text);

}  // namespace text_edit
}  // namespace pemu::notes
