// Update entries under a to-do: the report split into a summary and items,
// filed after the to-do's children with the reporting session's chip.

#include <algorithm>

#include "pemu/notes/handoff.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::notes {

namespace work {

std::vector<std::string> sessions(const Block& block) {
    std::vector<std::string> out;
    if (block.kind.type != BlockKind::Todo) return out;
    for (const Mention& m : in_block(block)) {
        if (m.target.kind == MentionTarget::Session && std::find(out.begin(), out.end(), m.target.id) == out.end()) {
            out.push_back(m.target.id);
        }
    }
    return out;
}

UpdateLines update_lines(std::string_view report) {
    UpdateLines out;
    std::vector<std::string> summary;
    std::size_t from = 0;
    while (from <= report.size()) {
        const std::size_t nl = report.find('\n', from);
        std::string_view line = report.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = proto::unicode::trim(line);
        if (!line.empty()) {
            std::optional<std::string_view> item;
            if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ ")) {
                item = proto::unicode::trim(line.substr(2));
            } else {
                std::size_t d = 0;
                while (d < line.size() && line[d] >= '0' && line[d] <= '9') ++d;
                if (d > 0 && line.substr(d).starts_with(". ")) item = proto::unicode::trim(line.substr(d + 2));
            }
            if (item) {
                out.items.emplace_back(*item);
            } else if (!out.items.empty()) {
                out.items.emplace_back(line);
            } else {
                summary.emplace_back(line);
            }
        }
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
    if (summary.empty() && !out.items.empty()) {
        summary.push_back(out.items.front());
        out.items.erase(out.items.begin());
    }
    for (std::size_t i = 0; i < summary.size(); ++i) out.summary += (i ? " " : "") + summary[i];
    return out;
}

std::optional<std::uint64_t> todo_for_session(const std::vector<Block>& blocks, std::string_view session_id) {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto s = sessions(blocks[i]);
        if (!s.empty() && s.back() == session_id) return i;
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto s = sessions(blocks[i]);
        if (std::find(s.begin(), s.end(), session_id) != s.end()) return i;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> append_todo_update(Note& note, std::uint64_t todo, std::string_view stamp,
                                                std::string_view label, std::string_view session_id,
                                                std::string_view text) {
    auto& blocks = note.doc.blocks;
    if (todo >= blocks.size() || blocks[todo].kind.type != BlockKind::Todo) return std::nullopt;
    const std::string short_label(proto::unicode::trim(label.substr(0, label.find(':'))));
    const std::uint8_t indent = blocks[todo].indent;
    std::size_t at = todo + 1;
    while (at < blocks.size() && blocks[at].kind.is_list_item() && blocks[at].indent > indent) ++at;
    const UpdateLines lines = update_lines(text);
    Block entry = Block::make(BlockKind::of(BlockKind::Bullet), short_label);
    if (!stamp.empty()) entry.text += " \xc2\xb7 " + std::string(stamp);
    entry.text += " \xe2\x80\x94 " + lines.summary;
    entry.add_mark(0, short_label.size(), Style::link(MentionTarget{MentionTarget::Session, std::string(session_id)}.url()));
    entry.indent = static_cast<std::uint8_t>(std::min(indent + 1, 6));
    entry.id = note.doc.fresh_id();
    std::vector<Block> inserted{std::move(entry)};
    for (const std::string& item : lines.items) {
        auto parsed = markdown::parse_into(item);
        Block b = Block::make(BlockKind::of(BlockKind::Bullet), std::move(parsed.text));
        b.marks = std::move(parsed.marks);
        b.normalize();
        b.indent = static_cast<std::uint8_t>(std::min(indent + 2, 6));
        b.id = note.doc.fresh_id();
        inserted.push_back(std::move(b));
    }
    blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
    return at;
}

}  // namespace work
}  // namespace pemu::notes
