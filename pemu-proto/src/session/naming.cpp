/*
 * Turns free text into session names by two routes and tells whether agents may name sessions.
 * Both routes decode UTF-8 into code points, filter them into a new vector and encode the result.
 * The user's route keeps the text much as typed and cuts it to length, while the agent's route
 * builds a lower-case hyphenated slug and refuses what does not fit. The naming switch comes from
 * the preferences file under HOME and stays on unless that file holds an explicit false.
 */
#include "pemu/proto/session/naming.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"
#include "pemu/proto/files/paths.hpp"

namespace pemu::proto::naming {

namespace {

// Unicode scalars of UTF-8 text; a byte sequence that is not UTF-8 stands
// for U+FFFD, as a text decoder would show it.
std::vector<UChar32> decode(std::string_view text) {
    std::vector<UChar32> out;
    // The byte count is an upper bound, as a scalar takes at least one byte.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = platform::utf8::decode(text, i);
        const char32_t c = decoded.kind == platform::utf8::Decoded::Valid
                               ? decoded.scalar
                               : platform::utf8::kReplacement;
        out.push_back(static_cast<UChar32>(c));
        // An invalid sequence also advances by its decoded length, so it yields one U+FFFD and the
        // scan goes on after it.
        i += decoded.length;
    }
    return out;
}

// Takes the half-open range from begin to end; the caller keeps end within the vector.
std::string encode(const std::vector<UChar32>& chars, std::size_t begin, std::size_t end) {
    std::string out;
    for (std::size_t i = begin; i < end; ++i) {
        platform::utf8::append(out, static_cast<char32_t>(chars[i]));
    }
    return out;
}

bool is_white_space(UChar32 c) { return unicode::is_white_space(static_cast<char32_t>(c)); }

// Covers U+0000 to U+001F and U+007F to U+009F, so tabs and line breaks count as controls.
bool is_control(UChar32 c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_alphanumeric(UChar32 c) { return unicode::is_alphanumeric(static_cast<char32_t>(c)); }

// The full lower-case mapping of one character on its own (so no
// context-dependent rule such as a final sigma applies); it may be more than
// one character (U+0130 gives i and a combining dot).
void append_lower(std::vector<UChar32>& out, UChar32 c) {
    for (char32_t lc : unicode::lower_scalar(static_cast<char32_t>(c))) {
        out.push_back(static_cast<UChar32>(lc));
    }
}

// Narrows the range in place without copying. Text of white space alone ends with begin equal to
// end.
void trim(const std::vector<UChar32>& chars, std::size_t& begin, std::size_t& end) {
    while (begin < end && is_white_space(chars[begin])) ++begin;
    while (end > begin && is_white_space(chars[end - 1])) --end;
}

}  // namespace

std::string_view message(SessionNameError error) {
    switch (error) {
        case SessionNameError::Empty:
            return "the name has no letters or digits";
        case SessionNameError::TooLong:
            return "the name is too long; use 2-4 short words";
        case SessionNameError::TooManyWords:
            return "use at most 4 words";
        case SessionNameError::Generic:
            return "name the task, not the agent or the session";
    }
    // Reached only by a value outside the enumerators.
    return "the name has no letters or digits";
}

std::expected<std::string, SessionNameError> normalize_user_name(std::string_view text) {
    const auto chars = decode(text);
    std::size_t begin = 0, end = chars.size();
    trim(chars, begin, end);
    std::vector<UChar32> kept;
    // The limit counts kept code points, not bytes, and dropped controls do not use it up. Longer
    // text is cut, not refused.
    for (std::size_t i = begin; i < end && kept.size() < max_user_name_chars; ++i) {
        if (!is_control(chars[i])) kept.push_back(chars[i]);
    }
    // A second trim is needed because dropping a control or cutting at the limit can bare white
    // space: U+0001 followed by " ab" passes the first trim whole and leaves " ab" here.
    begin = 0, end = kept.size();
    trim(kept, begin, end);
    if (begin == end) return std::unexpected(SessionNameError::Empty);
    return encode(kept, begin, end);
}

// For example, "Fix: don't crash" becomes "fix-dont-crash".
std::expected<std::string, SessionNameError> normalize_agent_name(std::string_view text) {
    if (text.empty()) return std::unexpected(SessionNameError::Empty);
    std::vector<UChar32> slug;
    bool separator_pending = false;
    std::size_t hyphens = 0;
    for (const UChar32 c : decode(text)) {
        if (is_alphanumeric(c)) {
            // A hyphen is written only once another letter or digit follows, so the slug never
            // starts or ends with one and a run of separators gives just one.
            if (separator_pending && !slug.empty()) {
                slug.push_back('-');
                ++hyphens;
            }
            append_lower(slug, c);
            separator_pending = false;
        } else if (c == 0x27 || c == 0x2019) {
            // An apostrophe keeps "don't" one word.
        } else {
            separator_pending = true;
        }
    }
    if (slug.empty()) return std::unexpected(SessionNameError::Empty);
    // Measured after lower-casing and with hyphens included, in code points.
    if (slug.size() > max_agent_name_chars) return std::unexpected(SessionNameError::TooLong);
    // Each hyphen joins two words, so two hyphens mean three words.
    if (hyphens + 1 > max_agent_name_words) return std::unexpected(SessionNameError::TooManyWords);
    std::string out = encode(slug, 0, slug.size());
    // The finished slug is compared, so a generic name must be listed in slug form to match.
    if (std::find(generic_agent_names.begin(), generic_agent_names.end(), out) !=
        generic_agent_names.end()) {
        return std::unexpected(SessionNameError::Generic);
    }
    return out;
}

// Bytes that do not parse, a missing member and a member that is not a boolean all give true.
bool enabled(std::string_view prefs_bytes) {
    const auto prefs = json::parse(prefs_bytes);
    if (!prefs) return true;
    const json::Value* member = prefs->find("agentsNameSessions");
    if (!member || !member->is_bool()) return true;
    return member->as_bool();
}

bool enabled_for_current_user() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return true;
    const auto path = paths::prefs_file(std::filesystem::path(std::string(home)));
    // A missing file, a folder or an unreadable file leaves naming on.
    const auto bytes = platform::read_file(path.string());
    if (!bytes) return true;
    return enabled(*bytes);
}

}  // namespace pemu::proto::naming
