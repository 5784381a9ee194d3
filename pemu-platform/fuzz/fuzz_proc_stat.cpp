// Process records carry names that any local user chooses (up to 15 bytes of
// anything but NUL, parentheses and blanks included): the parser must hold
// whatever sits between the parentheses.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pemu/platform/procfs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)pemu::platform::parse_proc_stat(text);

    // The same bytes as a command name inside an otherwise valid record must
    // come back unchanged.
    if (size <= 64 && text.find('\n') == std::string_view::npos) {
        const std::string record =
            "42 (" + std::string(text) + ") S 1 42 42 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 777 0 0\n";
        auto stat = pemu::platform::parse_proc_stat(record);
        if (!stat || stat->comm != text || stat->start_ticks != 777 || stat->pgrp != 42) {
            __builtin_trap();
        }
    }
    return 0;
}
