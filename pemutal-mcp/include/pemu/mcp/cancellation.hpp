#pragma once
// A handle that another thread fires to abort what control clients are
// doing: firing shuts their sockets down, so a blocked read or write
// returns at once, and the flag stops each client at its next check.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::mcp {

class Registration;

class Cancellation {
  public:
    Cancellation();
    // Copies share one state; once cancelled it stays cancelled.
    void cancel() const;
    bool is_cancelled() const;

  private:
    friend class Registration;
    friend class ControlClient;
    struct State {
        std::atomic<bool> cancelled{false};
        std::atomic<std::uint64_t> next_registration{0};
        std::mutex mutex;
        std::vector<std::pair<std::uint64_t, platform::UniqueFd>> sockets;
    };
    std::shared_ptr<State> state_;
};

// One socket's entry in a cancellation state; leaving removes it (and
// closes the duplicate descriptor the state holds).
class Registration {
  public:
    Registration(Registration&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

    // Nothing when the state is already cancelled; else a registration of a
    // duplicate of `fd`, or the error of duplicating it.
    static platform::Result<std::optional<Registration>> make(const Cancellation& cancellation,
                                                              const platform::UniqueFd& fd);

  private:
    Registration(std::shared_ptr<Cancellation::State> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    void end();
    std::shared_ptr<Cancellation::State> state_;
    std::uint64_t id_ = 0;
};

}  // namespace pemu::mcp
