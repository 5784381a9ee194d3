// `pemutal send-key`: press keys by name in a session's terminal. Every
// chord and the repeat count are checked before the daemon is asked
// anything, so a typo never leaves half a sequence pressed.

#include <algorithm>
#include <array>

#include "pemu/json/json.hpp"
#include "pemu/pemutal/sessions.hpp"
#include "pemu/pemutal/verbs.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/record/record.hpp"
#include "session_parts.hpp"

namespace pemu::pemutal::verbs {

namespace {

constexpr std::string_view send_key_usage =
    "usage: pemutal send-key TARGET KEY... (for example: pemutal send-key \"$id\" ctrl+c)";

struct ModifierWord {
    std::string_view word;
    bool proto::Modifiers::*flag;
};
constexpr ModifierWord modifier_words[] = {
    {"c", &proto::Modifiers::ctrl},       {"ctrl", &proto::Modifiers::ctrl},
    {"control", &proto::Modifiers::ctrl}, {"m", &proto::Modifiers::alt},
    {"alt", &proto::Modifiers::alt},      {"opt", &proto::Modifiers::alt},
    {"option", &proto::Modifiers::alt},   {"meta", &proto::Modifiers::alt},
    {"s", &proto::Modifiers::shift},      {"shift", &proto::Modifiers::shift},
    {"cmd", &proto::Modifiers::cmd},      {"command", &proto::Modifiers::cmd},
    {"super", &proto::Modifiers::cmd},
};

struct Prefix {
    std::string_view text;
    bool proto::Modifiers::*flag;
};
constexpr Prefix prefixes[] = {{"C-", &proto::Modifiers::ctrl},
                               {"M-", &proto::Modifiers::alt},
                               {"S-", &proto::Modifiers::shift}};

constexpr std::string_view keypad_digits[] = {"zero", "one", "two",   "three", "four",
                                              "five", "six", "seven", "eight", "nine"};

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

CliError unknown_key(std::string_view word) {
    return CliError::failure("unknown key " + quote_literal(word) +
                             "; use a name such as enter, tab, escape, up, f5, ctrl+c or "
                             "shift+tab (pemutal send types text)");
}

bool control_scalar(char32_t scalar) { return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F); }

CliError repeat_error() { return CliError::failure("--repeat expects 1 to 100"); }

}  // namespace

std::expected<Chord, CliError> parse_chord(std::string_view word) {
    Chord chord;
    std::string_view rest = word;
    while (true) {
        if (const auto plus = rest.find('+');
            plus != std::string_view::npos && plus + 1 < rest.size()) {
            const std::string modifier = ascii_lower(rest.substr(0, plus));
            const auto found = std::ranges::find(modifier_words, modifier, &ModifierWord::word);
            if (found == std::end(modifier_words)) return std::unexpected(unknown_key(word));
            chord.modifiers.*(found->flag) = true;
            rest.remove_prefix(plus + 1);
            continue;
        }
        if (rest.size() >= 3) {
            const auto found = std::ranges::find_if(
                prefixes, [&](const Prefix& prefix) { return rest.starts_with(prefix.text); });
            if (found != std::end(prefixes)) {
                chord.modifiers.*(found->flag) = true;
                rest.remove_prefix(2);
                continue;
            }
        }
        break;
    }
    if (rest.starts_with("keypad:")) {
        std::string name(rest.substr(7));
        if (name == ".") {
            name = "decimal";
        } else if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') {
            name = keypad_digits[name[0] - '0'];
        }
        auto keypad = record::read_value<proto::KeypadKey>(json::Value(name));
        if (!keypad) return std::unexpected(unknown_key(word));
        chord.key = proto::Key::keypad(*keypad);
        return chord;
    }
    if (auto named = named_key(rest, KeyWords::chord)) {
        chord.key = proto::Key::named(*named);
        return chord;
    }
    if (ascii_lower(rest) == "space") {
        chord.key = proto::Key::character(" ");
        return chord;
    }
    if (rest.empty()) return std::unexpected(unknown_key(word));
    const auto decoded = platform::utf8::decode(rest, 0);
    if (decoded.kind != platform::utf8::Decoded::Valid || decoded.length != rest.size() ||
        control_scalar(decoded.scalar)) {
        return std::unexpected(unknown_key(word));
    }
    chord.key = proto::Key::character(ascii_lower(rest));
    return chord;
}

Outcome send_key(Args args) {
    static constexpr std::string_view path[] = {"send-key"};
    auto parsed_or = parse(path, args);
    if (!parsed_or) return std::unexpected(std::move(parsed_or.error()));
    if (std::holds_alternative<HelpShown>(*parsed_or)) return {};
    const Parsed& parsed = std::get<Parsed>(*parsed_or);
    if (parsed.positionals.size() < 2) {
        return std::unexpected(CliError::failure(std::string(send_key_usage)));
    }
    std::uint64_t repeat = 1;
    if (const auto given = parsed.value("--repeat")) {
        const auto count = parse_count(given);
        if (!count || *count < 1 || *count > 100) return std::unexpected(repeat_error());
        repeat = *count;
    }
    std::vector<Chord> chords;
    for (std::size_t i = 1; i < parsed.positionals.size(); ++i) {
        auto chord = parse_chord(parsed.positionals[i]);
        if (!chord) return std::unexpected(std::move(chord.error()));
        chords.push_back(std::move(*chord));
    }

    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    auto found = resolve_session(parsed.positionals.front(), *list);
    if (!found) return std::unexpected(std::move(found.error()));
    const std::string id = (*found)->id.value;

    std::uint64_t bytes = 0;
    for (const Chord& chord : chords) {
        proto::SendKeyParams params;
        params.session_id.value = id;
        params.key = chord.key;
        params.modifiers = chord.modifiers;
        params.action = proto::KeyAction::press;
        if (auto event = params.event(); !event) {
            return std::unexpected(CliError::failure(std::string(event.error())));
        }
        const json::Value wire = send_key_wire(params);
        for (std::uint64_t press = 0; press < repeat; ++press) {
            auto sent = request("session.send_key", wire, std::chrono::seconds(10));
            if (!sent) return std::unexpected(std::move(sent.error()));
            if (const json::Value* accepted = sent->find("bytesAccepted")) {
                const json::Number* number = accepted->if_number();
                if (number != nullptr && number->is_u64()) bytes += number->u64();
            }
        }
    }
    if (parsed.has("--json")) {
        print_json(
            json::Value(json::Object{{"bytes", json::Value(bytes)},
                                     {"id", json::Value(id)},
                                     {"keys", json::Value(std::uint64_t(chords.size()) * repeat)},
                                     {"ok", json::Value(true)}}));
    }
    return {};
}

}  // namespace pemu::pemutal::verbs
