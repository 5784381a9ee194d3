#pragma once

// UTF-8 to and from ICU's strings, for the engine's files that work on ICU
// directly.

#include <unicode/unistr.h>

#include <string>
#include <string_view>

namespace pemu::voice::g2p {

inline icu::UnicodeString to_icu(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

inline std::string from_icu(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace pemu::voice::g2p
