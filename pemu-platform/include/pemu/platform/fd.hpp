#pragma once

// One owned descriptor, closed exactly once when its owner goes away.

#include <utility>

#include "pemu/platform/error.hpp"

namespace pemu::platform {

class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and takes `fd`.
    void reset(int fd = -1) noexcept;

    // A second descriptor for the same open file, close-on-exec.
    Result<UniqueFd> duplicate() const;

  private:
    int fd_ = -1;
};

// A second descriptor for the open file `fd` names, close-on-exec; for a
// descriptor that another object owns.
Result<UniqueFd> duplicate_fd(int fd);

// A pipe whose both ends are close-on-exec.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
Result<Pipe> make_pipe();

// A connected pair of local stream sockets, both close-on-exec.
struct SocketPair {
    UniqueFd first;
    UniqueFd second;
};
Result<SocketPair> make_socket_pair();

}  // namespace pemu::platform
