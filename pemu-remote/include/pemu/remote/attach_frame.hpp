#pragma once
// The first frame of an attach stream, read whole before anything decodes
// it: the 5-byte header (type, payload length as u32 big-endian) and exactly
// the payload it announces, nothing beyond.

#include <cstdint>
#include <string>

#include "pemu/remote/error.hpp"

namespace pemu::remote {

inline constexpr std::uint32_t first_attach_frame_limit = 16777216;

// An early end of input is kind unexpected end of file; a length above the
// limit is refused before any payload is read.
Result<std::string> read_first_attach_frame(int fd);

}  // namespace pemu::remote
