/*
 * Classifies characters, changes case and trims white space with the help of ICU. ICU's string
 * case functions work on UTF-16, so text that needs them is converted from UTF-8, mapped, and
 * converted back, with ill-formed input becoming U+FFFD on the way. Pure ASCII text is lowered
 * without ICU, and trimming works on the UTF-8 bytes directly.
 */
#include "pemu/proto/core/unicode.hpp"

#include "pemu/platform/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>


namespace pemu::proto::unicode {

namespace {

// Characters above U+FFFF become a surrogate pair. For U+1F600 the offset is 0xF600: its upper
// bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
void append16(std::u16string& out, char32_t c) {
    if (c > 0xFFFF) {
        out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(c));
    }
}

std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    // UTF-16 never needs more units than UTF-8 has bytes, so this one reservation is enough.
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        // Moves i past at least one byte even when the sequence is ill-formed, for which c is
        // negative; the loop therefore always ends.
        U8_NEXT(s, i, length, c);
        if (c < 0) c = 0xFFFD;
        append16(out, static_cast<char32_t>(c));
    }
    return out;
}

// The scalar at s[i] (a lone surrogate stands for U+FFFD); advances i.
char32_t next16(const char16_t* s, std::int32_t& i, std::int32_t n) {
    const char32_t c = s[i++];
    if (c >= 0xD800 && c <= 0xDBFF && i < n && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
        const char32_t low = s[i++];
        // Undoes append16: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
    if (c >= 0xD800 && c <= 0xDFFF) return 0xFFFD;
    return c;
}

// next16 has already turned a lone surrogate into U+FFFD, so every value
// here is a scalar.
void append_utf8(std::string& out, char32_t c) { platform::utf8::append(out, c); }

std::string from_utf16(const char16_t* s, std::int32_t n) {
    std::string out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n;) append_utf8(out, next16(s, i, n));
    return out;
}

// Lower-cases UTF-16 text; nullopt-like empty result with `ok` false when
// ICU refuses.
std::u16string lower16(const std::u16string& src, bool& ok) {
    // Lower-casing can lengthen text, so a little room is added to avoid a second call in the
    // common case.
    std::u16string dest(src.size() + 8, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    auto n = u_strToLower(dest.data(), static_cast<std::int32_t>(dest.size()), src.data(),
                          static_cast<std::int32_t>(src.size()), "", &status);
    // On overflow n is the length ICU needs, so the second call fits exactly. The status must be
    // reset first, because ICU functions do nothing when handed a failed one.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        dest.assign(static_cast<std::size_t>(n), u'\0');
        status = U_ZERO_ERROR;
        n = u_strToLower(dest.data(), n, src.data(), static_cast<std::int32_t>(src.size()), "",
                         &status);
    }
    ok = U_SUCCESS(status);
    // A refusal hands back the source text, not an empty one. to_lower relies on this: it does not
    // look at ok and returns the text with its case unchanged.
    if (!ok) return src;
    dest.resize(static_cast<std::size_t>(n));
    return dest;
}

// The full upper-case mapping of one character; the character itself when
// ICU refuses.
std::string upper_one(char32_t c) {
    std::u16string src;
    append16(src, c);
    // One character can map to several, as U+00DF does to "SS", hence the room beyond src and the
    // string result.
    std::u16string dest(src.size() + 8, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    auto n = u_strToUpper(dest.data(), static_cast<std::int32_t>(dest.size()), src.data(),
                          static_cast<std::int32_t>(src.size()), "", &status);
    if (U_FAILURE(status)) return from_utf16(src.data(), static_cast<std::int32_t>(src.size()));
    return from_utf16(dest.data(), n);
}

}  // namespace

bool is_white_space(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool is_alphanumeric(char32_t c) {
    const auto uc = static_cast<UChar32>(c);
    // Letters come from the Alphabetic property and numbers from three general categories, so
    // U+00BD, the fraction one half, counts as alphanumeric while an underscore does not.
    if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(uc);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string to_lower(std::string_view text) {
    bool ascii = true;
    for (char ch : text) {
        if (static_cast<unsigned char>(ch) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::string out(text);
        for (char& ch : out) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        return out;
    }
    bool ok = false;
    const auto lowered = lower16(to_utf16(text), ok);
    return from_utf16(lowered.data(), static_cast<std::int32_t>(lowered.size()));
}

std::u32string lower_scalar(char32_t c) {
    std::u16string src;
    append16(src, c);
    bool ok = false;
    const auto lowered = lower16(src, ok);
    if (!ok) return std::u32string(1, c);
    std::u32string out;
    const auto n = static_cast<std::int32_t>(lowered.size());
    for (std::int32_t i = 0; i < n;) out.push_back(next16(lowered.data(), i, n));
    return out;
}

std::string upper_scalar(char32_t c) { return upper_one(c); }

// Returns a view into the caller's text, valid only as long as that text. If everything is white
// space, begin reaches length, the second loop does not run and the view is empty.
std::string_view trim(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t i = begin;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // Ill-formed bytes are not white space, so trimming stops at them and they stay in the
        // result.
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
        begin = i;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t i = end;
        UChar32 c;
        // begin is the lower limit, so stepping back never enters what the first loop removed.
        U8_PREV(s, begin, i, c);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
        end = i;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool is_uppercase(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
}

}  // namespace pemu::proto::unicode
