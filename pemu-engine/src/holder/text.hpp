#pragma once

// Small text helpers of the holder area.

#include <string>
#include <string_view>

#include "pemu/platform/utf8.hpp"

namespace pemu::engine::holder_text {

// The bytes as text, each maximal ill-formed piece shown as U+FFFD.
inline std::string lossy_utf8(std::string_view bytes) {
    namespace utf8 = platform::utf8;
    const std::size_t good = utf8::valid_prefix(bytes);
    if (good == bytes.size()) return std::string(bytes);
    std::string out(bytes.substr(0, good));
    std::size_t at = good;
    while (at < bytes.size()) {
        const auto step = utf8::decode(bytes, at);
        if (step.kind == utf8::Decoded::Valid) {
            out.append(bytes.substr(at, step.length));
        } else {
            utf8::append(out, utf8::kReplacement);
        }
        at += step.length;
    }
    return out;
}

}  // namespace pemu::engine::holder_text
