// Unicode services for the phoneme engine, over ICU.

#include "pemu/voice/g2p/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "icu_text.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::voice::g2p {
namespace {

// Converts UTF-8 text to ICU's UTF-16 and back to offer splitting into characters, normal forms,
// case mapping and character tests. characters() cuts text into grapheme clusters, and counting,
// trimming, capitalising and is_alpha() build on it, so they never split a letter from its
// combining marks. normalize() and characters() answer pure ASCII input without calling ICU. Tests
// such as is_letter() judge a whole cluster by its first scalar, so an "e" followed by a combining
// accent counts as a letter.
char32_t first_scalar(std::string_view ch) {
    if (ch.empty()) return 0;
    return platform::utf8::decode(ch).scalar;
}

const icu::Normalizer2& normalizer(UNormalization2Mode mode, const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getInstance(nullptr, name, mode, status);
    return *n;
}

// ASCII text is the same in every normal form, so it is copied unchanged. If ICU reports a failure
// the input comes back unnormalised, so callers get text rather than an error.
std::string normalize(std::string_view s, const icu::Normalizer2& n) {
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return std::string(s);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = n.normalize(to_icu(s), status);
    return U_SUCCESS(status) ? from_icu(out) : std::string(s);
}

}  // namespace

std::vector<std::string> characters(std::string_view s) {
    std::vector<std::string> out;
    bool ascii = true;
    // A carriage return rules out the byte-by-byte path because CR LF is one grapheme cluster:
    // "a\r\nb" must give three characters, not four.
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80 && c != '\r';
    if (ascii) {
        for (char c : s) out.emplace_back(1, c);
        return out;
    }
    const icu::UnicodeString u = to_icu(s);
    UErrorCode status = U_ZERO_ERROR;
    // One iterator per thread: the engine may run on any thread, an
    // iterator is not safe to share.
    thread_local std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // The iterator outlives the call and still points at the previous string, so the text has to
    // be set before first(). It refers to u without copying it, so u must stay alive and unchanged
    // through the loop.
    it->setText(u);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        out.push_back(from_icu(u.tempSubStringBetween(start, end)));
    }
    return out;
}

std::size_t character_count(std::string_view s) { return characters(s).size(); }

std::string drop_last(std::string_view s, std::size_t n) {
    auto chars = characters(s);
    if (n >= chars.size()) return {};
    std::string out;
    // Adding n to i, rather than subtracting it from the size, avoids unsigned wrap-around. With
    // five characters and n = 2, indexes 0 to 2 are kept.
    for (std::size_t i = 0; i + n < chars.size(); ++i) out += chars[i];
    return out;
}

std::u32string scalars(std::string_view s) { return platform::utf8::decode_lossy(s); }
std::string utf8(std::u32string_view s) { return platform::utf8::encode_all(s); }
std::string utf8(char32_t c) { return platform::utf8::encode(c); }

std::string lower(std::string_view s) {
    // The root locale keeps the result independent of the machine's language settings; under
    // Turkish rules "I" would become a dotless i and miss the English word lists.
    return from_icu(to_icu(s).toLower(icu::Locale::getRoot()));
}
std::string upper(std::string_view s) {
    return from_icu(to_icu(s).toUpper(icu::Locale::getRoot()));
}

std::string capitalize(std::string_view s) {
    auto chars = characters(s);
    if (chars.empty()) return {};
    std::string rest;
    for (std::size_t i = 1; i < chars.size(); ++i) rest += chars[i];
    return upper(chars[0]) + lower(rest);
}

std::string nfc(std::string_view s) { return normalize(s, normalizer(UNORM2_COMPOSE, "nfc")); }
std::string nfkc(std::string_view s) { return normalize(s, normalizer(UNORM2_COMPOSE, "nfkc")); }

std::string strip_diacritics(std::string_view s) {
    // Decompose mode on the "nfc" data yields NFD, which turns "é" into "e" plus U+0301. The loop
    // drops that mark, and the final nfc() recomposes whatever else was taken apart.
    const std::string decomposed = normalize(s, normalizer(UNORM2_DECOMPOSE, "nfc"));
    std::u32string kept;
    for (char32_t c : scalars(decomposed)) {
        if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) kept.push_back(c);
    }
    return nfc(utf8(kept));
}

bool is_letter(std::string_view ch) {
    return !ch.empty() && u_isalpha(static_cast<UChar32>(first_scalar(ch)));
}
bool is_upper(std::string_view ch) {
    return !ch.empty() && u_isUUppercase(static_cast<UChar32>(first_scalar(ch)));
}
bool is_lower(std::string_view ch) {
    return !ch.empty() && u_isULowercase(static_cast<UChar32>(first_scalar(ch)));
}
bool is_numeric(std::string_view ch) {
    return !ch.empty() && u_getIntPropertyValue(static_cast<UChar32>(first_scalar(ch)),
                                                UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool is_ascii_digit(std::string_view ch) { return ch.size() == 1 && ch[0] >= '0' && ch[0] <= '9'; }

bool is_alpha(std::string_view s) {
    auto chars = characters(s);
    if (chars.empty()) return false;
    for (const auto& ch : chars) {
        if (!is_letter(ch)) return false;
    }
    return true;
}

bool all_ascii_digits(std::string_view s) {
    // An ASCII digit is a character of its own, so bytes are enough.
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<long long> whole_number_value(char32_t c) {
    const double v = u_getNumericValue(static_cast<UChar32>(c));
    // Fractions such as ½, negative values and characters without a numeric value give nothing,
    // while Ⅻ gives 12. The upper bound keeps the double exact and the cast in range.
    if (v == U_NO_NUMERIC_VALUE || v != std::floor(v) || v < 0 || v > 1e15) return std::nullopt;
    return static_cast<long long>(v);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    if (from.empty()) return s;
    std::string out;
    std::size_t pos = 0;
    // The search resumes after each match in the source, so inserted text is never scanned again:
    // replacing "aa" by "b" in "aaa" gives "ba".
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(s, pos, hit - pos);
        out += to;
    }
    out.append(s, pos);
    return out;
}

}  // namespace pemu::voice::g2p
