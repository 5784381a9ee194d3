#include "pemu/engine/detect/regex.hpp"

#include <re2/re2.h>

namespace pemu::engine::detect {

namespace {

// The members of each class, written to stand inside brackets.
constexpr std::string_view digit_members = "\\p{Nd}";
constexpr std::string_view word_members = "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}";
constexpr std::string_view space_members =
    "\\x{09}-\\x{0D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";

// Bytes of the UTF-8 character that starts at `pos`.
std::size_t char_length(std::string_view s, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(s[pos]);
    std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return pos + n > s.size() ? s.size() - pos : n;
}

}  // namespace

std::expected<std::string, std::string> unicode_classes(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    bool in_class = false;
    bool class_start = false;  // just after "[" or "[^": a "]" there is literal
    for (std::size_t i = 0; i < p.size();) {
        const char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            const char e = p[i + 1];
            if (e == 'Q') {
                // Quoted text runs to \E (or the end) and is copied as it is.
                const auto end = p.find("\\E", i + 2);
                const auto stop = end == std::string_view::npos ? p.size() : end + 2;
                out.append(p.substr(i, stop - i));
                i = stop;
                class_start = false;
                continue;
            }
            std::string_view members;
            bool negated = false;
            switch (e) {
                case 'd': members = digit_members; break;
                case 'D': members = digit_members, negated = true; break;
                case 'w': members = word_members; break;
                case 'W': members = word_members, negated = true; break;
                case 's': members = space_members; break;
                case 'S': members = space_members, negated = true; break;
                default: break;
            }
            if (members.empty()) {
                out.append(p.substr(i, 2));
            } else if (in_class) {
                if (e == 'D') {
                    out.append("\\P{Nd}");
                } else if (negated) {
                    return std::unexpected(std::string("\\") + e +
                                           " inside a bracketed class is not supported");
                } else {
                    out.append(members);
                }
            } else if (e == 'd' || e == 'D') {
                out.append(e == 'd' ? "\\p{Nd}" : "\\P{Nd}");
            } else {
                out.append(negated ? "[^" : "[");
                out.append(members);
                out.push_back(']');
            }
            i += 2;
            class_start = false;
            continue;
        }
        if (in_class) {
            if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
                // A POSIX class such as [:alpha:] inside brackets.
                const auto end = p.find(":]", i + 2);
                const auto stop = end == std::string_view::npos ? p.size() : end + 2;
                out.append(p.substr(i, stop - i));
                i = stop;
                class_start = false;
                continue;
            }
            if (c == ']' && !class_start) in_class = false;
            class_start = class_start && c == '^' && p[i - 1] == '[';
        } else if (c == '[') {
            in_class = true;
            class_start = true;
            out.push_back(c);
            ++i;
            continue;
        }
        const auto n = char_length(p, i);
        out.append(p.substr(i, n));
        i += n;
    }
    return out;
}

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
    auto rewritten = unicode_classes(pattern);
    if (!rewritten) return std::unexpected(rewritten.error());
    RE2::Options options;
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingUTF8);
    auto re = std::make_shared<const RE2>(*rewritten, options);
    if (!re->ok()) return std::unexpected(re->error());
    Regex r;
    r.pattern_ = std::string(pattern);
    r.re_ = std::move(re);
    return r;
}

bool Regex::search(std::string_view text) const {
    return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                      nullptr, 0);
}

namespace {

bool match_at(const RE2& re, std::string_view text, std::size_t from, RegexMatch& out) {
    const auto groups = static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1;
    std::vector<re2::StringPiece> pieces(groups);
    if (!re.Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED,
                  pieces.data(), static_cast<int>(groups))) {
        return false;
    }
    out.assign(groups, std::nullopt);
    for (std::size_t g = 0; g < groups; ++g) {
        if (pieces[g].data() != nullptr) out[g] = std::string_view(pieces[g].data(), pieces[g].size());
    }
    return true;
}

}  // namespace

std::optional<RegexMatch> Regex::find(std::string_view text) const {
    RegexMatch m;
    if (!match_at(*re_, text, 0, m)) return std::nullopt;
    return m;
}

std::string Regex::replace_all(std::string_view text,
                               const std::function<std::string(const RegexMatch&)>& replacement) const {
    std::string out;
    std::size_t copied = 0;
    std::size_t from = 0;
    RegexMatch m;
    while (from <= text.size() && match_at(*re_, text, from, m)) {
        const auto begin = static_cast<std::size_t>(m[0]->data() - text.data());
        const auto end = begin + m[0]->size();
        out.append(text.substr(copied, begin - copied));
        out.append(replacement(m));
        copied = end;
        if (end == begin) {
            // An empty match: step over one character so the search moves on.
            if (end >= text.size()) break;
            const auto n = char_length(text, end);
            out.append(text.substr(end, n));
            copied = end + n;
            from = end + n;
        } else {
            from = end;
        }
    }
    if (copied < text.size()) out.append(text.substr(copied));
    return out;
}

}  // namespace pemu::engine::detect
