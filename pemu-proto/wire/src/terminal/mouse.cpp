/*
 * Describes the mouse modes in JSON and turns wheel movement into the bytes a terminal program
 * expects. encode_mouse_event_at builds one report for the chosen encoding, or nothing when the
 * mode or position does not allow one. encode_mouse_wheel derives pixel positions from the cell,
 * asks for that single report and repeats it.
 */
#include <string>

#include "pemu/wire/terminal.hpp"

namespace pemu::proto {

PEMU_ENUM(MouseTrackingMode) {
    static const record::EnumDesc d = record::case_enum(
        "MouseTrackingMode", {"off", "button-events", "button-motion", "any-motion", "unknown"});
    return d;
}

PEMU_ENUM(MouseEncoding) {
    static const record::EnumDesc d =
        record::case_enum("MouseEncoding", {"legacy", "sgr", "unknown", "sgr-pixels"});
    return d;
}

PEMU_RECORD(MouseModes) {
    static const record::RecordDesc d = record::Record<MouseModes>("MouseModes")
                                            .field("tracking", &MouseModes::tracking)
                                            .field("encoding", &MouseModes::encoding);
    return d;
}

namespace {

// The byte of a legacy coordinate: 33 + value must fit in one byte.
constexpr std::uint16_t legacy_limit = 223;

std::string sgr_report(unsigned button, std::uint32_t x, std::uint32_t y) {
    return "\x1b[<" + std::to_string(button) + ";" + std::to_string(x) + ";" +
           std::to_string(y) + "M";
}

}  // namespace

std::optional<std::string> encode_mouse_event_at(MouseEncoding encoding,
                                                 MouseTrackingMode tracking,
                                                 WheelDirection direction, std::uint16_t column,
                                                 std::uint16_t row, std::uint32_t pixel_x,
                                                 std::uint32_t pixel_y) {
    // The remaining tracking modes are treated alike here: each gets the same wheel report.
    if (tracking == MouseTrackingMode::off || tracking == MouseTrackingMode::unknown) {
        return std::nullopt;
    }
    // Wheel reports carry no modifier bits.
    const unsigned button = direction == WheelDirection::up ? 64 : 65;
    switch (encoding) {
        case MouseEncoding::legacy: {
            // Coordinates count from 0, so 222 is the last that fits: 33 + 222 = 255. Either one
            // being larger drops the whole report.
            if (column >= legacy_limit || row >= legacy_limit) return std::nullopt;
            std::string r = "\x1b[M";
            // Legacy buttons are offset by 32, so wheel up is sent as byte 96 and wheel down as
            // 97.
            r.push_back(static_cast<char>(32 + button));
            r.push_back(static_cast<char>(static_cast<unsigned char>(33 + column)));
            r.push_back(static_cast<char>(static_cast<unsigned char>(33 + row)));
            return r;
        }
        case MouseEncoding::sgr:
            // Cells count from 1 in this form: wheel up at column 9, row 4 gives ESC [<64;10;5M.
            // Widening first lets column 65,535 become 65,536 instead of wrapping to 0.
            return sgr_report(button, std::uint32_t{column} + 1, std::uint32_t{row} + 1);
        // Pixel positions are passed on as given, without the added 1.
        case MouseEncoding::sgr_pixels: return sgr_report(button, pixel_x, pixel_y);
        case MouseEncoding::unknown: break;
    }
    return std::nullopt;
}

std::string encode_mouse_wheel(MouseEncoding encoding, MouseTrackingMode tracking,
                               WheelDirection direction, std::uint16_t column, std::uint16_t row,
                               std::uint16_t count) {
    // Only sgr_pixels uses the last two arguments; they are the cell's top left corner at the
    // nominal cell size.
    auto report = encode_mouse_event_at(encoding, tracking, direction, column, row,
                                        std::uint32_t{column} * nominal_cell_width,
                                        std::uint32_t{row} * nominal_cell_height);
    std::string out;
    // An empty string covers both a count of zero and a report that cannot be made.
    if (!report || count == 0) return out;
    out.reserve(report->size() * count);
    for (std::uint16_t i = 0; i < count; ++i) out += *report;
    return out;
}

}  // namespace pemu::proto
