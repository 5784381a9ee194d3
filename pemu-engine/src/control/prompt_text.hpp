/*
 * Stateless inline helpers for UTF-8 text: ASCII folding, trimming, counting, and splitting into
 * words or lines. White space is whatever the platform decoder reports as such, and bytes that do
 * not decode count as ordinary text in trim_start, trim_end and words. Those three return views
 * into the caller's buffer, which must outlive the results, while ascii_lower, lines_of and joined
 * return owned strings.
 */
#pragma once
// Small text helpers shared by the prompt delivery's sources.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/utf8.hpp"

namespace pemu::engine::control::prompt_text {

// Only A to Z are folded.
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

inline bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Leading White_Space removed.
inline std::string_view trim_start(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto d = platform::utf8::decode(text, at);
        if (d.kind != platform::utf8::Decoded::Valid || !platform::utf8::is_white_space(d.scalar)) {
            break;
        }
        at += d.length;
    }
    return text.substr(at);
}

// Trailing White_Space removed.
inline std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character,
        // since the decoder reads forwards only from a character's start.
        std::size_t lead = end - 1;
        while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
        const auto d = platform::utf8::decode(text.substr(0, end), lead);
        // The decoded character must end exactly at end; a stray continuation byte after a
        // complete space would otherwise be cut off along with it.
        if (d.kind != platform::utf8::Decoded::Valid || lead + d.length != end ||
            !platform::utf8::is_white_space(d.scalar)) {
            break;
        }
        end = lead;
    }
    return text.substr(0, end);
}

inline std::string_view trim(std::string_view text) { return platform::utf8::trim_white_space(text); }

inline bool is_blank(std::string_view text) { return trim(text).empty(); }

// Unicode scalar values in valid UTF-8 (continuation bytes not counted).
inline std::size_t char_count(std::string_view text) {
    // Counts each byte that starts a character: "│ >" is five bytes but gives 3.
    std::size_t n = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// Words separated by White_Space.
inline std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    std::size_t word_start = std::string_view::npos;
    while (at < text.size()) {
        const auto d = platform::utf8::decode(text, at);
        const bool space =
            d.kind == platform::utf8::Decoded::Valid && platform::utf8::is_white_space(d.scalar);
        if (space) {
            if (word_start != std::string_view::npos) out.push_back(text.substr(word_start, at - word_start));
            word_start = std::string_view::npos;
        } else if (word_start == std::string_view::npos) {
            word_start = at;
        }
        // Moves on by at least one byte, so a decode result of length zero cannot loop forever.
        at += d.length == 0 ? 1 : d.length;
    }
    if (word_start != std::string_view::npos) out.push_back(text.substr(word_start));
    return out;
}

// Split at "\n", a "\r" at a line's end dropped, no empty line after a
// final newline.
inline std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // "a\r\n\nb\n" gives "a", "" and "b": after the last newline start equals the size and the
    // loop ends. Empty text gives no lines.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(line);
        start = end + 1;
    }
    return out;
}

// Newlines go between lines only, so a final newline dropped by lines_of does not come back.
inline std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

}  // namespace pemu::engine::control::prompt_text
