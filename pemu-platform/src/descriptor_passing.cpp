/*
 * Passes an open descriptor from one process to another over a socket, alongside ordinary bytes,
 * by means of SCM_RIGHTS control messages. The sender builds one control message for one
 * descriptor; the receiver walks whatever control messages arrive and keeps the first descriptor
 * it finds. Interrupted calls are repeated, and other failures come back as errors.
 */
#include "pemu/platform/descriptor_passing.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace pemu::platform {

Result<std::size_t> send_with_descriptor(int socket, std::string_view bytes, int descriptor) {
    // A stream socket does not carry control data without at least one byte of real data, so an
    // empty send is refused up front.
    if (bytes.empty()) return fail(ErrorKind::invalid_input, "a descriptor needs a byte to ride on");
    iovec data{const_cast<char*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    while (true) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. The count may
        // be smaller than bytes.size(), and the caller has to deal with the rest.
        const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return last_os_error();
    }
}

Result<ReceivedWithDescriptor> receive_with_descriptor(int socket, char* buffer,
                                                       std::size_t size) {
    iovec data{buffer, size};
    // Room for a few descriptors, so that a sender passing more than one
    // does not leave them half-received; all but the first are closed.
    constexpr std::size_t room = 8;
    alignas(cmsghdr) char control[CMSG_SPACE(room * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        // The flag makes the new descriptors close-on-exec as they arrive, leaving no moment in
        // which another thread's exec could inherit them.
        n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return last_os_error();
    ReceivedWithDescriptor received;
    received.size = static_cast<std::size_t>(n);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // With a four-byte int, a cmsg_len of CMSG_LEN(0) + 8 means two descriptors.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            if (!received.descriptor) {
                received.descriptor.reset(fd);
            } else {
                ::close(fd);
            }
        }
    }
    return received;
}

}  // namespace pemu::platform
