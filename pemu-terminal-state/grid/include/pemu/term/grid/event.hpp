#pragma once
// What the emulator core reports to its host.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pemu::term {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct WindowSize {
    std::uint16_t lines = 0;
    std::uint16_t columns = 0;
    std::uint16_t cell_width = 0;
    std::uint16_t cell_height = 0;
};

enum class ClipboardKind : std::uint8_t { Clipboard, Selection };

enum class EventKind : std::uint8_t {
    SetTitle,
    ResetTitle,
    ClipboardWrite,
    ClipboardRead,
    ColorQuery,
    PtyReply,
    TextAreaSizeQuery,
    CellSizeQuery,
    ColorSchemeQuery,
    CursorBlinkingChanged,
    Bell,
    MouseModeChanged,
    InBandSizeReport,
};

// Reply formatters: shared, immutable, callable any number of times.
using TextFormatter = std::shared_ptr<const std::function<std::string(std::string_view)>>;
using ColorFormatter = std::shared_ptr<const std::function<std::string(Rgb)>>;
using SizeFormatter = std::shared_ptr<const std::function<std::string(WindowSize)>>;

struct Event {
    EventKind kind = EventKind::Bell;
    std::string text;  // title, clipboard text or reply bytes
    ClipboardKind clipboard = ClipboardKind::Clipboard;
    std::size_t color_index = 0;
    TextFormatter text_formatter;    // clipboard read
    ColorFormatter color_formatter;  // colour query
    SizeFormatter size_formatter;    // size queries

    static Event simple(EventKind k) {
        Event e;
        e.kind = k;
        return e;
    }
};

class EventListener {
  public:
    virtual ~EventListener() = default;
    virtual void send_event(Event event) = 0;
};

// Drops every event; the listener of a core before its screen installs one.
class VoidListener final : public EventListener {
  public:
    void send_event(Event) override {}
};

}  // namespace pemu::term
