/*
 * Turns the JSON payloads and free text that agents hand to their hooks into short values to show
 * or compare: identities, workspace paths, permission lines, session titles and closing questions.
 * The functions hold no shared state and can be called in any order. Missing or unsuitable input
 * gives an empty optional, an empty string or a generic phrase rather than an error. Text limits
 * count decoded characters, so cutting works on UTF-32 and encodes back to UTF-8 at the end. Text
 * taken from prompts, messages and tool input goes through redaction before it is returned.
 */
#include "pemu/engine/hooks/text.hpp"

#include <algorithm>
#include <vector>

#include "pemu/engine/detect/regions.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::engine::hooks {

namespace {

namespace utf8 = platform::utf8;
namespace uni = proto::unicode;

// Decodes before cutting so that a multi-byte character is never split. A count beyond the length
// keeps the whole text.
std::string first_chars(std::string_view s, std::size_t n) {
    const auto chars = utf8::decode_lossy(s);
    return utf8::encode_all(std::u32string_view(chars).substr(0, n));
}

bool is_space(char32_t c) { return uni::is_white_space(c); }

// Returns a view into the caller's buffer, so the decoded string must outlive the result.
std::u32string_view trim32(std::u32string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Lines split at "\n", a trailing "\r" removed.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the text argument and must not outlive it.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto nl = text.find('\n', start);
        auto line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        // The piece after the last newline is pushed before the loop ends, so there is always at
        // least one line: "a\nb" gives two, "a\n" gives "a" and an empty one, and empty text gives
        // one empty line.
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// A payload that is no object, a missing key and a value of another type all give null. The
// pointer refers into the payload, which must stay alive while it is used.
const std::string* string_at(const json::Value& v, std::string_view key) {
    const auto* obj = v.if_object();
    if (obj == nullptr) return nullptr;
    const auto* member = obj->find(key);
    return member ? member->if_string() : nullptr;
}

bool is_closer(char32_t c) { return c == U'*' || c == U'_' || c == U')' || c == U']'; }
bool is_question_mark(char32_t c) { return c == U'?' || c == U'？'; }
bool is_terminator(char32_t c) {
    return c == U'.' || c == U'!' || c == U':' || c == U'?' || c == U'？' || c == U'。';
}

// The question of one paragraph line, if it holds one.
std::optional<std::u32string> question_of(std::u32string_view line) {
    // Drops Markdown lead-ins such as quote marks, bullets, headings and emphasis, in any mix and
    // order.
    while (!line.empty() && (is_space(line.front()) || line.front() == U'*' ||
                             line.front() == U'_' || line.front() == U'>' || line.front() == U'-' ||
                             line.front() == U'#' || line.front() == U'•')) {
        line.remove_prefix(1);
    }
    std::size_t end = line.size();
    while (end > 0 && (is_space(line[end - 1]) || is_closer(line[end - 1]))) --end;
    // The question has to close the line. "**Ready?**" passes because the asterisks were stepped
    // over, while "Ready? Yes." gives nothing.
    if (end == 0 || !is_question_mark(line[end - 1])) return std::nullopt;
    const std::size_t mark = end - 1;
    std::size_t start = 0;
    // Walks back from the question mark to the nearest sentence end that is followed by white
    // space. In "Done. Use v1.2?" the dot inside 1.2 is followed by a digit and skipped, the one
    // after "Done" is taken, and the result is "Use v1.2?".
    for (std::size_t i = mark; i-- > 0;) {
        if (!is_terminator(line[i])) continue;
        // Emphasis or brackets may close between the sentence end and the space, as in "Done.**
        // Continue?".
        std::size_t j = i + 1;
        while (j < mark && is_closer(line[j])) ++j;
        if (j < mark && is_space(line[j])) {
            start = j;
            break;
        }
    }
    auto q = trim32(line.substr(start, end - start));
    while (!q.empty() && (is_space(q.front()) || is_closer(q.front()))) q.remove_prefix(1);
    const auto alnum =
        std::count_if(q.begin(), q.end(), [](char32_t c) { return uni::is_alphanumeric(c); });
    if (alnum < 2) return std::nullopt;
    return std::u32string(q);
}

}  // namespace

// Encodes the pair as a JSON array, so quoting keeps the border between scope and id clear
// whatever characters they contain: scope "s" and id "1" give ["s","1"]. The scope may be an empty
// string but must be present; an empty id is refused. Both limits are in bytes.
std::optional<std::string> scoped_identity(const json::Value& payload, std::string_view scope_key,
                                           std::string_view id_key) {
    const auto* id = string_at(payload, id_key);
    if (id == nullptr || id->empty() || id->size() > 256) return std::nullopt;
    const auto* scope = string_at(payload, scope_key);
    if (scope == nullptr || scope->size() > 256) return std::nullopt;
    return json::to_text(json::Value(json::Array{json::Value(*scope), json::Value(*id)}));
}

// Works on the text alone and never touches the file system. Relative paths and "." or ".."
// components are refused instead of resolved, while names such as "..a" pass. Trailing slashes go,
// so "/a/b//" becomes "/a/b" and "///" becomes "/"; doubled slashes in the middle stay.
std::optional<std::string> workspace_path(std::string_view path) {
    if (path.empty() || path.size() > 4096 || path.front() != '/' ||
        path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t start = 0;
    // A start equal to the size is valid: after the final slash of "/a/" the last component is
    // empty and the search then ends the loop.
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto part = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "." || part == "..") return std::nullopt;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return std::string("/");
    return std::string(path);
}

std::optional<proto::NeedsInputKind> needs_input_kind(std::optional<std::string_view> type) {
    if (!type) return std::nullopt;
    if (*type == "permission_prompt") return proto::NeedsInputKind::permission;
    if (*type == "elicitation_dialog" || *type == "agent_needs_input")
        return proto::NeedsInputKind::question;
    return std::nullopt;
}

// Fills in what it can: the tool name is kept even when the input is missing or not an object, and
// the summary is then left unset.
ToolSummary tool_summary(const json::Value& payload) {
    ToolSummary out;
    if (const auto* name = string_at(payload, "tool_name")) out.tool_name = *name;
    const auto* obj = payload.if_object();
    const auto* input = obj ? obj->find("tool_input") : nullptr;
    if (input == nullptr || !input->is_object()) return out;
    const std::string* source = nullptr;
    const std::string name = out.tool_name.value_or("");
    if (name == "Bash") {
        source = string_at(*input, "command");
    } else if (name == "Edit" || name == "Read" || name == "Write") {
        source = string_at(*input, "file_path");
    } else if (name == "NotebookEdit") {
        source = string_at(*input, "notebook_path");
    } else if (name == "WebFetch" || name == "WebSearch") {
        source = string_at(*input, "url");
        if (source == nullptr) source = string_at(*input, "query");
    } else {
        // For other tools, or when no name was given, the first string value in the object's own
        // order stands in. The assignment resets the pointer to null on each non-string value, so
        // it ends null when there is none.
        for (const auto& [key, value] : input->as_object()) {
            if ((source = value.if_string()) != nullptr) break;
        }
    }
    if (source != nullptr) out.summary = detect::redact::redact(first_chars(*source, 120));
    return out;
}

std::string permission_summary(std::optional<std::string_view> tool_name,
                               std::optional<std::string_view> summary) {
    if (!tool_name)
        return summary ? "needs permission: " + std::string(*summary) : "needs permission";
    const std::string_view n = *tool_name;
    if (n == "Bash") return "wants to run `" + std::string(summary.value_or("a command")) + "`";
    if (n == "Edit" || n == "Write") {
        if (!summary) return "wants to edit a file";
        // Shows at most the last two path components: "/home/u/src/a.cpp" becomes "src/a.cpp".
        // Empty components are dropped first, so a leading slash does not use up a place.
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        while (start <= summary->size()) {
            const auto slash = summary->find('/', start);
            const auto part = summary->substr(
                start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
            if (!part.empty()) parts.push_back(part);
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
        std::string tail;
        for (std::size_t i = parts.size() > 2 ? parts.size() - 2 : 0; i < parts.size(); ++i) {
            if (!tail.empty()) tail += "/";
            tail += parts[i];
        }
        return "wants to edit " + tail;
    }
    if (n == "WebFetch") return "wants to fetch " + std::string(summary.value_or("a URL"));
    // Strips the prefix and turns each remaining double underscore into a colon:
    // "mcp__pemutal__send" reads "pemutal:send".
    if (n.size() >= 5 && n.starts_with("mcp__")) {
        std::string rest(n.substr(5));
        // Stepping past the inserted colon resumes the search in text not yet rewritten, so
        // "a____b" becomes "a::b".
        for (std::size_t at = 0; (at = rest.find("__", at)) != std::string::npos;)
            rest.replace(at, 2, 1, ':'), ++at;
        return "wants to use " + rest;
    }
    if (summary) return "wants to use " + std::string(n) + ": " + std::string(*summary);
    return "wants to use " + std::string(n);
}

// Uses the first line that still has text once leading file paths are skipped: "/tmp/x/a.png fix
// this" gives "fix this". A prompt made up of blank lines and paths gives an empty string.
std::string title_from_prompt(std::string_view prompt) {
    std::optional<std::u32string> source;
    for (auto raw : lines_of(prompt)) {
        const auto chars = utf8::decode_lossy(raw);
        std::u32string_view text = trim32(chars);
        while (!text.empty()) {
            // The first token: up to unquoted white space.
            std::size_t i = 0;
            std::optional<char32_t> quote;
            // Only a quote at the start of the token opens quoting; until it closes, white space
            // belongs to the token.
            if (text[0] == U'\'' || text[0] == U'"') {
                quote = text[0];
                i = 1;
            }
            while (i < text.size()) {
                const char32_t c = text[i];
                if (quote) {
                    if (c == *quote) quote.reset();
                    ++i;
                    continue;
                }
                if (c == U'\\') {
                    i += 2;
                    continue;
                }
                if (is_space(c)) break;
                ++i;
            }
            i = std::min(i, text.size());
            std::u32string_view token = text.substr(0, i);
            while (!token.empty() && (token.front() == U'\'' || token.front() == U'"'))
                token.remove_prefix(1);
            while (!token.empty() && (token.back() == U'\'' || token.back() == U'"'))
                token.remove_suffix(1);
            // Two slashes are required, so a slash command such as "/help" or a short "~/notes"
            // counts as title text, not as a path.
            const bool path = (token.starts_with(U"/") || token.starts_with(U"~/")) &&
                              std::count(token.begin(), token.end(), U'/') >= 2;
            if (!path) {
                // Copies the text because the decoded line it points into is destroyed with this
                // loop pass. Quotes were stripped from the token only and remain here.
                source = std::u32string(text);
                break;
            }
            text.remove_prefix(i);
            text = trim32(text);
        }
        if (source) break;
    }
    if (!source) return std::string();
    // Redacts before cutting: a secret that crosses the 60-character limit would otherwise reach
    // the redactor incomplete. The final trim removes a space left at the cut.
    const std::string cut = first_chars(detect::redact::redact(utf8::encode_all(*source)), 60);
    return std::string(uni::trim(cut));
}

// Collects the lines since the last blank line or fence and returns the last question among them.
std::optional<std::string> stop_question(std::string_view message) {
    std::vector<std::u32string> paragraph;
    bool in_fence = false;
    for (auto raw : lines_of(message)) {
        const auto chars = utf8::decode_lossy(raw);
        const auto line = trim32(chars);
        // Any fence line flips the state and discards the prose before it, so only text after a
        // closed block can supply the question.
        if (line.size() >= 3 && (line.starts_with(U"```") || line.starts_with(U"~~~"))) {
            in_fence = !in_fence;
            paragraph.clear();
            continue;
        }
        if (in_fence) continue;
        if (line.empty()) {
            paragraph.clear();
        } else {
            paragraph.emplace_back(line);
        }
    }
    // A fence left open means the message ends inside code, where a question mark says nothing to
    // the user.
    if (in_fence || paragraph.empty()) return std::nullopt;
    for (auto it = paragraph.rbegin(); it != paragraph.rend(); ++it) {
        const auto q = question_of(*it);
        if (!q) continue;
        // Redaction runs first and can change the length, so the limit is checked on the redacted
        // text. A longer question keeps 160 characters plus the ellipsis.
        const auto redacted = utf8::decode_lossy(detect::redact::redact(utf8::encode_all(*q)));
        if (redacted.size() > 160)
            return utf8::encode_all(std::u32string_view(redacted).substr(0, 160)) + "…";
        return utf8::encode_all(redacted);
    }
    return std::nullopt;
}

}  // namespace pemu::engine::hooks
