/*
 * Replaces the home folder, the login name, e-mail addresses and long key-like strings in a text
 * with placeholders. scrub looks up the process's own identity and hands it to scrub_with, which
 * works in a fixed order: control characters become spaces, identity strings are replaced over the
 * whole text, then each space-separated word is checked by itself, and the length cut comes last.
 */
#include "pemu/telemetry/redact.hpp"

#include <vector>

#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::telemetry::redact {
namespace {

constexpr std::string_view delimiters = "()[]{},;:\"'";
constexpr std::size_t min_token_bytes = 24;

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_token_char(char c) {
    return is_ascii_alnum(c) || c == '+' || c == '-' || c == '/' || c == '=' || c == '_';
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    // An empty search text matches everywhere and moves nothing forward, so the loop would never
    // end.
    if (what.empty()) return;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
        out.append(text, from, at - from);
        out.append(with);
        from = at + what.size();
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

template <class Keep>
std::string_view trim_by(std::string_view word, Keep keep) {
    std::size_t start = 0;
    std::size_t end = word.size();
    while (start < end && !keep(word[start])) ++start;
    while (end > start && !keep(word[end - 1])) --end;
    return word.substr(start, end - start);
}

bool is_email(std::string_view core) {
    const std::size_t at = core.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    if (core.size() - at - 1 < 3) return false;
    return core.find('.', at + 1) != std::string_view::npos;
}

// Needs both a digit and a letter, so a long ordinary word or a long plain number stays readable.
bool is_token(std::string_view core) {
    if (core.size() < min_token_bytes) return false;
    bool digit = false;
    bool letter = false;
    for (char c : core) {
        if (!is_token_char(c)) return false;
        digit = digit || (c >= '0' && c <= '9');
        letter = letter || (is_ascii_alnum(c) && !(c >= '0' && c <= '9'));
    }
    return digit && letter;
}

// Only the trimmed core is replaced, so a bracketed address keeps its brackets and the comma
// behind it.
std::string scrub_word(std::string_view word) {
    std::string out(word);
    const std::string_view email =
        trim_by(word, [](char c) { return delimiters.find(c) == std::string_view::npos; });
    if (is_email(email)) {
        replace_all(out, email, "<email>");
        return out;
    }
    const std::string_view token = trim_by(word, is_ascii_alnum);
    if (is_token(token)) replace_all(out, token, "<redacted>");
    return out;
}

const Identity& process_identity() {
    // Function-local statics are initialised once, safely between threads.
    static const Identity identity = [] {
        Identity id;
        if (auto home = platform::home_dir()) id.home = platform::utf8::lossy(*home);
        id.user = platform::login_name();
        return id;
    }();
    return identity;
}

}  // namespace

std::string scrub_with(std::string_view text, const Identity& identity) {
    std::u32string chars = platform::utf8::decode_lossy(text);
    for (char32_t& c : chars) {
        // Line feeds and tabs become spaces here, which also makes them word borders for the split
        // below.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
    }
    std::string plain = platform::utf8::encode_all(chars);
    // The home folder first: a path below it then never shows the login
    // name that the home folder's own path holds.
    if (identity.home && identity.home->size() >= 2) replace_all(plain, *identity.home, "~");
    // The match is on substrings, so the length floor keeps a two-letter login from being replaced
    // inside ordinary words.
    if (identity.user && identity.user->size() >= 3) replace_all(plain, *identity.user, "<user>");

    std::string joined;
    joined.reserve(plain.size());
    std::size_t from = 0;
    for (;;) {
        const std::size_t space = plain.find(' ', from);
        const std::string_view word =
            std::string_view(plain).substr(from, space == std::string::npos ? std::string::npos : space - from);
        joined += scrub_word(word);
        if (space == std::string::npos) break;
        joined += ' ';
        from = space + 1;
    }

    // The limit counts code points, not bytes, and the ellipsis comes on top. Cutting before the
    // scrub could shorten a token to under min_token_bytes and leave its start in the text.
    const std::u32string result = platform::utf8::decode_lossy(joined);
    if (result.size() <= max_chars) return joined;
    return platform::utf8::encode_all(std::u32string_view(result).substr(0, max_chars)) + "\u2026";
}

std::string scrub(std::string_view text) { return scrub_with(text, process_identity()); }

}  // namespace pemu::telemetry::redact
