/*
 * Copies the process environment into name and value pairs and derives changed lists from such
 * copies, leaving the process's own environment as it is.
 */
#include "pemu/platform/environment.hpp"

#include <algorithm>
#include <string_view>

extern char** environ;

namespace pemu::platform {

EnvironmentEntries current_environment() {
    EnvironmentEntries out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        // Entries without '=' or with an empty name are skipped. The first '=' splits, so "A=b=c"
        // gives "A" and "b=c".
        if (equals == std::string_view::npos || equals == 0) continue;
        out.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return out;
}

EnvironmentEntries changed_environment(EnvironmentEntries entries, const std::vector<std::string>& removed,
                                       const EnvironmentEntries& set) {
    // Names about to be set are dropped too, so no old value survives beside the new one. A name
    // in both lists ends up set.
    std::erase_if(entries, [&](const auto& entry) {
        return std::ranges::find(removed, entry.first) != removed.end() ||
               std::ranges::any_of(set, [&](const auto& s) { return s.first == entry.first; });
    });
    entries.insert(entries.end(), set.begin(), set.end());
    return entries;
}

}  // namespace pemu::platform
