#pragma once
// The write policy: whether the calling agent may act on a target, judged
// on the one session snapshot of the tool call. Lineage is the family view
// of that snapshot's parent links, seen from the caller; it tolerates loops
// and parents that are not in the snapshot.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::mcp {

// A note opened as a session.
bool is_note_session(const proto::SessionRecord& record);
// Neither archived nor exited; any other status, unknown included, counts.
bool is_live(const proto::SessionRecord& record);

class Lineage {
  public:
    // Borrows the sessions; they must outlive the lineage.
    Lineage(const std::vector<proto::SessionRecord>& sessions, std::optional<std::string> caller);

    const proto::SessionRecord* record(std::string_view id) const;
    // By createdAt, ties in list order.
    std::vector<const proto::SessionRecord*> children(std::string_view id) const;
    // Nearest first; ends at a parentless record, a parent not listed, or a
    // repeat.
    std::vector<const proto::SessionRecord*> ancestors(std::string_view id) const;
    // Breadth first, each record once.
    std::vector<const proto::SessionRecord*> descendants(std::string_view id) const;
    Relation relation(std::string_view target) const;

    const std::vector<proto::SessionRecord>& sessions() const { return *sessions_; }
    const std::optional<std::string>& caller() const { return caller_; }

  private:
    const std::vector<proto::SessionRecord>* sessions_;
    std::optional<std::string> caller_;
};

// The children of `session_id` a tool call asks for through its
// `session_ids` argument (all of them without that key).
std::expected<std::vector<const proto::SessionRecord*>, std::string> child_subset(
    const json::Value& arguments, const Lineage& lineage, std::string_view session_id);

// What a tool asks permission for.
namespace action {
struct Spawn {
    std::uint64_t count = 1;
};
struct Manage {
    std::string target;
};
struct QuickOpenInclude {};
struct Layout {
    std::string target;
    bool beside_parent = false;
};
struct Message {
    std::string target;
};
struct Release {
    std::string target;
};
struct Worktree {
    std::string path;
};
struct Browser {};
struct Computer {};
struct ApiRequest {};
struct AppAction {};
struct TestRun {};
struct ReportToParent {
    std::string target;
};
struct CreateNote {};
struct DeleteNote {
    std::optional<std::string> note_session;
};
struct StartFromNote {
    std::string note_session;
};
struct WriteNote {
    std::optional<std::string> note_session;
    std::vector<std::string> mentioned;
};
}  // namespace action

using McpAction =
    std::variant<action::Spawn, action::Manage, action::QuickOpenInclude, action::Layout,
                 action::Message, action::Release, action::Worktree, action::Browser,
                 action::Computer, action::ApiRequest, action::AppAction, action::TestRun,
                 action::ReportToParent, action::CreateNote, action::DeleteNote,
                 action::StartFromNote, action::WriteNote>;

struct Authorized {
    const proto::SessionRecord* caller = nullptr;
    Relation relation = Relation::unrelated;  // the target's, where there is one
};

class McpPolicy {
  public:
    // Refused unless the caller is a listed session that is neither archived
    // nor exited. Borrows the lists.
    static std::expected<McpPolicy, std::string> create(
        const std::vector<proto::SessionRecord>& sessions,
        const std::vector<proto::Project>& projects, const std::optional<std::string>& caller);

    std::expected<Authorized, std::string> authorize(const McpAction& action) const;

    const Lineage& lineage() const { return lineage_; }
    const proto::SessionRecord& caller_record() const { return *caller_record_; }

    // The building blocks of the rules.
    bool is_root() const;
    std::expected<void, std::string> check_depth() const;
    std::expected<void, std::string> check_live_children(std::string_view parent,
                                                         std::uint64_t added) const;

  private:
    McpPolicy(const std::vector<proto::Project>& projects, Lineage lineage, std::string caller,
              const proto::SessionRecord* caller_record)
        : projects_(&projects),
          lineage_(std::move(lineage)),
          caller_(std::move(caller)),
          caller_record_(caller_record) {}

    struct Target {
        const proto::SessionRecord* record;
        Relation relation;
    };
    std::expected<Target, std::string> agent_target(std::string_view target) const;
    bool can_message(const proto::ProjectId& project, Relation relation) const;
    bool can_release(const proto::ProjectId& project, Relation relation) const;

    std::expected<Authorized, std::string> judge(const action::Spawn&) const;
    std::expected<Authorized, std::string> judge(const action::Manage&) const;
    std::expected<Authorized, std::string> judge(const action::Layout&) const;
    std::expected<Authorized, std::string> judge(const action::Message&) const;
    std::expected<Authorized, std::string> judge(const action::Release&) const;
    std::expected<Authorized, std::string> judge(const action::Worktree&) const;
    std::expected<Authorized, std::string> judge(const action::ReportToParent&) const;
    std::expected<Authorized, std::string> judge(const action::DeleteNote&) const;
    std::expected<Authorized, std::string> judge(const action::StartFromNote&) const;
    std::expected<Authorized, std::string> judge(const action::WriteNote&) const;
    // Actions whose only condition is a live caller.
    template <class Open>
    std::expected<Authorized, std::string> judge(const Open&) const {
        return Authorized{caller_record_, Relation::unrelated};
    }

    const std::vector<proto::Project>* projects_;
    Lineage lineage_;
    std::string caller_;
    const proto::SessionRecord* caller_record_;
};

// One fresh snapshot, the caller's policy over it and its judgement of
// `asked`: the target's relation to the caller, or the refusal.
std::expected<Relation, std::string> authorize_on_snapshot(const Bridge& bridge,
                                                           const McpAction& asked);

// An unsigned limit from the environment, read at every call: blanks
// around it and one leading "+" allowed; anything else means the default.
std::uint64_t limit(const char* variable, std::uint64_t fallback);
inline constexpr const char* max_spawn_depth_variable = "PEMUTAL_MAX_SPAWN_DEPTH";
inline constexpr const char* max_live_children_variable = "PEMUTAL_MAX_LIVE_CHILDREN";

// Whether two paths name the same place: equal component by component, or
// equal once both are resolved (links followed); false when either does
// not resolve.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace pemu::mcp
