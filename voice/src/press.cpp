// One key press through XTEST: the modifiers go down around the key, as a
// keyboard would send them.

#include "pemu/voice/press.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "pemu/voice/voice.hpp"

namespace pemu::voice {

namespace {

struct ModifierName {
    std::string_view name;
    std::string_view key;  // X key name; empty where X has no such key
};

// Plain names first, then the side names: the order the keys go down in.
constexpr ModifierName modifier_names[] = {
    {"cmd", "Super_L"},
    {"ctrl", "Control_L"},
    {"alt", "Alt_L"},
    {"shift", "Shift_L"},
    {"fn", ""},
    {"cmd-left", "Super_L"},
    {"cmd-right", "Super_R"},
    {"ctrl-left", "Control_L"},
    {"ctrl-right", "Control_R"},
    {"alt-left", "Alt_L"},
    {"alt-right", "Alt_R"},
    {"shift-left", "Shift_L"},
    {"shift-right", "Shift_R"},
};

constexpr auto event_pause = std::chrono::milliseconds(20);

bool in_list(std::string_view list, std::string_view name) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        if (list.substr(start, end - start) == name) return true;
        start = end + 1;
    }
    return false;
}

// Whether the key code is bound to a modifier by the display's mapping.
bool is_modifier_key(Display* display, KeyCode code) {
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) return false;
    bool found = false;
    for (int i = 0; i < 8 * map->max_keypermod; ++i) found = found || map->modifiermap[i] == code;
    XFreeModifiermap(map);
    return found;
}

void send_key(Display* display, KeyCode code, bool down) {
    XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(event_pause);
}

}  // namespace

std::optional<std::uint16_t> parse_key_code(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::vector<std::string> modifier_keys(std::string_view list) {
    std::vector<std::string> keys;
    for (const auto& modifier : modifier_names) {
        if (modifier.key.empty() || !in_list(list, modifier.name)) continue;
        if (std::find(keys.begin(), keys.end(), modifier.key) == keys.end())
            keys.emplace_back(modifier.key);
    }
    return keys;
}

void run_press(const std::vector<std::string>& args) {
    const auto code = parse_key_code(first_value("--code", args));
    if (!code) fail(press_usage, exit_usage);

    Display* display = XOpenDisplay(nullptr);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (display == nullptr ||
        !XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        fail("key events need an X display with the XTEST extension", exit_unavailable);
    }
    // X key codes run from 8 to 255; any other code names no key.
    if (*code < 8 || *code > 255) fail("could not create the key event");
    const auto key = static_cast<KeyCode>(*code);

    std::vector<KeyCode> held;
    for (const auto& name : modifier_keys(first_value("--modifiers", args))) {
        const KeySym sym = XStringToKeysym(name.c_str());
        const KeyCode modifier = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
        if (modifier != 0 && std::find(held.begin(), held.end(), modifier) == held.end())
            held.push_back(modifier);
    }
    // A modifier key's own release carries no modifiers, so the held ones
    // go up before it; any other key is released with them still down.
    const bool key_is_modifier = is_modifier_key(display, key);
    for (const KeyCode modifier : held) XTestFakeKeyEvent(display, modifier, True, CurrentTime);
    send_key(display, key, true);
    if (key_is_modifier) {
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            XTestFakeKeyEvent(display, *it, False, CurrentTime);
        send_key(display, key, false);
    } else {
        XTestFakeKeyEvent(display, key, False, CurrentTime);
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            XTestFakeKeyEvent(display, *it, False, CurrentTime);
        XSync(display, False);
        std::this_thread::sleep_for(event_pause);
    }
    XCloseDisplay(display);
}

}  // namespace pemu::voice
