#pragma once

// The Markdown subset of note files. The reader never fails: whatever is not
// in the subset becomes literal paragraph text. The writer emits only what the
// reader understands, so a note read and written again keeps its meaning, and
// writing what was read from written text gives the same text again.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/notes/doc.hpp"

namespace pemu::notes {

// The ordered key/value pairs at the head of a note file; duplicates kept.
struct FrontMatter {
    std::vector<std::pair<std::string, std::string>> pairs;

    // The value of the first pair with the key.
    std::optional<std::string_view> get(std::string_view key) const;
    // With a value: replaces the first pair's value in place or appends;
    // without: removes every pair with the key.
    void set(std::string_view key, std::optional<std::string_view> value);
    // On: the key set to "true"; off: the key removed.
    void set_flag(std::string_view key, bool on);
    bool has(std::string_view key) const { return get(key).has_value(); }
    bool operator==(const FrontMatter&) const = default;
};

namespace markdown {

struct Parsed {
    FrontMatter front;
    Document doc;
};

struct Inline {
    std::string text;
    std::vector<Mark> marks;
};

Parsed parse(std::string_view text);
// The inline parser shared by every piece of text that may carry marks.
Inline parse_into(std::string_view text, int depth = 0);

std::string write(const FrontMatter& front, const Document& doc);
std::string write_inline(const Block& block, bool at_block_start);
std::string escape_text(std::string_view text, bool at_block_start);

}  // namespace markdown
}  // namespace pemu::notes
