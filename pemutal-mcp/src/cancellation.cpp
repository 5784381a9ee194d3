#include "pemu/mcp/cancellation.hpp"

#include "pemu/platform/stream_socket.hpp"

namespace pemu::mcp {

Cancellation::Cancellation() : state_(std::make_shared<State>()) {}

void Cancellation::cancel() const {
    // The flag goes up before the lock: a registration made after this point
    // sees it under the lock and is refused, one made before is drained here.
    state_->cancelled.exchange(true);
    std::vector<std::pair<std::uint64_t, platform::UniqueFd>> drained;
    std::lock_guard lock(state_->mutex);
    drained.swap(state_->sockets);
    for (auto& [id, fd] : drained) {
        (void)platform::stream_socket::shutdown_both(fd.get());
        fd.reset();
    }
}

bool Cancellation::is_cancelled() const { return state_->cancelled.load(); }

platform::Result<std::optional<Registration>> Registration::make(const Cancellation& cancellation,
                                                                 const platform::UniqueFd& fd) {
    auto& state = *cancellation.state_;
    std::lock_guard lock(state.mutex);
    if (state.cancelled.load()) return std::optional<Registration>();
    const std::uint64_t id = state.next_registration.fetch_add(1);
    auto duplicate = fd.duplicate();
    if (!duplicate) return std::unexpected(std::move(duplicate.error()));
    state.sockets.emplace_back(id, std::move(*duplicate));
    return std::optional<Registration>(Registration(cancellation.state_, id));
}

Registration& Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        end();
        state_ = std::move(other.state_);
        id_ = other.id_;
    }
    return *this;
}

Registration::~Registration() { end(); }

void Registration::end() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->sockets, [&](const auto& entry) { return entry.first == id_; });
    state_.reset();
}

}  // namespace pemu::mcp
