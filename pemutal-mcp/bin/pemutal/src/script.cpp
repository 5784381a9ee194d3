// The scripted-session commands: `new` opens a session and prints its id,
// `run` starts a program (and with --wait ends with its status), `capture`
// prints what a session shows.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include "commands.hpp"
#include "pemu/json/json.hpp"
#include "pemu/pemutal/sessions.hpp"
#include "pemu/pemutal/verbs.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/record/record.hpp"
#include "session_parts.hpp"

namespace pemu::pemutal {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view capture_usage =
    "capture TARGET [--lines N] [--scrollback] [--unwrap] [--ansi] [--trim] [--json]";

// How a session ended. Either field may be empty; `run` looks at the code first and at the signal
// only when there is no code.
struct ExitInfo {
    std::optional<std::int32_t> code;
    std::optional<std::int32_t> signal;
};

// Chooses the request captured_lines makes. With unwrap or ansi it is session.read_screen, in
// pages where needed; with scrollback alone it is session.read_scrollback; with none of them it is
// a plain session.read_screen. An empty limit keeps every line.
struct CaptureOptions {
    bool scrollback = false;
    bool unwrap = false;
    bool ansi = false;
    std::optional<std::uint64_t> limit;
};

json::Value id_params(std::string_view id) {
    return json::Value(json::Object{{"sessionID", json::Value(id)}});
}

// Appends to out instead of replacing it, so that captured_lines can gather several pages in one
// vector. A reply without a string under "text" adds nothing.
void split_lines(const json::Value& reply, std::vector<std::string>& out) {
    const json::Value* text = reply.find("text");
    const std::string* body = text != nullptr ? text->if_string() : nullptr;
    if (body == nullptr) return;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = body->find('\n', start);
        // The piece after the last newline is kept even when empty: "a\nb" gives two lines, "a\n"
        // gives "a" and an empty one, and an empty text gives a single empty line. captured_lines
        // drops such blanks at the end.
        out.push_back(body->substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

// A time limit in whole milliseconds: NaN as 0, beyond the range saturated.
std::int64_t slice_millis(double seconds) {
    const double ms = seconds * 1000.0;
    if (std::isnan(ms)) return 0;
    // The largest int64 has no exact double and rounds up to 2^63, which is already out of range.
    // The test must therefore be >=, because casting that value back would be undefined.
    if (ms >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (ms <= 0) return 0;
    // The cast cuts off the fraction: 1.5 s gives 1500, and 0.0004 s gives 0.
    return static_cast<std::int64_t>(ms);
}

// Waits in slices until the session has exited. A slice is at most the
// ten minutes the daemon waits in one events.wait, so the request's own
// limit (the slice and 5 s) never runs out before the daemon's answer.
std::expected<ExitInfo, CliError> wait_for_exit(const std::string& id,
                                                std::optional<double> limit_seconds) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (limit_seconds) {
        // The deadline is fixed once on the steady clock, so the slices can't add up to more than
        // the limit and changes to the system time don't matter. It counts from this call, not
        // from the start of the program.
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(*limit_seconds));
    }
    while (true) {
        double slice = 600.0;
        if (deadline) {
            // Held at zero, since the deadline may pass between two rounds and a negative wait
            // makes no sense. With a limit of 700 s the first slice is 600 s and the second about
            // 100 s; without a limit each slice is 600 s.
            const double left =
                std::max(0.0, std::chrono::duration<double>(*deadline - Clock::now()).count());
            slice = std::min(slice, left);
        }
        const std::int64_t ms = slice_millis(slice);
        json::Value params(json::Object{
            {"sessionID", json::Value(id)},
            {"timeoutMs", json::Value(ms)},
            {"until", json::Value(json::Array{json::Value("exited")})},
        });
        auto reply = request("events.wait", std::move(params),
                             std::chrono::milliseconds(ms) + 5s);
        if (!reply) return std::unexpected(std::move(reply.error()));
        const json::Value* timed_out = reply->find("timedOut");
        // A missing or non-boolean timedOut counts as false, and the reply is then read as the end
        // of the wait.
        if (timed_out != nullptr && timed_out->if_bool() != nullptr && timed_out->as_bool()) {
            // A slice that ran out is an error only once the deadline itself has passed. As the
            // slice is cut to whole milliseconds, the answer may come a fraction early, and then
            // the loop goes round once more.
            if (deadline && Clock::now() >= *deadline) {
                return std::unexpected(CliError{
                    "timed out waiting for " + id + "; it keeps running", exit_code::timed_out});
            }
            continue;
        }
        const json::Value* session = reply->find("session");
        const json::Value* status = session != nullptr ? session->find("status") : nullptr;
        // A reply without a session or a status is handed to the reader as a null value, so no
        // null pointer is dereferenced here.
        auto read = record::read_value<proto::SessionStatus>(status != nullptr ? *status
                                                                               : json::Value());
        if (!read) {
            return std::unexpected(
                CliError::failure("invalid session status: " + read.error().display()));
        }
        // The wait was for "exited" alone, so an answer that is neither a timeout nor an exit is
        // reported as a failure with the status it shows.
        if (read->which != proto::SessionStatus::Case::exited) {
            return std::unexpected(CliError::failure("session " + id + " stopped waiting while " +
                                                     mcp::status_name(*read)));
        }
        return ExitInfo{read->exit.code, read->exit.signal};
    }
}

// The session's text as lines without trailing white space, the blank lines
// at the end dropped, the last `limit` kept.
std::expected<std::vector<std::string>, CliError> captured_lines(const std::string& id,
                                                                 const CaptureOptions& options) {
    std::vector<std::string> lines;
    if (options.unwrap || options.ansi) {
        // A long history comes in pages, each well inside a frame, from
        // stable rows so that output arriving meanwhile neither repeats nor
        // skips a row; with a limit only the last lines are asked for.
        std::optional<std::uint64_t> from;
        // Paging starts at row 0 and is used only for a whole history. In the other cases `from`
        // stays empty, no fromRow is sent, and the loop ends after one request.
        if (options.scrollback && !options.limit) from = 0;
        while (true) {
            json::Object params{{"ansi", json::Value(options.ansi)},
                                {"scrollback", json::Value(options.scrollback)},
                                {"sessionID", json::Value(id)},
                                {"unwrap", json::Value(options.unwrap)}};
            if (from) params.emplace("fromRow", json::Value(*from));
            if (options.limit) params.emplace("lastLines", json::Value(std::uint64_t{*options.limit}));
            auto reply = request("session.read_screen", json::Value(std::move(params)), 10s);
            if (!reply) return std::unexpected(std::move(reply.error()));
            split_lines(*reply, lines);
            const json::Value* next = from ? reply->find("nextRow") : nullptr;
            const json::Number* row = next != nullptr ? next->if_number() : nullptr;
            // Ends the paging when there is no usable next row. The next row must also lie beyond
            // the current one; without that test a reply that repeats its row would keep the loop
            // going forever. When `from` is empty, row is null and the first test stops before
            // `from` is read.
            if (row == nullptr || !row->is_u64() || row->u64() <= *from) break;
            from = row->u64();
        }
    } else if (options.scrollback) {
        json::Object params{{"sessionID", json::Value(id)}};
        if (options.limit) params.emplace("lastLines", json::Value(std::uint64_t{*options.limit}));
        auto reply = request("session.read_scrollback", json::Value(std::move(params)), 10s);
        if (!reply) return std::unexpected(std::move(reply.error()));
        const json::Value* list = reply->find("lines");
        if (list != nullptr && list->if_array() != nullptr) {
            for (const json::Value& line : list->as_array()) {
                // Entries that aren't strings are passed over, so the result may hold fewer lines
                // than the reply.
                if (const std::string* text = line.if_string()) lines.push_back(*text);
            }
        }
    } else {
        // This request carries no line limit, so for a plain screen the limit takes effect only at
        // the end of the function.
        auto reply = request("session.read_screen", id_params(id), 10s);
        if (!reply) return std::unexpected(std::move(reply.error()));
        split_lines(*reply, lines);
    }
    // Trimming takes away only the end of a line, so shortening the string in place is enough. It
    // has to come before the blank lines are dropped, because a line of spaces counts as blank
    // only once it is empty.
    for (std::string& line : lines) line.resize(platform::utf8::trim_end_white_space(line).size());
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // Applied after the blank lines at the end are gone, so they don't use up the limit. With 10
    // lines left and a limit of 3, the first 7 are erased. The size test keeps the subtraction
    // from going before the beginning.
    if (options.limit && *options.limit < lines.size()) {
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(*options.limit));
    }
    return lines;
}

json::Value lines_json(const std::vector<std::string>& lines) {
    json::Array out;
    for (const std::string& line : lines) out.emplace_back(line);
    return json::Value(std::move(out));
}

}  // namespace

namespace commands {

Outcome new_session(std::string_view, Args rest) {
    std::string cwd;
    // The host is read before the folder, because it decides whether the folder may be resolved on
    // this machine.
    const auto host = option_value(rest, "--host");
    auto given = option_value(rest, "--cwd");
    if (!given) given = option_value(rest, "-c");
    if (given && host) {
        // A folder on another host: nothing here can say what it is relative to.
        cwd = *given;
    } else if (given) {
        // On this host user_path resolves the given folder before it is sent, and a folder it
        // can't resolve ends the command before anything is spawned.
        auto absolute = user_path(*given);
        if (!absolute) return std::unexpected(std::move(absolute.error()));
        cwd = std::move(*absolute);
    } else {
        std::error_code error;
        // The overload with an error code reports a working directory that can't be determined,
        // such as one that was deleted, as a normal failure instead of an exception.
        const auto here = std::filesystem::current_path(error);
        if (error) {
            return std::unexpected(
                CliError::failure("could not determine the working directory: " + error.message()));
        }
        cwd = platform::utf8::lossy(here.native());
    }
    json::Object arguments{{"cwd", json::Value(cwd)},
                           {"kind", json::Value(option_value(rest, "--kind").value_or("shell"))}};
    if (auto prompt = option_value(rest, "--prompt")) {
        arguments.insert_or_assign("prompt", json::Value(*prompt));
    }
    auto name = option_value(rest, "--name");
    // Three spellings of one option; the first one present wins in the order --name, --title,
    // --label. Without any of them no name is sent.
    if (!name) name = option_value(rest, "--title");
    if (!name) name = option_value(rest, "--label");
    if (name) arguments.insert_or_assign("name", json::Value(*name));
    if (host) arguments.insert_or_assign("host", json::Value(*host));
    auto reply = spawn_user_session(default_bridge(), json::Value(std::move(arguments)));
    if (!reply) return std::unexpected(map_bridge_error(std::move(reply.error())));
    if (has_flag(rest, "--json")) {
        print_json(*reply);
        return {};
    }
    const json::Value* id = reply->find("id");
    // Only the plain form needs the id. With --json the reply has already been printed as it came,
    // whether or not it holds one.
    if (id == nullptr || !id->is_string()) {
        return std::unexpected(CliError::failure("spawn returned no session id: " + json::to_text(*reply)));
    }
    print_text(id->as_string() + "\n");
    return {};
}

// Runs in a fixed order: the tool's own options are taken out, the session is spawned and placed
// in the layout, and with --wait its end is awaited, its text captured, the session removed if
// asked, and its status passed on. Without --wait it returns once the session is placed.
Outcome run(std::string_view, Args rest) {
    const auto separator = std::ranges::find(rest, std::string_view("--"));
    // The tool's own options are looked for only ahead of the --, so in `run --wait -- prog --rm`
    // the --rm belongs to the program.
    const Args before(rest.begin(), separator);
    const bool wait = has_flag(before, "--wait");
    const bool remove = has_flag(before, "--rm");
    std::optional<double> limit;
    const auto timeout_at = std::ranges::find(before, std::string_view("--timeout"));
    // A --timeout that is the last word before the -- has no value. It then stays among the words
    // and is left to session_run_params.
    const bool timeout_valued = timeout_at != before.end() && std::next(timeout_at) != before.end();
    if (timeout_valued) {
        auto duration = verbs::parse_duration(*std::next(timeout_at));
        if (!duration) return std::unexpected(std::move(duration.error()));
        limit = std::chrono::duration<double>(*duration).count();
    }
    // Refused before anything is spawned, since both options act on the end of the program, which
    // is never seen without --wait.
    if (!wait && (remove || timeout_valued)) {
        return std::unexpected(CliError::failure("--rm and --timeout need --wait"));
    }

    std::vector<std::string> words;
    for (auto it = before.begin(); it != before.end(); ++it) {
        if (*it == "--wait" || *it == "--rm") continue;
        // Drops the option together with its value: the increment here skips --timeout and the
        // loop's own increment skips the value.
        if (timeout_valued && it == timeout_at) {
            ++it;
            continue;
        }
        words.push_back(*it);
    }
    auto placement = verbs::Placement::take(words);
    if (!placement) return std::unexpected(std::move(placement.error()));
    // The program's words, with the -- itself, go back in only after Placement::take has gone over
    // the list, so that an argument of the program isn't taken for a placement option.
    if (separator != rest.end()) words.insert(words.end(), separator, rest.end());

    // From here on a failure of the tool is told apart from the program's
    // own status: 124 for a time limit, 125 for everything else.
    const auto recode = [wait](CliError error) {
        if (wait) error.code = error.code == exit_code::timed_out ? 124 : 125;
        return std::unexpected(std::move(error));
    };
    auto params = session_run_params(words);
    if (!params) return recode(std::move(params.error()));
    // Points into params->params, so what apply changes through it is part of the request. The
    // request below moves that value away; spawn must not be used after it.
    json::Object* spawn = params->params.if_object();
    if (spawn == nullptr) return recode(CliError::failure("session run parameters are not an object"));
    // The anchor is obtained before the spawn and handed to finish afterwards, when the id of the
    // new session is known.
    auto anchor = placement->apply(*spawn);
    if (!anchor) return recode(std::move(anchor.error()));
    auto reply = request("session.spawn", std::move(params->params), 120s);
    if (!reply) return recode(std::move(reply.error()));
    const json::Value* id_value = reply->find("id");
    const bool has_id = id_value != nullptr && id_value->is_string();

    if (!wait) {
        if (has_id) {
            auto layout = placement->finish(id_value->as_string(), *anchor);
            if (!layout) return std::unexpected(std::move(layout.error()));
            if (json::Object* object = reply->if_object()) {
                object->insert_or_assign("layout", std::move(*layout));
            }
        }
        // Looked up again instead of using id_value, because adding "layout" to the object may
        // have moved its entries.
        const json::Value* id_now = reply->find("id");
        if (params->as_json) {
            print_json(*reply);
        } else {
            print_text((id_now != nullptr && id_now->is_string() ? id_now->as_string() : "") + "\n");
        }
        return {};
    }

    if (!has_id) {
        return recode(CliError::failure("spawn returned no session id: " + json::to_text(*reply)));
    }
    // From here on the session exists. A failure to place it, a time limit or a failed capture
    // leaves it in place, since the removal comes after all of these.
    const std::string id = id_value->as_string();
    if (auto placed = placement->finish(id, *anchor); !placed) {
        return recode(std::move(placed.error()));
    }
    auto ended = wait_for_exit(id, limit);
    if (!ended) return recode(std::move(ended.error()));
    // Must come before the removal, as the text is read from the session by its id. It asks for
    // the whole history, not only the last screen.
    auto lines = captured_lines(id, CaptureOptions{.scrollback = true, .unwrap = false, .ansi = false, .limit = std::nullopt});
    if (!lines) return recode(std::move(lines.error()));
    if (remove) {
        if (auto removed = request("session.remove", id_params(id), 10s); !removed) {
            return recode(std::move(removed.error()));
        }
    }
    // The program's own code comes first. A program ended by a signal gives 128 plus its number as
    // shells do, so signal 9 gives 137. With neither, 125 stays.
    int status = 125;
    if (ended->code) {
        status = *ended->code;
    } else if (ended->signal) {
        status = 128 + *ended->signal;
    }
    if (params->as_json) {
        // Reports the code and the signal separately, with null for the one that is absent, so a
        // reader needn't undo the 128 used for the exit status.
        print_json(json::Value(json::Object{
            {"exitCode", ended->code ? json::Value(std::int64_t{*ended->code}) : json::Value()},
            {"id", json::Value(id)},
            {"lines", lines_json(*lines)},
            {"signal", ended->signal ? json::Value(std::int64_t{*ended->signal}) : json::Value()},
        }));
    } else {
        std::string text;
        for (const std::string& line : *lines) text += line + "\n";
        print_text(text);
    }
    if (status != 0) {
        std::fflush(stderr);
        // Ends the process here, because the Outcome returned on success carries no status of the
        // program. It has to follow the printing and the removal, since nothing after it runs and
        // the local objects aren't destroyed.
        std::exit(status);
    }
    return {};
}

Outcome capture(std::string_view, Args rest) {
    const auto target = positional(rest, 0);
    if (!target) return std::unexpected(CliError::failure(std::string(capture_usage)));
    CaptureOptions options;
    if (auto text = option_value(rest, "--lines")) {
        const auto count = parse_count(text);
        // Zero is refused here, so a limit that is set is at least 1 in captured_lines.
        if (!count || *count == 0) {
            return std::unexpected(CliError::failure("--lines expects a positive number"));
        }
        options.limit = *count;
    }
    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    auto found = resolve_session(*target, *list);
    if (!found) return std::unexpected(std::move(found.error()));
    // Copied out of the listing entry that was found, and used for the requests in place of the
    // typed target.
    const std::string id = (*found)->id.value;
    options.scrollback = has_flag(rest, "--scrollback");
    options.unwrap = has_flag(rest, "--unwrap");
    options.ansi = has_flag(rest, "--ansi");
    auto lines = captured_lines(id, options);
    if (!lines) return std::unexpected(std::move(lines.error()));
    if (has_flag(rest, "--json")) {
        print_json(json::Value(json::Object{{"id", json::Value(id)}, {"lines", lines_json(*lines)}}));
        return {};
    }
    std::string text;
    for (const std::string& line : *lines) text += line + "\n";
    print_text(text);
    return {};
}

}  // namespace commands

}  // namespace pemu::pemutal
