#pragma once
// Mouse tracking modes and the wheel reports a viewer's scroll becomes.

#include <cstdint>
#include <optional>
#include <string>

#include "pemu/record/record.hpp"

namespace pemu::proto {

enum class MouseTrackingMode : std::uint8_t { off, button_events, button_motion, any_motion, unknown };
PEMU_ENUM(MouseTrackingMode);

enum class MouseEncoding : std::uint8_t { legacy, sgr, unknown, sgr_pixels };
PEMU_ENUM(MouseEncoding);

struct MouseModes {
    MouseTrackingMode tracking = MouseTrackingMode::off;
    MouseEncoding encoding = MouseEncoding::legacy;
    friend bool operator==(const MouseModes&, const MouseModes&) = default;
};
PEMU_RECORD(MouseModes);

enum class WheelDirection : std::uint8_t { up, down };

// The nominal cell size in pixels for pixel-coordinate reports.
inline constexpr std::uint32_t nominal_cell_width = 16;
inline constexpr std::uint32_t nominal_cell_height = 34;

// One wheel report at a cell (zero-based) and pixel position, or none when
// the modes produce no report.
std::optional<std::string> encode_mouse_event_at(MouseEncoding encoding,
                                                 MouseTrackingMode tracking,
                                                 WheelDirection direction, std::uint16_t column,
                                                 std::uint16_t row, std::uint32_t pixel_x,
                                                 std::uint32_t pixel_y);

// `count` wheel reports back to back, or empty bytes. The count is a scroll
// frame's u16, which also bounds what one scroll can make.
std::string encode_mouse_wheel(MouseEncoding encoding, MouseTrackingMode tracking,
                               WheelDirection direction, std::uint16_t column, std::uint16_t row,
                               std::uint16_t count);

}  // namespace pemu::proto
