// The bounded runner, the listing with its protections, the per-repository
// facts and the classification of one worktree.

#include <charconv>
#include <chrono>
#include <filesystem>

#include "pemu/engine/worktree_health/worktree_health.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/child_run.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::worktree_health {

namespace {

namespace fs = std::filesystem;

// Limit on the captured standard output, 2 MiB. A program that prints more counts as failed in
// `output`, so callers do not parse a truncated result.
constexpr std::size_t output_cap = 2 * 1024 * 1024;

// Set over the daemon's environment so that no outside program waits for
// a prompt, takes a lock it need not or checks for updates.
constexpr std::pair<std::string_view, std::string_view> quiet_environment[] = {
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GIT_OPTIONAL_LOCKS", "0"},
    {"GH_PROMPT_DISABLED", "1"},
    {"GH_NO_UPDATE_NOTIFIER", "1"},
};

// `present` tells a missing or non-string member from one that holds an empty string; the returned
// text is empty in both cases.
std::string text_member(const json::Value& value, std::string_view key, bool& present) {
    const json::Value* member = value.find(key);
    present = member != nullptr && member->is_string();
    return present ? member->as_string() : std::string();
}

// Yields 0 when the number is missing or not an unsigned integer, which ranks such a pull request
// lowest among those with the same open state.
std::uint64_t number_member(const json::Value& value) {
    const json::Value* member = value.find("number");
    const json::Number* number = member != nullptr ? member->if_number() : nullptr;
    return number != nullptr && number->is_integer() && number->kind() == json::Number::Kind::u64
               ? number->u64()
               : 0;
}

std::string resolved(const std::string& path) {
    auto canonical = platform::canonical_path(path);
    return canonical ? std::move(*canonical) : path;
}

}  // namespace

// Compares whole path components, so /a/bc is not within /a/b, while a path is within itself. The
// comparison is purely textual: links and ".." are not resolved, so callers should pass resolved
// paths.
bool path_within(const std::string& inner, const std::string& outer) {
    const fs::path in(inner), out(outer);
    auto i = in.begin();
    for (auto o = out.begin(); o != out.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == in.end() || *i != *o) return false;
    }
    return true;
}

// Whole days, rounded down: 172799 seconds give 1. The result is -1 if the birth time is unknown
// or lies in the future.
std::int64_t age_days(const std::string& folder) {
    const auto born = platform::birth_time_seconds(folder);
    if (!born) return -1;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    return now >= *born ? (now - *born) / 86400 : -1;
}

// Runs a program and returns its output only if it started, succeeded and stayed within the cap.
// These failures look alike to the caller, and nothing of standard error is kept.
std::optional<std::string> output(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& folder, int limit_seconds) {
    platform::ChildCommand command;
    command.program = program;
    command.args = args;
    command.cwd = folder;
    platform::EnvPairs env = platform::launch::local_environment();
    for (const auto& [name, value] : quiet_environment) {
        // The inherited entry is removed before the fixed one is added, so that the name does not
        // occur twice with different values.
        std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
        env.emplace_back(std::string(name), std::string(value));
    }
    command.env = std::move(env);
    platform::ChildRunOptions options;
    options.stdout_cap = output_cap;
    options.stderr_cap = 0;
    options.time_limit = std::chrono::seconds(limit_seconds);
    // The runner kills the program at its limit and always reaps it.
    auto ran = platform::run_child(std::move(command), options);
    if (!ran || ran->out_dropped || !ran->succeeded()) return std::nullopt;
    return std::move(ran->out);
}

// An empty string means that git succeeded and printed nothing, whereas no value means failure.
// `inspect_cached` depends on that difference to tell a clean worktree from an unknown one.
// Leading white space is trimmed as well, so column-sensitive output loses its alignment on the
// first line.
std::optional<std::string> git(const std::string& folder, const std::vector<std::string>& args) {
    auto out = output("git", args, folder, 3);
    if (!out || !platform::utf8::valid(*out)) return std::nullopt;
    return std::string(platform::utf8::trim_white_space(*out));
}

// No value means the list could not be fetched, and an empty array means there are no pull
// requests; the two are shown differently. The requested fields are the ones `inspect_cached`
// reads, so a new field must be added in both places.
std::optional<json::Array> prs(const std::string& repo) {
    auto out = output("gh",
                      {"pr", "list", "--state", "all", "--limit", "1000", "--json",
                       "number,url,state,headRefName,headRefOid,baseRefName"},
                      repo, 8);
    if (!out) return std::nullopt;
    auto parsed = json::parse(*out);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    return std::move(parsed->as_array());
}

// Splits the listing at NUL bytes. A "worktree " field opens a record, and the following fields
// fill it until the next one. One field that is not valid UTF-8 rejects the whole listing.
std::optional<std::vector<Tree>> parse_trees(std::string_view listing) {
    std::vector<Tree> found;
    std::optional<Tree> open;
    std::size_t start = 0;
    for (;;) {
        const auto end = listing.find('\0', start);
        const std::string_view field =
            listing.substr(start, end == std::string_view::npos ? end : end - start);
        if (!platform::utf8::valid(field)) return std::nullopt;
        if (field.size() >= 9 && field.starts_with("worktree ")) {
            if (open) found.push_back(std::move(*open));
            // The first record is the main checkout and starts out protected. Later records carry
            // the same reason text but with the flag unset, so `reason` means something only when
            // `is_protected` is true. The previous record has to be stored before this line, or
            // `found.empty()` would be true for the second record as well.
            open = Tree{std::string(field.substr(9)), "", std::nullopt, "Main checkout",
                        found.empty()};
        } else if (open) {
            // A later call replaces the reason, so a bare main repository reads "Bare repository"
            // and not "Main checkout".
            auto protect = [&](std::string_view reason) {
                open->is_protected = true;
                open->reason = reason;
            };
            // A detached worktree has no branch field, so its `branch` stays empty. The locked and
            // prunable fields are matched by prefix because git may append a reason to them.
            if (field.starts_with("HEAD "))
                open->head = field.substr(5);
            else if (field.starts_with("branch refs/heads/"))
                open->branch = std::string(field.substr(18));
            else if (field == "bare")
                protect("Bare repository");
            else if (field.starts_with("locked"))
                protect("Locked worktree");
            else if (field.starts_with("prunable"))
                protect("Missing checkout");
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (open) found.push_back(std::move(*open));

    // A worktree that holds another one in its folder must not be deleted.
    std::vector<fs::path> sorted;
    for (const Tree& tree : found) sorted.emplace_back(tree.path);
    // Paths sort by component, which puts the contents of a folder directly after it: /a/b,
    // /a/b/c, /a/b-x. Plain string order would put /a/b-x in between and hide the nested worktree
    // from the check below.
    std::sort(sorted.begin(), sorted.end());
    for (Tree& tree : found) {
        if (tree.is_protected) continue;
        const fs::path own(tree.path);
        // Steps past the worktree's own path to the next greater one. If any listed worktree lies
        // inside this folder, that next path does, so one comparison is enough.
        const auto at = std::upper_bound(sorted.begin(), sorted.end(), own);
        if (at != sorted.end() && path_within(at->string(), tree.path)) {
            tree.is_protected = true;
            tree.reason = "Contains another worktree";
        }
    }
    return found;
}

// Calls `output` directly to receive the listing untrimmed; `parse_trees` checks the encoding
// field by field.
std::optional<std::vector<Tree>> trees(const std::string& repo) {
    auto out = output("git", {"worktree", "list", "--porcelain", "-z"}, repo, 3);
    if (!out) return std::nullopt;
    return parse_trees(*out);
}

// Files each local session under its folders and all their parents, so that looking up a worktree
// also finds a session in a subfolder. A session in /w/a/src is found under /w/a/src, /w/a, /w and
// /.
SessionIndex session_index(const std::vector<proto::SessionRecord>& sessions) {
    SessionIndex index;
    for (const proto::SessionRecord& record : sessions) {
        if (record.host) continue;
        std::vector<std::string> folders{record.cwd};
        if (record.worktree_path) folders.push_back(*record.worktree_path);
        const bool exited = record.status.which == proto::SessionStatus::Case::exited;
        for (const std::string& folder : folders) {
            for (fs::path at(resolved(folder));; at = at.parent_path()) {
                auto [it, fresh] = index.try_emplace(at.string(), record);
                // A session that has not exited replaces whatever is stored, while an exited one
                // only fills a free key. A live session is thus not hidden by an exited one.
                if (!fresh && !exited) it->second = record;
                // The root is its own parent, so without this exit the loop would not end. The
                // test comes after the insertion, which is why the root gets an entry too.
                if (!at.has_relative_path()) break;
            }
        }
    }
    return index;
}

// Gathers what the worktrees of one repository have in common, so that `inspect_cached` need not
// ask again for each of them. The object keeps a pointer to `sessions`, which must outlive it.
RepoFacts RepoFacts::make(const std::string& repo, std::optional<json::Array> prs,
                          const SessionIndex& sessions) {
    RepoFacts facts;
    // This gives a full reference such as refs/remotes/origin/main, while the fallback below gives
    // a bare name such as main. Both work as an argument to git, and `inspect_cached` shortens the
    // long form for comparisons.
    facts.default_branch = git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD"});
    if (!facts.default_branch) {
        for (const char* name : {"main", "master"}) {
            if (git(repo, {"rev-parse", "--verify", name})) {
                facts.default_branch = name;
                break;
            }
        }
    }
    if (facts.default_branch) {
        // Collects the tip commits of local branches that are reachable from the default branch.
        // Commits are stored rather than names, to be compared with a worktree's head. If the
        // command fails, the set stays empty and no worktree counts as merged on this ground.
        if (auto heads = git(repo, {"for-each-ref", "--merged", *facts.default_branch,
                                    "--format=%(objectname)", "refs/heads/"})) {
            std::string_view rest(*heads);
            while (!rest.empty()) {
                // Without a final newline `end` is npos, and `substr` then takes the rest as the
                // last line.
                const auto end = rest.find('\n');
                std::string_view line = platform::utf8::trim_white_space(rest.substr(0, end));
                if (!line.empty()) facts.merged_heads.emplace(line);
                if (end == std::string_view::npos) break;
                rest.remove_prefix(end + 1);
            }
        }
    }
    facts.prs = std::move(prs);
    facts.sessions = &sessions;
    return facts;
}

// Combines the pull request, merge state, git status and session of one worktree into an entry. An
// unknown answer counts against removal: a failed status reads as dirty, and an unproven merge
// gives a protection label.
proto::WorktreeOverviewEntry inspect_cached(const std::string& repo, const Tree& tree,
                                            const RepoFacts& facts, bool measure_disk) {
    constexpr std::string_view origin_prefix = "refs/remotes/origin/";
    std::optional<std::string> default_name = facts.default_branch;
    if (default_name && default_name->size() >= 20 && default_name->starts_with(origin_prefix)) {
        default_name = default_name->substr(origin_prefix.size());
    }

    proto::WorktreeOverviewEntry entry;
    entry.path = tree.path;
    entry.branch = tree.branch;
    entry.project_root = platform::utf8::lossy(repo);
    entry.health.head = tree.head;

    // The branch's most recent pull request: an open one first, then the
    // highest number.
    const json::Value* chosen = nullptr;
    if (!facts.prs) {
        entry.health.pr_state = "Unavailable";
    } else {
        std::pair<bool, std::uint64_t> best{false, 0};
        for (const json::Value& pr : *facts.prs) {
            bool named = false;
            const std::string head_name = text_member(pr, "headRefName", named);
            // With a branch, only pull requests from a branch of that name are considered. A
            // detached worktree matches none that states a head name.
            if (named != tree.branch.has_value() || (named && head_name != *tree.branch)) continue;
            bool stated = false;
            // Pairs compare the open flag first and the number second, so an open request 12 beats
            // a merged request 40. On a tie the later entry in the list wins.
            const std::pair<bool, std::uint64_t> key{text_member(pr, "state", stated) == "OPEN",
                                                     number_member(pr)};
            if (chosen == nullptr || key >= best) {
                chosen = &pr;
                best = key;
            }
        }
        // This text is more than display: the protection label below compares it with "Open", so
        // the two spellings must stay the same.
        entry.health.pr_state = "No recent PR";
        if (chosen != nullptr) {
            bool stated = false;
            const std::string state = text_member(*chosen, "state", stated);
            if (state == "OPEN")
                entry.health.pr_state = "Open";
            else if (state == "MERGED")
                entry.health.pr_state = "Merged";
            else if (state == "CLOSED")
                entry.health.pr_state = "Closed";
            if (const json::Value* n = chosen->find("number");
                n && n->if_number() && n->if_number()->is_integer() &&
                n->if_number()->kind() == json::Number::Kind::u64) {
                entry.health.pr_number = n->if_number()->u64();
            }
            bool has_url = false;
            std::string url = text_member(*chosen, "url", has_url);
            if (has_url) entry.health.pr_url = std::move(url);
        }
    }

    // A merge can be shown in two ways. Either the head is the tip of a branch reachable from the
    // default branch, or the pull request was merged from exactly this commit. The second covers
    // squash merges, where the original commits do not become part of the default branch.
    const bool merged_head = facts.merged_heads.contains(tree.head);
    bool verified = false;
    if (chosen != nullptr) {
        bool stated = false, has_oid = false, has_base = false;
        const bool was_merged = text_member(*chosen, "state", stated) == "MERGED";
        const std::string oid = text_member(*chosen, "headRefOid", has_oid);
        const std::string base = text_member(*chosen, "baseRefName", has_base);
        // A request merged into some other branch does not count. If the base is missing, it
        // passes only when the default branch is unknown as well.
        const bool same_base = has_base ? (default_name && *default_name == base) : !default_name;
        // The commit must match exactly, so work committed after the merge keeps the worktree from
        // counting as merged.
        verified = was_merged && has_oid && oid == tree.head && same_base;
    }
    entry.merged = merged_head || verified;

    const auto status = git(tree.path, {"status", "--porcelain=v1", "--untracked-files=normal"});
    // If the status could not be read, the worktree is reported as dirty.
    entry.dirty = !status || !status->empty();

    bool in_use = false;
    if (facts.sessions != nullptr) {
        // One lookup by the exact path text is enough, because the index already holds the parent
        // folders of each session.
        if (auto found = facts.sessions->find(tree.path); found != facts.sessions->end()) {
            entry.session_id = found->second.id;
            entry.session_status = found->second.status;
            in_use = found->second.status.which != proto::SessionStatus::Case::exited;
        }
    }

    std::optional<std::string> label;
    // The first reason that applies becomes the label, so the order sets which one the user sees.
    // The check for a missing branch must stay ahead of the default branch comparison, which
    // dereferences `tree.branch`.
    if (tree.is_protected)
        label = tree.reason;
    else if (!tree.branch)
        label = "Detached HEAD";
    else if (default_name && *tree.branch == *default_name)
        label = "Default branch";
    else if (in_use)
        label = "Session in use or status unknown";
    else if (!status)
        label = "Git status unavailable";
    else if (!status->empty())
        label = "Local changes";
    else if (entry.health.pr_state == "Open")
        label = "Open pull request";
    else if (!entry.merged)
        label = "Merge not verified";
    entry.health.protection = label;
    // A worktree is suggested for removal only if no reason protects it.
    entry.stale_suggestion = !label;

    entry.age_days = age_days(tree.path);

    // Measured only for worktrees without a protection label, since `du` can take up to its limit
    // of two seconds for each.
    if (measure_disk && !label && platform::utf8::valid(tree.path)) {
        if (auto du = output("du", {"-sk", "-P", tree.path}, repo, 2)) {
            const std::string printed = platform::utf8::lossy(*du);
            std::string_view text = platform::utf8::trim_white_space(printed);
            std::string_view word = text.substr(0, text.find_first_of(" \t\n"));
            // `from_chars` does not accept a leading plus sign.
            if (word.starts_with('+')) word.remove_prefix(1);
            std::uint64_t kib = 0;
            const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), kib);
            // The whole word must be a number, and the bound keeps the multiplication from
            // overflowing. An output of "1536" followed by a tab and the path gives 1572864 bytes;
            // a word such as "12x" leaves the size unset.
            if (ec == std::errc() && end == word.data() + word.size() && !word.empty() &&
                kib <= UINT64_MAX / 1024) {
                entry.health.disk_bytes = kib * 1024;
            }
        }
    }
    return entry;
}

}  // namespace pemu::engine::worktree_health
