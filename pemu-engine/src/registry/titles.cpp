/*
 * Decides which title a session record shows. Agent and terminal text is cut to one line, then
 * dropped if it only names the agent or the folder or shows a passing status; prompt text goes
 * through the prompt rule instead. What is left replaces the present title only if that title's
 * source allows it. apply_provider_title does this for newly reported titles and
 * repair_persisted_agent_title for those already stored, and both return whether the record
 * changed. An empty optional from the normalising functions means the text holds nothing worth
 * showing.
 */
#include "pemu/engine/registry/titles.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "pemu/engine/hooks/text.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::engine {

namespace {

namespace utf8 = platform::utf8;
namespace uni = proto::unicode;
using proto::TitleSource;

inline constexpr std::size_t max_title_chars = 160;

// Words a title segment shows while an agent works or waits: they describe
// the moment, not the conversation.
inline constexpr std::array<std::string_view, 10> status_words = {
    "idle",    "done",     "ready",    "naming",   "newchat",
    "working", "renaming", "untitled", "thinking", "actionrequired",
};

// Titles that only name the agent or the terminal, in compact form.
inline constexpr std::array<std::string_view, 8> agent_names = {
    "codex", "shell", "claude", "cursor", "gemini", "terminal", "claudecode", "cursoragent",
};

// What Cursor's agent puts after its name while it runs, in compact form.
inline constexpr std::array<std::string_view, 14> cursor_stamps = {
    "idle",
    "ready",
    "queued",
    "newchat",
    "thinking",
    "planning",
    "generating",
    "reconnecting",
    "movingtocloud",
    "waitingforyou",
    "reviewingchanges",
    "runningshellcommand",
    "loadingconversation",
    "waitingforconfirmation",
};

inline constexpr std::string_view segment_separator = " | ";

// Matches whole entries only, so the word must already be lower case and stripped to letters and
// digits: "Action Required" is found as "actionrequired". Each array's count must equal its
// entries, as a spare slot would be an empty view that matches an empty word.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view word) {
    return std::ranges::find(words, word) != words.end();
}

// Covers tab and DEL as well as the range from U+0080 to U+009F. Such characters are removed, not
// turned into blanks, so "a", tab, "b" becomes "ab".
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Terminal spinners are often drawn with these patterns. normalize_agent_title strips them only at
// the front of the whole title, so one before a later segment has to be caught separately.
bool is_braille(char32_t c) { return c >= 0x2800 && c <= 0x28FF; }

template <typename Drop>
std::u32string_view trim_if(std::u32string_view chars, Drop drop) {
    while (!chars.empty() && drop(chars.front())) chars.remove_prefix(1);
    while (!chars.empty() && drop(chars.back())) chars.remove_suffix(1);
    return chars;
}

// The trimmed view points into a decoded temporary that lives only to the end of the statement, so
// it has to be encoded right here.
std::string trim_white_space(std::string_view text) {
    return utf8::encode_all(trim_if(utf8::decode_lossy(text), uni::is_white_space));
}

// Changes ASCII letters only; other bytes pass through, which keeps multi-byte UTF-8 sequences
// whole.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Only the letters and digits of the text, in any script.
std::string alphanumerics(std::string_view text) {
    std::u32string kept;
    for (const char32_t c : utf8::decode_lossy(text)) {
        if (uni::is_alphanumeric(c)) kept.push_back(c);
    }
    return utf8::encode_all(kept);
}

std::string_view without_trailing_slashes(std::string_view folder) {
    while (folder.ends_with('/')) folder.remove_suffix(1);
    return folder;
}

// The last component of the folder; empty for "/" and "".
std::string_view folder_name(std::string_view folder) {
    const std::string_view stripped = without_trailing_slashes(folder);
    const auto slash = stripped.rfind('/');
    return slash == std::string_view::npos ? stripped : stripped.substr(slash + 1);
}

// The parts are views into the text, which must outlive them. There is always at least one part,
// even for empty text, and the separator must not be empty or the loop would never advance.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

// A kind that carries its own command does not get the built-in rules, even when its id matches.
bool is_plain(const proto::AgentKind& kind, std::string_view id) {
    return kind.id == id && !kind.command;
}

// Sources a conversation or terminal title may replace: the default, a
// prompt, an earlier agent or terminal title, or a value this build does not
// know.
bool replaceable(TitleSource source) {
    switch (source) {
        case TitleSource::initial:
        case TitleSource::prompt:
        case TitleSource::agent_reported:
        case TitleSource::terminal:
        case TitleSource::unknown:
            return true;
        default:
            return false;
    }
}

// Codex writes "<status> | <title> | <folder>" with a spinner in front of the
// status; only the conversation's part says anything, and a title that shows
// a status says nothing lasting at all.
std::optional<std::string> codex_terminal_title(std::string title, std::string_view folder) {
    // The last segment goes only if it is the folder's name or full path. With folder "/src/pemu",
    // "Fix login | pemu" becomes "Fix login", while "Fix login | tests" stays whole.
    if (const auto bar = title.rfind(segment_separator); bar != std::string::npos) {
        const std::string_view tail =
            std::string_view(title).substr(bar + segment_separator.size());
        if (tail == folder_name(folder) || tail == folder) {
            title = trim_white_space(std::string_view(title).substr(0, bar));
        }
    }
    std::string joined;
    for (const std::string_view segment : split(title, segment_separator)) {
        const std::string trimmed =
            utf8::encode_all(trim_if(utf8::decode_lossy(segment), [](char32_t c) {
                return uni::is_white_space(c) || is_braille(c);
            }));
        // One status segment discards the whole title: "Working | Fix login" yields nothing, not
        // "Fix login".
        if (is_cursor_status_title(trimmed)) return std::nullopt;
        if (trimmed.empty()) continue;
        if (!joined.empty()) joined += segment_separator;
        joined += trimmed;
    }
    return joined;
}

}  // namespace

// The first line that is not blank decides alone. "⠋ Fix login" followed by more lines gives "Fix
// login", but a first line of "***" gives nothing, even if a good line follows.
std::optional<std::string> normalize_agent_title(std::string_view text) {
    for (const std::string_view line : split(text, "\n")) {
        std::string_view content = line;
        if (content.ends_with('\r')) content.remove_suffix(1);
        const std::u32string chars = utf8::decode_lossy(content);
        if (trim_if(chars, uni::is_white_space).empty()) continue;
        // Spinners, bullets, emoji and punctuation in front of a title are
        // decoration.
        const auto start = std::ranges::find_if(
            chars, [](char32_t c) { return c == U'_' || uni::is_alphanumeric(c); });
        if (start == chars.end()) return std::nullopt;
        std::u32string kept;
        // The limit counts the characters kept, not bytes, and removed control characters do not
        // use it up.
        for (auto it = start; it != chars.end() && kept.size() < max_title_chars; ++it) {
            if (!is_control(*it)) kept.push_back(*it);
        }
        // Trimmed after the cut, because dropping characters or stopping at the limit can leave a
        // blank at the end.
        const std::u32string_view trimmed = trim_if(kept, uni::is_white_space);
        if (trimmed.empty()) return std::nullopt;
        return utf8::encode_all(trimmed);
    }
    return std::nullopt;
}

std::optional<std::string> normalize_terminal_title_for(std::string_view title,
                                                        const proto::AgentKind& kind,
                                                        std::string_view folder) {
    std::optional<std::string> normalized = normalize_agent_title(title);
    if (!normalized) return std::nullopt;
    if (is_plain(kind, "codex")) {
        normalized = codex_terminal_title(std::move(*normalized), folder);
        if (!normalized) return std::nullopt;
    }
    // The Codex step can leave an empty string when all its segments were empty, so that is tested
    // along with the generic titles.
    if (normalized->empty() || is_generic_terminal_title(*normalized, kind, folder)) {
        return std::nullopt;
    }
    return normalized;
}

// Compares in two forms: lower case with punctuation for folder paths, and compact for names, so
// "Claude Code" matches "claudecode". The folder and name tests apply to every kind, the rest only
// to plain Cursor.
bool is_generic_terminal_title(std::string_view title, const proto::AgentKind& kind,
                               std::string_view folder) {
    const std::string lower = ascii_lower(trim_white_space(title));
    const std::string compact = alphanumerics(lower);
    // Slashes at the end are dropped first, so "/src/Pemu/" matches both "/src/pemu" and "pemu".
    const std::string folder_lower = ascii_lower(without_trailing_slashes(folder));
    const std::string_view base = folder_name(folder_lower);
    if (lower == folder_lower || lower == base) return true;
    if (listed(agent_names, compact)) return true;
    if (!is_plain(kind, "cursor")) return false;

    // One length serves both spellings, since the blank and the hyphen each take one byte.
    constexpr std::size_t prefix_size = std::string_view("cursor agent").size();
    if (lower.starts_with("cursor agent") || lower.starts_with("cursor-agent")) {
        // "Cursor Agent: Thinking" leaves "thinking" and is generic; "Cursor Agent: fix login"
        // leaves "fixlogin" and goes on to the next test.
        const std::string rest = alphanumerics(std::string_view(lower).substr(prefix_size));
        if (rest.empty() || is_cursor_status_stamp(rest)) return true;
    }
    // Only the text after the last " - " is judged, so "Fix login - Generating" is generic
    // although its first part names a task.
    if (const auto dash = lower.rfind(" - "); dash != std::string::npos) {
        return is_cursor_status_stamp(alphanumerics(std::string_view(lower).substr(dash + 3)));
    }
    return false;
}

bool is_cursor_status_title(std::string_view segment) {
    return listed(status_words, alphanumerics(ascii_lower(segment)));
}

bool is_cursor_status_stamp(std::string_view compact) {
    // "Working" is followed by whatever the agent is working on.
    return compact.starts_with("working") || listed(cursor_stamps, compact);
}

// A prompt yields to nearly everything, while an agent's title may also replace a terminal title.
// Titles set by or for the user are refused on both paths. A title of any kind but prompt is
// stored as agent_reported.
bool apply_provider_title(proto::SessionRecord& record, const ProviderTitle& title) {
    if (title.kind == TitleSource::prompt) {
        const std::string prompt = hooks::title_from_prompt(title.text);
        switch (record.title_source) {
            case TitleSource::agent_reported:
                // The agent's title was only the prompt again: the prompt rule
                // may redo it.
                if (record.title != title.text && record.title != prompt) return false;
                break;
            case TitleSource::named_for_user:
            case TitleSource::user:
            case TitleSource::terminal:
            case TitleSource::agent:
            case TitleSource::kept:
                return false;
            // The sources left here are the default, an earlier prompt and an unknown value, all
            // of which a new prompt may replace.
            default:
                break;
        }
        if (prompt.empty()) return false;
        // Returning false for an identical title and source tells the caller that the record is as
        // it was.
        if (record.title == prompt && record.title_source == TitleSource::prompt) return false;
        record.title = prompt;
        record.title_source = TitleSource::prompt;
        return true;
    }
    if (!replaceable(record.title_source)) return false;
    std::optional<std::string> normalized = normalize_agent_title(title.text);
    if (!normalized) return false;
    if (is_generic_terminal_title(*normalized, record.kind, record.cwd)) return false;
    // The source is compared too: the same words from a prompt or terminal still count as a
    // change, because the title now ranks as the agent's own.
    if (record.title_source == TitleSource::agent_reported && record.title == *normalized) {
        return false;
    }
    record.title = std::move(*normalized);
    record.title_source = TitleSource::agent_reported;
    return true;
}

// Runs a stored title through the present rules again. Only agent and terminal titles are touched;
// shell sessions and titles from other sources stay as they are.
bool repair_persisted_agent_title(proto::SessionRecord& record) {
    if (is_plain(record.kind, "shell")) return false;
    const bool codex = is_plain(record.kind, "codex");
    // A Codex title read from its conversation store is the agent's own.
    if (codex && record.title_source == TitleSource::agent_reported && record.agent_session_id) {
        return false;
    }
    if (record.title_source != TitleSource::agent_reported &&
        record.title_source != TitleSource::terminal) {
        return false;
    }
    std::optional<std::string> repaired =
        normalize_terminal_title_for(record.title, record.kind, record.cwd);
    if (!repaired) {
        // Nothing usable was left, as with a Codex title of "Working | Fix login", so the title
        // falls back to the agent's id. The initial source lets the next prompt or agent title
        // replace it, and a second repair leaves it alone.
        record.title = record.kind.id;
        record.title_source = TitleSource::initial;
        return true;
    }
    if (*repaired == record.title) {
        // Without a conversation a Codex "agent" title can only have come
        // from its terminal.
        if (codex && record.title_source == TitleSource::agent_reported) {
            record.title_source = TitleSource::terminal;
            return true;
        }
        return false;
    }
    record.title = std::move(*repaired);
    // A Codex record gets this far only without a conversation id or with a terminal source
    // already, so terminal is the right source for what remains. Other kinds keep theirs.
    if (codex) record.title_source = TitleSource::terminal;
    return true;
}

}  // namespace pemu::engine
