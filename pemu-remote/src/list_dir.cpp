/*
 * Lists one folder for a client of a running remote session. list_dir_command checks the request,
 * fixes the deadline, then goes from state layout to session paths to authenticated state to the
 * child's working directory, each step needing the one before. list_folder resolves the asked path
 * against that directory or the home folder, scans it under limits of count and time, and trims
 * the answer to a byte budget. Trouble with the folder itself is reported inside the result, while
 * trouble with the session is an error of the command.
 */
#include "pemu/remote/list_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/pty/directories.hpp"
#include "pemu/pty/smallest_names.hpp"
#include "pemu/remote/session_auth.hpp"
#include "pemu/remote/state.hpp"

namespace pemu::remote {
namespace {

using Kind = proto::RemoteManagementFailure::Kind;
using platform::files::FolderEntry;

// Entries read between two looks at the clock. The first look comes after 256 entries, so even an
// expired deadline lets that many be read.
constexpr std::size_t clock_every = 256;

// An empty HOME counts as unset, so "~" then ends in not_found instead of an empty path.
std::optional<std::string> env_home() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::string(home);
}

// The path rebuilt from its components without "." ones; ".." stays.
std::string without_dots(std::string_view path) {
    std::string out;
    std::size_t at = 0;
    // The bound includes path.size() so the last part is handled without a trailing slash; at then
    // becomes size + 1 and ends the loop. "/a/./b/" gives "/a/b". The result starts with a slash
    // even for a relative input, so callers join with the working directory first.
    while (at <= path.size()) {
        const auto end = std::min(path.find('/', at), path.size());
        const auto part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        out += '/';
        out += part;
    }
    return out.empty() ? std::string("/") : out;
}

// ASCII letters only: the Unicode tables do not link into this static
// program (their data alone is some 30 MB).
std::string folded(std::string_view text) {
    // Bytes of multi-byte UTF-8 characters lie outside A to Z and pass unchanged, so the length
    // stays the same and prefixes can be compared byte by byte.
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

proto::ListDirFailure failure_of(const Error& error) {
    switch (error.kind) {
        case ErrorKind::permission_denied:
            return proto::ListDirFailure::permission_denied;
        case ErrorKind::not_found:
            return proto::ListDirFailure::not_found;
        default:
            // ENOTDIR has no case of its own above, so the raw system error tells it apart here.
            return error.os_error == ENOTDIR ? proto::ListDirFailure::not_a_directory
                                             : proto::ListDirFailure::unreadable;
    }
}

proto::ListDirEntryKind target_kind(const std::string& path) {
    auto facts = platform::files::facts_following(path);
    // A dangling link, or one whose target cannot be examined, becomes other and does not fail the
    // listing.
    if (!facts) return proto::ListDirEntryKind::other;
    if (facts->directory) return proto::ListDirEntryKind::directory;
    if (facts->regular) return proto::ListDirEntryKind::file;
    return proto::ListDirEntryKind::other;
}

}  // namespace

proto::ListDirResult list_folder(const std::string& cwd, const std::optional<std::string>& home,
                                 const proto::ListDirRequest& request, platform::Deadline deadline) {
    proto::ListDirResult result;
    result.cwd = cwd;
    const std::string& asked = request.path;
    std::string target;
    if (asked.empty()) {
        target = cwd;
    } else if (asked == "~" || asked.starts_with("~/")) {
        if (!home) {
            result.path = asked;
            result.failure = proto::ListDirFailure::not_found;
            return result;
        }
        target = asked == "~" ? *home : join_path(*home, asked.substr(2));
    } else if (asked.starts_with('/')) {
        target = asked;
    } else {
        target = join_path(cwd, asked);
    }
    target = without_dots(target);
    // The answer carries text made fit for UTF-8, while the exact bytes in target are the ones
    // used to open the folder.
    result.path = platform::utf8::lossy(target);

    auto reader = platform::files::FolderReader::open(target);
    if (!reader) {
        result.failure = failure_of(reader.error());
        return result;
    }
    const std::string prefix = folded(request.prefix);
    pty::SmallestNames<proto::ListDirEntry> held(request.limit);
    std::size_t counted = 0;
    while (true) {
        // counted includes entries the filters below drop, so this bounds the work done and not
        // the size of the answer. It is tested before the next read, so a folder with exactly this
        // many entries is also marked truncated.
        if (counted == list_dir_examined) {
            result.truncated = true;
            break;
        }
        if (counted != 0 && counted % clock_every == 0 && platform::Clock::now() >= deadline) {
            result.truncated = true;
            break;
        }
        auto next = reader->next();
        // The reader has three outcomes: an entry, the end, or an error. The end leaves truncated
        // as it is; an error keeps what was gathered and marks the answer as partial.
        if (next && !*next) break;
        ++counted;
        if (!next) {
            result.truncated = true;
            break;
        }
        const FolderEntry& entry = **next;
        // Names that are not valid UTF-8 are left out without setting truncated.
        if (!platform::utf8::valid(entry.name)) continue;
        if (!prefix.empty() && !folded(entry.name).starts_with(prefix)) continue;
        if (entry.kind == FolderEntry::Kind::unknown) continue;
        proto::ListDirEntry kept{entry.name, proto::ListDirEntryKind::other, false};
        switch (entry.kind) {
            case FolderEntry::Kind::directory:
                kept.kind = proto::ListDirEntryKind::directory;
                break;
            case FolderEntry::Kind::regular:
                kept.kind = proto::ListDirEntryKind::file;
                break;
            case FolderEntry::Kind::symlink:
                // The name filter has already run, so only matching links cost a lookup of their
                // target.
                kept.kind = target_kind(join_path(target, entry.name));
                kept.symlink = true;
                break;
            default:
                break;
        }
        // This has to follow the switch: a link to a directory counts as a directory and stays
        // when files are excluded.
        if (!request.include_files && kept.kind != proto::ListDirEntryKind::directory) continue;
        // A false from add marks the answer as partial but does not stop the scan, because folder
        // order is not name order.
        if (!held.add(std::move(kept))) result.truncated = true;
    }
    pty::add_within_budget(result, std::move(held).sorted(), list_dir_answer_bytes);
    return result;
}

CommandResult<proto::ListDirResult> list_dir_command(const proto::ListDirRequest& request) {
    if (auto ok = request.validate(); !ok) return fail(ErrorKind::invalid_input, ok.error().display());
    const auto& selector = request.selector;
    if (!selector.expected_incarnation) {
        return fail(ErrorKind::invalid_input, "list-dir requires a pinned incarnation");
    }
    // The clock starts before the state is loaded, so slow loading leaves less time for the scan.
    // Only list_folder tests the deadline.
    const auto deadline = platform::Clock::now() + std::chrono::milliseconds(request.timeout_ms);
    auto layout = state_layout();
    if (!layout) return std::unexpected(layout.error());
    auto paths = session_paths(*layout, selector.session_id);
    if (!paths) return std::unexpected(paths.error());
    auto state = load_authenticated_state(*paths, selector);
    if (!state) return std::unexpected(state.error());
    if (!state->child_identity) return std::unexpected(management_failure(Kind::ProcessFactsUnsupported));
    const auto* running = std::get_if<proto::RemoteProcessRunning>(&state->process_state.value);
    // The recorded running process must be the same one the child identity names, or the directory
    // read below could belong to another process. cmp_not_equal compares by value even if the two
    // pid types differ in signedness.
    if (running == nullptr || std::cmp_not_equal(running->pid, state->child_identity->pid)) {
        return std::unexpected(management_failure(Kind::ProcessIdentityUnavailable));
    }
    if (auto ok = ensure_holder_alive(*paths); !ok) return std::unexpected(ok.error());
    const std::string no_worker;
    const ChildContext context{*paths, selector, *state, std::nullopt, no_worker};
    auto cwd = child_working_directory(*state->child_identity, context);
    if (!cwd) return std::unexpected(map_inspection_error(std::move(cwd.error())));
    return list_folder(*cwd, env_home(), request, deadline);
}

Result<proto::DirectoryListResult> list_directories(const proto::DirectoryListRequest& request) {
    return pty::directories::list(request, env_home());
}

}  // namespace pemu::remote
