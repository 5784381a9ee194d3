/*
 * Locates programs and reads facts about the user and the process environment. Outside the launch
 * namespace a tool's path is settled by a bare existence check, with the plain name as the last
 * resort. Launching is stricter: find_executable wants a regular file with an execute bit and
 * searches the PATH of the environment it is handed, which need not be the process's own. Absence
 * comes back as nullopt or as a not_found error.
 */
#include "pemu/platform/system_tools.hpp"

#include "pemu/platform/utf8.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace pemu::platform {
namespace {

// Folds only a to z, whatever the locale; other bytes, UTF-8 sequences included, must match
// exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

std::string join(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

}  // namespace

// A non-empty explicit path wins without being looked at. If the candidate in bin_folder does not
// exist, the bare name comes back, so the result may have no folder and whoever runs it must be
// able to search for it.
std::string system_tool(std::string_view name, std::optional<std::string_view> explicit_path,
                        std::string_view bin_folder) {
    if (explicit_path && !explicit_path->empty()) return std::string(*explicit_path);
    const std::string candidate = join(bin_folder, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
    return std::string(name);
}

const std::string& curl_executable() {
    // Looked up once, on the first call; a curl installed or removed later is not noticed until
    // the process restarts.
    static const std::string path = system_tool("curl", std::nullopt);
    return path;
}

const std::string& gzip_executable() {
    static const std::string path = system_tool("gzip", std::nullopt);
    return path;
}

std::string executable_name(std::string_view base) { return std::string(base); }

std::optional<std::string> home_dir() {
    const char* home = std::getenv("HOME");
    // An empty HOME is refused by the same test, since its first character is the terminating NUL.
    if (home == nullptr || home[0] != '/') return std::nullopt;
    return std::string(home);
}

std::optional<std::string> login_name() {
    // The strings that entry points to live in this buffer, so the name is copied out before
    // returning. A record too large for it makes the call fail, and USER is tried instead.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name != nullptr) {
        std::string name(found->pw_name);
        if (!name.empty() && utf8::valid(name)) return name;
    }
    if (const char* user = std::getenv("USER")) {
        std::string name(user);
        if (!name.empty() && utf8::valid(name)) return name;
    }
    return std::nullopt;
}

namespace launch {

bool is_executable(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links. One execute bit of owner, group or others is enough, so true
    // does not promise that the current user may run the file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

Result<std::string> find_executable(std::string_view program, const EnvPairs& env,
                                    const std::string& working_directory) {
    std::vector<std::string> folders;
    const bool absolute = program.starts_with('/');
    const bool has_components = program.find('/') != std::string_view::npos;
    if (absolute || has_components) {
        // A name with a slash skips PATH. An absolute one ignores this folder, but the entry is
        // still needed so that the loop below runs once.
        folders.push_back(working_directory);
    } else {
        const std::string* path_value = nullptr;
        for (const auto& [name, value] : env) {
            // The first match in the order of env wins, so "Path" ahead of "PATH" is the one used.
            if (ascii_iequal(name, "PATH")) {
                path_value = &value;
                break;
            }
        }
        if (path_value == nullptr) return fail(ErrorKind::not_found, "launch PATH is unavailable");
        std::string_view rest = *path_value;
        // Splits at colons: "/bin::usr:/opt" yields "/bin", "", "usr" and "/opt", of which only
        // the first and last are kept. Empty and relative entries are thus never searched. For the
        // last piece colon is npos, and substr takes all that remains.
        while (true) {
            const auto colon = rest.find(':');
            std::string_view folder = rest.substr(0, colon);
            if (folder.starts_with('/')) folders.emplace_back(folder);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const auto& folder : folders) {
        const std::string candidate = absolute ? std::string(program) : join(folder, program);
        struct stat st {};
        // A missing file or a folder of that name does not end the search; a later PATH entry may
        // still match.
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if ((st.st_mode & 0111) != 0) return candidate;
    }
    return fail(ErrorKind::not_found, "executable not found: " + std::string(program));
}

EnvPairs local_environment() {
    EnvPairs pairs;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // Only the first equals sign divides: "A=b=c" becomes "A" and "b=c". Entries without one
        // are left out.
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        pairs.emplace_back(std::string(text.substr(0, equals)),
                           std::string(text.substr(equals + 1)));
    }
    return pairs;
}

std::string maintenance_shell() { return "/bin/sh"; }

}  // namespace launch

}  // namespace pemu::platform
