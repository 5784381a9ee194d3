// The clients that read an ended session's final screen, kept until the
// session runs again.

#include "pemu/engine/registry/registry.hpp"
#include "pemu/platform/stream_socket.hpp"

namespace pemu::engine {

void Registry::watch_completed_view(std::string_view id, std::uint64_t view_id,
                                    platform::UniqueFd socket) {
    auto it = completed_views_.find(id);
    if (it == completed_views_.end()) it = completed_views_.emplace(std::string(id), std::map<std::uint64_t, platform::UniqueFd>{}).first;
    it->second.insert_or_assign(view_id, std::move(socket));
}

void Registry::forget_completed_view(std::string_view id, std::uint64_t view_id) {
    auto it = completed_views_.find(id);
    if (it == completed_views_.end()) return;
    it->second.erase(view_id);
    if (it->second.empty()) completed_views_.erase(it);
}

std::size_t Registry::completed_view_count(std::string_view id) const {
    auto it = completed_views_.find(id);
    return it == completed_views_.end() ? 0 : it->second.size();
}

void Registry::close_completed_views(std::string_view id) {
    auto it = completed_views_.find(id);
    if (it == completed_views_.end()) return;
    // Closing a duplicate alone would leave the connection open: shutting
    // the socket down ends the view's read loop, and its client comes back
    // to the live session.
    for (auto& [view_id, socket] : it->second) (void)platform::stream_socket::shutdown_both(socket.get());
    completed_views_.erase(it);
}

}  // namespace pemu::engine
