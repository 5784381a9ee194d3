// `pemutal send`: words typed as text and tmux-style key names pressed as
// keys, one request per input in the order given, so the daemon encodes
// each key for the terminal's current keyboard mode.

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "pemu/json/json.hpp"
#include "pemu/pemutal/sessions.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/record/record.hpp"

namespace pemu::pemutal {

namespace {

using proto::NamedKey;

// Every key name of the command line. `send` reads tmux's names and all
// function keys; `send-key` also takes a few short spellings and stops at
// F12, the last key a keyboard usually has.
struct KeyName {
    // Compared with a word already in lower case, so an entry with a capital letter would never
    // match.
    std::string_view word;
    NamedKey key;
    // Marks the short spellings that only KeyWords::chord accepts. In `send` such a word is typed
    // as text: "del" types three letters, while "DC" or "Delete" presses the key.
    bool chord_only = false;
};

constexpr KeyName key_names[] = {
    {"up", NamedKey::arrow_up},          {"down", NamedKey::arrow_down},
    {"left", NamedKey::arrow_left},      {"right", NamedKey::arrow_right},
    {"home", NamedKey::home},            {"end", NamedKey::end},
    {"pgup", NamedKey::page_up},         {"pageup", NamedKey::page_up},
    {"ppage", NamedKey::page_up},        {"pgdn", NamedKey::page_down},
    {"pagedown", NamedKey::page_down},   {"npage", NamedKey::page_down},
    {"ic", NamedKey::insert},            {"insert", NamedKey::insert},
    {"ins", NamedKey::insert, true},     {"dc", NamedKey::delete_},
    {"delete", NamedKey::delete_},       {"del", NamedKey::delete_, true},
    {"tab", NamedKey::tab},              {"enter", NamedKey::enter},
    {"return", NamedKey::enter},         {"ret", NamedKey::enter, true},
    {"cr", NamedKey::enter, true},       {"esc", NamedKey::escape},
    {"escape", NamedKey::escape},        {"bspace", NamedKey::backspace},
    {"backspace", NamedKey::backspace},  {"bs", NamedKey::backspace, true},
};

constexpr std::string_view send_usage = "send TARGET [-l] [--json] [--] TOKEN...";

// Reads f and one or two digits and returns nothing for numbers above last. The word must already
// be in lower case. A leading zero is refused, so "f0" and "f01" are no keys.
std::optional<NamedKey> function_key(std::string_view lowered, unsigned last) {
    if (lowered.size() < 2 || lowered.size() > 3 || lowered[0] != 'f' || lowered[1] == '0') {
        return std::nullopt;
    }
    unsigned number = 0;
    for (const char ch : lowered.substr(1)) {
        if (ch < '0' || ch > '9') return std::nullopt;
        number = number * 10 + static_cast<unsigned>(ch - '0');
    }
    if (number < 1 || number > last) return std::nullopt;
    // Counts on from f1, so the function keys must stay consecutive in NamedKey: "f12" gives f1 +
    // 11.
    return static_cast<NamedKey>(static_cast<unsigned>(NamedKey::f1) + number - 1);
}

std::optional<NamedKey> token_key(std::string_view rest) {
    return named_key(rest, KeyWords::tmux);
}

// In UTF-8 the bytes inside a character have the form 10xxxxxx; any other byte begins one.
bool starts_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

// True when one decoded character uses up the whole text. A letter followed by a separate
// combining accent is two scalars and fails.
bool one_scalar(std::string_view text) {
    if (text.empty()) return false;
    const auto decoded = platform::utf8::decode(text, 0);
    return decoded.kind == platform::utf8::Decoded::Valid && decoded.length == text.size();
}

// Tries the readings in order: modifiers, a named key, the space, a single modified character, and
// last the token as plain text. A token that only looks like a chord is therefore typed, not
// refused.
SendInput token_input(const std::string& token) {
    SendInput input;
    std::string_view rest = token;
    bool modified = false;
    // Takes off one prefix per round, capitals only. "C-M-x" sets ctrl and leaves "M-x", then sets
    // alt and leaves "x". At least one character must follow the dash, so "C-" remains text, while
    // "C--" becomes ctrl with "-".
    while (rest.size() >= 3 && starts_character(rest[2]) && rest[1] == '-' &&
           (rest[0] == 'C' || rest[0] == 'M' || rest[0] == 'S')) {
        if (rest[0] == 'C') input.ctrl = true;
        if (rest[0] == 'M') input.alt = true;
        if (rest[0] == 'S') input.shift = true;
        modified = true;
        rest.remove_prefix(2);
    }
    if (auto named = token_key(rest)) {
        input.is_key = true;
        input.named = named;
        return input;
    }
    std::string lowered(rest);
    for (char& ch : lowered) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    if (lowered == "space") {
        // Alone, the word is a blank to type, and as text it can join its neighbours in
        // send_inputs. With a modifier, as in "C-Space", it has to be a key, because text carries
        // no modifiers.
        if (modified) {
            input.is_key = true;
            input.text = ' ';
        } else {
            input.text = ' ';
        }
        return input;
    }
    // The case of the character is kept, unlike in the name lookup. An unmodified single character
    // isn't a key here and goes on as text.
    if (modified && one_scalar(rest)) {
        input.is_key = true;
        input.text = std::string(rest);
        return input;
    }
    // Starts from a fresh value, so the modifiers read above are forgotten and the whole token is
    // typed: "C-hello" goes in as those seven characters.
    return SendInput{false, token, std::nullopt, false, false, false};
}

// The keys that submit what was typed before them: Enter, and the control
// characters it sends.
bool submits(const SendInput& input) {
    // With a modifier Enter is another key press and gets no pause before it.
    if (input.named) return *input.named == NamedKey::enter && !input.shift && !input.ctrl && !input.alt;
    // Plain text never passes this test, since ctrl is set only on keys.
    return input.ctrl && !input.alt && (input.text == "m" || input.text == "j");
}

proto::SendKeyParams key_params(const std::string& id, const SendInput& input) {
    proto::SendKeyParams params;
    params.session_id.value = id;
    // A named key takes precedence; otherwise text holds the single character that token_input
    // checked, or the blank.
    params.key = input.named ? proto::Key::named(*input.named) : proto::Key::character(input.text);
    params.modifiers = proto::Modifiers{input.shift, input.ctrl, input.alt, false};
    params.action = proto::KeyAction::press;
    return params;
}

}  // namespace

// Lowers only the ASCII letters, so names match in any case and independently of the locale. The
// table is tried first, then the function keys. "ins" is Insert for KeyWords::chord and nothing
// for KeyWords::tmux; "f13" is the reverse, a key only for the latter.
std::optional<proto::NamedKey> named_key(std::string_view word, KeyWords words) {
    std::string lowered(word);
    for (char& ch : lowered) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    for (const KeyName& name : key_names) {
        if (name.word == lowered && (words == KeyWords::chord || !name.chord_only)) {
            return name.key;
        }
    }
    return function_key(lowered, words == KeyWords::chord ? 12 : 24);
}

// Joins neighbouring text into one input, so two text inputs never stand side by side. The tokens
// "ls", "Space", "-a", "Enter" give two inputs, the text "ls -a" and the Enter key. No blank is
// put between tokens; "ab" and "cd" become "abcd". With literal set, each token is text, even
// "Enter".
std::vector<SendInput> send_inputs(const std::vector<std::string>& tokens, bool literal) {
    std::vector<SendInput> inputs;
    for (const std::string& token : tokens) {
        SendInput input = literal ? SendInput{false, token, std::nullopt, false, false, false}
                                  : token_input(token);
        if (!input.is_key) {
            // An empty token adds nothing and so makes no request.
            if (input.text.empty()) continue;
            if (!inputs.empty() && !inputs.back().is_key) {
                inputs.back().text += input.text;
                continue;
            }
        }
        inputs.push_back(std::move(input));
    }
    return inputs;
}

json::Value send_key_wire(const proto::SendKeyParams& params) {
    return record::write_value(params);
}

namespace commands {

Outcome send(std::string_view, Args rest) {
    if (rest.empty() || rest[0] == "--") {
        return std::unexpected(CliError::failure(std::string(send_usage)));
    }
    bool as_json = false;
    bool literal = false;
    std::vector<std::string> words;
    std::vector<std::string> after;
    bool trailing = false;
    // Options are recognised anywhere before the --, also behind the target. Other words with
    // dashes aren't refused but kept as tokens to type; after the -- even -l and --json are.
    for (const std::string& arg : rest) {
        if (trailing) {
            after.push_back(arg);
        } else if (arg == "--") {
            trailing = true;
        } else if (arg == "--json") {
            as_json = true;
        } else if (arg == "--literal" || arg == "-l") {
            literal = true;
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty()) return std::unexpected(CliError::failure(std::string(send_usage)));
    const std::string target = words.front();
    // The first word was the target; the words after the -- follow those before it, so the order
    // typed is the order sent.
    std::vector<std::string> tokens(words.begin() + 1, words.end());
    tokens.insert(tokens.end(), after.begin(), after.end());
    // With a target alone the text comes from standard input, up to 1 MiB. It is made literal, so
    // a piped word such as "Enter" is typed and not pressed.
    if (tokens.empty()) {
        std::string text =
            platform::utf8::lossy(stdin_bytes(1'048'576, std::chrono::milliseconds(500)));
        if (text.empty()) return std::unexpected(CliError::failure(std::string(send_usage)));
        tokens.push_back(std::move(text));
        literal = true;
    }
    const std::vector<SendInput> inputs = send_inputs(tokens, literal);

    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    auto found = resolve_session(target, *list);
    if (!found) return std::unexpected(std::move(found.error()));
    const std::string id = (*found)->id.value;

    std::uint64_t bytes = 0;
    // Counts the inputs that went in and is also the index of the current one, as each round
    // either adds one or returns. inputs[typed - 1] below is therefore the input just before.
    std::size_t typed = 0;
    // A failure after some inputs went in says how far the send got, so that
    // the person knows what is in the terminal; the failing input's own
    // message says what of it went in.
    auto stopped = [&](CliError error) -> Outcome {
        if (typed > 0) {
            error.message += " (typed before it: " + std::to_string(typed) + " of " +
                             std::to_string(inputs.size()) + " inputs, " + std::to_string(bytes) +
                             " bytes)";
        }
        return std::unexpected(std::move(error));
    };
    for (const SendInput& input : inputs) {
        if (!input.is_key) {
            json::Value params(json::Object{{"sessionID", json::Value(id)},
                                            {"submit", json::Value(false)},
                                            {"text", json::Value(input.text)}});
            auto sent = request("session.send_text", std::move(params), std::chrono::seconds(10));
            if (!sent) return stopped(std::move(sent.error()));
            bytes += input.text.size();
            ++typed;
            continue;
        }
        const proto::SendKeyParams params = key_params(id, input);
        // Checked ahead of the request, so a key that can't form an event isn't sent.
        if (auto event = params.event(); !event) {
            return std::unexpected(CliError::failure(std::string(event.error())));
        }
        // A program that takes fast input as a paste would read an Enter
        // that follows its text at once as a newline in that paste.
        if (typed > 0 && !inputs[typed - 1].is_key && submits(input)) {
            // Only text directly before the key calls for the pause: `send T ls Enter` waits,
            // `send T Up Enter` doesn't.
            std::this_thread::sleep_for(proto::submit_pause);
        }
        auto sent = request("session.send_key", send_key_wire(params), std::chrono::seconds(10));
        if (!sent) return stopped(std::move(sent.error()));
        // How many bytes a key becomes depends on the terminal's mode, so the count comes from the
        // reply, whereas text counts by its own size. A reply without a usable number adds
        // nothing.
        if (const json::Value* accepted = sent->find("bytesAccepted")) {
            const json::Number* number = accepted->if_number();
            if (number != nullptr && number->is_u64()) bytes += number->u64();
        }
        ++typed;
    }
    // Without --json a successful send prints nothing.
    if (as_json) {
        print_json(json::Value(json::Object{{"bytes", json::Value(bytes)},
                                            {"id", json::Value(id)},
                                            {"inputs", json::Value(inputs.size())},
                                            {"ok", json::Value(true)}}));
    }
    return {};
}

}  // namespace commands

}  // namespace pemu::pemutal
