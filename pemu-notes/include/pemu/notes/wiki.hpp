#pragma once

// Wiki links: "[[Title]]" or "[[Title|shown text]]" as agents write them.
// Each one that names exactly one note becomes an ordinary mention link of
// that note; the others stay as plain text and are reported to the writer.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/notes/store.hpp"

namespace pemu::notes {

struct WikiRewrite {
    std::string text;
    std::vector<std::string> linked_notes;
    std::vector<std::string> unlinked_titles;
};

// The note a target names (its id and display title): its exact id, else
// its one live title (case-insensitive), else its one archived title.
std::optional<std::pair<std::string, std::string>> wiki_target(const std::vector<NoteMeta>& notes,
                                                              std::string_view target);
// The Markdown of a mention link of the note showing the label.
std::string mention_markdown(std::string_view label, std::string_view id);

using WikiResolver = std::function<std::optional<std::pair<std::string, std::string>>(std::string_view)>;
// Rewrites the wiki links of Markdown text; code and escaped brackets stay.
WikiRewrite rewrite_wiki_links(std::string_view markdown, const WikiResolver& resolve);

// The texts of all blocks of a note.
std::set<std::string> block_texts(const Note& note);
// Turns the wiki links of the blocks whose text is new (not in `earlier`)
// into mention links of the notes they name.
WikiRewrite link_new_blocks(Note& note, const std::set<std::string>& earlier, const std::vector<NoteMeta>& notes);

}  // namespace pemu::notes
