#include "pemu/remote/attach_frame.hpp"

#include <unistd.h>

#include <cerrno>

namespace pemu::remote {
namespace {

Result<> read_exact(int fd, char* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, into + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno(errno));
        }
        if (n == 0) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
        got += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

Result<std::string> read_first_attach_frame(int fd) {
    std::string frame(5, '\0');
    if (auto ok = read_exact(fd, frame.data(), 5); !ok) return std::unexpected(ok.error());
    std::uint32_t length = 0;
    for (int i = 1; i < 5; ++i) {
        length = (length << 8) | static_cast<unsigned char>(frame[static_cast<std::size_t>(i)]);
    }
    if (length > first_attach_frame_limit) {
        return fail(ErrorKind::invalid_data, "first attach frame exceeds the protocol limit");
    }
    frame.resize(5 + static_cast<std::size_t>(length));
    if (auto ok = read_exact(fd, frame.data() + 5, length); !ok) return std::unexpected(ok.error());
    return frame;
}

}  // namespace pemu::remote
