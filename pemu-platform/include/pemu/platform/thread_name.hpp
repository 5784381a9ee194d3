#pragma once

// Thread names. Linux keeps at most 15 bytes of a thread's name, so every name
// is cut here, on purpose and in one place, instead of failing to be set.

#include <string>
#include <string_view>

namespace pemu::platform {

inline constexpr std::size_t max_thread_name_bytes = 15;

// The name as the kernel will keep it: at most 15 bytes, never ending inside
// a UTF-8 sequence.
std::string cut_thread_name(std::string_view name);

// Names the calling thread; returns false when the system refused.
bool set_current_thread_name(std::string_view name);

// The calling thread's name as the kernel reports it.
std::string current_thread_name();

}  // namespace pemu::platform
