#pragma once
// `pemutal note` (also `notes`): the notes folder from the command line. The
// tool works on the folder itself through the notes store, with its lock,
// history and authorship; it asks the daemon only for the caller's project,
// to open a new note as a session, to show it, for a session's label and to
// check that a restore comes from the person.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/notes/store.hpp"
#include "pemu/pemutal/cli.hpp"

namespace pemu::pemutal::notes {

// The note help text, 15 lines.
std::string_view help_text();

// The words of one subcommand.
struct Flags {
    std::vector<std::string> positional;
    std::optional<std::string> title;
    std::optional<std::string> project;  // already a canonical root
    std::optional<std::string> to;
    std::optional<std::string> mentions;
    std::optional<std::string> old_text;
    std::optional<std::string> new_text;
    bool pin = false;
    bool undo = false;
    bool inbox = false;
    bool open = false;
    bool all = false;
    bool json = false;
};
std::expected<Flags, CliError> flags(Args words);

// The folder made canonical, as text.
std::expected<std::string, CliError> project_root(const std::string& path);
// The words joined with blanks, else all of standard input (refused on a
// terminal).
std::expected<std::string, CliError> text_or_stdin(const std::vector<std::string>& words);
// One note by id, whole title or part of a title.
std::expected<pemu::notes::NoteMeta, CliError> resolve(const pemu::notes::NoteStore& store,
                                                       std::string_view query);
// The project of a new note; none for the inbox.
std::expected<std::optional<std::string>, CliError> placement(const Flags& flags);

// A new note: through the daemon as a note session when it has a project
// and the daemon is there, else written as a file.
struct Created {
    std::string id;
    std::optional<std::string> session;
};
std::expected<Created, CliError> create_note(const pemu::notes::NoteStore& store, const std::string& title,
                                             const std::string& body, const std::optional<std::string>& project);

// A VERSION word: the stored time in milliseconds.
std::expected<std::uint64_t, CliError> parse_version(std::string_view word);

// The whole command, with the words after "note".
Outcome run(Args words);

}  // namespace pemu::pemutal::notes
