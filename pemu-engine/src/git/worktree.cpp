/*
 * Creates and removes git worktrees and reads git's worktree listing. Creation works locally, by
 * running git directly, or on a remote host, through one fixed shell script. Both forms of
 * creation take or generate a branch name, check it as text, and put the worktree in a directory
 * beside the repository's top level, named after the repository and a slug of the branch. The
 * remote form sends its values as lines on standard input and gets back a marked, NUL-separated
 * reply, which is parsed strictly before either path is used. The listing parser works on text
 * alone and runs nothing.
 */
#include "pemu/engine/git/worktree.hpp"

#include <sys/random.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#include "pemu/engine/git/diff.hpp"
#include "pemu/engine/git/git.hpp"
#include "pemu/engine/remote/fixed_script.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/remote_pty/shared_values.hpp"
#include "pemu/proto/session/companions.hpp"

namespace pemu::engine::git {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::ErrorKind;

struct WordRow {
    std::string_view adjective;
    std::string_view noun;
};
constexpr WordRow words[] = {
    {"brisk", "otter"},    {"calm", "heron"},    {"deft", "maple"},     {"eager", "cedar"},
    {"fleet", "falcon"},   {"gentle", "willow"}, {"hardy", "badger"},   {"keen", "sparrow"},
    {"lively", "cypress"}, {"merry", "marten"},  {"nimble", "juniper"}, {"plucky", "raven"},
    {"quiet", "birch"},    {"rapid", "lynx"},    {"steady", "hazel"},   {"swift", "osprey"},
    {"tidy", "aspen"},     {"vivid", "finch"},   {"witty", "poplar"},   {"zesty", "wren"},
};
constexpr std::size_t word_count = std::size(words);

// The length is spelled out because a view built from the bare literal would stop at the NUL. The
// 16 visible characters and the NUL make 17 bytes, and the script's printf must produce exactly
// the same bytes.
constexpr std::string_view worktree_marker{"PEMU_WORKTREE_V2\0", 17};
constexpr std::size_t worktree_reply_cap = 16384;
constexpr std::chrono::seconds worktree_time_limit{60};

// Covers the C0 range, DEL and the C1 range. Newline and NUL fall in it, and both the line-based
// input and the NUL-separated reply of the remote script depend on values being free of them.
constexpr bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Valid UTF-8 without control characters.
bool clean_text(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto d = platform::utf8::decode(text, at);
        if (d.kind != platform::utf8::Decoded::Valid || is_control(d.scalar)) return false;
        at += d.length;
    }
    return true;
}

std::string trimmed(std::string_view text) {
    return std::string(platform::utf8::trim_white_space(text));
}

// A reply path: absolute, not empty, clean.
bool acceptable_reply_path(std::string_view path) {
    return !path.empty() && path.front() == '/' && clean_text(path);
}

Error invalid_reply() {
    return Error::make(ErrorKind::other, "remote worktree returned an invalid path");
}

}  // namespace

proto::WorktreeInfo to_wire(const WorktreeInfo& info) {
    proto::WorktreeInfo wire;
    wire.path = info.path;
    wire.branch = info.branch;
    wire.is_bare = info.bare;
    wire.is_detached = info.detached;
    wire.is_prunable = info.prunable;
    return wire;
}

// Applied to branch names, base names and the remote folder alike. A leading "-" is refused
// because git could take the value for an option. This is only a check of the text; whether git
// accepts the name as a branch is asked separately.
platform::Result<void> check_worktree_name(std::string_view text) {
    if (text.empty() || text.front() == '-' || !clean_text(text)) {
        return platform::fail(ErrorKind::invalid_input, std::string(worktree_name_message));
    }
    return {};
}

// The first two bytes pick the words and the last two form the suffix. With 20 rows, {21, 2, 1,
// 10} gives row 1 for the adjective, row 2 for the noun and 1 * 256 + 10 = 266, so the name is
// "pemutal/calm-maple-010a". Two bytes need at most four hex digits, which with the terminator
// fill the suffix buffer exactly.
std::string branch_name_from(const std::array<std::uint8_t, 4>& bytes) {
    const WordRow& first = words[bytes[0] % word_count];
    const WordRow& second = words[bytes[1] % word_count];
    char suffix[5];
    std::snprintf(suffix, sizeof suffix, "%04x", static_cast<unsigned>(bytes[2] * 256 + bytes[3]));
    return "pemutal/" + std::string(first.adjective) + "-" + std::string(second.noun) + "-" +
           suffix;
}

std::string generated_branch_name() {
    std::array<std::uint8_t, 4> bytes{};
    if (::getentropy(bytes.data(), bytes.size()) != 0) {
        // The kernel's source does not fail for four bytes; should it, the
        // library's generator still gives a usable name.
        std::random_device device;
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
    }
    return branch_name_from(bytes);
}

// Lower-cases the name and keeps only ASCII letters and digits; each run of other characters
// becomes one dash. "Feature/Foo__Bar!" gives "feature-foo-bar". Letters outside ASCII count as
// separators too, so a name made only of them gives an empty slug. Different names can share a
// slug: "a/b" and "a-b" both give "a-b".
std::string branch_to_path_slug(std::string_view branch) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(branch.data(), static_cast<std::int32_t>(branch.size())));
    text.toLower(icu::Locale::getRoot());
    std::string slug;
    bool dash = false;
    for (std::int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        i += U16_LENGTH(c);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            // A dash is written only once a kept character follows it, so the slug neither begins
            // nor ends with one.
            if (dash && !slug.empty()) slug.push_back('-');
            dash = false;
            slug.push_back(static_cast<char>(c));
        } else {
            dash = true;
        }
    }
    return slug;
}

platform::Result<WorktreeInfo> create_worktree(const std::string& folder,
                                               const std::optional<std::string>& branch_given,
                                               const std::optional<std::string>& base) {
    const std::string branch_name = branch_given ? *branch_given : generated_branch_name();
    if (auto ok = check_worktree_name(branch_name); !ok) return std::unexpected(ok.error());
    // Git applies its own rules for branch names here, before anything is created, so a bad name
    // leaves nothing behind.
    if (auto checked = run({"check-ref-format", "--branch", branch_name}, folder); !checked) {
        return std::unexpected(checked.error());
    }
    std::optional<std::string> commit;
    if (base) {
        if (auto ok = check_worktree_name(*base); !ok) return std::unexpected(ok.error());
        // The "^{commit}" suffix makes git follow a tag to its commit and fail for anything that
        // does not lead to one. The add below then receives the resolved id instead of the
        // caller's text. Without a base no commit is passed, and git starts from HEAD.
        auto resolved =
            run({"rev-parse", "--verify", "--end-of-options", *base + "^{commit}"}, folder);
        if (!resolved) {
            return platform::fail(ErrorKind::other,
                                  "Cannot start a worktree from " + proto::debug_quoted(*base) +
                                      " on this computer. Choose an existing base branch. " +
                                      resolved.error().message);
        }
        commit = trimmed(*resolved);
    }
    // The folder may lie deep inside the repository. Starting from the top level puts the worktree
    // beside the repository and not within it.
    auto top_text = run({"rev-parse", "--show-toplevel"}, folder);
    if (!top_text) return std::unexpected(top_text.error());
    const fs::path top(trimmed(*top_text));
    fs::path parent = top.parent_path();
    if (parent.empty()) parent = ".";
    std::string leaf = platform::utf8::lossy(top.filename().string());
    if (leaf.empty()) leaf = "repo";
    // A top level of /src/app and the branch "fix/Login" give /src/app-fix-login.
    const fs::path destination = parent / (leaf + "-" + branch_to_path_slug(branch_name));

    Args add = {"worktree", "add", "-b", branch_name, destination.string()};
    if (commit) add.push_back(*commit);
    if (auto added = run(add, top.string()); !added) return std::unexpected(added.error());

    // The worktree exists by now, so a failure to resolve links must not turn into an error. The
    // error_code form does not throw for that, and the unresolved path is reported instead.
    std::error_code ec;
    fs::path resolved = fs::canonical(destination, ec);
    if (ec) resolved = destination;
    WorktreeInfo info;
    info.path = platform::utf8::lossy(resolved.string());
    info.branch = branch_name;
    return info;
}

// The four reads must match the lines create_worktree_remote sends, in the same order: folder,
// branch, base, slug. A leading "~" is expanded by hand because the shell does not expand it
// inside a quoted variable. The reply names the new worktree first and the repository root second,
// both with links resolved, and parse_worktree_reply relies on that order. The root is read before
// the change into the new directory.
std::string_view create_worktree_script() {
    // Every value arrives on standard input, so nothing a caller sends can
    // change what the shell runs; git's progress goes to standard error and
    // standard output carries only the marked reply.
    static constexpr std::string_view script = R"SH(set -eu
export LC_ALL=C GIT_TERMINAL_PROMPT=0
IFS= read -r cwd
IFS= read -r branch
IFS= read -r base
IFS= read -r slug
case "$cwd" in
  "~") cwd=$HOME ;;
  "~/"*) cwd=$HOME/${cwd#\~/} ;;
esac
cd "$cwd"
root=$(git rev-parse --show-toplevel)
cd "$root"
git check-ref-format --branch "$branch" >/dev/null
commit=$(git rev-parse --verify --end-of-options "${base}^{commit}") || {
  printf 'Cannot start a worktree from %s on this host. Choose an existing base branch.\n' "$base" >&2
  exit 1
}
destination="${root}-${slug}"
git worktree add -b "$branch" -- "$destination" "$commit" >&2
root=$(pwd -P)
cd "$destination"
printf 'PEMU_WORKTREE_V2\000%s\000%s\000' "$(pwd -P)" "$root"
)SH";
    return script;
}

platform::Result<WorktreeReply> parse_worktree_reply(std::string_view out) {
    // The last marker counts, so whatever the remote shell printed ahead of the reply is skipped.
    const auto at = out.rfind(worktree_marker);
    if (at == std::string_view::npos) {
        return platform::fail(ErrorKind::other, "remote worktree response is missing");
    }
    std::string_view rest = out.substr(at + worktree_marker.size());
    const auto first_end = rest.find('\0');
    if (first_end == std::string_view::npos) return std::unexpected(invalid_reply());
    const std::string_view path = rest.substr(0, first_end);
    rest.remove_prefix(first_end + 1);
    const auto second_end = rest.find('\0');
    // The second NUL must be the very last byte. A reply that was cut short or has anything after
    // it is refused as a whole.
    if (second_end == std::string_view::npos || second_end + 1 != rest.size()) {
        return std::unexpected(invalid_reply());
    }
    const std::string_view root = rest.substr(0, second_end);
    if (!acceptable_reply_path(path) || !acceptable_reply_path(root)) {
        return std::unexpected(invalid_reply());
    }
    return WorktreeReply{std::string(path), std::string(root)};
}

platform::Result<RemoteWorktree> create_worktree_remote(
    remote::FixedScriptRunner& runner, const proto::HostEntry& host, std::string_view folder,
    const std::optional<std::string>& branch_given, const std::optional<std::string>& base_given) {
    const std::string branch_name = branch_given ? *branch_given : generated_branch_name();
    // The script resolves a base every time, so a missing one is sent as HEAD.
    const std::string base = base_given.value_or("HEAD");
    // Everything is checked before the input is put together. A newline inside one value would
    // push the later ones onto the wrong lines, and the check refuses control characters.
    for (std::string_view value : {folder, std::string_view(branch_name), std::string_view(base)}) {
        if (auto ok = check_worktree_name(value); !ok) return std::unexpected(ok.error());
    }
    std::string input;
    for (std::string_view value : {folder, std::string_view(branch_name), std::string_view(base)}) {
        input.append(value);
        input.push_back('\n');
    }
    input += branch_to_path_slug(branch_name);
    input.push_back('\n');

    auto output = runner.run_fixed_script(host, create_worktree_script(), input,
                                          worktree_time_limit, worktree_reply_cap);
    if (!output) return std::unexpected(output.error());
    if (output->status != 0) return std::unexpected(diff_failure(output->err));
    // A reply with bytes dropped might still hold a marker, so it is refused before parsing.
    if (output->out_dropped) {
        return platform::fail(ErrorKind::other, "remote worktree response exceeded its limit");
    }
    auto reply = parse_worktree_reply(output->out);
    if (!reply) return std::unexpected(reply.error());
    RemoteWorktree made;
    made.worktree.path = std::move(reply->path);
    made.worktree.branch = branch_name;
    made.root = std::move(reply->root);
    return made;
}

platform::Result<void> remove_worktree(const std::string& repository, std::string_view path,
                                       bool force) {
    // "--" keeps a path that begins with "-" from being read as an option.
    Args args = {"worktree", "remove"};
    // Without this option git refuses to remove a worktree that has modified or untracked files.
    if (force) args.emplace_back("--force");
    args.emplace_back("--");
    args.emplace_back(path);
    if (auto removed = run(args, repository); !removed) return std::unexpected(removed.error());
    return {};
}

std::vector<WorktreeInfo> parse_porcelain(std::string_view text) {
    std::vector<WorktreeInfo> list;
    // The entry being read is filled in place at the list's end; a blank line
    // closes it, and lines outside any entry are ignored.
    WorktreeInfo* open = nullptr;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        const std::string_view line = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.size() >= 9 && line.starts_with("worktree ")) {
            // Growing the list may move its entries, but the pointer is replaced in the same step,
            // so it does not outlive a reallocation.
            open = &list.emplace_back();
            open->path = std::string(line.substr(9));
        } else if (line.starts_with("branch ")) {
            if (open) {
                std::string_view name = line.substr(7);
                // "refs/heads/main" is stored as "main"; a ref outside refs/heads/ keeps its full
                // name.
                if (name.starts_with("refs/heads/")) name.remove_prefix(11);
                open->branch = std::string(name);
            }
        } else if (line == "detached") {
            if (open) open->detached = true;
        } else if (line == "bare") {
            if (open) open->bare = true;
        } else if (line == "prunable" || line.starts_with("prunable ")) {
            if (open) open->prunable = true;
        } else if (line.empty()) {
            open = nullptr;
        }
        // Tested after the line is handled, so a last line without a newline still counts. Text
        // that ends in a newline yields one more empty line, which merely closes the entry.
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return list;
}

}  // namespace pemu::engine::git
