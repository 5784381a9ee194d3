#pragma once
// Sessions as the command line names and drives them: the session list,
// TARGET resolution, the session table, the words of `send` turned into
// text and key inputs, and the commands built on them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/pemutal/cli.hpp"
#include "pemu/proto/methods/terminal_input.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::pemutal {

// The daemon's session list, in its order (one session.list, 10 s).
std::expected<std::vector<proto::SessionRecord>, CliError> sessions();

// Exact id, then a unique id prefix, then a unique part of the title
// (ASCII letters compared without case). Borrows from `list`.
std::expected<const proto::SessionRecord*, CliError> resolve_session(
    std::string_view target, const std::vector<proto::SessionRecord>& list);

// The text in double quotes with quotes, backslashes and control
// characters escaped ("\t", "\n", "\r", "\u{1b}"), so a user can see
// exactly which word was refused.
std::string quote_literal(std::string_view text);
// The text with its control characters escaped as in quote_literal, and
// nothing else changed.
std::string escape_controls(std::string_view text);

// The kind shown for a session: the agent in its foreground, else its own.
std::string displayed_kind(const proto::SessionRecord& record);

// The session table of `ls`, `list`, `status` and `session list`.
Outcome session_list(Args args, bool show_archived);

// One unit of what `send` types: text, or a key with modifiers.
struct SendInput {
    bool is_key = false;
    std::string text;     // the text, or a one-character key
    std::optional<proto::NamedKey> named;  // a named key
    bool shift = false;
    bool ctrl = false;
    bool alt = false;

    friend bool operator==(const SendInput&, const SendInput&) = default;
};

// The key names of the command line, ASCII letters in any case: tmux's
// names (F1 to F24) for `send`, those and a few short spellings (F1 to
// F12) for the chords of `send-key`.
enum class KeyWords : unsigned char { tmux, chord };
std::optional<proto::NamedKey> named_key(std::string_view word, KeyWords words);

// The tokens of `send` in order, neighbouring texts joined, empty texts
// dropped.
std::vector<SendInput> send_inputs(const std::vector<std::string>& tokens, bool literal);

// The send-key parameters in their wire form: all four modifiers written.
json::Value send_key_wire(const proto::SendKeyParams& params);

namespace commands {
Outcome ls(std::string_view word, Args rest);
Outcome session(std::string_view word, Args rest);
Outcome send(std::string_view word, Args rest);
Outcome events(std::string_view word, Args rest);
}  // namespace commands

}  // namespace pemu::pemutal
