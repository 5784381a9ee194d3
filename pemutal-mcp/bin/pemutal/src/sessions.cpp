// Session targets and the session table: every command that names a session
// goes through `sessions` and `resolve_session`, so a TARGET means the same
// thing everywhere and an ambiguous one never picks a session by chance.

#include "pemu/pemutal/sessions.hpp"

#include <algorithm>
#include <cstdio>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/record/record.hpp"

namespace pemu::pemutal {

namespace {

// Folds only A to Z; other bytes pass through unchanged, so a title with "É" is found by a target
// that writes "É" but not by one that writes "é".
std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

void append_escape(std::string& out, char32_t c) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned digit = (c >> shift) & 0xF;
        if (digit == 0 && !started && shift > 0) continue;
        started = true;
        out += hex[digit];
    }
    out += '}';
}

// The range 0x80 to 0x9F counts too, because a terminal may act on it as it does on escape
// sequences; 0x9B, for one, is the single-character form of ESC [.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Escapes control characters; with `quoting` also quotes and backslashes.
std::string escaped(std::string_view text, bool quoting) {
    std::string out;
    out.reserve(text.size() + 2);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto decoded = platform::utf8::decode(text, pos);
        if (decoded.kind != platform::utf8::Decoded::Valid) {
            // Arguments are checked for UTF-8 at the entry; a stray byte is
            // shown as the replacement character rather than passed raw.
            out += "\xEF\xBF\xBD";
            pos += decoded.length;
            continue;
        }
        const char32_t c = decoded.scalar;
        if (quoting && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (is_control(c)) {
            append_escape(out, c);
        } else {
            out.append(text.substr(pos, decoded.length));
        }
        pos += decoded.length;
    }
    return out;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" takes two bytes and
// counts as one. Counting bytes would shift the table columns after such a character.
std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (const char ch : text) {
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++count;
    }
    return count;
}

// A value as wide as the column or wider is appended whole, not cut, so the caller adds its own
// separating space.
void padded(std::string& line, std::string_view value, std::size_t width) {
    line += value;
    const std::size_t chars = char_count(value);
    if (chars < width) line.append(width - chars, ' ');
}

}  // namespace

std::string quote_literal(std::string_view text) { return '"' + escaped(text, true) + '"'; }

std::string escape_controls(std::string_view text) { return escaped(text, false); }

// An agent in the foreground takes precedence over the kind the session was recorded with.
// default_until in wait.cpp makes the same choice, so the two should change together.
std::string displayed_kind(const proto::SessionRecord& record) {
    return record.foreground_agent ? record.foreground_agent->id : record.kind.id;
}

// Transport errors arrive from `request` with their exit code already set; a reply that does not
// decode is a plain failure.
std::expected<std::vector<proto::SessionRecord>, CliError> sessions() {
    auto reply = request("session.list", json::Value(json::Object{}), std::chrono::seconds(10));
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto listed = record::read_value<proto::SessionListResult>(*reply);
    if (!listed) {
        return std::unexpected(
            CliError::failure("invalid session list: " + listed.error().display()));
    }
    return std::move(listed->sessions);
}

// Tries the exact id, then an id prefix, then a case-insensitive part of the title, and accepts
// the last two only when one record matches. The result points into `list`, so the caller must
// keep that vector alive and unchanged while using it.
std::expected<const proto::SessionRecord*, CliError> resolve_session(
    std::string_view target, const std::vector<proto::SessionRecord>& list) {
    // The exact pass comes first so that an id which is also the start of another stays reachable:
    // with ids "ab" and "abc", the target "ab" means the first.
    for (const proto::SessionRecord& record : list) {
        if (record.id.value == target) return &record;
    }
    std::vector<const proto::SessionRecord*> prefixed;
    for (const proto::SessionRecord& record : list) {
        if (std::string_view(record.id.value).starts_with(target)) prefixed.push_back(&record);
    }
    if (prefixed.size() == 1) return prefixed.front();
    // Several prefix matches end the search here; titles are not consulted to break the tie.
    if (prefixed.size() > 1) {
        return std::unexpected(CliError{
            "session id prefix " + quote_literal(target) + " is ambiguous", exit_code::ambiguous});
    }
    const std::string lowered = ascii_lowered(target);
    std::vector<const proto::SessionRecord*> titled;
    for (const proto::SessionRecord& record : list) {
        if (ascii_lowered(record.title).find(lowered) != std::string::npos) {
            titled.push_back(&record);
        }
    }
    if (titled.size() == 1) return titled.front();
    if (titled.empty()) {
        return std::unexpected(
            CliError{"no session matches " + quote_literal(lowered), exit_code::no_such_target});
    }
    return std::unexpected(CliError{"session target " + quote_literal(lowered) + " is ambiguous",
                                    exit_code::ambiguous});
}

Outcome session_list(Args args, bool show_archived) {
    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    std::vector<proto::SessionRecord> shown;
    const bool all = show_archived || has_flag(args, "--all");
    const std::optional<std::string> status = option_value(args, "--status");
    // Kept records are moved out, so `list` must not be read after this loop.
    for (proto::SessionRecord& record : *list) {
        if (!all && record.archived_at) continue;
        // The filter is a prefix of the status name, so "ex" is enough to keep a status named
        // "exited".
        if (status && !mcp::status_name(record.status).starts_with(*status)) continue;
        shown.push_back(std::move(record));
    }
    // Comes before the empty check so that a script gets an empty "sessions" array rather than the
    // sentence for people.
    if (has_flag(args, "--json")) {
        json::Array records;
        for (const proto::SessionRecord& record : shown) {
            records.push_back(record::write_value(record));
        }
        print_json(json::Value(json::Object{{"sessions", json::Value(std::move(records))}}));
        return {};
    }
    if (shown.empty()) {
        print_text("No sessions.\n");
        return {};
    }
    // The headings start at columns 0, 12, 24 and 38, which follow from the widths 11, 11 and 13
    // below plus one space each; change them together.
    std::string text = "ID          STATUS      KIND          TITLE\n";
    for (const proto::SessionRecord& record : shown) {
        padded(text, record.id.value, 11);
        text += ' ';
        padded(text, mcp::status_name(record.status), 11);
        text += ' ';
        // Escaping happens before padding, so the width is measured on what is printed and a line
        // break cannot split the row.
        padded(text, escape_controls(displayed_kind(record)), 13);
        text += ' ';
        text += escape_controls(record.title);
        text += '\n';
    }
    print_text(text);
    return {};
}

namespace commands {

// The word "status" includes archived sessions by itself; with another word they need --all.
Outcome ls(std::string_view word, Args rest) { return session_list(rest, word == "status"); }

}  // namespace commands

}  // namespace pemu::pemutal
