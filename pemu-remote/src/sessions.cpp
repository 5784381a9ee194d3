#include "pemu/remote/sessions.hpp"

#include <algorithm>
#include <cerrno>
#include <set>

#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/remote/build.hpp"
#include "pemu/remote/session_auth.hpp"
#include "pemu/remote/session_state.hpp"
#include "pemu/remote/state.hpp"

namespace pemu::remote {
namespace {

using platform::files::FolderEntry;

bool not_found(const Error& e) { return e.os_error == ENOENT || e.kind == ErrorKind::not_found; }
bool not_empty(const Error& e) {
    return e.os_error == ENOTEMPTY || e.os_error == EEXIST || e.kind == ErrorKind::directory_not_empty;
}

// A real folder (a link to one does not count) with a UTF-8 name.
Result<bool> is_real_folder(const std::string& path, const std::string& name) {
    auto facts = platform::files::facts_no_follow(path);
    if (!facts) return std::unexpected(facts.error());
    return facts->directory && !facts->symlink && platform::utf8::valid(name);
}

// Removes what a dead Holder left: links stay, a missing file is fine.
Result<> remove_session_files(const SessionPaths& paths) {
    for (const std::string* file : {&paths.socket, &paths.output_log, &paths.holder_log,
                                    &paths.holder_start, &paths.auth_sha256, &paths.session_json,
                                    &paths.holder_lock}) {
        auto facts = platform::files::facts_no_follow(*file);
        if (!facts) {
            if (not_found(facts.error())) continue;
            return std::unexpected(facts.error());
        }
        if (facts->symlink) continue;
        (void)platform::remove_file(*file);
    }
    return {};
}

}  // namespace

Result<std::vector<proto::SessionInspection>> list_command() {
    auto layout = state_layout();
    if (!layout) return std::unexpected(layout.error());
    auto entries = platform::files::list_folder(layout->sessions);
    if (!entries) return std::unexpected(entries.error());
    std::vector<proto::SessionInspection> out;
    for (const auto& entry : *entries) {
        auto real = is_real_folder(join_path(layout->sessions, entry.name), entry.name);
        if (!real) return std::unexpected(real.error());
        if (!*real) continue;
        auto paths = session_paths(*layout, entry.name);
        if (!paths) continue;
        auto state = load_session_state(paths->session_json);
        if (!state) continue;
        out.push_back(inspection_from_state(*state));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
    return out;
}

Result<GcReport> gc_command() {
    auto layout = state_layout();
    if (!layout) return std::unexpected(layout.error());
    std::set<std::string, std::less<>> referenced{std::string(build_id)};
    bool builds_known = true;
    GcReport report;
    auto entries = platform::files::list_folder(layout->sessions);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        const std::string folder = join_path(layout->sessions, entry.name);
        auto real = is_real_folder(folder, entry.name);
        if (!real) return std::unexpected(real.error());
        if (!*real) {
            ++report.retained_sessions;
            continue;
        }
        auto paths = session_paths(*layout, entry.name);
        if (!paths) {
            ++report.retained_sessions;
            continue;
        }
        // A launch or a stop under way keeps the session as it is.
        auto launch_lock = lock_exclusive(paths->launch_lock);
        if (!launch_lock) {
            ++report.retained_sessions;
            continue;
        }
        auto held = probe_lock(paths->holder_lock);
        if (!held || *held) {
            auto state = load_session_state(paths->session_json);
            if (state) {
                referenced.insert(state->holder_build_id);
            } else {
                builds_known = false;
            }
            ++report.retained_sessions;
            continue;
        }
        if (auto ok = remove_session_files(*paths); !ok) return std::unexpected(ok.error());
        if (auto removed = platform::remove_folder(folder); removed) {
            ++report.removed_sessions;
        } else if (not_empty(removed.error())) {
            ++report.retained_sessions;
        } else {
            return std::unexpected(removed.error());
        }
    }

    if (!builds_known) {
        // A kept session's build is unknown: nothing is removed.
        if (auto root = install_root()) {
            if (auto builds = platform::files::list_folder(*root)) {
                report.retained_helper_builds = builds->size();
            }
        }
        return report;
    }
    auto root = install_root();
    if (!root) return std::unexpected(root.error());
    auto builds = platform::files::list_folder(*root);
    if (!builds) {
        if (not_found(builds.error())) return report;
        return std::unexpected(builds.error());
    }
    for (const auto& entry : *builds) {
        const std::string folder = join_path(*root, entry.name);
        auto real = is_real_folder(folder, entry.name);
        if (!real) return std::unexpected(real.error());
        if (!*real || !is_identifier(entry.name) || referenced.contains(entry.name)) {
            ++report.retained_helper_builds;
            continue;
        }
        const std::string program = join_path(folder, "pemu-remote");
        auto facts = platform::files::facts_no_follow(program);
        if (!facts && !not_found(facts.error())) return std::unexpected(facts.error());
        if (facts) {
            if (!facts->regular || facts->symlink) {
                ++report.retained_helper_builds;
                continue;
            }
            if (auto removed = platform::remove_file(program); !removed) {
                return std::unexpected(removed.error());
            }
        }
        if (auto removed = platform::remove_folder(folder); removed) {
            ++report.removed_helper_builds;
        } else if (not_empty(removed.error())) {
            ++report.retained_helper_builds;
        } else {
            return std::unexpected(removed.error());
        }
    }
    return report;
}

}  // namespace pemu::remote
