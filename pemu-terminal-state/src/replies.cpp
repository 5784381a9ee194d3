/*
 * Builds the byte strings a terminal sends back when a program queries it, and parses colours,
 * base64 text and titles that arrive from programs. Most builders join an escape prefix, decimal
 * numbers and a final letter; any state they report comes in as arguments, and nothing is kept
 * between calls. Parsers with an optional result return nullopt for malformed input rather than a
 * partial value. The title and keyboard stacks belong to the caller and are changed in place.
 */
#include <algorithm>
#include <array>
#include <pemu/platform/utf8.hpp>
#include <pemu/term/replies.hpp>

#include "text_join.hpp"

namespace pemu::term {
namespace {

// String terminator, ESC and a backslash, for the DCS replies. The OSC replies take their
// terminator as an argument instead.
constexpr std::string_view kSt = "\x1b\\";

// Accepts both letter cases. A non-digit gives -1, so callers must test the sign before they use
// the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A hexadecimal number with an optional leading '+', at most 16 digits.
std::optional<std::uint64_t> parse_hex(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    // Sixteen digits fill 64 bits exactly, so v cannot overflow below. The sign is already gone
    // and does not count.
    if (s.empty() || s.size() > 16) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        int d = hex_value(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint64_t>(d);
    }
    return v;
}

std::string num(std::uint64_t v) { return std::to_string(v); }

struct Capability {
    std::string_view name;
    // Empty for a capability that is confirmed by name alone, with no '=' and value in the reply.
    std::optional<std::string_view> value;
};

// Values are hex-encoded as they stand here: "\\E" goes out as a backslash and a letter E, not as
// an escape byte, while kbs is the single byte 0x7f.
constexpr std::array<Capability, 12> kCapabilities{{
    {"Co", "256"},
    {"colors", "256"},
    {"TN", "xterm-256color"},
    {"name", "xterm-256color"},
    {"Tc", std::nullopt},
    {"RGB", "8"},
    {"kbs", "\x7f"},
    {"Ss", "\\E[%p1%d q"},
    {"Se", "\\E[2 q"},
    {"Smulx", "\\E[4:%p1%dm"},
    {"setrgbf", "\\E[38;2;%p1%d;%p2%d;%p3%dm"},
    {"setrgbb", "\\E[48;2;%p1%d;%p2%d;%p3%dm"},
}};

struct NamedMode {
    std::uint16_t number;
    std::uint32_t bit;  // 0: answered specially
};

// Several numbers can share one bit: 47, 1047 and 1049 all test 0x1000, so they report the same
// state.
constexpr std::array<NamedMode, 24> kPrivateModes{{
    {1, 0x2},          {3, 0},           {6, 0x200},
    {7, 0x80},         {12, 0},          {25, 0x1},
    {47, 0x1000},      {69, 0},          {1000, 0x8},
    {1002, 0x2000},    {1003, 0x40},     {1004, 0x800},
    {1005, 0x4000},    {1006, 0x20},     {1007, 0x8000},
    {1016, 0x4000000}, {1042, 0x20000},  {1047, 0x1000},
    {1049, 0x1000},    {2004, 0x10},     {2026, 0},
    {2027, 0x2000000}, {2031, 0x800000}, {2048, 0x1000000},
}};

// Covers the Unicode White_Space code points, so a title loses no-break and ideographic spaces at
// its ends as well as ASCII ones.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the character starting at s[i] of valid UTF-8; returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& c) {
    // The length comes from the first byte alone and is not checked against s.size(), so the text
    // must be validated beforehand. For C3 A9, len is 2 and c becomes 0x03 << 6 | 0x29 = 0xE9.
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// The two forms scale differently: digits after '#' are the high bits of a channel, while rgb:
// values are stretched over the full range. So "#fff" gives 240 for each channel and "rgb:f/f/f"
// gives 255.
std::optional<Rgb> xparse_color(std::string_view spec) {
    if (!spec.empty() && spec[0] == '#') {
        std::string_view digits = spec.substr(1);
        std::size_t n = digits.size() / 3;
        if (n == 0) return std::nullopt;
        std::array<std::string_view, 3> parts{digits.substr(0, n), digits.substr(n, n),
                                              digits.substr(2 * n)};
        std::array<std::uint8_t, 3> out{};
        for (std::size_t i = 0; i < 3; ++i) {
            auto v = parse_hex(parts[i]);
            if (!v) return std::nullopt;
            // Keeps the top eight bits of a longer component: "abc" has shift 8, and 0xabc * 16 >>
            // 8 is 0xab.
            std::size_t shift = 4 * (parts[i].size() - 1);
            std::uint64_t scaled = *v * 16;
            out[i] = static_cast<std::uint8_t>(shift >= 64 ? 0 : (scaled >> shift));
        }
        return Rgb{out[0], out[1], out[2]};
    }
    if (spec.substr(0, 4) == "rgb:") {
        std::string_view rest = spec.substr(4);
        std::array<std::uint8_t, 3> out{};
        for (std::size_t i = 0; i < 3; ++i) {
            std::size_t slash = rest.find('/');
            std::string_view part = rest.substr(0, slash);
            // Exactly two slashes are needed: one after each of the first two parts and none after
            // the third.
            if (i < 2 && slash == std::string_view::npos) return std::nullopt;
            if (i == 2 && slash != std::string_view::npos) return std::nullopt;
            if (part.empty() || part.size() > 4) return std::nullopt;
            auto v = parse_hex(part);
            if (!v) return std::nullopt;
            // The largest value that many digits can hold, so "ff" and "ffff" both map to 255. A
            // part "8" gives 8 * 255 / 15 = 136.
            std::uint64_t max = (std::uint64_t{1} << (4 * part.size())) - 1;
            out[i] = static_cast<std::uint8_t>(*v * 255 / max);
            rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        }
        return Rgb{out[0], out[1], out[2]};
    }
    return std::nullopt;
}

std::optional<std::uint8_t> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so v never goes past 2559 and a long run of digits cannot wrap
        // around to a small number.
        if (v > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(v);
}

std::string primary_device_attributes() { return "\x1b[?6c"; }

std::string secondary_device_attributes() { return join({"\x1b[>0;", num(da2_version()), ";1c"}); }

// Gives each dotted part two decimal places, counted from the right, after cutting the text at its
// last dash: "1.2.3-dev" becomes 3 + 200 + 10000 = 10203.
std::uint32_t version_number(std::string_view version) {
    if (auto dash = version.rfind('-'); dash != std::string_view::npos)
        version = version.substr(0, dash);
    std::vector<std::string_view> parts;
    while (true) {
        std::size_t dot = version.find('.');
        parts.push_back(version.substr(0, dot));
        if (dot == std::string_view::npos) break;
        version = version.substr(dot + 1);
    }
    std::uint32_t total = 0;
    std::uint32_t weight = 1;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        std::string_view p = *it;
        if (!p.empty() && p[0] == '+') p.remove_prefix(1);
        std::uint32_t v = 0;
        bool ok = !p.empty();
        for (char c : p) {
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            v = v * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (ok) total += v * weight;
        // The weight grows even after a part that is not a number, so that part counts as zero and
        // the parts to its left keep their place.
        weight *= 100;
    }
    return total;
}

// Works out to 26 * 100 = 2600, the middle field of the secondary device attributes reply.
std::uint32_t da2_version() { return version_number("0.26.0"); }

std::string cursor_position_report(std::size_t line, std::size_t col) {
    return join({"\x1b[", num(line + 1), ";", num(col + 1), "R"});
}

// Same one-based position as the plain report, followed by a fixed page number of 1.
std::string private_cursor_position_report(std::size_t line, std::size_t col) {
    return join({"\x1b[?", num(line + 1), ";", num(col + 1), ";1R"});
}

// The state is a DECRPM code: 0 not recognised, 1 set, 2 reset, 4 permanently reset.
// ansi_mode_state and private_mode_state return these codes.
std::string mode_report(std::uint16_t mode, std::uint8_t state) {
    return join({"\x1b[", num(mode), ";", num(state), "$y"});
}

std::string private_mode_report(std::uint16_t mode, std::uint8_t state) {
    return join({"\x1b[?", num(mode), ";", num(state), "$y"});
}

std::string xtversion_reply(std::string_view version_text) {
    return join({"\x1bP>|", version_text, kSt});
}

std::string keyboard_mode_report(std::uint8_t flags) { return join({"\x1b[?", num(flags), "u"}); }

// Rows go before columns, and in the pixel replies height goes before width.
std::string text_area_size_chars_reply(std::size_t lines, std::size_t columns) {
    return join({"\x1b[8;", num(lines), ";", num(columns), "t"});
}

std::string screen_size_chars_reply(std::size_t lines, std::size_t columns) {
    return join({"\x1b[9;", num(lines), ";", num(columns), "t"});
}

std::string text_area_size_pixels_reply(WindowSize size) {
    auto height = static_cast<std::uint16_t>(size.lines * size.cell_height);
    auto width = static_cast<std::uint16_t>(size.columns * size.cell_width);
    return join({"\x1b[4;", num(height), ";", num(width), "t"});
}

std::string cell_size_pixels_reply(WindowSize size) {
    return join({"\x1b[6;", num(size.cell_height), ";", num(size.cell_width), "t"});
}

// Writes each channel byte twice to get four hex digits: 0x1e is sent as 1e1e, which xparse_color
// scales back to 0x1e. The prefix is the text between the OSC introducer and the colour, such as
// the "4;1" that palette_prefix makes for entry 1.
std::string color_reply(std::string_view prefix, Rgb rgb, std::string_view terminator) {
    static const char* digits = "0123456789abcdef";
    std::string out = "\x1b]";
    out += prefix;
    out += ";rgb:";
    std::array<std::uint8_t, 3> parts{rgb.r, rgb.g, rgb.b};
    for (std::size_t i = 0; i < 3; ++i) {
        if (i) out += '/';
        char hi = digits[parts[i] >> 4];
        char lo = digits[parts[i] & 0xF];
        out += {hi, lo, hi, lo};
    }
    out += terminator;
    return out;
}

// Being named is not the same as being recognised: mode 3 is in the table, yet private_mode_state
// answers 0 for it.
bool is_named_private_mode(std::uint16_t mode) {
    return std::any_of(kPrivateModes.begin(), kPrivateModes.end(),
                       [mode](const NamedMode& m) { return m.number == mode; });
}

std::uint8_t private_mode_state(std::uint16_t mode, std::uint32_t mode_word, bool cursor_blinks) {
    // These are the table entries with bit 0. They must be answered before the loop, where a zero
    // bit would report them as reset whatever their real state.
    switch (mode) {
        case 3:
            return 0;
        case 12:
            return cursor_blinks ? 1 : 2;
        case 69:
            return 4;
        case 2026:
            return 2;
        default:
            break;
    }
    for (const NamedMode& m : kPrivateModes) {
        if (m.number == mode) return (mode_word & m.bit) ? 1 : 2;
    }
    return 0;
}

// Only insert mode (4) and newline mode (20) are known; other numbers answer 0, not recognised.
std::uint8_t ansi_mode_state(std::uint16_t mode, std::uint32_t mode_word) {
    if (mode == 4) return (mode_word & 0x400) ? 1 : 2;
    if (mode == 20) return (mode_word & 0x100) ? 1 : 2;
    return 0;
}

// Appends to a list that already has an entry, hence the leading semicolon. Named codes 0 to 7
// count from base and 8 to 15 from bright_base, so foreground code 9 gives 90 + 9 - 8 = 91. Higher
// named codes append nothing.
void sgr_report_color(std::string& out, const Color& color, int base, int bright_base,
                      int extended) {
    switch (color.tag) {
        case Color::kNamed: {
            std::uint16_t code = color.named_code();
            if (code < 8) {
                out += join({";", num(static_cast<std::uint64_t>(base + code))});
            } else if (code < 16) {
                out += join({";", num(static_cast<std::uint64_t>(bright_base + code - 8))});
            }
            return;
        }
        case Color::kIndexed:
            out +=
                join({";", num(static_cast<std::uint64_t>(extended)), ":5:", num(color.index())});
            return;
        case Color::kRgb:
            // The empty field between the two colons after the 2 is the colour space identifier,
            // which is left out.
            out += join({";", num(static_cast<std::uint64_t>(extended)), ":2::", num(color.r), ":",
                         num(color.g), ":", num(color.b)});
            return;
        default:
            return;
    }
}

// Describes the pen as SGR parameters that rebuild it from nothing: the leading 0 resets, then
// attributes and colours follow. A bold pen with indexed foreground 200 starts with
// "0;1;38:5:200".
std::string sgr_report(const Style& pen) {
    struct Attr {
        std::uint32_t bit;
        const char* code;
    };
    static constexpr std::array<Attr, 11> kAttrs{{
        {attr::kBold, "1"},
        {attr::kDim, "2"},
        {attr::kItalic, "3"},
        {attr::kUnderline, "4"},
        {attr::kDoubleUnderline, "4:2"},
        {attr::kCurlyUnderline, "4:3"},
        {attr::kDottedUnderline, "4:4"},
        {attr::kDashedUnderline, "4:5"},
        {attr::kInverse, "7"},
        {attr::kHidden, "8"},
        {attr::kStrike, "9"},
    }};
    std::string out = "0";
    for (const Attr& a : kAttrs) {
        if (pen.flags & a.bit) {
            out += ';';
            out += a.code;
        }
    }
    sgr_report_color(out, pen.fg, 30, 90, 38);
    sgr_report_color(out, pen.bg, 40, 100, 48);
    if (!pen.underline.is_none()) sgr_report_color(out, pen.underline, 58, 58, 58);
    out += 'm';
    return out;
}

// A steady cursor is one above its blinking form: a blinking bar is 5 and a steady bar 6. Shapes
// other than underline and bar use the block numbers 1 and 2.
int cursor_style_number(CursorStyle style) {
    int base = style.shape == CursorStyle::kUnderline ? 3
               : style.shape == CursorStyle::kBar     ? 5
                                                      : 1;
    return style.blinking ? base : base + 1;
}

// Answers a DECRQSS query. The payload must match exactly, including the space in " q"; an unknown
// setting gets a 0 where a known one gets a 1.
std::string setting_reply(std::string_view payload, const Style& pen, std::size_t scroll_top,
                          std::size_t scroll_bottom, CursorStyle cursor_style) {
    std::string report;
    if (payload == "m") {
        report = sgr_report(pen);
    } else if (payload == "r") {
        // Only the top is shifted, so scroll_bottom has to be an exclusive zero-based bound, which
        // equals the last row counted from one. Rows 0 to 23 arrive as 0 and 24 and give "1;24r".
        report = join({num(scroll_top + 1), ";", num(scroll_bottom), "r"});
    } else if (payload == " q") {
        report = join({num(static_cast<std::uint64_t>(cursor_style_number(cursor_style))), " q"});
    } else {
        return join({"\x1bP0$r", kSt});
    }
    return join({"\x1bP1$r", report, kSt});
}

std::string encode_hex(std::string_view bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// Prepares a requested name for echoing: ASCII letters become upper case and ill-formed UTF-8 is
// replaced, even when the request is not hexadecimal at all.
std::string hex_name(std::string_view hex_text) {
    std::string out;
    std::size_t i = 0;
    while (i < hex_text.size()) {
        // One U+FFFD for each maximal ill-formed piece, or a cut-off end.
        const platform::utf8::Decoded d = platform::utf8::decode(hex_text, i);
        const std::size_t len = d.length;
        if (d.kind != platform::utf8::Decoded::Valid) {
            out += "\xef\xbf\xbd";
        } else if (len == 1 && hex_text[i] >= 'a' && hex_text[i] <= 'z') {
            out += static_cast<char>(hex_text[i] - 'a' + 'A');
        } else {
            out += hex_text.substr(i, len);
        }
        i += len;
    }
    return out;
}

// Every reply repeats the request so that the program can match the two. The request "436f"
// decodes to Co, and the reply carries 436F=323536, where the second part is "256" in hex.
std::string xtgettcap_reply(std::string_view hex_text) {
    const std::string shown = hex_name(hex_text);
    auto failure = [&] { return join({"\x1bP0+r", shown, kSt}); };
    // The loop below reads two digits at a time, so an odd length would take it past the end.
    if (hex_text.empty() || hex_text.size() % 2 != 0) return failure();
    std::string name;
    for (std::size_t i = 0; i < hex_text.size(); i += 2) {
        int hi = hex_value(hex_text[i]);
        int lo = hex_value(hex_text[i + 1]);
        if (hi < 0 || lo < 0) return failure();
        name += static_cast<char>(hi * 16 + lo);
    }
    for (const Capability& cap : kCapabilities) {
        if (cap.name != name) continue;
        if (!cap.value) return join({"\x1bP1+r", shown, kSt});
        return join({"\x1bP1+r", shown, "=", encode_hex(*cap.value), kSt});
    }
    return failure();
}

std::string base64_encode(std::string_view bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    // Leftover bytes sit at the top of the 24-bit group, so the unused bits are zero: "M" gives v
    // = 0x4D0000 and the text "TQ==". base64_decode insists on those zero bits.
    if (rest == 1) {
        std::uint32_t v = at(i) << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Padding is required. Empty text passes and decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // Padding is recognised only in the last group; anywhere else '=' has no value and fails
        // the whole decode.
        const bool last = i + 4 == text.size();
        std::size_t pad = 0;
        if (last) {
            if (text[i + 3] == '=') pad = (text[i + 2] == '=') ? 2 : 1;
        }
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int d = k >= 4 - pad ? 0 : value(text[i + k]);
            if (d < 0) return std::nullopt;
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        // Canonical: the bits the padding hides must be zero.
        if (pad == 1 && (v & 0xFF) != 0) return std::nullopt;
        // "TR==" gives v = 0x4D1000 and is refused, while "TQ==" gives 0x4D0000 and decodes to
        // "M".
        if (pad == 2 && (v & 0xFFFF) != 0) return std::nullopt;
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

std::string osc52_load_reply(char selector, std::string_view text, std::string_view terminator) {
    std::string out = "\x1b]52;";
    out += selector;
    out += ';';
    out += base64_encode(text);
    out += terminator;
    return out;
}

// Correct base64 is not enough: the decoded bytes must also be valid UTF-8, or nothing is
// returned.
std::optional<std::string> osc52_store_text(std::string_view base64) {
    auto decoded = base64_decode(base64);
    if (!decoded || !platform::utf8::valid(*decoded)) return std::nullopt;
    return decoded;
}

std::string title_from_fields(std::span<const std::string_view> fields) {
    std::string joined;
    bool first = true;
    for (std::string_view f : fields) {
        // An invalid field is dropped together with its separator. The decoding below relies on
        // this check, since it does not test bounds.
        if (!platform::utf8::valid(f)) continue;
        if (!first) joined += ';';
        first = false;
        joined += f;
    }
    std::string_view t = joined;
    // Trim white space at both ends, character by character.
    while (!t.empty()) {
        char32_t c;
        std::size_t len = decode_at(t, 0, c);
        if (!is_white_space(c)) break;
        t.remove_prefix(len);
    }
    while (!t.empty()) {
        // Walks back over continuation bytes to the first byte of the last character, so that a
        // multi-byte space is removed whole.
        std::size_t start = t.size() - 1;
        while (start > 0 && is_continuation(t[start])) --start;
        char32_t c;
        decode_at(t, start, c);
        if (!is_white_space(c)) break;
        t = t.substr(0, start);
    }
    if (t.size() > kTitleLimit) {
        // The limit counts bytes. If it falls inside a character, the cut moves back to that
        // character's first byte and the character is left out entirely.
        std::size_t cut = kTitleLimit;
        while (cut > 0 && is_continuation(t[cut])) --cut;
        t = t.substr(0, cut);
    }
    return std::string(t);
}

// A full stack loses its oldest entry to make room. A missing title is stored as an entry too, so
// each push adds one.
void push_title(std::vector<std::optional<std::string>>& stack, std::optional<std::string> title) {
    if (stack.size() >= kTitleStackLimit) stack.erase(stack.begin());
    stack.push_back(std::move(title));
}

// Keeps only the low five bits, the range that KeyboardSnapshot::decode accepts. The active flags
// are not touched here, so the caller has to update them.
void push_keyboard_mode(std::vector<std::uint8_t>& stack, std::uint8_t flags) {
    if (stack.size() >= kKeyboardStackLimit) stack.erase(stack.begin());
    stack.push_back(flags & 0x1F);
}

// A count at or above the stack size empties the stack, which also keeps the subtraction below
// from wrapping.
void pop_keyboard_modes(std::vector<std::uint8_t>& stack, std::size_t count) {
    if (count >= stack.size()) {
        stack.clear();
    } else {
        stack.resize(stack.size() - count);
    }
}

// With how 1 the flags are added, with 2 removed, and with any other value they replace the old
// ones: active 5, flags 1 and how 2 give 4. The caller must store the result as its active flags.
std::uint8_t set_keyboard_mode(std::vector<std::uint8_t>& stack, std::uint8_t active,
                               std::uint8_t flags, std::uint8_t how) {
    std::uint8_t next;
    switch (how) {
        case 1:
            next = active | flags;
            break;
        case 2:
            next = active & ~flags;
            break;
        default:
            next = flags;
            break;
    }
    next &= 0x1F;
    // The result goes into the top entry, or a new one if there is none, so the top of the stack
    // matches the returned flags.
    if (stack.empty()) {
        stack.push_back(next);
    } else {
        stack.back() = next;
    }
    return next;
}

}  // namespace pemu::term
