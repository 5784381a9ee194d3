/*
 * Picks the lines of a terminal screen snapshot that belong to a requested region, and masks
 * credentials in text. extract selects by region kind and passes the snapshot's lines to a helper;
 * the results are copies, so they do not depend on the snapshot's lifetime. The character scans go
 * through front_char and back_char, which turn ill-formed UTF-8 into replacement characters
 * instead of failing. The redact part shares no state with the regions and works on plain text.
 */
#include "pemu/engine/detect/regions.hpp"

#include <algorithm>

#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::engine::detect {

namespace {

namespace utf8 = platform::utf8;

// The character at the front of `s` and its length; an ill-formed byte
// reads as U+FFFD of length 1 or more.
std::pair<char32_t, std::size_t> front_char(std::string_view s) {
    const auto d = utf8::decode(s);
    if (d.kind == utf8::Decoded::Valid) return {d.scalar, d.length};
    // The minimum of 1 keeps callers moving: they remove this many bytes per step, and a length of
    // 0 would make is_box_line loop forever.
    return {utf8::kReplacement, std::max<std::size_t>(d.length, 1)};
}

// The character at the end of `s` and its length.
std::pair<char32_t, std::size_t> back_char(std::string_view s) {
    // `s` must not be empty, or the subtraction wraps. The loop steps back over at most three
    // continuation bytes, because a UTF-8 character has at most four bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
        --start;
    }
    const auto d = utf8::decode(s, start);
    // The decoded character must end exactly at the end of `s`; otherwise the trailing byte is a
    // stray and is taken alone.
    if (d.kind == utf8::Decoded::Valid && start + d.length == s.size()) return {d.scalar, d.length};
    return {utf8::kReplacement, 1};
}

bool is_box_char(char32_t c) {
    return std::find(regions::box_characters.begin(), regions::box_characters.end(), c) !=
           regions::box_characters.end();
}

bool is_marker(char32_t c) {
    return std::find(regions::prompt_markers.begin(), regions::prompt_markers.end(), c) !=
           regions::prompt_markers.end();
}

bool is_blank(std::string_view line) { return proto::unicode::is_blank(line); }

std::vector<std::string> non_blank(std::span<const std::string> lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (!is_blank(l)) out.push_back(l);
    }
    return out;
}

constexpr std::size_t whole_recent_lines = 60;

const Regex& option_regex() {
    static const Regex re = *Regex::compile(R"(^\s*[❯>›»]?\s*(\d+)[.)]\s+(.+)$)");
    return re;
}

}  // namespace

namespace regions {

// One box character anywhere is enough, so a line with text between two borders counts as well as
// a pure border line.
bool is_box_line(std::string_view line) {
    while (!line.empty()) {
        const auto [c, n] = front_char(line);
        if (is_box_char(c)) return true;
        line.remove_prefix(n);
    }
    return false;
}

// Collects from the bottom up so that it can stop after `n` lines, then reverses to restore screen
// order. With `n` of 0 the result is empty.
std::vector<std::string> bottom_non_empty(std::span<const std::string> lines, std::uint64_t n) {
    std::vector<std::string> out;
    for (auto it = lines.rbegin(); it != lines.rend() && out.size() < n; ++it) {
        if (!is_blank(*it)) out.push_back(*it);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Prefers the lowest line holding a side border and grows from it in both directions over adjacent
// box lines. Only if no line has a side border does it look for the lowest line starting with a
// prompt marker, and it then returns everything non-blank from there down. A box with nothing
// inside gives an empty result, not the marker search.
std::vector<std::string> prompt_box_body(std::span<const std::string> lines) {
    const std::string_view side = "│";
    std::optional<std::size_t> m;
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (lines[i].find(side) != std::string::npos) {
            m = i;
            break;
        }
    }
    std::vector<std::string> out;
    if (m) {
        std::size_t start = *m;
        while (start > 0 && is_box_line(lines[start - 1])) --start;
        std::size_t end = *m + 1;
        while (end < lines.size() && is_box_line(lines[end])) ++end;
        for (std::size_t i = start; i < end; ++i) {
            // Outer spaces go first so that the border is at the very front and back. Spaces just
            // inside the border stay in the result.
            std::string_view body = proto::unicode::trim(lines[i]);
            while (!body.empty()) {
                const auto [c, n] = front_char(body);
                if (!is_box_char(c)) break;
                body.remove_prefix(n);
            }
            while (!body.empty()) {
                const auto [c, n] = back_char(body);
                if (!is_box_char(c)) break;
                body.remove_suffix(n);
            }
            if (!is_blank(body)) out.emplace_back(body);
        }
        return out;
    }
    for (std::size_t i = lines.size(); i-- > 0;) {
        const std::string_view trimmed = proto::unicode::trim(lines[i]);
        if (trimmed.empty() || !is_marker(front_char(trimmed).first)) continue;
        return non_blank(lines.subspan(i));
    }
    return out;
}

std::vector<std::string> numbered_options(std::span<const std::string> lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        // Group 2 is the option text without its number: "❯ 2. No" yields "No". "1.5 s" does not
        // match, since whitespace must follow the dot.
        const auto m = option_regex().find(line);
        if (!m || !(*m)[2]) continue;
        out.emplace_back(proto::unicode::trim(*(*m)[2]));
    }
    return out;
}

std::vector<std::string> extract(RegionKind kind, std::uint64_t line_count,
                                 const ScreenSnapshot& snapshot) {
    switch (kind) {
        case RegionKind::osc_title:
            if (snapshot.title) return {*snapshot.title};
            return {};
        case RegionKind::osc_progress:
            return {};
        case RegionKind::whole_recent: {
            // Blank lines are dropped before counting, so the limit applies to lines with content:
            // of 75 such lines the first 15 are erased.
            auto lines = non_blank(snapshot.lines);
            if (lines.size() > whole_recent_lines) {
                lines.erase(lines.begin(),
                            lines.begin() + static_cast<std::ptrdiff_t>(lines.size() - whole_recent_lines));
            }
            return lines;
        }
        case RegionKind::prompt_box_body:
            return prompt_box_body(snapshot.lines);
        case RegionKind::bottom_non_empty_lines:
            return bottom_non_empty(snapshot.lines, line_count);
    }
    return {};
}

}  // namespace regions

namespace redact {

namespace {

// A secret keyword, its separator and the credential after it; an
// authorization scheme word before the credential is masked with it.
const Regex& secret_regex() {
    // The scheme word has to be matched explicitly because \S+ stops at whitespace: without it
    // "Authorization: Bearer abc" would lose only "Bearer" and keep "abc". No word boundary is
    // required, so "access_token=abc" matches from "token" on.
    static const Regex re = *Regex::compile(
        R"((?i)(token|secret|password|api[_-]?key|authorization)\s*[=:]\s*(?:(?:bearer|basic|token|digest)\s+)?\S+)");
    return re;
}

// CSI sequences: ESC, "[", parameters, one letter.
const Regex& ansi_regex() {
    static const Regex re = *Regex::compile(R"(\x1b\[[0-9;?]*[a-zA-Z])");
    return re;
}

std::string mask_secrets(std::string_view text) {
    return secret_regex().replace_all(text, [](const RegexMatch& m) {
        // Keeps the keyword as it was written and turns either separator into "=", so "Password:
        // x" becomes "Password=•••".
        return std::string(m[1].value_or("")) + "=•••";
    });
}

}  // namespace

// Masking again after the control sequences are gone catches a keyword that
// a colour sequence had split from its value; a masked secret masks to itself.
std::string redact(std::string_view text) {
    const std::string stripped = ansi_regex().replace_all(
        mask_secrets(text), [](const RegexMatch&) { return std::string(); });
    // For example, "token", a colour reset and "=abc" do not match in the first pass; with the
    // reset removed the text is "token=abc" and is masked here.
    return mask_secrets(stripped);
}

}  // namespace redact

}  // namespace pemu::engine::detect
