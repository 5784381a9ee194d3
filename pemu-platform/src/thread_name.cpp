#include "pemu/platform/thread_name.hpp"

#include <pthread.h>

namespace pemu::platform {

std::string cut_thread_name(std::string_view name) {
    // A NUL would end the name early in the kernel; cut there as well.
    if (auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
    if (name.size() <= max_thread_name_bytes) return std::string(name);
    std::size_t end = max_thread_name_bytes;
    // Step back over continuation bytes so no character is split.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return std::string(name.substr(0, end));
}

bool set_current_thread_name(std::string_view name) {
    const std::string cut = cut_thread_name(name);
    return pthread_setname_np(pthread_self(), cut.c_str()) == 0;
}

std::string current_thread_name() {
    char buffer[max_thread_name_bytes + 1] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
    return buffer;
}

}  // namespace pemu::platform
