#pragma once

// Where the system's tools live, the user's home folder, and how an agent's
// program is found in its launch environment.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/platform/error.hpp"

namespace pemu::platform {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// An explicit, non-empty path as it is; else "/usr/bin/<name>" when it exists;
// else the bare name for a later PATH search. `bin_folder` is for tests.
std::string system_tool(std::string_view name, std::optional<std::string_view> explicit_path,
                        std::string_view bin_folder = "/usr/bin");
// Computed once per process.
const std::string& curl_executable();
const std::string& gzip_executable();
// The file name of a program with that base name (unchanged here).
std::string executable_name(std::string_view base);
// HOME when it is set and absolute.
std::optional<std::string> home_dir();
// The account name of this user: the password database's entry, else USER
// when it is set; none when neither is valid, non-empty text.
std::optional<std::string> login_name();

namespace launch {

// A regular file (links followed) with at least one execute bit.
bool is_executable(const std::string& path);
// The program to run for a launch environment and working folder.
Result<std::string> find_executable(std::string_view program, const EnvPairs& env,
                                    const std::string& working_directory);
// The daemon's environment, in the order the system lists it. Entries without
// "=" are skipped; bytes are carried as they are.
EnvPairs local_environment();
// The shell for maintenance commands.
std::string maintenance_shell();

}  // namespace launch

}  // namespace pemu::platform
