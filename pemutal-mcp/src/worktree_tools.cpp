/*
 * Answers the tool calls that inspect a session's changes, merge them into the caller's session,
 * and list, create or remove git worktrees. Each handler reads its arguments, sends a request
 * through the Bridge and returns either JSON or an error text. Diffs arrive as raw patch bytes,
 * which diff_stat turns into per-file counts; get_diff adds the files that sibling sessions
 * changed too. Integrating, creating and removing first build a policy from a fresh snapshot and
 * ask it for permission, and the changing request goes out only after it agrees.
 */
#include "pemu/mcp/worktree_tools.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>

#include "pemu/mcp/policy.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::mcp {

namespace {

using Reply = std::expected<json::Value, std::string>;
using namespace std::chrono_literals;

constexpr auto diff_deadline = 45s;
constexpr auto integrate_deadline = 120s;
constexpr auto worktree_deadline = 30s;
// Bounds the extra diff requests one get_diff call can cause, as each sibling costs a request of
// up to 45 seconds.
constexpr std::size_t max_siblings = 8;
constexpr std::size_t default_patch_bytes = 32768;

// A view into the diff's own bytes without a copy, so the diff must outlive it. The bytes need not
// be valid UTF-8; users convert them first where that matters.
std::string_view patch_text(const proto::SessionReadDiffResult& diff) {
    return {reinterpret_cast<const char*>(diff.patch.data()), diff.patch.size()};
}

// A boolean argument counts only as a JSON boolean.
std::optional<bool> optional_bool(const json::Value& arguments, std::string_view key) {
    const json::Value* value = arguments.find(key);
    if (value == nullptr || !value->is_bool()) return std::nullopt;
    return value->as_bool();
}

// A missing or non-numeric limit gives 32768, while zero or a negative number gives 0 and so an
// empty patch. Fractions round down: 100.9 becomes 100.
std::size_t patch_limit(const json::Value& arguments) {
    const json::Value* value = arguments.find("max_patch_bytes");
    const json::Number* number = value ? value->if_number() : nullptr;
    if (number == nullptr) return default_patch_bytes;
    const double asked = number->to_f64();
    // Written as a negated comparison so that NaN also ends up here instead of reaching the cast.
    if (!(asked > 0)) return 0;
    return static_cast<std::size_t>(std::floor(asked));
}

json::Value stat_value(const orchestration::FileStat& file) {
    return json::Object{{"path", json::Value(file.path)},
                        {"added", json::Value(file.added)},
                        {"removed", json::Value(file.removed)},
                        {"binary", json::Value(file.binary)}};
}

// Files that the session's live siblings changed as well: the ones that
// would conflict when both are integrated.
std::expected<json::Array, std::string> overlaps(
    const Bridge& bridge, const std::string& session_id, std::string_view base,
    const std::vector<orchestration::FileStat>& files) {
    auto sessions = bridge.sessions();
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    auto found = find_session(*sessions, session_id);
    if (!found) return std::unexpected(std::move(found.error()));
    const proto::SessionRecord& self = **found;
    json::Array shared;
    // Siblings are sessions with the same parent, so a session without one has none, and the
    // result is empty rather than an error.
    if (!self.parent) return shared;
    std::set<std::string, std::less<>> mine;
    for (const auto& file : files) mine.insert(file.path);
    std::size_t compared = 0;
    for (const proto::SessionRecord& other : *sessions) {
        if (compared == max_siblings) break;
        // A session in the same folder is skipped because its diff would show the very same
        // changes, making every file look like a conflict.
        if (other.id == self.id || other.parent != self.parent || other.cwd == self.cwd) continue;
        if (!is_live(other)) continue;
        // Counted before the request, so siblings whose diff cannot be read also use up the limit
        // of eight.
        ++compared;
        auto theirs = read_diff(bridge, other.id.value, base);
        // An unreadable sibling is left out without failing the call, so a missing entry does not
        // prove that there is no overlap.
        if (!theirs) continue;
        json::Array paths;
        for (const auto& file : orchestration::diff_stat(patch_text(*theirs))) {
            if (mine.contains(file.path)) paths.emplace_back(file.path);
        }
        if (paths.empty()) continue;
        shared.emplace_back(json::Object{{"session_id", json::Value(other.id.value)},
                                         {"title", json::Value(other.title)},
                                         {"paths", json::Value(std::move(paths))}});
    }
    return shared;
}

// A worktree that a live session works in holds that session's unsaved
// work, so removing it is managing that session: the caller's own session
// and sessions it may not manage are refused. Remote sessions work on
// their host, never in this machine's worktrees.
std::expected<void, std::string> may_remove_under_sessions(const McpPolicy& policy,
                                                           const std::filesystem::path& worktree) {
    for (const proto::SessionRecord& record : policy.lineage().sessions()) {
        // Sessions that are no longer live and note sessions do not stand in the way of a removal.
        if (!is_live(record) || is_note_session(record) || record.host) continue;
        // Either path is enough: a session may have moved its current folder elsewhere and still
        // belong to the worktree.
        const bool works_there =
            same_path(record.cwd, worktree) ||
            (record.worktree_path && same_path(*record.worktree_path, worktree));
        if (!works_there) continue;
        // The first refusal ends the check, so every live session found in the worktree must be
        // manageable by the caller.
        if (auto allowed = policy.authorize(action::Manage{record.id.value}); !allowed) {
            return std::unexpected(std::move(allowed.error()));
        }
    }
    return {};
}

// The write policy's verdict on a worktree write in `repo`; for a removal
// (`removed` set), also on the live sessions that work in that worktree.
std::expected<void, std::string> may_write_worktree(const Bridge& bridge, const std::string& repo,
                                                    const std::string* removed = nullptr) {
    // Sessions and projects come from one snapshot, so the write check and the check on live
    // sessions judge the same state.
    auto listed = bridge.snapshot();
    if (!listed) return std::unexpected(std::move(listed.error()));
    auto policy = McpPolicy::create(listed->sessions, listed->projects, bridge.caller);
    if (!policy) return std::unexpected(std::move(policy.error()));
    if (auto allowed = policy->authorize(action::Worktree{repo}); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    // git reads a relative worktree path from the repository's folder.
    if (removed != nullptr)
        return may_remove_under_sessions(*policy, std::filesystem::path(repo) / *removed);
    // For a removal the path is joined to `repo` before this point; an absolute path replaces
    // `repo` in that join, so both forms work.
    return {};
}

}  // namespace

namespace orchestration {

// Walks the patch line by line with one bit of state, whether it is inside a hunk. That bit
// separates the "---" and "+++" file headers from changed lines that happen to begin the same way.
// Text before the first "diff --git" line is ignored.
std::vector<FileStat> diff_stat(std::string_view patch) {
    const std::string text = platform::utf8::lossy(patch);
    std::vector<FileStat> files;
    bool in_hunk = false;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a newline empties `rest`, which ends the loop after that line has
        // been handled.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
        if (line.starts_with("diff --git ")) {
            std::string_view header = line.substr(std::string_view("diff --git ").size());
            std::string_view path;
            // Searches from the right because the header holds both names: "a/src/x.c b/src/x.c"
            // gives "src/x.c". It is a first guess that a later "+++ b/" line replaces; a deleted
            // file has "+++ /dev/null" there and keeps this path.
            if (const auto at = header.rfind(" b/"); at != std::string_view::npos) {
                path = header.substr(at + 3);
            } else {
                path = header.starts_with("a/") ? header.substr(2) : header;
            }
            files.push_back(FileStat{std::string(path), 0, 0, false});
            // Without this reset the next file's "---" and "+++" header lines would be counted as
            // a removed and an added line.
            in_hunk = false;
            continue;
        }
        if (files.empty()) continue;
        FileStat& file = files.back();
        if (line.starts_with("@@")) {
            in_hunk = true;
        } else if (!in_hunk) {
            if (line.starts_with("Binary files "))
                file.binary = true;
            else if (line.starts_with("+++ b/"))
                file.path = std::string(line.substr(6));
        } else if (line.starts_with('-')) {
            // Inside a hunk the first character alone decides, so a removed line whose text is "--
            // note" appears as "--- note" and is still counted.
            ++file.removed;
        } else if (line.starts_with('+')) {
            ++file.added;
        }
    }
    return files;
}

// Shortens to at most `limit` bytes without splitting a UTF-8 character. The cut moves back while
// it stands on a continuation byte: "aé" has 3 bytes, and with limit 2 the cut falls inside "é",
// moves to 1 and gives "a".
std::string cut_at_character(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    return std::string(text.substr(0, cut));
}

}  // namespace orchestration

std::expected<proto::SessionReadDiffResult, std::string> read_diff(const Bridge& bridge,
                                                                   std::string_view session_id,
                                                                   std::string_view base) {
    // Any base other than "head" is sent as "defaultBranch", so an unfamiliar value is not
    // rejected here.
    json::Value params(
        json::Object{{"sessionID", json::Value(std::string(session_id))},
                     {"base", json::Value(base == "head" ? "head" : "defaultBranch")}});
    return bridge.request_typed<proto::SessionReadDiffResult>("session.read_diff",
                                                              std::move(params), diff_deadline);
}

Reply get_diff(const Bridge& bridge, const json::Value& arguments) {
    auto session_id = required_string(arguments, "session_id");
    if (!session_id) return std::unexpected(std::move(session_id.error()));
    const std::string base = optional_string(arguments, "base").value_or("default_branch");
    auto diff = read_diff(bridge, *session_id, base);
    if (!diff) return std::unexpected(std::move(diff.error()));
    const std::vector<orchestration::FileStat> files = orchestration::diff_stat(patch_text(*diff));

    // Totals are summed over the parsed files, so they cover just the part of the patch that was
    // received; "truncated" in the reply passes on whether it was cut short.
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    json::Array listed;
    for (const auto& file : files) {
        added += file.added;
        removed += file.removed;
        listed.push_back(stat_value(file));
    }
    json::Object reply{{"session_id", json::Value(*session_id)},
                       {"repo_root", json::Value(diff->repo_root)},
                       {"base_ref", diff->base_ref ? json::Value(*diff->base_ref) : json::Value()},
                       {"truncated", json::Value(diff->truncated)},
                       {"files", json::Value(std::move(listed))},
                       {"added", json::Value(added)},
                       {"removed", json::Value(removed)}};
    if (base == "default_branch") {
        // Best effort: if this second diff fails, the reply lacks "uncommitted_files" instead of
        // failing, so an absent key differs from an empty list.
        if (auto uncommitted = read_diff(bridge, *session_id, "head")) {
            json::Array paths;
            for (const auto& file : orchestration::diff_stat(patch_text(*uncommitted)))
                paths.emplace_back(file.path);
            reply.insert_or_assign("uncommitted_files", json::Value(std::move(paths)));
        }
    }
    // On unless the caller passes false, and here a failure to list the sessions fails the whole
    // call, unlike the uncommitted files above.
    if (optional_bool(arguments, "overlaps").value_or(true)) {
        auto shared = overlaps(bridge, *session_id, base, files);
        if (!shared) return std::unexpected(std::move(shared.error()));
        reply.insert_or_assign("overlaps", json::Value(std::move(*shared)));
    }
    if (optional_bool(arguments, "patch").value_or(false)) {
        // Converted before cutting, because cut_at_character relies on valid UTF-8 and the limit
        // applies to the converted text, whose length can differ from the raw patch.
        const std::string text = platform::utf8::lossy(patch_text(*diff));
        std::string cut = orchestration::cut_at_character(text, patch_limit(arguments));
        // Tells whether the limit shortened the text, independently of "truncated", which
        // describes the diff as it was received.
        const bool clipped = cut.size() < text.size();
        reply.insert_or_assign("patch", json::Value(std::move(cut)));
        reply.insert_or_assign("patch_clipped", json::Value(clipped));
    }
    return json::Value(std::move(reply));
}

Reply integrate(const Bridge& bridge, const json::Value& arguments) {
    auto source = required_string(arguments, "session_id");
    if (!source) return std::unexpected(std::move(source.error()));
    auto caller = bridge.require_caller();
    if (!caller) return std::unexpected(std::move(caller.error()));
    auto listed = bridge.snapshot();
    if (!listed) return std::unexpected(std::move(listed.error()));
    auto policy = McpPolicy::create(listed->sessions, listed->projects, bridge.caller);
    if (!policy) return std::unexpected(std::move(policy.error()));
    // Permission is asked for the source session, the one whose work is taken; the target is
    // always the caller's own session.
    if (auto allowed = policy->authorize(action::Manage{*source}); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    json::Value params(json::Object{
        {"sourceSessionID", json::Value(*source)},
        {"targetSessionID", json::Value(*caller)},
        {"strategy", json::Value(optional_string(arguments, "strategy").value_or("merge"))},
        {"message", optional_string_or_null(arguments, "message")}});
    return bridge.request("worktree.integrate", std::move(params), integrate_deadline);
}

Reply list_worktrees(const Bridge& bridge, const json::Value& arguments) {
    auto repo = required_string(arguments, "repo");
    if (!repo) return std::unexpected(std::move(repo.error()));
    return bridge.request("worktree.list", json::Object{{"repoPath", json::Value(*repo)}},
                          worktree_deadline);
}

Reply create_worktree(const Bridge& bridge, const json::Value& arguments) {
    auto repo = required_string(arguments, "repo");
    if (!repo) return std::unexpected(std::move(repo.error()));
    if (auto allowed = may_write_worktree(bridge, *repo); !allowed)
        return std::unexpected(std::move(allowed.error()));
    json::Value params(json::Object{{"repoPath", json::Value(*repo)},
                                    {"branch", optional_string_or_null(arguments, "branch")},
                                    {"base", optional_string_or_null(arguments, "base")}});
    return bridge.request("worktree.create", std::move(params), worktree_deadline);
}

Reply remove_worktree(const Bridge& bridge, const json::Value& arguments) {
    auto repo = required_string(arguments, "repo");
    if (!repo) return std::unexpected(std::move(repo.error()));
    auto path = required_string(arguments, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    // Passing the path adds the check on live sessions to the repository check. Both must pass
    // before the removal is requested, since the worktree may hold unsaved work.
    if (auto allowed = may_write_worktree(bridge, *repo, &*path); !allowed)
        return std::unexpected(std::move(allowed.error()));
    // "force" must be a JSON boolean to count; the string "true" is ignored and leaves it false.
    json::Value params(
        json::Object{{"repoPath", json::Value(*repo)},
                     {"worktreePath", json::Value(*path)},
                     {"force", json::Value(optional_bool(arguments, "force").value_or(false))}});
    auto removed = bridge.request("worktree.remove", std::move(params), worktree_deadline);
    if (!removed) return std::unexpected(std::move(removed.error()));
    // The host's own reply is dropped, and success is reported in this fixed form.
    return json::Value(json::Object{{"ok", json::Value(true)}});
}

}  // namespace pemu::mcp
