// `pemutal note`: writing, listing, printing and editing notes, their to-dos
// and their history, on the notes folder itself.

#include "pemu/pemutal/notes.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include "commands.hpp"
#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/notes.hpp"
#include "pemu/notes/handoff.hpp"
#include "pemu/notes/mention.hpp"
#include "pemu/notes/text_edit.hpp"
#include "pemu/pemutal/sessions.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/methods/engine_params.hpp"

namespace pemu::pemutal::notes {

namespace pn = pemu::notes;

namespace {

// Printed exactly as laid out here, line breaks and column spacing included. The wording is
// separate from the dispatch in run(), so a command added or renamed there needs its line changed
// here too. The aliases run() accepts, such as "new", "ls" and "done", are not listed.
constexpr std::string_view note_help = R"TEXT(pemutal note TEXT                     write a quick note for this project (the first line is its title)
  pemutal note add [TEXT] [--title T] [--project FOLDER | --inbox] [--pin] [--open]
                                        write a note (Markdown; reads what you pipe in when TEXT is left out).
                                        It appears in the sidebar under the agent that wrote it; --open shows it
  pemutal note append NOTE TEXT          add Markdown to the end of a note (NOTE is its id or part of its title)
  pemutal note todo TEXT [--to NOTE] [--project FOLDER | --inbox]   add a to-do (to this project's "To-dos" note unless --to)
  pemutal note list [--project FOLDER] [--mentions SESSION|me] [--all] [--json]
  pemutal note check NOTE TODO [--undo]   tick a to-do (TODO is its text or part of it)
  pemutal note link NOTE TODO SESSION    put a session's @-chip on a to-do
  pemutal note show NOTE                 print a note as Markdown
  pemutal note edit NOTE --old TEXT --new TEXT [--all]   change text in place (exact match; an empty --new deletes)
  pemutal note replace-section NOTE HEADING   replace everything under a heading with what you pipe in
  pemutal note history NOTE [VERSION]    list a note's earlier versions, or print one
  pemutal note restore NOTE VERSION      bring back an earlier version (the current text is kept in history)
  pemutal note path                      print the folder where notes are kept
)TEXT";

// Longest wait given to each request this file makes itself, session.list and session.reveal, so a
// daemon that doesn't answer can't hold up a command for long.
constexpr auto daemon_limit = std::chrono::seconds(3);

CliError failure(std::string message) { return CliError::failure(std::move(message)); }

// Flushes stdout before writing to stderr, so that when both go to the same terminal the warning
// lands after whatever was already printed. A warning doesn't change the command's outcome;
// callers carry on and may still succeed.
void warn(std::string_view text) {
    std::fflush(stdout);
    const std::string line = "pemutal: " + std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// PEMUTAL_SESSION_ID when set and valid text.
std::optional<std::string> session_variable() {
    // A variable set to an empty value still counts as set: the result is then an empty string,
    // not nullopt.
    const char* value = std::getenv("PEMUTAL_SESSION_ID");
    if (value == nullptr || !platform::utf8::valid(value)) return std::nullopt;
    return std::string(value);
}

// Strips the six ASCII blanks from both ends and keeps inner ones. With "  a b \n", first is 2 and
// last is 4, so three characters from index 2 give "a b". Text made only of blanks returns early,
// because npos can't be used as a start.
std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

// Asks the daemon for its sessions and projects. Any failure becomes nullopt and the reason is
// dropped, so each caller has to choose its own fallback: link() uses a plain label, placement()
// uses the current directory, and restore() refuses.
std::optional<proto::SessionListResult> session_list() {
    auto listed = mcp::Bridge::from_environment().request_typed<proto::SessionListResult>(
        "session.list", json::Value(json::Object{}), daemon_limit);
    if (!listed) return std::nullopt;
    return std::move(*listed);
}

// The long form a value flag is reported by; none for other words.
std::optional<std::string_view> value_flag(std::string_view word) {
    // Short forms are turned into the long name here, so flags() compares long names only and
    // error messages show the long one as well.
    if (word == "--title" || word == "-t") return "--title";
    if (word == "--project" || word == "-p") return "--project";
    for (std::string_view name : {"--to", "--mentions", "--old", "--new"}) {
        if (word == name) return name;
    }
    return std::nullopt;
}

// A run of digits, optionally after one "+", that fits in 64 bits.
std::optional<std::uint64_t> unsigned_word(std::string_view word) {
    // Only one sign is taken off: "+7" gives 7, while "++7" fails in the digit loop and a lone "+"
    // fails the empty check that follows.
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // The digit loop has already refused other characters, so what this catches in practice is
    // overflow: 18446744073709551615 is accepted and 18446744073709551616 gives nullopt instead of
    // a wrapped number.
    if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// Finds the notes folder, creates it if needed and returns a store on it. Each failure stops here
// with its own message, so the commands can assume that the folder exists.
std::expected<pn::NoteStore, CliError> open_folder() {
    auto folder = pn::NoteStore::resolve_dir();
    if (!folder) return std::unexpected(failure("cannot find a home directory for notes"));
    const std::string path = folder->string();
    if (auto made = platform::private_files::create_dir_all(path); !made) {
        return std::unexpected(failure("cannot open notes: " + made.error().message));
    }
    // Applied on every run, not only after creating the folder, so a folder that already existed
    // with wider permissions is also narrowed to its owner. It has to follow the creation, since
    // there must be a path to change.
    if (auto mode = platform::change_mode(path, 0700); !mode) {
        return std::unexpected(failure("cannot open notes: " + mode.error().message));
    }
    return pn::NoteStore(*folder);
}

// ---- add ----------------------------------------------------------------

// The title and body of a text given without --title: the first non-blank
// line, its "# " marks taken off, is the title.
std::pair<std::string, std::string> split_title(std::string_view text) {
    // Leading blank lines are dropped first, so the title is never an empty line above the real
    // text. "\n# Plan\nstep one" gives the title "Plan" and the body "step one"; "## Plan" keeps
    // its marks, as it doesn't start with "# ". Blank text gives two empty strings.
    const auto start = text.find_first_not_of(" \t\n\r\v\f");
    text = start == std::string_view::npos ? std::string_view{} : text.substr(start);
    const auto newline = text.find('\n');
    const std::string_view first = newline == std::string_view::npos ? text : text.substr(0, newline);
    const std::string body = newline == std::string_view::npos ? std::string() : std::string(text.substr(newline + 1));
    std::string title = trimmed(first);
    while (title.starts_with("# ")) title.erase(0, 2);
    return {title, body};
}

// Gathers everything that can fail cheaply (flags, text, placement) before create_note() writes
// anything, so a bad argument leaves no half-made note. The id is printed last and alone on
// stdout, which lets a script capture it; warnings go to stderr.
Outcome add(const pn::NoteStore& store, Args words) {
    auto parsed = flags(words);
    if (!parsed) return std::unexpected(parsed.error());
    auto text = text_or_stdin(parsed->positional);
    if (!text) return std::unexpected(text.error());
    std::string title;
    std::string body;
    // With --title the whole text is the body, its first line included; split_title() runs only
    // when no title was given.
    if (parsed->title) {
        title = *parsed->title;
        body = *text;
    } else {
        std::tie(title, body) = split_title(*text);
    }
    auto project = placement(*parsed);
    if (!project) return std::unexpected(project.error());
    auto created = create_note(store, title, body, *project);
    if (!created) return std::unexpected(created.error());
    if (parsed->open) {
        // A note saved as a file only has no session to reveal. That is reported as a warning and
        // not an error, because the note itself was written.
        if (!created->session) {
            warn("the note is saved, but Pemu isn't running to show it");
        } else {
            auto shown = mcp::Bridge::from_environment().request(
                "session.reveal", json::Value(json::Object{{"sessionID", json::Value(*created->session)}}),
                daemon_limit);
            if (!shown) return std::unexpected(failure("wrote the note but could not open it: " + shown.error()));
        }
    }
    if (parsed->pin) {
        // Pinning is a second change to the stored note, found by its new id, since create_note()
        // takes no pin argument. The bool result only satisfies update's signature; just success
        // or failure is looked at.
        auto pinned = store.update<bool>(created->id, pn::Author::from_env(), [](pn::Note& note) -> pn::Result<bool> {
            note.front.set_flag("pinned", true);
            return true;
        });
        if (!pinned) return std::unexpected(failure("cannot save note: " + pinned.error().message));
    }
    print_text(created->id + "\n");
    return {};
}

// ---- list and show ------------------------------------------------------

json::Value list_row(const pn::NoteMeta& meta) {
    json::Array open;
    for (const auto& todo : meta.open_todos) open.emplace_back(todo.second);
    return json::Value(json::Object{
        {"archived", json::Value(meta.archived)},
        {"id", json::Value(meta.id)},
        {"open_todos", json::Value(std::move(open))},
        {"path", json::Value(platform::utf8::lossy(meta.path.string()))},
        {"pinned", json::Value(meta.pinned)},
        {"project", meta.project ? json::Value(*meta.project) : json::Value(nullptr)},
        {"title", json::Value(meta.title)},
        {"todos", json::Value(json::Object{{"done", json::Value(meta.todos_done)},
                                           {"total", json::Value(meta.todos_total)}})},
    });
}

// Both the kind and the id must match, so a mention of another kind that happens to carry the same
// id doesn't count.
bool mentions_session(const pn::NoteMeta& meta, std::string_view session) {
    for (const auto& target : meta.mentions) {
        if (target.kind == pn::MentionTarget::Session && target.id == session) return true;
    }
    return false;
}

// Filters add up: a note is listed only if it passes the archived, project and mention tests
// together. Filtering is the same for both output forms; --json only changes whether a row or a
// text line is collected.
Outcome list(const pn::NoteStore& store, Args words) {
    auto parsed = flags(words);
    if (!parsed) return std::unexpected(parsed.error());
    std::optional<std::string> session;
    if (parsed->mentions) {
        // "me" stands for the calling session and needs the environment variable. Other values are
        // taken as a session id as they are, without asking the daemon whether it exists, so an
        // unknown id simply lists nothing.
        if (*parsed->mentions == "me") {
            session = session_variable();
            if (!session) {
                return std::unexpected(failure("--mentions me needs PEMUTAL_SESSION_ID (run inside a Pemu session)"));
            }
        } else {
            session = *parsed->mentions;
        }
    }
    auto listed = store.list();
    if (!listed) return std::unexpected(failure("cannot list notes: " + listed.error().message));
    json::Array rows;
    std::string lines;
    for (const pn::NoteMeta& meta : *listed) {
        if (meta.archived && !parsed->all) continue;
        // Compares plain strings, which works for a relative --project because flags() has already
        // turned it into a canonical path. Notes without a project are left out as soon as a
        // project is asked for.
        if (parsed->project && (!meta.project || *meta.project != *parsed->project)) continue;
        if (session && !mentions_session(meta, *session)) continue;
        if (parsed->json) {
            rows.push_back(list_row(meta));
            continue;
        }
        // Builds one line such as "ID  Plan  [1/3]": id, two spaces, a pin mark if pinned, the
        // title, then done and total to-dos. The counter is left out for a note with no to-dos, so
        // "[0/0]" is not printed.
        lines += meta.id + "  ";
        if (meta.pinned) lines += "\xF0\x9F\x93\x8C ";
        // Agents write notes too: a title must not drive the terminal.
        lines += escape_controls(meta.display_title());
        if (meta.todos_total > 0) {
            lines += "  [" + std::to_string(meta.todos_done) + "/" + std::to_string(meta.todos_total) + "]";
        }
        lines += "\n";
    }
    if (parsed->json) {
        print_text(json::to_pretty(json::Value(std::move(rows))) + "\n");
    } else {
        print_text(lines);
    }
    return {};
}

Outcome show(const pn::NoteStore& store, Args words) {
    auto parsed = flags(words);
    if (!parsed) return std::unexpected(parsed.error());
    // Only the first word names the note and further words are ignored, so a title containing
    // spaces has to be quoted in the shell.
    if (parsed->positional.empty()) return std::unexpected(failure("usage: pemutal note show NOTE"));
    auto meta = resolve(store, parsed->positional.front());
    if (!meta) return std::unexpected(meta.error());
    auto note = store.load(meta->id);
    if (!note) return std::unexpected(failure("cannot read note: " + note.error().message));
    // An empty FrontMatter is passed in place of the note's own, so what is printed is the
    // document without its stored metadata, such as the pinned flag.
    print_text(pn::markdown::write(pn::FrontMatter{}, note->doc));
    return {};
}

// ---- text edits ---------------------------------------------------------

Outcome append(const pn::NoteStore& store, Args words) {
    auto parsed = flags(words);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->positional.empty()) return std::unexpected(failure("usage: pemutal note append NOTE TEXT"));
    auto meta = resolve(store, parsed->positional.front());
    if (!meta) return std::unexpected(meta.error());
    // Words after NOTE are joined into the text; with none, stdin is read. The note was resolved
    // first, so a name that matches nothing is reported without waiting for input.
    auto text = text_or_stdin({parsed->positional.begin() + 1, parsed->positional.end()});
    if (!text) return std::unexpected(text.error());
    if (auto appended = store.append(meta->id, *text, pn::Author::from_env()); !appended) {
        return std::unexpected(failure("cannot append: " + appended.error().message));
    }
    print_text(meta->id + "\n");
    return {};
}

// The report of an edit or a section replacement.
template <typename Change>
Outcome change(const pn::NoteStore& store, const std::string& id, Change&& edit_note) {
    // Runs edit_note inside store.update and prints its summary. edit_note reports problems as
    // plain text, which is wrapped as an invalid_input error to pass through update; returning an
    // error there is how an edit that can't be made is given up.
    auto updated = store.update<pn::Edited>(
        id, pn::Author::from_env(), [&](pn::Note& note) -> pn::Result<pn::Edited> {
            auto edited = edit_note(note);
            if (!edited) return std::unexpected(platform::Error::make(platform::ErrorKind::invalid_input, edited.error()));
            return std::move(*edited);
        });
    if (!updated) {
        // The kind tells the two sources of failure apart: invalid_input carries the edit's own
        // message, which is shown as it is, while other kinds come from the store and get a prefix
        // saying what was being attempted.
        if (updated.error().kind == platform::ErrorKind::invalid_input) {
            return std::unexpected(failure(updated.error().message));
        }
        return std::unexpected(failure("cannot change the note: " + updated.error().message));
    }
    const pn::Edited& edited = updated->second;
    print_text(edited.changed + "\n");
    if (edited.table_spacing) warn("matched the table row ignoring its spacing");
    return {};
}

Outcome edit(const pn::NoteStore& store, Args words) {
    auto parsed = flags(words);
    if (!parsed) return std::unexpected(parsed.error());
    // Tests whether --old and --new were given, not whether they hold text, so an empty --new
    // passes and deletes the match. NOTE must be a single word, which also catches replacement
    // text typed without its flag.
    if (parsed->positional.size() != 1 || !parsed->old_text || !parsed->new_text) {
        return std::unexpected(failure("usage: pemutal note edit NOTE --old TEXT --new TEXT [--all]"));
    }
    auto meta = resolve(store, parsed->positional.front());
    if (!meta) return std::unexpected(meta.error());
    return change(store, meta->id, [&](pn::Note& note) {
        return pn::text_edit::edit(note, *parsed->old_text, *parsed->new_text, parsed->all);
    });
}

Outcome replace_section(const pn::NoteStore& store, Args words) {
    auto parsed = flags(words);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->positional.size() != 2) {
        return std::unexpected(failure("usage: pemutal note replace-section NOTE HEADING < new.md"));
    }
    // The empty list makes text_or_stdin() go straight to stdin; the new text can't be given as
    // words here. If stdin is a terminal the command fails at once instead of waiting.
    auto text = text_or_stdin({});
    if (!text) return std::unexpected(text.error());
    auto meta = resolve(store, parsed->positional.front());
    if (!meta) return std::unexpected(meta.error());
    return change(store, meta->id, [&](pn::Note& note) {
        return pn::text_edit::replace_section(note, parsed->positional[1], *text);
    });
}

// ---- to-dos -------------------------------------------------------------

pn::TodoSelector selector(const std::string& word) {
    // A word that is wholly a number selects by index, anything else by text: "12" is an index,
    // "12 eggs" is text. A to-do whose text is only digits therefore has to be picked by its
    // index.
    if (auto index = unsigned_word(word)) return pn::TodoSelector{*index};
    return pn::TodoSelector{word};
}

// Turns each non-blank line into one to-do, then picks the target note and appends all of them in
// a single store change. The lines are built first, so empty input fails before a "To-dos" note is
// created for nothing.
Outcome todo(const pn::NoteStore& store, Args words) {
    auto parsed = flags(words);
    if (!parsed) return std::unexpected(parsed.error());
    auto text = text_or_stdin(parsed->positional);
    if (!text) return std::unexpected(text.error());
    std::string lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        // When no newline is left, newline is npos and substr takes the whole remainder; the next
        // statement then empties rest, which ends the loop.
        std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
        std::string item = trimmed(line);
        if (item.empty()) continue;
        while (item.starts_with("- [ ] ")) item.erase(0, 6);
        if (!lines.empty()) lines += "\n";
        // Markers already present were stripped above, so pasted to-do lines don't get a second
        // one. "buy milk\n\n- [ ] call the bank" becomes "- [ ] buy milk\n- [ ] call the bank",
        // with no newline at the end.
        lines += "- [ ] " + item;
    }
    if (lines.empty()) return std::unexpected(failure("nothing to add"));
    std::string id;
    // --to settles the target by itself: placement() isn't called, so --inbox, the project and the
    // current directory play no part in the choice.
    if (parsed->to) {
        auto meta = resolve(store, *parsed->to);
        if (!meta) return std::unexpected(meta.error());
        id = meta->id;
    } else {
        auto project = placement(*parsed);
        if (!project) return std::unexpected(project.error());
        auto listed = store.list();
        if (!listed) return std::unexpected(failure("cannot list notes: " + listed.error().message));
        for (const pn::NoteMeta& meta : *listed) {
            // Title and project must both match exactly. Two empty projects compare equal, so
            // --inbox finds the \"To-dos\" note that has no project. If several match, the first
            // in the store's order is used.
            if (!meta.archived && meta.title == "To-dos" && meta.project == *project) {
                id = meta.id;
                break;
            }
        }
        if (id.empty()) {
            auto created = create_note(store, "To-dos", "", *project);
            if (!created) return std::unexpected(created.error());
            // Looks the new note up before appending, because create_note() can return an empty id
            // when the session record names no note. A note the store can't find is reported here
            // as a read failure.
            auto meta = store.meta(created->id);
            if (!meta) return std::unexpected(failure("cannot read note: " + meta.error().message));
            id = meta->id;
        }
    }
    if (auto appended = store.append(id, lines, pn::Author::from_env()); !appended) {
        return std::unexpected(failure("cannot append: " + appended.error().message));
    }
    print_text(id + "\n");
    return {};
}

// Runs a to-do change and prints "{id} {index}".
template <typename Change>
Outcome edit_todo(const pn::NoteStore& store, const std::string& id, Change&& apply) {
    // The index returned by apply comes back as the second part of update's result and is printed
    // after the note id, which tells the caller which to-do was changed even when it was chosen by
    // text.
    auto updated = store.update<std::uint64_t>(id, pn::Author::from_env(), [&](pn::Note& note) -> pn::Result<std::uint64_t> {
        return apply(note);
    });
    if (!updated) return std::unexpected(failure("cannot update note: " + updated.error().message));
    print_text(id + " " + std::to_string(updated->second) + "\n");
    return {};
}

// Rewraps find_todo's text error as a platform error, the type store.update callbacks must return.
// edit_todo() puts the same prefix before every failure, so the kind isn't inspected afterwards.
pn::Result<std::uint64_t> found_todo(const pn::Note& note, const pn::TodoSelector& chosen) {
    auto index = pn::handoff::find_todo(note, chosen);
    if (!index) return std::unexpected(platform::Error::make(platform::ErrorKind::invalid_input, index.error()));
    return *index;
}

Outcome check(const pn::NoteStore& store, Args words) {
    auto parsed = flags(words);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->positional.size() != 2) return std::unexpected(failure("usage: pemutal note check NOTE TODO [--undo]"));
    auto meta = resolve(store, parsed->positional[0]);
    if (!meta) return std::unexpected(meta.error());
    const pn::TodoSelector chosen = selector(parsed->positional[1]);
    // The wanted state is fixed up front and set, not toggled, so running the same check twice
    // leaves the to-do ticked.
    const bool checked = !parsed->undo;
    return edit_todo(store, meta->id, [&](pn::Note& note) -> pn::Result<std::uint64_t> {
        // The to-do is looked up inside the update, on the same note object that is then changed,
        // so the index can't refer to another copy. When nothing is found, the note is left
        // untouched and the error is returned.
        auto index = found_todo(note, chosen);
        if (index) pn::handoff::set_checked(note, *index, checked);
        return index;
    });
}

Outcome link(const pn::NoteStore& store, Args words) {
    auto parsed = flags(words);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->positional.size() != 3) return std::unexpected(failure("usage: pemutal note link NOTE TODO SESSION"));
    auto meta = resolve(store, parsed->positional[0]);
    if (!meta) return std::unexpected(meta.error());
    const std::string& session = parsed->positional[2];
    // Fallback label, built without an agent name. It stays in use when the daemon doesn't answer
    // or doesn't list the session, so linking works offline and the given session id is stored
    // without being checked.
    std::string label = pn::session_label("", session);
    if (auto listed = session_list()) {
        for (const auto& record : listed->sessions) {
            if (record.id.value != session) continue;
            // An agent running in the foreground names the session better than the kind it was
            // started as, so its id comes first and the kind is used only when there is none.
            const std::string agent = record.foreground_agent ? record.foreground_agent->id : record.kind.id;
            label = pn::session_label(agent, record.title);
            break;
        }
    }
    const pn::TodoSelector chosen = selector(parsed->positional[1]);
    return edit_todo(store, meta->id, [&](pn::Note& note) -> pn::Result<std::uint64_t> {
        auto index = found_todo(note, chosen);
        if (index) pn::handoff::link_session(note, *index, label, session);
        return index;
    });
}

// ---- history ------------------------------------------------------------

Outcome history(const pn::NoteStore& store, Args words) {
    auto parsed = flags(words);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->positional.empty() || parsed->positional.size() > 2) {
        return std::unexpected(failure("usage: pemutal note history NOTE [VERSION]"));
    }
    std::optional<std::uint64_t> version;
    if (parsed->positional.size() == 2) {
        // Parsed before the note is resolved, so a mistyped version is reported without listing
        // the notes.
        auto number = parse_version(parsed->positional[1]);
        if (!number) return std::unexpected(number.error());
        version = *number;
    }
    auto meta = resolve(store, parsed->positional[0]);
    if (!meta) return std::unexpected(meta.error());
    const pn::History versions = store.history();
    if (version) {
        auto text = versions.read(meta->id, *version);
        // Any failure to read the version exits with the no_such_target code, the same one
        // resolve() uses for an unknown note, so scripts can tell it from an ordinary failure.
        if (!text) return std::unexpected(CliError{text.error().message, exit_code::no_such_target});
        print_text(pn::body(*text));
        return {};
    }
    auto listed = versions.list(meta->id);
    if (!listed) return std::unexpected(failure("cannot read the history: " + listed.error().message));
    if (parsed->json) {
        json::Array rows;
        for (const pn::Version& v : *listed) {
            // "version" is the raw time in milliseconds, the very number that `history NOTE
            // VERSION` and `restore` accept; "when" is the same moment made readable.
            rows.push_back(json::Value(json::Object{{"by", json::Value(v.author.describe())},
                                                    {"size", json::Value(v.size)},
                                                    {"summary", json::Value(v.summary)},
                                                    {"version", json::Value(v.time_ms)},
                                                    {"when", json::Value(pn::describe_time(v.time_ms))}}));
        }
        print_text(json::to_pretty(json::Value(std::move(rows))) + "\n");
        return {};
    }
    // Checked after the JSON branch, so --json yields an array even with no versions and this
    // sentence is only for people.
    if (listed->empty()) {
        print_text(escape_controls(meta->display_title()) + " has no earlier versions yet.\n");
        return {};
    }
    std::string out = "Versions of \"" + escape_controls(meta->display_title()) + "\" (newest first, times in UTC):\n";
    for (const pn::Version& v : *listed) {
        std::string by = v.author.describe();
        // Pads the author to 16 bytes so the summaries line up: a 3-byte name gets 13 spaces.
        // Longer names are kept whole and push their summary to the right.
        if (by.size() < 16) by.append(16 - by.size(), ' ');
        out += "  " + std::to_string(v.time_ms) + "  " + pn::describe_time(v.time_ms) + "  by " + by + "  " +
               escape_controls(v.summary) + "\n";
    }
    out += "Print one with: pemutal note history NOTE VERSION\n";
    print_text(out);
    return {};
}

Outcome restore(const pn::NoteStore& store, Args words) {
    auto parsed = flags(words);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->positional.size() != 2) return std::unexpected(failure("usage: pemutal note restore NOTE VERSION"));
    auto version = parse_version(parsed->positional[1]);
    if (!version) return std::unexpected(version.error());
    // Versions are the person's to restore: from inside a session only a
    // plain shell of theirs may.
    if (const char* inside = std::getenv("PEMUTAL_SESSION_ID"); inside != nullptr && platform::utf8::valid(inside)) {
        // Starts as false and turns true only when the daemon lists this session with kind
        // "shell". No answer from the daemon, or a session it doesn't list, therefore ends in a
        // refusal.
        bool shell = false;
        if (auto listed = session_list()) {
            for (const auto& record : listed->sessions) {
                if (record.id.value == inside) shell = record.kind.id == "shell";
            }
        }
        if (!shell) {
            return std::unexpected(failure("only the person restores versions; " + std::string(inside) +
                                           " is an agent. Ask them to use Version history in the note, or run "
                                           "this in their own terminal."));
        }
    }
    auto meta = resolve(store, parsed->positional[0]);
    if (!meta) return std::unexpected(meta.error());
    if (auto restored = store.restore_version(meta->id, *version, pn::Author::from_env()); !restored) {
        return std::unexpected(failure("cannot restore: " + restored.error().message));
    }
    // A version number is its time in milliseconds, so the number typed by the caller can be
    // passed straight to describe_time for the message.
    print_text("Restored \"" + meta->display_title() + "\" to the version from " + pn::describe_time(*version) +
               " (UTC). The text it replaced is in its history.\n");
    return {};
}

}  // namespace

std::string_view help_text() { return note_help; }

// One parser serves every subcommand: it accepts all flags everywhere, and each command reads only
// the fields it cares about. \"--all\", for instance, means archived notes to list() and every
// match to edit(). Flags and words may be mixed in any order, and a repeated value flag keeps its
// last value.
std::expected<Flags, CliError> flags(Args words) {
    Flags out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (auto name = value_flag(word)) {
            if (i + 1 >= words.size()) return std::unexpected(failure(std::string(*name) + " needs a value"));
            // The next word is taken as the value whatever it looks like, so "--title --pin" sets
            // the title to "--pin". Advancing i keeps it from being read again as a flag or a
            // positional word.
            const std::string& value = words[++i];
            if (*name == "--title") {
                out.title = value;
            } else if (*name == "--project") {
                // Resolved while parsing, so a folder that is missing or isn't a directory stops
                // the command before it touches any note, and later code sees only canonical
                // paths.
                auto root = project_root(value);
                if (!root) return std::unexpected(root.error());
                out.project = std::move(*root);
            } else if (*name == "--to") {
                out.to = value;
            } else if (*name == "--mentions") {
                out.mentions = value;
            } else if (*name == "--old") {
                out.old_text = value;
            } else {
                // Reached for "--new", the one name left from value_flag(). A name added there
                // needs its own branch above, or its value would end up here.
                out.new_text = value;
            }
        } else if (word == "--pin") {
            out.pin = true;
        } else if (word == "--undo") {
            out.undo = true;
        } else if (word == "--inbox") {
            out.inbox = true;
        } else if (word == "--open") {
            out.open = true;
        } else if (word == "--all") {
            out.all = true;
        } else if (word == "--json") {
            out.json = true;
        } else {
            // Words that are not known flags are kept in order, including ones that begin with
            // dashes. "--title=Plan" is such a word, as a value has to be a separate argument.
            out.positional.push_back(word);
        }
    }
    return out;
}

std::expected<std::string, CliError> project_root(const std::string& path) {
    auto canonical = platform::canonical_path(path);
    if (!canonical) return std::unexpected(failure("project " + path + ": " + canonical.error().message));
    auto facts = platform::files::facts_following(*canonical);
    if (!facts || !facts->directory) {
        // Two failures share this message: missing facts bring the system's own reason, while
        // facts about something else, such as a plain file, say "not a directory".
        return std::unexpected(failure("project " + path + ": " + (facts ? std::string("not a directory") : facts.error().message)));
    }
    return platform::utf8::lossy(*canonical);
}

// Joins the words with single spaces, so `buy milk` needs no quotes; runs of blanks survive only
// inside a quoted word. Stdin is read only when there are no words at all; one empty word still
// counts as given text.
std::expected<std::string, CliError> text_or_stdin(const std::vector<std::string>& words) {
    if (!words.empty()) {
        std::string text = words.front();
        for (std::size_t i = 1; i < words.size(); ++i) text += " " + words[i];
        return text;
    }
    // Reading from a terminal would look like a hang, so a missing text is reported there. Piped
    // input is read to its end and must be valid UTF-8.
    if (platform::is_terminal(0)) return std::unexpected(failure("nothing to write: pass TEXT or pipe it on stdin"));
    auto read = platform::read_all(0);
    if (!read) return std::unexpected(failure("reading stdin: " + read.error().message));
    if (!platform::utf8::valid(*read)) return std::unexpected(failure("reading stdin: stream did not contain valid UTF-8"));
    return std::move(*read);
}

// Turns what the user typed into exactly one note, or an error. Archived notes are searched as
// well, since nothing is filtered out of the listing. No match has its own exit code; several
// matches are an ordinary failure that names the candidates with their ids, so the user can repeat
// the command with an id.
std::expected<pn::NoteMeta, CliError> resolve(const pn::NoteStore& store, std::string_view query) {
    auto listed = store.list();
    if (!listed) return std::unexpected(failure("cannot list notes: " + listed.error().message));
    pn::Resolution found = pn::resolve(*listed, query);
    // Parentheses matter here: with braces, 1 and the quote would be read as two characters
    // instead of a count and a character.
    std::string quoted(1, '"');
    quoted.append(query);
    quoted.push_back('"');
    if (found.kind == pn::Resolution::NotFound) {
        return std::unexpected(CliError{"no note matches " + quoted, exit_code::no_such_target});
    }
    if (found.kind == pn::Resolution::Ambiguous) {
        std::string candidates;
        for (const auto& meta : found.notes) {
            if (!candidates.empty()) candidates += ", ";
            candidates += meta.display_title() + " (" + meta.id + ")";
        }
        return std::unexpected(failure(quoted + " matches " + std::to_string(found.notes.size()) + " notes: " + candidates));
    }
    return std::move(found.notes.front());
}

// Chooses a project in a fixed order: --inbox, --project, the calling session's project, then the
// current directory. An empty optional inside a successful result means no project, which is
// different from an error.
std::expected<std::optional<std::string>, CliError> placement(const Flags& flags) {
    if (flags.inbox) return std::optional<std::string>();
    if (flags.project) return flags.project;
    // The caller's own local project, when the daemon can say which.
    if (auto caller = session_variable()) {
        if (auto listed = session_list()) {
            for (const auto& record : listed->sessions) {
                if (record.id.value != *caller) continue;
                for (const auto& project : listed->projects) {
                    // Only a project without a host qualifies, since another machine's root would
                    // be no use as a folder here. If the session's project has one, the search
                    // ends and the current directory is used.
                    if (project.id == record.project_id && !project.host) return std::optional<std::string>(project.root);
                }
                break;
            }
        }
    }
    std::error_code error;
    // The error_code form reports a failure, such as a deleted working directory, as a value
    // instead of throwing.
    const std::filesystem::path here = std::filesystem::current_path(error);
    if (error) return std::unexpected(failure("current directory: " + error.message()));
    auto root = project_root(platform::utf8::lossy(here.string()));
    if (!root) return std::unexpected(root.error());
    return std::optional<std::string>(std::move(*root));
}

// Tries the running app first when there is a project, so that the note gets a session and a
// sidebar entry, and otherwise writes the file through the store. Created.session is set only on
// the first path, and add() relies on that to know whether there is something to reveal.
std::expected<Created, CliError> create_note(const pn::NoteStore& store, const std::string& title,
                                             const std::string& body, const std::optional<std::string>& project) {
    if (project) {
        // Three outcomes: an error ends the command, a record means the note was made with its
        // session, and a result without a record carries a notice and falls through to the
        // file-only path below.
        auto spawned = mcp::notes::spawn_note(mcp::Bridge::from_environment(), *project, title, body);
        if (!spawned) return std::unexpected(failure("cannot create note: " + spawned.error()));
        if (spawned->record) return Created{spawned->record->note_id.value_or(""), spawned->record->id.value};
        warn(spawned->notice + "; saved the note as a file only, it has no sidebar entry yet");
    }
    // The added newline keeps the body's first line from being the first line of the parsed text.
    // Only the parsed blocks are used; the title comes from the argument.
    pn::markdown::Parsed parsed = pn::markdown::parse("\n" + body);
    pn::Document doc = pn::Document::make(title, std::move(parsed.doc.blocks));
    std::optional<std::string_view> folder;
    // A view into the caller's string, not a copy; project outlives the call below, so it stays
    // valid.
    if (project) folder = *project;
    auto created = store.create_for_session(std::move(doc), folder, std::nullopt, pn::Author::from_env());
    if (!created) return std::unexpected(failure("cannot create note: " + created.error().message));
    return Created{created->first, std::nullopt};
}

std::expected<std::uint64_t, CliError> parse_version(std::string_view word) {
    if (auto number = unsigned_word(word)) return *number;
    return std::unexpected(failure(std::string(word) + " is not a version number (see pemutal note history)"));
}

// Opens the folder before looking at the words, so every command, help included, fails if the
// folder can't be prepared, and the path printed by `path` exists.
Outcome run(Args words) {
    auto opened = open_folder();
    if (!opened) return std::unexpected(opened.error());
    const pn::NoteStore& store = *opened;
    if (words.empty()) {
        print_text(note_help);
        return {};
    }
    const std::string& first = words.front();
    // The words after the command name. Taken only once words is known not to be empty, as
    // subspan(1) needs at least one element.
    const Args rest = words.subspan(1);
    if (first == "help" || first == "-h" || first == "--help") {
        print_text(note_help);
        return {};
    }
    if (first == "path") {
        print_text(store.dir().string() + "\n");
        return {};
    }
    if (first == "add" || first == "new" || first == "create") return add(store, rest);
    if (first == "append") return append(store, rest);
    if (first == "edit") return edit(store, rest);
    if (first == "replace-section") return replace_section(store, rest);
    if (first == "todo") return todo(store, rest);
    if (first == "check" || first == "done") return check(store, rest);
    if (first == "link") return link(store, rest);
    if (first == "list" || first == "ls") return list(store, rest);
    if (first == "show" || first == "cat") return show(store, rest);
    if (first == "history" || first == "versions") return history(store, rest);
    if (first == "restore") return restore(store, rest);
    // No command matched, so the first word belongs to the note: words is passed whole, not rest.
    // `pemutal note buy milk` gets the title "buy milk", whereas text that starts with a command
    // name, such as "list", needs an explicit `add`.
    return add(store, words);
}

}  // namespace pemu::pemutal::notes

namespace pemu::pemutal::commands {

Outcome note(std::string_view, Args rest) { return notes::run(rest); }

}  // namespace pemu::pemutal::commands
