#pragma once

// A descriptor that another thread can make readable: lets a thread that
// sleeps in one poll on its sockets also wake for an event that has no
// descriptor of its own. Built on an eventfd; rings add up until the owner
// clears them.

#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::platform {

class Bell {
  public:
    static Result<Bell> create();

    // The descriptor to poll for readability.
    int fd() const noexcept { return fd_.get(); }
    // Makes the bell with descriptor `fd` readable. A failure is ignored: the
    // counter is full, so the descriptor is readable already.
    static void ring(int fd) noexcept;
    // Not readable again until the next ring.
    void clear() const noexcept;

  private:
    explicit Bell(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace pemu::platform
