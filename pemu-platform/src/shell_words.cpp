/*
 * Turns any text into one shell word. shell_quote wraps it in single quotes and leaves its bytes
 * as they are. typed_shell_quote does the same for plain text, but switches to the $'...' form
 * with octal escapes when there are control characters or ill-formed UTF-8, and so needs a shell
 * that knows that form.
 */
#include "pemu/platform/shell_words.hpp"

#include "pemu/platform/utf8.hpp"

namespace pemu::platform {

namespace {

// The length of the run of bytes at `at` that is typed as it is (a
// character that is neither a control nor ill-formed), or 0 for a byte to
// escape.
std::size_t plain_length(std::string_view text, std::size_t at) {
    const utf8::Decoded d = utf8::decode(text, at);
    if (d.kind != utf8::Decoded::Valid) return 0;
    // The ranges are code points, not bytes. U+0085 is the bytes C2 85: C2 is escaped first, then
    // 85 alone is ill-formed and escaped too, giving \302\205.
    if (d.scalar < 0x20 || (d.scalar >= 0x7F && d.scalar <= 0x9F)) return 0;
    return d.length;
}

// Three digits each time, so a digit that follows in the text is not absorbed: a newline before
// "7" becomes \0127.
void append_octal(std::string& out, unsigned char byte) {
    out.push_back('\\');
    out.push_back(static_cast<char>('0' + (byte >> 6)));
    out.push_back(static_cast<char>('0' + ((byte >> 3) & 7)));
    out.push_back(static_cast<char>('0' + (byte & 7)));
}

}  // namespace

std::string shell_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    for (char c : text) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
            out += R"('\'')";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

std::string typed_shell_quote(std::string_view text) {
    bool plain = true;
    for (std::size_t at = 0; at < text.size() && plain;) {
        const std::size_t length = plain_length(text, at);
        plain = length > 0;
        at += length;
    }
    if (plain) return shell_quote(text);
    std::string out = "$'";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = plain_length(text, at);
        if (length == 0) {
            append_octal(out, static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        if (text[at] == '\\' || text[at] == '\'') out.push_back('\\');
        out.append(text.substr(at, length));
        at += length;
    }
    out.push_back('\'');
    return out;
}

}  // namespace pemu::platform
