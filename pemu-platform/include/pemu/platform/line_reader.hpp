#pragma once

// Lines from a pipe or socket, read through a fixed buffer: each line comes
// without its "\n" (or "\r\n"); a last line without an ending is still
// given, as it is.

#include <cstddef>
#include <optional>
#include <string>

#include "pemu/platform/error.hpp"

namespace pemu::platform {

class LineReader {
  public:
    explicit LineReader(int fd, std::size_t buffer_bytes = 8192) : fd_(fd), buffer_(buffer_bytes, '\0') {}

    // The next line; none at the end of the stream.
    Result<std::optional<std::string>> next();

  private:
    int fd_;
    std::string buffer_;
    std::string pending_;
    std::size_t scanned_ = 0;  // bytes of `pending_` known to hold no "\n"
    bool ended_ = false;
};

}  // namespace pemu::platform
