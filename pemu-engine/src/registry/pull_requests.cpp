// The pull-request statuses of a session record, as the monitor hands them
// over: stored only when something a user would see has changed, so a
// refetch that only brings a newer fetch time costs no write and no event.

#include <algorithm>

#include "pemu/engine/registry/registry.hpp"

namespace pemu::engine {

bool Registry::apply_pull_request_statuses(std::string_view id,
                                           std::vector<proto::PullRequestStatus> statuses) {
    const proto::SessionRecord* current = stored(id);
    if (current == nullptr) return false;
    if (!current->pull_requests) {
        if (statuses.empty()) return false;
    } else if (std::ranges::equal(*current->pull_requests, statuses, proto::same_but_fetch_time)) {
        return false;
    }
    proto::SessionRecord* record = records_.edit(id);
    if (statuses.empty()) {
        record->pull_requests.reset();
    } else {
        record->pull_requests = std::move(statuses);
    }
    record->updated_at = proto::DateMillis::now();
    return true;
}

}  // namespace pemu::engine
