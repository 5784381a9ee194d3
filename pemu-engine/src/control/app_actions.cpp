#include "pemu/engine/control/app_actions.hpp"

#include <utility>

namespace pemu::engine::control {

void AppActionHub::publish(std::uint64_t connection, std::string build, std::vector<proto::AppActionSpec> actions) {
    Publication next{connection, std::move(build), std::move(actions)};
    const std::lock_guard lock(mutex_);
    publication_ = std::move(next);
}

void AppActionHub::withdraw(std::uint64_t connection) {
    std::optional<Publication> gone;
    {
        const std::lock_guard lock(mutex_);
        if (!publication_ || publication_->connection != connection) return;
        gone = std::exchange(publication_, std::nullopt);
    }
    // The list is freed outside the lock.
}

AppActionHub::Snapshot AppActionHub::snapshot() const {
    const std::lock_guard lock(mutex_);
    if (!publication_) return {};
    return Snapshot{true, publication_->build, publication_->actions};
}

}  // namespace pemu::engine::control
