#pragma once
// The pieces the /proc readers share: bounded text reads and the number
// forms of the kernel's records. Private to the library.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::pty::proc_text {

// Reads at most `bound` bytes of text: longer is `oversized`, non-UTF-8 is
// `bad_encoding` (both invalid data); open and read failures stay the
// system's.
inline platform::Result<std::string> read_bounded(const std::string& path, std::size_t bound,
                                                  std::string_view oversized,
                                                  std::string_view bad_encoding) {
    auto text = platform::read_file_prefix(path, bound + 1);
    if (!text) return text;
    if (text->size() > bound) {
        return platform::fail(platform::ErrorKind::invalid_data, std::string(oversized));
    }
    if (!platform::utf8::valid(*text)) {
        return platform::fail(platform::ErrorKind::invalid_data, std::string(bad_encoding));
    }
    return text;
}

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline std::vector<std::string_view> split_white(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_space(text[at])) ++at;
        const std::size_t start = at;
        while (at < text.size() && !is_space(text[at])) ++at;
        if (at > start) pieces.push_back(text.substr(start, at - start));
    }
    return pieces;
}

// A decimal with an optional leading "+" (and "-" when signed), nothing else.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    if constexpr (std::is_unsigned_v<T>) {
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace pemu::pty::proc_text
