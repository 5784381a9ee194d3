/*
 * Walks UTF-8 text by whole characters, so that callers can classify, trim, count and cut it
 * without splitting a sequence. Positions and lengths are in bytes, counts in characters. The
 * returned views point into the caller's text, which must outlive them.
 */
#include "markdown_text.hpp"

#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::notes::text {

namespace utf8 = platform::utf8;

bool is_space(char32_t c) { return utf8::is_white_space(c); }

bool is_alnum(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    return proto::unicode::is_alphanumeric(c);
}

std::optional<char32_t> char_at(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return std::nullopt;
    const auto d = utf8::decode(s, pos);
    return d.kind == utf8::Decoded::Valid ? d.scalar : utf8::kReplacement;
}

// Steps back over at most three continuation bytes to find a lead byte, then decodes forward. For
// "€" with `pos` 3, `lead` goes 2, 1, 0 and the decoded length 3 ends exactly at `pos`; a sequence
// ending elsewhere gives the replacement character.
std::optional<char32_t> char_before(std::string_view s, std::size_t pos) {
    if (pos == 0 || pos > s.size()) return std::nullopt;
    std::size_t lead = pos - 1;
    while (lead > 0 && lead + 4 > pos && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    const auto d = utf8::decode(s.substr(0, pos), lead);
    if (d.kind != utf8::Decoded::Valid || lead + d.length != pos) return utf8::kReplacement;
    return d.scalar;
}

std::size_t char_len(std::string_view s, std::size_t pos) {
    return pos < s.size() ? utf8::decode(s, pos).length : 1;
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto d = utf8::decode(s, i);
        if (d.kind != utf8::Decoded::Valid || !is_space(d.scalar)) break;
        i += d.length;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        const auto c = char_before(s, end);
        // An ill-formed part may differ in length from the encoded replacement character, so
        // trimming stops there.
        if (!c || *c == utf8::kReplacement || !is_space(*c)) break;
        end -= utf8::encoded_length(*c);
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        i += utf8::decode(s, i).length;
        ++n;
    }
    return n;
}

// An ill-formed part counts as one character; a text shorter than `n` is returned whole.
std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) i += utf8::decode(s, i).length;
    return s.substr(0, i);
}

}  // namespace pemu::notes::text
