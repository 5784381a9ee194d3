#pragma once

// Waiting for conditions and telling who runs the tests.

#include <unistd.h>

#include <chrono>
#include <thread>

namespace pemu::test {

// Polls a condition until it holds or the time is up; generous by default
// because the suite also runs on small, busy machines.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

inline bool running_as_root() { return ::geteuid() == 0; }

// An account id that is not ours, for files "owned by another user".
inline constexpr uid_t other_uid = 65534;

}  // namespace pemu::test
