#pragma once
// The command-line helpers kept in the application-support "bin" folder:
// agents report hooks by running `pemutal hook ...`, MCP clients may run
// `pemutal-mcp`. Every start copies them from wherever the daemon finds
// them; the copy is replaced by a rename, so a running old copy keeps its
// file and nobody sees a half-written program.

#include <filesystem>
#include <string>
#include <vector>

#include "pemu/platform/error.hpp"

namespace pemu::engine::daemon::helpers {

inline constexpr const char* bundle_name = "pemutal_PemutalCore.bundle";

// Where a helper is looked for, in order: beside the daemon, the app's
// development build folders three levels up, the user's and the system's
// application bundle.
std::vector<std::filesystem::path> cli_helper_sources(const std::filesystem::path& executable_dir,
                                                       const std::string& name);

// Copies a resource tree: regular files 0600, folders 0700; a link or any
// other special entry fails the copy.
platform::Result<void> copy_dir(const std::filesystem::path& from, const std::filesystem::path& to);

// Installs `pemutal`, `pemutal-mcp` and the resource bundle into `bin_dir`,
// printing one line per installation or failure, and answers the command
// agents run for hook reports: the installed `pemutal`, the one beside the
// daemon, or the bare name.
std::string install_helpers(const std::filesystem::path& executable_dir, const std::filesystem::path& bin_dir);

}  // namespace pemu::engine::daemon::helpers
