/*
 * Turns notes into records of their outgoing links and searchable lines, and keeps an index of
 * these records that answers who links to whom. NoteLinks::from_doc reads one document; upsert
 * stores the result under the note's id and keeps linked_from_, the reverse map from a target to
 * the notes that link to it, in step with notes_. Backlinks, unlinked mentions and graphs are
 * worked out from these two maps alone, without the disk. Several results are views or pointers
 * into the index, so a caller must be done with them before the next upsert.
 */
#include "pemu/notes/backlinks.hpp"

#include <algorithm>
#include <deque>

#include "markdown_text.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::notes {

namespace {

// Counted in characters on each side of the link, not in bytes.
constexpr std::uint64_t kRadius = 60;
constexpr std::string_view kEllipsis = "\xe2\x80\xa6";

std::string display(std::string_view title) { return title.empty() ? std::string("Untitled") : std::string(title); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A missing neighbour is no word character, so a title at the very start or end of a line still
// counts as a whole word.
bool word_char(std::optional<char32_t> c) { return c && (*c == U'_' || text::is_alnum(*c)); }

// UTF-8 continuation bytes look like 10xxxxxx, and any other byte starts a character. The end of
// the text counts as a boundary too.
bool is_boundary(std::string_view s, std::size_t p) {
    return p >= s.size() || (static_cast<unsigned char>(s[p]) & 0xC0) != 0x80;
}

// One byte is swapped for one byte, so lengths and offsets stay as they were.
std::string spaced(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\t', ' ');
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

}  // namespace

// Cuts an excerpt around a byte range, at most `radius` characters on each side. Positions beyond
// the text are clamped, and an end before the start gives an empty range. With radius 8, "alpha
// beta gamma " before the range is first cut to "a gamma ", then loses its broken first word and
// shows as "…gamma ".
Snippet context(std::string_view t, std::uint64_t start, std::uint64_t end, std::uint64_t radius) {
    const std::size_t s = static_cast<std::size_t>(std::min<std::uint64_t>(start, t.size()));
    const std::size_t e = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(end, s), t.size()));
    std::string_view before = t.substr(0, s);
    bool lead = false;
    if (text::char_count(before) > radius) {
        lead = true;
        std::size_t from = before.size();
        // Each round steps back over one whole character, so the cut never splits a UTF-8
        // sequence.
        for (std::uint64_t k = 0; k < radius && from > 0; ++k) {
            --from;
            while (from > 0 && !is_boundary(before, from)) --from;
        }
        std::string_view window = before.substr(from);
        for (std::size_t i = 0; i < window.size(); i += text::char_len(window, i)) {
            if (text::is_space(*text::char_at(window, i))) {
                // When the only blank is the window's last byte, cutting there would leave no word
                // at all, so the broken word is kept.
                if (i + 1 < window.size()) window = window.substr(i);
                break;
            }
        }
        before = window;
    }
    std::string_view after = t.substr(e);
    bool trail = false;
    if (text::char_count(after) > radius) {
        trail = true;
        std::string_view window = text::first_chars(after, static_cast<std::size_t>(radius));
        std::optional<std::size_t> last;
        for (std::size_t i = 0; i < window.size(); i += text::char_len(window, i)) {
            if (text::is_space(*text::char_at(window, i))) last = i;
        }
        // Drops the word broken by the cut. A blank at offset 0 is no use as a cut, since nothing
        // would remain.
        if (last && *last > 0) window = window.substr(0, *last);
        after = window;
    }
    std::string b = spaced(before), a = spaced(after);
    // Only a side that was cut is trimmed; an uncut side keeps its blanks.
    if (lead) b = std::string(text::trim_start(b));
    if (trail) a = std::string(text::trim_end(a));
    Snippet out;
    if (lead) out.text += kEllipsis;
    out.text += b;
    // The highlight is in bytes of the snippet, not of the block, so a leading ellipsis moves it
    // by three.
    out.highlight.first = out.text.size();
    out.text += spaced(t.substr(s, e - s));
    out.highlight.second = out.text.size();
    out.text += a;
    if (trail) out.text += kEllipsis;
    return out;
}

// Collects one OutLink for each mention of another note, repeats included, and one Line for each
// block that can be searched for titles. Code and blank blocks give neither.
NoteLinks NoteLinks::from_doc(std::string_view id, const Document& doc) {
    NoteLinks out;
    out.id = std::string(id);
    out.title = std::string(proto::unicode::trim(doc.title));
    for (std::size_t i = 0; i < doc.blocks.size(); ++i) {
        const Block& b = doc.blocks[i];
        if (b.kind.type == BlockKind::Code || proto::unicode::is_blank(b.text)) continue;
        for (const Mention& m : in_block(b)) {
            // Sessions are no notes, and a note's link to itself would make it its own backlink.
            if (m.target.kind != MentionTarget::Note || m.target.id == id) continue;
            const auto start = static_cast<std::size_t>(m.start), stop = static_cast<std::size_t>(m.end);
            Snippet snippet = context(b.text, m.start, m.end, kRadius);
            out.links.push_back(OutLink{m.target.id, b.text.substr(start, stop - start), std::move(snippet.text),
                                        snippet.highlight, i, {m.start, m.end}});
        }
        // A divider or image may still carry links, taken above, but its text is not searched for
        // titles.
        if (b.kind.type == BlockKind::Divider || b.kind.type == BlockKind::Image) continue;
        Line line{b.text, {}, i};
        // Every link counts here, web links too, so that unlinked_mentions can pass over text that
        // is already linked.
        for (const Mark& m : b.marks) {
            if (m.style.kind == Style::Link) line.link_ranges.emplace_back(m.start, m.end);
        }
        out.lines.push_back(std::move(line));
    }
    return out;
}

// Distinct targets in order of first appearance; the views point into `links`.
std::vector<std::string_view> NoteLinks::targets() const {
    std::vector<std::string_view> out;
    for (const OutLink& l : links) {
        if (std::find(out.begin(), out.end(), l.note) == out.end()) out.emplace_back(l.note);
    }
    return out;
}

// Fails only when the folder can't be listed. A note that can't be loaded, perhaps because it went
// away after the listing, is left out.
Result<LinkIndex> LinkIndex::read(const NoteStore& store) {
    LinkIndex index;
    auto listed = store.list();
    if (!listed) return std::unexpected(listed.error());
    for (const NoteMeta& m : *listed) {
        auto note = store.load(m.id);
        if (!note) continue;
        index.upsert(NoteLinks::from_doc(m.id, note->doc));
    }
    return index;
}

// Returns false when the stored record is already equal, so a caller can tell whether anything
// changed.
bool LinkIndex::upsert(NoteLinks links) {
    if (const auto* old = find(links.id); old && *old == links) return false;
    // Must come before the new record is stored, because the old targets are read from notes_.
    unlink(links.id);
    for (std::string_view target : links.targets()) linked_from_[std::string(target)].insert(links.id);
    // A copy is needed because the right side of the assignment, which moves `links` away, is
    // evaluated before the key.
    std::string id = links.id;
    notes_[std::move(id)] = std::make_shared<const NoteLinks>(std::move(links));
    return true;
}

void LinkIndex::upsert_doc(std::string_view id, const Document& doc) { (void)upsert(NoteLinks::from_doc(id, doc)); }

// Removes the note from its targets' reverse sets but leaves its record in notes_. A reverse set
// that becomes empty is erased.
void LinkIndex::unlink(std::string_view id) {
    const auto it = notes_.find(id);
    if (it == notes_.end()) return;
    const std::shared_ptr<const NoteLinks> held = it->second;
    for (std::string_view target : held->targets()) {
        const auto set = linked_from_.find(target);
        if (set == linked_from_.end()) continue;
        if (const auto member = set->second.find(id); member != set->second.end()) set->second.erase(member);
        if (set->second.empty()) linked_from_.erase(set);
    }
}

const NoteLinks* LinkIndex::find(std::string_view id) const {
    const auto it = notes_.find(id);
    return it == notes_.end() ? nullptr : it->second.get();
}

std::optional<std::string_view> LinkIndex::title(std::string_view id) const {
    const NoteLinks* n = find(id);
    if (!n) return std::nullopt;
    return n->title.empty() ? std::string_view("Untitled") : std::string_view(n->title);
}

// An unknown id gets a shared empty list, so the returned reference is valid either way.
const std::vector<OutLink>& LinkIndex::outgoing(std::string_view id) const {
    static const std::vector<OutLink> none;
    const NoteLinks* n = find(id);
    return n ? n->links : none;
}

std::vector<std::string_view> LinkIndex::linking_notes(std::string_view id) const {
    std::vector<std::string_view> out;
    const auto it = linked_from_.find(id);
    if (it == linked_from_.end()) return out;
    for (const std::string& from : it->second) {
        if (from != id) out.emplace_back(from);
    }
    return out;
}

// Orders by lower-case title, then by id, so that notes with the same title keep a fixed order.
// The keys are made once, not in each comparison.
std::vector<const NoteLinks*> LinkIndex::in_title_order(std::vector<const NoteLinks*> notes) const {
    std::vector<std::pair<std::string, const NoteLinks*>> keyed;
    keyed.reserve(notes.size());
    for (const NoteLinks* n : notes) keyed.emplace_back(proto::unicode::to_lower(display(n->title)), n);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second->id < b.second->id;
    });
    std::vector<const NoteLinks*> out;
    for (const auto& [key, n] : keyed) out.push_back(n);
    return out;
}

// Gives one Reference per link, not per note: a note that links here twice appears twice, in its
// own block order.
std::vector<Reference> LinkIndex::backlinks(std::string_view id) const {
    std::vector<const NoteLinks*> linking;
    for (std::string_view from : linking_notes(id)) {
        if (const NoteLinks* n = find(from)) linking.push_back(n);
    }
    std::vector<Reference> out;
    for (const NoteLinks* n : in_title_order(std::move(linking))) {
        for (const OutLink& l : n->links) {
            if (l.note == id) out.push_back(Reference{n->id, display(n->title), l.context, l.highlight, l.block, l.range});
        }
    }
    return out;
}

// Finds the note's title as plain text in other notes, up to `limit` hits. Case is ignored for
// ASCII letters only; other characters must match byte for byte. For the title "Plan", the line
// "Plan the plan" gives the ranges 0 to 4 and 9 to 13, while "Planning" gives none.
std::vector<Reference> LinkIndex::unlinked_mentions(std::string_view id, std::uint64_t limit) const {
    std::vector<Reference> out;
    const NoteLinks* self = find(id);
    if (!self || limit == 0) return out;
    const std::string_view t = proto::unicode::trim(self->title);
    // Titles under three characters would match too much ordinary text, and so would the
    // placeholder name tested next.
    if (text::char_count(t) < 3) return out;
    if (t.size() == 8) {
        std::string lowered(t);
        for (char& c : lowered) c = ascii_lower(c);
        if (lowered == "untitled") return out;
    }
    std::vector<const NoteLinks*> candidates;
    for (const auto& [other, n] : notes_) {
        if (other != id) candidates.push_back(n.get());
    }
    for (const NoteLinks* n : in_title_order(std::move(candidates))) {
        for (const Line& line : n->lines) {
            const std::string_view s = line.text;
            if (s.size() < t.size()) continue;
            std::size_t p = 0;
            while (p + t.size() <= s.size()) {
                bool match = is_boundary(s, p);
                for (std::size_t k = 0; match && k < t.size(); ++k) match = ascii_lower(s[p + k]) == ascii_lower(t[k]);
                match = match && !word_char(text::char_before(s, p)) && !word_char(text::char_at(s, p + t.size()));
                if (!match) {
                    ++p;
                    continue;
                }
                const std::uint64_t a = p, b = p + t.size();
                // Goes past the whole match even when it turns out to be linked, so hits never
                // overlap.
                p += t.size();
                // Both ranges are half-open, so a link that merely touches the match doesn't hide
                // it.
                const bool in_link = std::any_of(line.link_ranges.begin(), line.link_ranges.end(),
                                                 [&](const Range& r) { return r.first < b && a < r.second; });
                if (in_link) continue;
                Snippet snippet = context(s, a, b, kRadius);
                out.push_back(Reference{n->id, display(n->title), std::move(snippet.text), snippet.highlight, line.block, {a, b}});
                if (out.size() >= limit) return out;
            }
        }
    }
    return out;
}

// Walks breadth first along links in both directions, at most `depth` steps away. Depth 0 gives
// the note alone, an unknown id an empty graph.
LinkGraph LinkIndex::neighborhood(std::string_view id, std::uint64_t depth) const {
    if (!find(id)) return {};
    std::set<std::string, std::less<>> visited{std::string(id)};
    std::deque<std::pair<std::string, std::uint64_t>> queue{{std::string(id), 0}};
    while (!queue.empty()) {
        auto [n, d] = std::move(queue.front());
        queue.pop_front();
        if (d >= depth) continue;
        // The lookup can't fail, because only ids with a record enter the queue.
        std::vector<std::string_view> around = find(n)->targets();
        for (std::string_view from : linking_notes(n)) around.push_back(from);
        for (std::string_view next : around) {
            if (!find(next) || visited.contains(next)) continue;
            visited.emplace(next);
            queue.emplace_back(std::string(next), d + 1);
        }
    }
    // The starting note becomes node 0; the others follow in id order.
    std::vector<std::string> ids{std::string(id)};
    for (const std::string& v : visited) {
        if (v != id) ids.push_back(v);
    }
    return graph_of(ids);
}

// Builds the graph of just these ids; links that lead out of the list are dropped. Edges hold
// positions in `ids`, not ids.
LinkGraph LinkIndex::graph_of(const std::vector<std::string>& ids) const {
    std::map<std::string_view, std::uint64_t> position;
    for (std::size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);
    std::set<std::pair<std::uint64_t, std::uint64_t>> edges;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const NoteLinks* n = find(ids[i]);
        if (!n) continue;
        for (std::string_view target : n->targets()) {
            const auto j = position.find(target);
            if (j == position.end() || j->second == i) continue;
            // With the smaller position first, links from A to B and from B to A become one edge,
            // which adds 1 to each note's count.
            edges.emplace(std::min<std::uint64_t>(i, j->second), std::max<std::uint64_t>(i, j->second));
        }
    }
    LinkGraph g;
    g.edges.assign(edges.begin(), edges.end());
    std::vector<std::uint64_t> counts(ids.size(), 0);
    for (const auto& [a, b] : g.edges) {
        ++counts[a];
        ++counts[b];
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        g.nodes.push_back(GraphNode{ids[i], std::string(title(ids[i]).value_or("Untitled")), counts[i]});
    }
    return g;
}

}  // namespace pemu::notes
