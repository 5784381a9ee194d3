#pragma once

// The PATH agents are found and started with. The daemon is usually started
// with the system's bare PATH, while agents' programs live in the folders of
// package and version managers that only a login shell adds.

#include <optional>
#include <string>

#include "pemu/platform/system_tools.hpp"

namespace pemu::engine::local_path {

// The login PATH first, then the environment's PATH, the per-user install
// folders, the system folders; each folder once. Never empty.
std::string search_path(const std::optional<std::string>& login_path,
                        const platform::EnvPairs& env);
// The same over this process's own environment.
std::string search_path(const std::optional<std::string>& login_path);

}  // namespace pemu::engine::local_path
