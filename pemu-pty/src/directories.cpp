#include "pemu/pty/directories.hpp"

#include <algorithm>
#include <vector>

#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/pty/smallest_names.hpp"

namespace pemu::pty::directories {
namespace {

using platform::ErrorKind;
using platform::files::FolderEntry;

std::string joined(const std::string& folder, const std::string& name) {
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

std::optional<std::string> parent_of(const std::string& folder) {
    if (folder == "/") return std::nullopt;
    const auto slash = folder.find_last_of('/');
    if (slash == std::string::npos) return std::nullopt;
    return slash == 0 ? std::string("/") : folder.substr(0, slash);
}

bool is_folder(const std::string& path) {
    auto facts = platform::files::facts_following(path);
    return facts && facts->directory;
}

}  // namespace

platform::Result<proto::DirectoryListResult> list(const proto::DirectoryListRequest& request,
                                                  const std::optional<std::string>& home) {
    if (auto ok = request.validate(); !ok) {
        return platform::fail(ErrorKind::invalid_input, ok.error().detail);
    }
    std::string path = request.path;
    if (path == "~" || path.starts_with("~/")) {
        if (!home) return platform::fail(ErrorKind::not_found, "HOME is not set");
        path = path == "~" ? *home : joined(*home, path.substr(2));
    }
    auto canonical = platform::canonical_path(path);
    if (!canonical) return std::unexpected(canonical.error());
    if (!is_folder(*canonical)) {
        return platform::fail(ErrorKind::invalid_input, "requested path is not a directory");
    }
    auto reader = platform::files::FolderReader::open(*canonical);
    if (!reader) return std::unexpected(reader.error());

    const bool executables = request.mode == proto::DirectoryListMode::executables;
    proto::DirectoryListResult result;
    SmallestNames<proto::DirectoryEntry> held(max_entries);
    std::size_t examined = 0;
    while (true) {
        if (examined == max_examined) {
            result.truncated = true;
            break;
        }
        auto next = reader->next();
        if (!next) return std::unexpected(next.error());
        if (!*next) break;
        ++examined;
        const FolderEntry& entry = **next;
        if (entry.kind == FolderEntry::Kind::unknown) {
            return platform::fail(ErrorKind::other, "folder entry type is unreadable");
        }
        const std::string entry_path = joined(*canonical, entry.name);
        std::optional<proto::DirectoryEntryKind> kind;
        if (entry.kind == FolderEntry::Kind::directory) {
            kind = proto::DirectoryEntryKind::directory;
        } else if (entry.kind == FolderEntry::Kind::symlink && is_folder(entry_path)) {
            kind = proto::DirectoryEntryKind::directory;
        } else if (executables && platform::launch::is_executable(entry_path)) {
            kind = proto::DirectoryEntryKind::executable;
        }
        if (!kind || !platform::utf8::valid(entry.name)) continue;
        if (!held.add({entry.name, platform::utf8::lossy(entry_path), *kind})) result.truncated = true;
    }
    result.path = platform::utf8::lossy(*canonical);
    if (auto parent = parent_of(*canonical); parent && *parent != *canonical) {
        result.parent = platform::utf8::lossy(*parent);
    }
    add_within_budget(result, std::move(held).sorted(), max_answer_bytes);
    return result;
}

platform::Result<proto::DirectoryListResult> list(const proto::DirectoryListRequest& request) {
    return list(request, platform::home_dir());
}

}  // namespace pemu::pty::directories
