// Reading what other sessions produced: their screens, the lines added
// since a cursor, their conversation turns, and one summary over the
// caller's children. Reads need no write rights; every read is bounded, and
// one child's failed read never fails a summary.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/policy.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"
#include "pemu/record/record.hpp"

namespace pemu::mcp {

namespace {

using Reply = std::expected<json::Value, std::string>;
using namespace std::chrono_literals;

// Applies to each request, not to a whole call. A summary makes two requests for a child, so five
// children could take up to about 30 seconds.
constexpr auto read_limit = 3s;
constexpr std::string_view note_screen_text =
    "This session is a note, which has no terminal; its Markdown is in `markdown`. Use read_note "
    "and edit_note for notes.";

// A count argument: any JSON number, its fraction cut off, clamped.
std::int64_t count_at(const json::Value& arguments, std::string_view key, std::int64_t fallback,
                      std::int64_t low, std::int64_t high) {
    // A missing or non-numeric argument gives the fallback, which is returned as it is, without
    // clamping. With bounds 1 and 500, 7.9 becomes 7, 0 becomes 1 and 1000 becomes 500.
    const json::Value* value = arguments.find(key);
    const json::Number* number = value != nullptr ? value->if_number() : nullptr;
    if (number == nullptr) return fallback;
    const double given = number->to_f64();
    // NaN compares false with both bounds and would reach the integer cast, whose result is then
    // undefined.
    if (std::isnan(given)) return fallback;
    // Compared as doubles first: the ends of the 64-bit range do not
    // convert back exactly.
    const double cut = std::trunc(given);
    // The highest 64-bit value rounds up to 2^63 as a double, so `>=` catches the first number
    // that would not fit the cast. Infinities end at the bounds too.
    if (cut >= static_cast<double>(high)) return high;
    if (cut <= static_cast<double>(low)) return low;
    return static_cast<std::int64_t>(cut);
}

// Only a JSON boolean counts; a string such as "true" or a number gives the fallback.
bool flag(const json::Value& arguments, std::string_view key, bool fallback) {
    const json::Value* value = arguments.find(key);
    const bool* b = value != nullptr ? value->if_bool() : nullptr;
    return b != nullptr ? *b : fallback;
}

// Lines of a screen text: a line feed ends a line, a carriage return
// before it is dropped, and a final line feed starts no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b",
    // while "a\n\n" gives "a" and an empty line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // Needed to end the loop: `npos + 1` wraps to 0, so removing that many characters would
        // leave the last line in place forever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

template <class Lines>
std::string join_lines(const Lines& lines) {
    std::string out;
    // A flag rather than a test for empty output, so an empty first line still gets its separator:
    // "" and "b" join to "\nb". No line feed is added at the end.
    bool first = true;
    for (const auto& line : lines) {
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    return out;
}

bool blank(std::string_view line) { return platform::utf8::trim_white_space(line).empty(); }

// Searches from the newest turn backwards. Nothing is returned when the turns fetched hold none by
// the agent, even if an older one exists beyond them.
std::optional<std::string> last_agent_turn(const proto::ReadTranscriptResult& transcript) {
    for (auto turn = transcript.turns.rbegin(); turn != transcript.turns.rend(); ++turn) {
        if (turn->role == "agent") return turn->text;
    }
    return std::nullopt;
}

json::Value session_params(std::string_view id) {
    return json::Value(json::Object{{"sessionID", json::Value(id)}});
}

json::Value transcript_params(std::string_view id, std::uint64_t turns) {
    return json::Value(
        json::Object{{"sessionID", json::Value(id)}, {"turns", json::Value(turns)}});
}

}  // namespace

// Uses the request form that keeps the failure's code, because two remote failures are answered as
// successes: a terminal no longer kept, and a session that has none. Those answers carry a `mode`;
// a normal screen does not, and `read_output` relies on that difference.
Reply Bridge::read_screen(std::string_view session_id, std::optional<std::size_t> tail,
                          bool unwrap) const {
    json::Value params = session_params(session_id);
    if (unwrap) params.as_object().insert_or_assign("unwrap", json::Value(true));
    auto answer = request_failure("session.read_screen", std::move(params), read_limit);
    if (!answer) {
        const ControlFailure& failure = answer.error();
        // A failure that did not come from the remote side gets an empty code, matches neither
        // case below and is returned as an error.
        const std::string code =
            failure.kind == ControlFailure::Kind::Remote ? std::string(failure.remote.code) : "";
        if (code == "terminal_not_retained") {
            json::Object ended{{"mode", json::Value("ended")},
                               {"text", json::Value("")},
                               {"screen_unavailable", json::Value(failure.remote.message)}};
            // An extra on top of the ended answer: if the transcript cannot be read or is not
            // available, `turns` is simply left out.
            auto transcript = request_typed<proto::ReadTranscriptResult>(
                "session.read_transcript", transcript_params(session_id, 6), read_limit);
            if (transcript && transcript->available) {
                ended.insert_or_assign("turns", record::write_value(transcript->turns));
            }
            return json::Value(std::move(ended));
        }
        if (code == "session_has_no_terminal") {
            // The session id serves as the note id. If this read fails, its error is returned
            // instead of the screen's.
            auto note = call("read_note", json::Object{{"note", json::Value(session_id)}});
            if (!note) return note;
            if (json::Object* object = note->if_object()) {
                object->insert_or_assign("mode", json::Value("note"));
                object->insert_or_assign("note", json::Value(note_screen_text));
            }
            return note;
        }
        return std::unexpected(render_failure(failure));
    }
    auto screen = record::read_value<proto::ReadScreenResult>(*answer);
    if (!screen) {
        return std::unexpected("invalid session.read_screen response: " + screen.error().display());
    }
    std::string text = std::move(screen->text);
    if (tail) {
        const auto lines = split_lines(text);
        // Asking for more lines than there are keeps them all: a tail of 50 over 24 lines keeps
        // 24. Without the limit the start of the range would fall before the first line.
        const std::size_t keep = std::min(*tail, lines.size());
        // The lines are views into `text`, so the joined string is built in full before it
        // replaces what they point to.
        text = join_lines(std::vector<std::string_view>(lines.end() - static_cast<std::ptrdiff_t>(keep),
                                                        lines.end()));
    }
    return json::Value(json::Object{{"text", json::Value(std::move(text))},
                                    {"cols", json::Value(screen->cols)},
                                    {"rows", json::Value(screen->rows)}});
}

// Chooses the read by `mode`. A mode that matches none of the branches falls through to the whole
// screen, as does leaving it out.
Reply Bridge::read_output(const json::Value& arguments) const {
    auto id = required_string(arguments, "session_id");
    if (!id) return std::unexpected(std::move(id.error()));
    const std::string mode = optional_string(arguments, "mode").value_or("screen");
    const bool unwrap = flag(arguments, "unwrap", true);

    if (mode == "tail") {
        const auto lines = static_cast<std::size_t>(count_at(arguments, "lines", 50, 1, 500));
        return read_screen(*id, lines, unwrap);
    }
    if (mode == "since") {
        auto read = request_typed<proto::ReadScrollbackResult>("session.read_scrollback",
                                                               session_params(*id), read_limit);
        if (!read) return std::unexpected(std::move(read.error()));
        const auto limit = static_cast<std::size_t>(count_at(arguments, "lines", 200, 1, 2000));
        // The cursor is a row number, not a size, so it gets the full 64-bit range instead of a
        // narrow bound.
        const std::int64_t cursor =
            count_at(arguments, "cursor", 0, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max());
        // Rows before `first_row` are no longer held, so an older cursor moves up to it. With rows
        // 100 to 129 held, cursor 120 skips 20 lines and returns the last ten; cursor 50 starts at
        // 100 and reports a gap.
        const std::int64_t from = std::max(cursor, read->first_row);
        std::vector<std::string>& all = read->lines;
        std::size_t skip = 0;
        if (from > read->first_row) {
            // A cursor past the last held row skips all the lines and yields empty text instead of
            // running off the end.
            skip = static_cast<std::size_t>(
                std::min<std::uint64_t>(static_cast<std::uint64_t>(from - read->first_row), all.size()));
        }
        // Trailing blank lines are dropped before the limit is applied, so they do not use it up.
        // The loop stops at `skip`, which keeps the subtraction below from going under zero.
        std::size_t end = all.size();
        while (end > skip && blank(all[end - 1])) --end;
        const bool clipped = end - skip > limit;
        // When there are too many lines the newest are kept: 250 lines with a limit of 200 start
        // at the 51st.
        const std::size_t begin = clipped ? end - limit : skip;
        std::string text = join_lines(std::vector<std::string>(
            all.begin() + static_cast<std::ptrdiff_t>(begin), all.begin() + static_cast<std::ptrdiff_t>(end)));
        // The returned cursor is the top of the visible screen, or `from` if that is further on,
        // so it never falls behind the row this read started at. A cursor of 0 means no earlier
        // read and so reports no gap.
        return json::Value(json::Object{
            {"mode", json::Value("since")},
            {"text", json::Value(std::move(text))},
            {"cursor", json::Value(std::max(read->visible_start_row, from))},
            {"gap", json::Value(cursor > 0 && cursor < read->first_row)},
            {"clipped", json::Value(clipped)},
            {"alt_screen", json::Value(read->is_alt_screen)},
        });
    }
    if (mode == "transcript" || mode == "last_message") {
        // Several turns are fetched for one message because the newest may not be the agent's. If
        // none of the four is, `message` is empty.
        const std::uint64_t turns =
            mode == "last_message"
                ? 4
                : static_cast<std::uint64_t>(count_at(arguments, "turns", 6, 0, 4'294'967'295));
        auto transcript = request_typed<proto::ReadTranscriptResult>(
            "session.read_transcript", transcript_params(*id, turns), read_limit);
        // A failed request is an error, whereas a transcript that is merely unavailable falls back
        // to the last 50 screen lines below.
        if (!transcript) return std::unexpected(std::move(transcript.error()));
        if (transcript->available) {
            if (mode == "last_message") {
                auto message = last_agent_turn(*transcript);
                return json::Value(json::Object{
                    {"mode", json::Value("last_message")},
                    {"message", message ? json::Value(std::move(*message)) : json::Value()}});
            }
            return json::Value(json::Object{{"mode", json::Value("transcript")},
                                            {"turns", record::write_value(transcript->turns)}});
        }
        auto screen = read_screen(*id, 50, unwrap);
        if (!screen) return screen;
        if (json::Object* object = screen->if_object()) {
            // An answer for an ended session or a note already carries its own mode, which must
            // not be overwritten with "tail".
            if (screen->find("mode") == nullptr) object->insert_or_assign("mode", json::Value("tail"));
            object->insert_or_assign("transcript_unavailable",
                                     transcript->reason ? json::Value(*transcript->reason) : json::Value());
        }
        return screen;
    }
    return read_screen(*id, std::nullopt, unwrap);
}

// Lists the caller's children, or with `recursive` everything below it. Exited sessions are
// included unless turned off.
Reply Bridge::list_children(const json::Value& arguments) const {
    auto self = require_caller();
    if (!self) return std::unexpected(std::move(self.error()));
    auto listed = snapshot();
    if (!listed) return std::unexpected(std::move(listed.error()));
    const Lineage lineage(listed->sessions, caller);
    const bool recursive = flag(arguments, "recursive", false);
    const bool include_exited = flag(arguments, "include_exited", true);
    json::Array rows;
    for (const proto::SessionRecord* record :
         recursive ? lineage.descendants(*self) : lineage.children(*self)) {
        // The filter drops rows only after the lineage has been walked, so a running descendant of
        // an exited child is still listed.
        if (!include_exited && record->status.which == proto::SessionStatus::Case::exited) continue;
        // A recursive walk returns direct children as well, so the relation is worked out for each
        // record from its parent.
        const bool direct = record->parent && record->parent->value == *self;
        rows.push_back(detailed(*record, direct ? Relation::child : Relation::descendant));
    }
    // Taken before `rows` is moved into the reply, after which its size could not be relied on.
    const auto count = static_cast<std::uint64_t>(rows.size());
    return json::Value(json::Object{{"count", json::Value(count)},
                                    {"children", json::Value(std::move(rows))}});
}

// Builds one row per chosen child from its record, screen and transcript. The children are read
// one after another, and a failed read only leaves its part of the row empty or out.
Reply Bridge::summarize_children(const json::Value& arguments) const {
    auto self = require_caller();
    if (!self) return std::unexpected(std::move(self.error()));
    auto listed = snapshot();
    if (!listed) return std::unexpected(std::move(listed.error()));
    const auto rows = static_cast<std::size_t>(count_at(arguments, "rows", 14, 1, 60));
    const Lineage lineage(listed->sessions, caller);
    auto chosen = child_subset(arguments, lineage, *self);
    if (!chosen) return std::unexpected(std::move(chosen.error()));

    json::Array children;
    for (const proto::SessionRecord* child : *chosen) {
        json::Value row = detailed(*child, Relation::child);
        // Refers into `row`, so all members must be added before `row` is moved into the list at
        // the end of the loop.
        json::Object& object = row.as_object();
        // Stays empty if the screen cannot be read. `screen_tail` is added either way, while
        // `last_message` appears only when one was found.
        json::Value tail;
        if (auto screen = request_typed<proto::ReadScreenResult>(
                "session.read_screen", session_params(child->id.value), read_limit)) {
            // These views point into `screen->text`, so they are joined before the `if` ends and
            // the screen is destroyed.
            std::vector<std::string_view> kept;
            for (std::string_view line : split_lines(screen->text)) {
                line = platform::utf8::trim_white_space(line);
                if (!line.empty()) kept.push_back(line);
            }
            // Blank lines are already gone, so `rows` counts only lines with text. With 14 asked
            // for, 20 such lines lose the first six and nine are all kept.
            if (kept.size() > rows) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(rows));
            tail = json::Value(join_lines(kept));
        }
        object.insert_or_assign("screen_tail", std::move(tail));
        if (auto transcript = request_typed<proto::ReadTranscriptResult>(
                "session.read_transcript", transcript_params(child->id.value, 4), read_limit)) {
            if (auto message = last_agent_turn(*transcript)) {
                object.insert_or_assign("last_message", json::Value(std::move(*message)));
            }
        }
        if (child->artifacts) object.insert_or_assign("artifacts", record::write_value(*child->artifacts));
        children.push_back(std::move(row));
    }
    const auto count = static_cast<std::uint64_t>(children.size());
    return json::Value(json::Object{{"count", json::Value(count)},
                                    {"children", json::Value(std::move(children))}});
}

}  // namespace pemu::mcp
