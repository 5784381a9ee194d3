// The agent-workspace fold: hook reports of a working folder or an edited
// file update the workspace a session record carries.

#include <algorithm>

#include "pemu/proto/session/companions.hpp"

namespace pemu::proto {

void AgentWorkspace::fold_cwd(std::string_view path, DateMillis now) {
    if (cwd && cwd->path == path) return;
    cwd = AgentPlace{std::string(path), now};
}

void AgentWorkspace::fold_edit(std::string_view path, DateMillis now) {
    if (!edits.empty() && edits.front().path == path) return;
    std::erase_if(edits, [&](const AgentPlace& place) { return place.path == path; });
    if (edits.size() >= max_edits) edits.resize(max_edits - 1);
    edits.emplace_back(AgentPlace{std::string(path), now});
    std::rotate(edits.begin(), edits.end() - 1, edits.end());
}

}  // namespace pemu::proto
