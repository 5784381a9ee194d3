#include "pemu/remote/attach_frame.hpp"

#include "pemu/platform/files.hpp"

#include <unistd.h>

#include <cerrno>

namespace pemu::remote {
namespace {

Result<> read_exact(int fd, char* into, std::size_t size) {
    return platform::read_exact(fd, into, size);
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
