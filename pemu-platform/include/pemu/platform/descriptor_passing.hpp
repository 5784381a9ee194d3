#pragma once

// Handing an open descriptor to another process over a local stream socket
// (a rights message at the socket level).

#include <cstddef>
#include <string_view>

#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::platform {

// One message of `bytes` (at least one) with `descriptor` attached; the count
// that went out. Interruptions are retried; never raises SIGPIPE.
Result<std::size_t> send_with_descriptor(int socket, std::string_view bytes, int descriptor);

struct ReceivedWithDescriptor {
    std::size_t size = 0;   // 0 at the end of the stream
    UniqueFd descriptor;    // close-on-exec; none when the message carried none
};

// One message of up to `size` bytes and at most one descriptor; extra
// descriptors that came along are closed.
Result<ReceivedWithDescriptor> receive_with_descriptor(int socket, char* buffer, std::size_t size);

}  // namespace pemu::platform
