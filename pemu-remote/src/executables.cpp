#include "pemu/remote/executables.hpp"

#include <cstdlib>

#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/remote/environment.hpp"
#include "pemu/remote/state.hpp"

namespace pemu::remote::executables {

std::optional<std::string> executable_candidate(const std::string& path) {
    auto facts = platform::files::facts_following(path);
    if (!facts || !facts->regular || (facts->mode & 0111) == 0) return std::nullopt;
    return platform::utf8::lossy(path);
}

Result<std::string> resolve_configured_executable(const std::string& text) {
    std::string path = text;
    if (text == "~" || text.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') return fail(ErrorKind::not_found, "HOME is not set");
        const std::string rest = text.size() > 2 ? text.substr(2) : std::string();
        if (text == "~") {
            path = home;
        } else if (rest.starts_with('/')) {
            path = rest;
        } else {
            path = join_path(home, rest);
        }
    }
    if (!path.starts_with('/')) {
        return fail(ErrorKind::invalid_input, "executable path must be absolute or home-relative");
    }
    auto found = executable_candidate(path);
    if (!found) return fail(ErrorKind::invalid_input, "path is not an executable regular file");
    return std::move(*found);
}

Result<proto::ExecutableDiscoveryResult> discover_executables(
    const proto::ExecutableDiscoveryRequest& request, const std::string& program) {
    if (auto ok = request.validate(); !ok) return fail(ErrorKind::invalid_input, ok.error().display());
    auto shell = environment::login_shell();
    if (!shell) return std::unexpected(shell.error());
    auto captured = environment::capture_environment({request.cwd, request.timeout_millis},
                                                     program, *shell);
    if (!captured) return std::unexpected(captured.error());
    std::string search;
    for (const auto& v : captured->environment) {
        if (v.name == "PATH") search = v.value;  // sorted: the last of several
    }
    proto::ExecutableDiscoveryResult result;
    result.environment = std::move(*captured);
    for (const auto& query : request.queries) {
        proto::ExecutableDiscoveryItem item;
        item.id = query.id;
        if (query.binary.find('/') != std::string::npos) {
            if (auto found = resolve_configured_executable(query.binary)) item.detected_path = *found;
        } else {
            std::string_view rest = search;
            while (!item.detected_path && !rest.empty()) {
                const auto end = std::min(rest.find(':'), rest.size());
                const std::string_view component = rest.substr(0, end);
                rest.remove_prefix(std::min(end + 1, rest.size()));
                if (component.empty()) continue;
                item.detected_path = executable_candidate(join_path(component, query.binary));
            }
        }
        if (query.configured_path) {
            auto usable = resolve_configured_executable(*query.configured_path);
            if (usable) {
                item.configured_path = std::move(*usable);
            } else {
                item.configured_error = usable.error().message;
            }
        }
        result.items.push_back(std::move(item));
    }
    return result;
}

}  // namespace pemu::remote::executables
