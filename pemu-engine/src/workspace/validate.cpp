// What a valid layout is, and the small helpers every edit shares.

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "pemu/engine/workspace/tree.hpp"
#include "pemu/engine/workspace/workspace.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/hex.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::workspace {

using tree::node_of;

namespace {

constexpr proto::ControlCode invalid = proto::ControlCode::invalid_workspace;

proto::ControlError invalid_because(std::string message) {
    return proto::ControlError(invalid, std::move(message));
}
proto::ControlError bad_identity() {
    return invalid_because("invalid or duplicate layout identity");
}
proto::ControlError bad_panes() {
    return invalid_because("invalid pane count, focus, or zoom target");
}
proto::ControlError limit_reached() {
    return proto::ControlError(proto::ControlCode::workspace_limit_reached,
                               "workspace or tab count exceeds the limit");
}

// Spelled out as ASCII ranges, so the answer does not depend on the locale and bytes of multi-byte
// characters are refused.
bool identity_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Covers the C0 controls, DEL and the C1 controls, so a tab (0x09) or a line feed (0x0a) inside a
// name is refused.
bool control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

bool listed(const std::vector<proto::PaneId>& ids, const proto::PaneId& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

namespace errors {
proto::ControlError corrupt() {
    return invalid_because("workspace state is corrupt or unsupported");
}
proto::ControlError not_found() {
    return proto::ControlError(proto::ControlCode::workspace_target_not_found,
                               "workspace, tab, pane, or divider no longer exists");
}
proto::ControlError session_unavailable() {
    return proto::ControlError(proto::ControlCode::workspace_session_unavailable,
                               "the session is absent from the Engine inventory");
}
proto::ControlError project_unavailable() {
    return proto::ControlError(proto::ControlCode::workspace_project_unavailable,
                               "the agent project is absent from the Engine inventory");
}
proto::ControlError bad_name() {
    return invalid_because("names must contain 1\u2013256 printable bytes");
}
proto::ControlError bad_fraction() {
    return invalid_because("split fraction must be between 0.1 and 0.9");
}
proto::ControlError storage_unavailable() {
    return proto::ControlError(proto::ControlCode::workspace_storage_unavailable,
                               "workspace state could not be read or durably saved");
}
proto::ControlError revision_conflict(std::uint64_t expected, std::uint64_t current) {
    return proto::ControlError(proto::ControlCode::workspace_revision_conflict,
                               "expected revision " + std::to_string(expected) +
                                   ", current revision " + std::to_string(current));
}
proto::ControlError revision_exhausted() { return invalid_because("revision exhausted"); }
}  // namespace errors

// Both bounds are inclusive. NaN and the infinities are turned away before the comparison.
bool fraction_in_range(float fraction) {
    return std::isfinite(fraction) && fraction >= min_fraction && fraction <= max_fraction;
}

// Checks one id and records it in `seen`. Callers pass the same set for a whole snapshot, so an id
// must be unique across workspaces, tabs, splits and panes together, not just within its own kind.
Outcome<void> identity(std::string_view id, IdSet& seen) {
    if (id.empty() || id.size() > max_identity_bytes) return std::unexpected(bad_identity());
    if (!std::all_of(id.begin(), id.end(),
                     [](char c) { return identity_byte(static_cast<unsigned char>(c)); })) {
        return std::unexpected(bad_identity());
    }
    // The insertion comes last, so a malformed id is not recorded, and a failed insertion is what
    // reveals a duplicate.
    if (!seen.emplace(id).second) return std::unexpected(bad_identity());
    return {};
}

// The limit counts bytes, not characters. One character that is not white space is enough,
// wherever it stands: " a" passes, while an empty name and "  " fail because `printable` stays
// false. A control character fails the name at once.
Outcome<void> name(std::string_view text) {
    if (text.size() > max_name_bytes) return std::unexpected(errors::bad_name());
    bool printable = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto d = platform::utf8::decode(text, at);
        // Advances by at least one byte, so the loop ends even if the decoder reports a length of
        // zero.
        at += std::max<std::size_t>(d.length, 1);
        // Text read from JSON is valid UTF-8; anything else is no blank.
        if (d.kind != platform::utf8::Decoded::Valid) {
            printable = true;
            continue;
        }
        if (control(d.scalar)) return std::unexpected(errors::bad_name());
        if (!platform::utf8::is_white_space(d.scalar)) printable = true;
    }
    if (!printable) return std::unexpected(errors::bad_name());
    return {};
}

// Checks a subtree in the order split, first child, second child, and stops at the first error.
// The root has depth 0, so a node at exactly `max_depth` is still accepted.
Outcome<void> validate_node(const proto::LayoutNode& node, std::uint32_t depth, IdSet& seen) {
    // Tested before anything else in the node, which also bounds the recursion on a very deep
    // tree.
    if (depth > max_depth) return std::unexpected(invalid_because("layout tree is too deep"));
    if (const auto* split = node.if_split()) {
        if (auto ok = identity(split->id, seen); !ok) return ok;
        if (!fraction_in_range(split->fraction)) return std::unexpected(errors::bad_fraction());
        if (auto ok = validate_node(node_of(split->first), depth + 1, seen); !ok) return ok;
        return validate_node(node_of(split->second), depth + 1, seen);
    }
    const auto& pane = std::get<proto::LayoutNode::Pane>(node.value);
    if (auto ok = identity(pane.id, seen); !ok) return ok;
    // Only the length of the session id is checked. It is not entered in `seen`, because several
    // panes may refer to the same session.
    const std::size_t session = pane.session_id.value.size();
    if (session == 0 || session > max_identity_bytes) {
        return std::unexpected(invalid_because("invalid session reference"));
    }
    return {};
}

// Accepts or refuses a whole snapshot without changing it, and reports the first violation found.
// The schema version and the counts are checked first, so an oversized snapshot is refused before
// its trees are walked.
Outcome<void> validate(const proto::WorkspaceSnapshot& snapshot) {
    if (snapshot.schema_version != 1) {
        return std::unexpected(proto::ControlError(proto::ControlCode::workspace_schema_unsupported,
                                                   "workspace schema version is unsupported"));
    }
    if (snapshot.workspaces.size() > max_workspaces) return std::unexpected(limit_reached());
    std::size_t tabs = 0;
    // The tab limit applies to the sum over the workspaces, not to each workspace on its own.
    for (const auto& workspace : snapshot.workspaces) tabs += workspace.tabs.size();
    if (tabs > max_tabs) return std::unexpected(limit_reached());

    IdSet seen;
    // Project ids have a set of their own: a project may be bound to one workspace at most, but
    // its id may equal a layout id.
    std::unordered_set<std::string> projects;
    for (const proto::WorkspaceRecord& workspace : snapshot.workspaces) {
        if (workspace.project_id) {
            const std::string& project = workspace.project_id->value;
            if (project.empty() || project.size() > max_identity_bytes ||
                !projects.insert(project).second) {
                return std::unexpected(
                    invalid_because("invalid or duplicate project workspace binding"));
            }
        }
        if (auto ok = identity(workspace.id, seen); !ok) return ok;
        if (auto ok = name(workspace.name); !ok) return ok;
        const bool own_selection =
            workspace.selected_tab &&
            std::any_of(workspace.tabs.begin(), workspace.tabs.end(),
                        [&](const auto& t) { return t.id == *workspace.selected_tab; });
        // A workspace without tabs must have no selection, and one with tabs must select one of
        // its own. A missing selection is therefore an error as soon as there is a tab.
        if (workspace.tabs.empty() ? workspace.selected_tab.has_value() : !own_selection) {
            return std::unexpected(
                invalid_because("selected tab does not belong to its workspace"));
        }
        for (const proto::WorkspaceTab& t : workspace.tabs) {
            if (auto ok = identity(t.id, seen); !ok) return ok;
            if (t.title) {
                if (auto ok = name(*t.title); !ok) return ok;
            }
            // Must come before `tree::panes`, which recurses without a depth limit of its own.
            if (auto ok = validate_node(t.layout, 0, seen); !ok) return ok;
            const std::vector<proto::PaneId> ids = tree::panes(t.layout);
            // The focused pane must exist in this tab, and a zoomed pane must be the focused one.
            // `repair` establishes the same relation after an edit.
            if (ids.size() > max_panes_per_tab ||
                (t.zoomed_pane && *t.zoomed_pane != t.focused_pane) || ids.empty() ||
                !listed(ids, t.focused_pane) || (t.zoomed_pane && !listed(ids, *t.zoomed_pane))) {
                return std::unexpected(bad_panes());
            }
        }
    }
    return {};
}

// Absent text yields a default snapshot and is not an error. Text that is present must both parse
// and pass `validate`.
Outcome<proto::WorkspaceSnapshot> decode(const std::optional<std::string>& text) {
    if (!text) return proto::WorkspaceSnapshot{};
    auto read = record::read_bytes<proto::WorkspaceSnapshot>(*text);
    // The reader's own text is not passed on: a client cannot act on it.
    if (!read) return std::unexpected(errors::corrupt());
    // The error from `validate` is passed on unchanged, so an unsupported schema version found
    // there keeps its own code and is not reported as corruption.
    if (auto ok = validate(*read); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(*read);
}

// Joins the prefix, an underscore and the hex form of 16 random bytes. The tree is not searched
// for a clash; uniqueness rests on the random bytes. The prefix has to consist of characters that
// `identity_byte` accepts, or the new id would fail validation.
Outcome<std::string> new_id(std::string_view prefix) {
    unsigned char bytes[16];
    if (!platform::random_bytes(bytes, sizeof bytes)) {
        return std::unexpected(
            proto::ControlError(proto::ControlCode::internal, "cannot create layout identity"));
    }
    std::string out(prefix);
    out.push_back('_');
    platform::append_hex(out, bytes);
    return out;
}

// The pointer refers to an element of the caller's vector and becomes invalid when that vector
// reallocates or the element is erased. Finish with it before adding or removing workspaces.
Outcome<proto::WorkspaceRecord*> workspace(std::vector<proto::WorkspaceRecord>& workspaces,
                                           std::string_view id) {
    for (auto& w : workspaces)
        if (w.id == id) return &w;
    return std::unexpected(errors::not_found());
}

// Searches across the workspaces, which is unambiguous in a validated snapshot because tab ids are
// unique there. The pointer refers into that workspace's `tabs` and has the same limited life.
Outcome<proto::WorkspaceTab*> tab(std::vector<proto::WorkspaceRecord>& workspaces,
                                  std::string_view id) {
    for (auto& w : workspaces)
        for (auto& t : w.tabs)
            if (t.id == id) return &t;
    return std::unexpected(errors::not_found());
}

}  // namespace pemu::engine::workspace
