#pragma once

// The process's own environment, for a child that gets it with a few
// variables changed (a child command's environment is given whole).

#include <string>
#include <utility>
#include <vector>

namespace pemu::platform {

using EnvironmentEntries = std::vector<std::pair<std::string, std::string>>;

// Every "NAME=value" entry of the running process, in its order.
EnvironmentEntries current_environment();

// The entries with each name of `removed` taken out and each of `set`
// replaced or added.
EnvironmentEntries changed_environment(EnvironmentEntries entries, const std::vector<std::string>& removed,
                                       const EnvironmentEntries& set);

}  // namespace pemu::platform
