#pragma once

// The links between notes: note mention links ("pemu://note/<id>") read into
// an index built for one request, never stored. For one note it answers its
// outgoing links, its backlinks with the words around each, the notes that
// write its title without linking it, and its neighbourhood graph.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/notes/doc.hpp"
#include "pemu/notes/store.hpp"

namespace pemu::notes {

using Range = std::pair<std::uint64_t, std::uint64_t>;

struct OutLink {
    std::string note;
    std::string label;
    std::string context;
    Range highlight;
    std::uint64_t block = 0;
    Range range;
    bool operator==(const OutLink&) const = default;
};

struct Line {
    std::string text;
    std::vector<Range> link_ranges;
    std::uint64_t block = 0;
    bool operator==(const Line&) const = default;
};

struct NoteLinks {
    std::string id;
    std::string title;
    std::vector<OutLink> links;
    std::vector<Line> lines;

    static NoteLinks from_doc(std::string_view id, const Document& doc);
    std::vector<std::string_view> targets() const;
    bool operator==(const NoteLinks&) const = default;
};

struct Reference {
    std::string note;
    std::string title;
    std::string context;
    Range highlight;
    std::uint64_t block = 0;
    Range range;
    bool operator==(const Reference&) const = default;
};

struct GraphNode {
    std::string note;
    std::string title;
    std::uint64_t links = 0;
    bool operator==(const GraphNode&) const = default;
};

struct LinkGraph {
    std::vector<GraphNode> nodes;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
};

class LinkIndex {
  public:
    static Result<LinkIndex> read(const NoteStore& store);
    bool upsert(NoteLinks links);
    void upsert_doc(std::string_view id, const Document& doc);
    void unlink(std::string_view id);

    std::optional<std::string_view> title(std::string_view id) const;
    const std::vector<OutLink>& outgoing(std::string_view id) const;
    std::vector<std::string_view> linking_notes(std::string_view id) const;
    std::vector<Reference> backlinks(std::string_view id) const;
    std::vector<Reference> unlinked_mentions(std::string_view id, std::uint64_t limit) const;
    LinkGraph neighborhood(std::string_view id, std::uint64_t depth) const;
    LinkGraph graph_of(const std::vector<std::string>& ids) const;

  private:
    const NoteLinks* find(std::string_view id) const;
    // Ids in title order (lower-cased display titles, then ids).
    std::vector<const NoteLinks*> in_title_order(std::vector<const NoteLinks*> notes) const;

    std::map<std::string, std::shared_ptr<const NoteLinks>, std::less<>> notes_;
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> linked_from_;
};

struct Snippet {
    std::string text;
    Range highlight;
};
// The words around a byte range, about `radius` characters on each side,
// cut at white space and marked with "…" where text was left out.
Snippet context(std::string_view text, std::uint64_t start, std::uint64_t end, std::uint64_t radius);

}  // namespace pemu::notes
