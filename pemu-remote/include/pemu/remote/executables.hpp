#pragma once
// `executables`: which agent programs the user's login environment finds,
// and whether the paths the user configured for them are usable. One login
// environment capture serves the whole batch.

#include <optional>
#include <string>

#include "pemu/proto/remote_pty/host_requests.hpp"
#include "pemu/remote/error.hpp"

namespace pemu::remote::executables {

// The path as text when it names (links followed) a regular file with an
// execute bit; nothing otherwise.
std::optional<std::string> executable_candidate(const std::string& path);
// "~" and "~/..." under HOME, then absolute, then an executable file.
Result<std::string> resolve_configured_executable(const std::string& text);

Result<proto::ExecutableDiscoveryResult> discover_executables(
    const proto::ExecutableDiscoveryRequest& request, const std::string& program);

}  // namespace pemu::remote::executables
