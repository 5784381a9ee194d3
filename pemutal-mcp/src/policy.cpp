#include "pemu/mcp/policy.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <set>
#include <system_error>

#include "pemu/platform/utf8.hpp"

namespace pemu::mcp {

namespace {

using proto::SessionRecord;
template <class T>
using Verdict = std::expected<T, std::string>;

bool is_exited(const SessionRecord& record) {
    return record.status.which == proto::SessionStatus::Case::exited;
}

bool contains_id(const std::vector<const SessionRecord*>& records, std::string_view id) {
    return std::ranges::any_of(records,
                               [&](const SessionRecord* record) { return record->id.value == id; });
}

// The path's components as a path comparison sees them: repeated and
// trailing separators and "." after the first component make no difference.
std::vector<std::string> components(const std::string& text) {
    std::vector<std::string> parts;
    if (text.starts_with('/')) parts.emplace_back("/");
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string::npos) slash = text.size();
        std::string part = text.substr(start, slash - start);
        if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(std::move(part));
        start = slash + 1;
    }
    return parts;
}

}  // namespace

bool is_note_session(const SessionRecord& record) { return record.kind.id == "note"; }

bool is_live(const SessionRecord& record) { return !record.archived_at && !is_exited(record); }

// --- Lineage ---------------------------------------------------------------

Lineage::Lineage(const std::vector<SessionRecord>& sessions, std::optional<std::string> caller)
    : sessions_(&sessions), caller_(std::move(caller)) {}

const SessionRecord* Lineage::record(std::string_view id) const {
    for (const SessionRecord& record : *sessions_) {
        if (record.id.value == id) return &record;
    }
    return nullptr;
}

std::vector<const SessionRecord*> Lineage::children(std::string_view id) const {
    std::vector<const SessionRecord*> found;
    for (const SessionRecord& record : *sessions_) {
        if (record.parent && record.parent->value == id) found.push_back(&record);
    }
    std::ranges::stable_sort(found, [](const SessionRecord* a, const SessionRecord* b) {
        return a->created_at.millis < b->created_at.millis;
    });
    return found;
}

std::vector<const SessionRecord*> Lineage::ancestors(std::string_view id) const {
    std::vector<const SessionRecord*> chain;
    const SessionRecord* current = record(id);
    if (current == nullptr) return chain;
    std::set<std::string, std::less<>> seen{std::string(id)};
    while (current->parent) {
        const std::string& parent = current->parent->value;
        if (!seen.insert(parent).second) break;
        current = record(parent);
        if (current == nullptr) break;
        chain.push_back(current);
    }
    return chain;
}

std::vector<const SessionRecord*> Lineage::descendants(std::string_view id) const {
    std::vector<const SessionRecord*> found;
    std::set<std::string, std::less<>> seen{std::string(id)};
    std::deque<const SessionRecord*> queue;
    for (const SessionRecord* child : children(id)) queue.push_back(child);
    while (!queue.empty()) {
        const SessionRecord* next = queue.front();
        queue.pop_front();
        if (!seen.insert(next->id.value).second) continue;
        found.push_back(next);
        for (const SessionRecord* child : children(next->id.value)) queue.push_back(child);
    }
    return found;
}

Relation Lineage::relation(std::string_view target) const {
    if (!caller_) return Relation::unrelated;
    const std::string& caller = *caller_;
    if (target == caller) return Relation::self;
    const SessionRecord* mine = record(caller);
    const SessionRecord* theirs = record(target);
    if (mine != nullptr && mine->parent && mine->parent->value == target) return Relation::parent;
    if (theirs != nullptr && theirs->parent && theirs->parent->value == caller) {
        return Relation::child;
    }
    if (contains_id(ancestors(caller), target)) return Relation::ancestor;
    if (contains_id(descendants(caller), target)) return Relation::descendant;
    if (mine != nullptr && theirs != nullptr && mine->parent && theirs->parent &&
        *mine->parent == *theirs->parent) {
        return Relation::sibling;
    }
    return Relation::unrelated;
}

Verdict<std::vector<const SessionRecord*>> child_subset(const json::Value& arguments,
                                                        const Lineage& lineage,
                                                        std::string_view session_id) {
    std::vector<const SessionRecord*> children = lineage.children(session_id);
    if (arguments.find("session_ids") == nullptr) return children;
    std::vector<const SessionRecord*> chosen;
    for (const std::string& id : optional_strings(arguments, "session_ids")) {
        const auto child = std::ranges::find_if(
            children, [&](const SessionRecord* record) { return record->id.value == id; });
        if (child == children.end()) {
            return std::unexpected(id + " is not one of your direct child sessions");
        }
        chosen.push_back(*child);
    }
    return chosen;
}

// --- Limits and places -----------------------------------------------------

std::uint64_t limit(const char* variable, std::uint64_t fallback) {
    const char* raw = std::getenv(variable);
    if (raw == nullptr) return fallback;
    std::string_view text(raw);
    if (!platform::utf8::valid(text)) return fallback;
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return fallback;
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return fallback;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return fallback;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return fallback;
        value = value * 10 + digit;
    }
    return value;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (components(a.string()) == components(b.string())) return true;
    std::error_code error;
    const std::filesystem::path real_a = std::filesystem::canonical(a, error);
    if (error) return false;
    const std::filesystem::path real_b = std::filesystem::canonical(b, error);
    if (error) return false;
    return components(real_a.string()) == components(real_b.string());
}

// --- The policy ------------------------------------------------------------

Verdict<McpPolicy> McpPolicy::create(const std::vector<SessionRecord>& sessions,
                                     const std::vector<proto::Project>& projects,
                                     const std::optional<std::string>& caller) {
    if (!caller) {
        return std::unexpected(std::string(
            "MCP writes require PEMUTAL_SESSION_ID and must run inside a live Pemu session"));
    }
    Lineage lineage(sessions, caller);
    const SessionRecord* record = lineage.record(*caller);
    if (record == nullptr) {
        return std::unexpected("MCP writes are disabled because calling session " + *caller +
                               " is not live");
    }
    if (!is_live(*record)) {
        return std::unexpected("MCP writes are disabled because calling session " + *caller +
                               " is no longer live");
    }
    return McpPolicy(projects, std::move(lineage), *caller, record);
}

bool McpPolicy::is_root() const {
    if (!caller_record_->parent) return true;
    const SessionRecord* parent = lineage_.record(caller_record_->parent->value);
    return parent != nullptr && is_note_session(*parent);
}

Verdict<void> McpPolicy::check_depth() const {
    const auto ancestors = lineage_.ancestors(caller_);
    const auto depth = static_cast<std::uint64_t>(std::ranges::count_if(
        ancestors, [](const SessionRecord* record) { return !is_note_session(*record); }));
    const std::uint64_t most = limit(max_spawn_depth_variable, 3);
    if (depth < most) return {};
    return std::unexpected("spawn denied: this session is at delegation depth " +
                           std::to_string(depth) + " (limit " + std::to_string(most) +
                           "); do the work here or report back to your parent");
}

Verdict<void> McpPolicy::check_live_children(std::string_view parent, std::uint64_t added) const {
    const auto children = lineage_.children(parent);
    const auto live =
        static_cast<std::uint64_t>(std::ranges::count_if(children, [](const SessionRecord* record) {
            return !is_note_session(*record) && is_live(*record);
        }));
    const std::uint64_t most = limit(max_live_children_variable, 16);
    // Compared without forming live + added, which a huge batch could wrap.
    if (added <= most && live <= most - added) return {};
    return std::unexpected("spawn denied: " + std::to_string(live) + " live children plus " +
                           std::to_string(added) + " new would exceed the limit of " +
                           std::to_string(most) + "; release or wait for finished children first");
}

Verdict<McpPolicy::Target> McpPolicy::agent_target(std::string_view target) const {
    const SessionRecord* record = lineage_.record(target);
    if (record == nullptr) return std::unexpected("no such session: " + std::string(target));
    if (is_note_session(*record)) {
        return std::unexpected(std::string(target) +
                               " is a note, not an agent: read it with read_note and add to it "
                               "with write_note");
    }
    return Target{record, lineage_.relation(target)};
}

bool McpPolicy::can_message(const proto::ProjectId& project, Relation relation) const {
    if (!is_root()) {
        return relation == Relation::self || relation == Relation::parent ||
               relation == Relation::child;
    }
    return relation == Relation::child || project == caller_record_->project_id;
}

bool McpPolicy::can_release(const proto::ProjectId& project, Relation relation) const {
    if (!is_root()) return relation == Relation::child;
    return relation == Relation::child || project == caller_record_->project_id;
}

Verdict<Authorized> McpPolicy::authorize(const McpAction& action) const {
    return std::visit([this](const auto& asked) { return judge(asked); }, action);
}

Verdict<Authorized> McpPolicy::judge(const action::Spawn& asked) const {
    if (auto depth = check_depth(); !depth) return std::unexpected(std::move(depth.error()));
    if (auto live = check_live_children(caller_, asked.count); !live) {
        return std::unexpected(std::move(live.error()));
    }
    return Authorized{caller_record_, Relation::unrelated};
}

Verdict<Authorized> McpPolicy::judge(const action::Manage& asked) const {
    auto target = agent_target(asked.target);
    if (!target) return std::unexpected(std::move(target.error()));
    if (target->relation == Relation::self) {
        return std::unexpected(std::string("an agent cannot manage its own session"));
    }
    if (can_release(target->record->project_id, target->relation)) {
        return Authorized{caller_record_, target->relation};
    }
    return std::unexpected("manage denied: " + asked.target + " is " +
                           std::string(relation_name(target->relation)) +
                           "; root agents may manage sessions in their project and their direct "
                           "children, delegated agents only direct children");
}

Verdict<Authorized> McpPolicy::judge(const action::Layout& asked) const {
    const SessionRecord* record = lineage_.record(asked.target);
    if (record == nullptr) return std::unexpected("no such session: " + asked.target);
    const Relation relation = lineage_.relation(asked.target);
    if (relation == Relation::self || relation == Relation::child ||
        can_release(record->project_id, relation) ||
        (relation == Relation::parent && asked.beside_parent)) {
        return Authorized{caller_record_, relation};
    }
    return std::unexpected("layout denied: " + asked.target + " is " +
                           std::string(relation_name(relation)) +
                           "; arrange your own pane, your children's, or (root agents) sessions "
                           "in your project" +
                           (asked.beside_parent ? ", or split beside your parent" : ""));
}

Verdict<Authorized> McpPolicy::judge(const action::Message& asked) const {
    auto target = agent_target(asked.target);
    if (!target) return std::unexpected(std::move(target.error()));
    if (target->relation == Relation::self) {
        return std::unexpected("send_prompt cannot target the calling session (" + asked.target +
                               "); answer normally instead");
    }
    if (can_message(target->record->project_id, target->relation)) {
        return Authorized{caller_record_, target->relation};
    }
    if (is_root()) {
        return std::unexpected("send_prompt denied: " + asked.target +
                               " is outside calling project " + caller_record_->project_id.value);
    }
    return std::unexpected(
        "send_prompt denied: delegated sessions may message only their parent or direct "
        "children; " +
        asked.target + " is " + std::string(relation_name(target->relation)));
}

Verdict<Authorized> McpPolicy::judge(const action::Release& asked) const {
    auto target = agent_target(asked.target);
    if (!target) return std::unexpected(std::move(target.error()));
    if (target->relation == Relation::self) {
        return std::unexpected(std::string("release_agent cannot terminate its caller"));
    }
    if (can_release(target->record->project_id, target->relation)) {
        return Authorized{caller_record_, target->relation};
    }
    std::string_view reason;
    if (target->relation == Relation::parent || target->relation == Relation::ancestor) {
        reason = "the session waiting on this result";
    } else if (is_root()) {
        reason = "a session outside its project and direct children";
    } else {
        reason = "a session outside its direct children";
    }
    return std::unexpected("release_agent cannot terminate " + std::string(reason));
}

Verdict<Authorized> McpPolicy::judge(const action::Worktree& asked) const {
    const proto::ProjectId& mine = caller_record_->project_id;
    const auto project = std::ranges::find_if(
        *projects_, [&](const proto::Project& candidate) { return candidate.id == mine; });
    if (project == projects_->end()) {
        return std::unexpected("MCP writes are disabled because project " + mine.value +
                               " is not live");
    }
    if (same_path(asked.path, project->root))
        return Authorized{caller_record_, Relation::unrelated};
    return std::unexpected("worktree write denied: " + asked.path + " is outside calling project " +
                           project->root);
}

Verdict<Authorized> McpPolicy::judge(const action::ReportToParent& asked) const {
    if (lineage_.record(asked.target) == nullptr) {
        return std::unexpected("no such session: " + asked.target);
    }
    const Relation relation = lineage_.relation(asked.target);
    if (relation == Relation::parent) return Authorized{caller_record_, relation};
    return std::unexpected("report_to_parent denied: " + asked.target + " is " +
                           std::string(relation_name(relation)) + ", not the direct parent");
}

Verdict<Authorized> McpPolicy::judge(const action::DeleteNote& asked) const {
    if (asked.note_session) {
        const SessionRecord* note = lineage_.record(*asked.note_session);
        if (note != nullptr && note->parent &&
            (note->parent->value == caller_ ||
             contains_id(lineage_.descendants(caller_), note->parent->value))) {
            return Authorized{caller_record_, Relation::unrelated};
        }
    }
    return std::unexpected(std::string(
        "delete_note denied: an agent may delete only notes it or its sub-agents created; ask "
        "the person to delete this one (Delete Note in the command palette)"));
}

Verdict<Authorized> McpPolicy::judge(const action::StartFromNote& asked) const {
    const SessionRecord* note = lineage_.record(asked.note_session);
    if (note == nullptr) return std::unexpected("no such session: " + asked.note_session);
    if (!is_note_session(*note)) return std::unexpected(asked.note_session + " is not a note");
    if (!is_root() && !contains_id(lineage_.ancestors(caller_), asked.note_session)) {
        return std::unexpected(std::string(
            "start_from_note denied: a delegated session may start work only from the note it "
            "was started from"));
    }
    if (auto depth = check_depth(); !depth) return std::unexpected(std::move(depth.error()));
    if (auto live = check_live_children(asked.note_session, 1); !live) {
        return std::unexpected(std::move(live.error()));
    }
    return Authorized{caller_record_, Relation::unrelated};
}

Verdict<Authorized> McpPolicy::judge(const action::WriteNote& asked) const {
    if (is_root()) return Authorized{caller_record_, Relation::unrelated};
    std::vector<std::string_view> chain{caller_};
    for (const SessionRecord* ancestor : lineage_.ancestors(caller_)) {
        chain.push_back(ancestor->id.value);
    }
    const bool allowed = std::ranges::any_of(chain, [&](std::string_view member) {
        return std::ranges::find(asked.mentioned, member) != asked.mentioned.end() ||
               (asked.note_session && *asked.note_session == member);
    });
    if (allowed) return Authorized{caller_record_, Relation::unrelated};
    return std::unexpected(std::string(
        "write_note denied: delegated sessions may write only to the note they were started from "
        "or notes that mention them or one of their ancestors"));
}

std::expected<Relation, std::string> authorize_on_snapshot(const Bridge& bridge,
                                                           const McpAction& asked) {
    auto listed = bridge.snapshot();
    if (!listed) return std::unexpected(std::move(listed.error()));
    auto policy = McpPolicy::create(listed->sessions, listed->projects, bridge.caller);
    if (!policy) return std::unexpected(std::move(policy.error()));
    auto allowed = policy->authorize(asked);
    if (!allowed) return std::unexpected(std::move(allowed.error()));
    return allowed->relation;
}

}  // namespace pemu::mcp
