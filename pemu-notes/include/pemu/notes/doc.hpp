#pragma once

// A note body in memory: a title and blocks of plain text with inline marks
// over byte ranges. Pure values; nothing here does input or output or fails.
// Positions from outside are clamped to the text and moved back to the start
// of a character instead of being refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/notes/mention.hpp"

namespace pemu::notes {

enum class Align : std::uint8_t { Default, Left, Center, Right };

enum class Tone : std::uint8_t { Note, Tip, Important, Warning, Caution };

// The callout tag of a tone ("NOTE", "TIP", ...).
std::string_view tone_tag(Tone tone);
// The tone a tag names, ASCII letters compared case-insensitively.
std::optional<Tone> tone_from_tag(std::string_view tag);

// What a block is. Only the fields of its `type` carry meaning; the others
// stay at their defaults so that equal blocks compare equal.
struct BlockKind {
    enum Type : std::uint8_t {
        Paragraph,
        Heading,
        Bullet,
        Numbered,
        Todo,
        Quote,
        Code,
        Divider,
        Image,
        Callout,
        TableCell,
    };
    Type type = Paragraph;
    std::uint8_t level = 0;     // Heading: 1 to 3
    bool checked = false;       // Todo
    Tone tone = Tone::Note;     // Callout
    std::uint16_t column = 0;   // TableCell
    std::uint16_t columns = 0;  // TableCell
    Align align = Align::Default;
    bool header = false;  // TableCell

    static BlockKind of(Type t) { return BlockKind{.type = t}; }
    static BlockKind heading(std::uint8_t level) { return BlockKind{.type = Heading, .level = level}; }
    static BlockKind todo(bool checked) { return BlockKind{.type = Todo, .checked = checked}; }
    static BlockKind callout(Tone tone) { return BlockKind{.type = Callout, .tone = tone}; }
    static BlockKind cell(std::uint16_t column, std::uint16_t columns, Align align, bool header) {
        return BlockKind{.type = TableCell, .column = column, .columns = columns, .align = align,
                         .header = header};
    }
    bool is_list_item() const { return type == Bullet || type == Numbered || type == Todo; }
    bool operator==(const BlockKind&) const = default;
};

struct Style {
    // Declaration order is the sorting order.
    enum Kind : std::uint8_t { Bold, Italic, Strike, Code, Link };
    Kind kind = Bold;
    std::string url;  // Link only

    static Style link(std::string url) { return Style{Link, std::move(url)}; }
    // Nesting order of overlapping styles: lower is outer.
    std::uint8_t rank() const;
    bool is_emphasis() const { return kind == Bold || kind == Italic || kind == Strike; }
    bool operator==(const Style&) const = default;
    // By kind, then links by their url bytes.
    bool operator<(const Style& other) const {
        if (kind != other.kind) return kind < other.kind;
        return url < other.url;
    }
};

struct Mark {
    Style style;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const Mark&) const = default;
};

struct Block {
    std::uint64_t id = 0;
    BlockKind kind;
    std::string text;
    std::vector<Mark> marks;
    std::string url;  // Image only
    std::uint8_t indent = 0;

    static Block make(BlockKind kind, std::string text) {
        Block b;
        b.kind = kind;
        b.text = std::move(text);
        return b;
    }

    // Replaces a range of the text; only marks that strictly enclose the range
    // cover the new text, which also gets every listed style.
    void replace(std::uint64_t start, std::uint64_t end, std::string_view with,
                 const std::vector<Style>& styles);
    void add_mark(std::uint64_t start, std::uint64_t end, Style style);
    void normalize();
    bool operator==(const Block&) const = default;
};

struct Document {
    std::string title;
    std::vector<Block> blocks;
    std::uint64_t next_id = 0;

    static Document make(std::string title, std::vector<Block> blocks);
    std::uint64_t fresh_id();
    void ensure_block();
    std::string plain_text() const;
    std::vector<MentionTarget> mentions() const;
    bool operator==(const Document&) const = default;
};

// The byte position moved back to the first byte of the character holding it.
std::size_t snap_back(std::string_view text, std::size_t pos);

// The mentions of one block: its link marks whose url is a mention url.
std::vector<Mention> in_block(const Block& block);

}  // namespace pemu::notes
