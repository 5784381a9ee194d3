#include "pemu/platform/program_path.hpp"

#include <sys/stat.h>

#include <string_view>

#include "pemu/platform/files.hpp"
#include "pemu/platform/procfs.hpp"

namespace pemu::platform {
namespace {

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<std::string> current_executable_path() {
    auto target = read_link("/proc/self/exe");
    if (!target) return std::unexpected(target.error());
    if (target->empty() || target->front() != '/') {
        return fail(ErrorKind::not_found, "the executable link is not an absolute path");
    }
    // The kernel marks a program replaced on disk after it started.
    constexpr std::string_view deleted = " (deleted)";
    if (target->ends_with(deleted)) target->resize(target->size() - deleted.size());
    return *target;
}

std::optional<std::string> current_executable() {
    auto path = current_executable_path();
    if (!path) return std::nullopt;
    return std::move(*path);
}

std::string parent_folder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool is_development_build_at(const std::string& canonical_program) {
    const std::string folder = parent_folder(canonical_program);
    if (is_folder(folder + "/CMakeFiles")) return true;
    if (folder == "/") return false;
    return is_folder(parent_folder(folder) + "/CMakeFiles");
}

bool is_development_build() {
    static const bool answer = [] {
        const auto program = current_executable();
        return program && is_development_build_at(*program);
    }();
    return answer;
}

Result<BuildTree> build_tree_of(const std::string& canonical_program) {
    const std::string start = parent_folder(canonical_program);
    std::string folder = start;
    while (!is_regular_file(folder + "/CMakeCache.txt")) {
        if (folder == "/") {
            return fail(ErrorKind::not_found, "no CMakeCache.txt in " + start + " or above");
        }
        folder = parent_folder(folder);
    }
    const std::string cache_path = (folder == "/" ? "" : folder) + "/CMakeCache.txt";
    auto cache = read_file(cache_path);
    if (!cache) return std::unexpected(cache.error().in_context("read " + cache_path));
    // Each entry is one line "<name>:<type>=<value>"; comments start with
    // "//" or "#", so only a match at a line's start is the entry.
    constexpr std::string_view key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    std::string_view rest = *cache;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        if (line.empty() || line.front() != '/') {
            return fail(ErrorKind::invalid_data, cache_path + " names no absolute source folder");
        }
        return BuildTree{folder, std::string(line)};
    }
    return fail(ErrorKind::invalid_data, cache_path + " holds no CMAKE_HOME_DIRECTORY");
}

}  // namespace pemu::platform
