#pragma once

// Thread names. Linux keeps at most 15 bytes of a thread's name, so every name
// is cut here, on purpose and in one place, instead of failing to be set.

#include <functional>
#include <string>
#include <string_view>

#include "pemu/platform/error.hpp"

namespace pemu::platform {

inline constexpr std::size_t max_thread_name_bytes = 15;

// The name as the kernel will keep it: at most 15 bytes, never ending inside
// a UTF-8 sequence.
std::string cut_thread_name(std::string_view name);

// Names the calling thread; returns false when the system refused.
bool set_current_thread_name(std::string_view name);

// The calling thread's name as the kernel reports it.
std::string current_thread_name();

// A joinable thread with a stack of its own size, named (cut as above)
// before `body` runs. Joined by `join` or when dropped.
class SizedThread {
  public:
    SizedThread() = default;
    SizedThread(SizedThread&& other) noexcept;
    SizedThread& operator=(SizedThread&& other) noexcept;
    SizedThread(const SizedThread&) = delete;
    SizedThread& operator=(const SizedThread&) = delete;
    ~SizedThread() { join(); }

    static Result<SizedThread> start(std::string_view name, std::size_t stack_bytes,
                                     std::function<void()> body);
    bool joinable() const noexcept { return started_; }
    void join() noexcept;

  private:
    unsigned long handle_ = 0;  // pthread_t
    bool started_ = false;
};

}  // namespace pemu::platform
