/*
 * Turns errno numbers into the platform's own error values. A number is sorted into a coarse kind,
 * joined with the system's text for it, and kept in the error, so callers can test either the kind
 * or the exact number. The overload with a context adds it to the result of the plain one.
 */
#include "pemu/platform/error.hpp"

#include <cstring>

namespace pemu::platform {

// With no default label, a compiler that warns about unhandled enumerators points here when a kind
// is added. The return after the switch answers for a value that matches none of the cases.
std::string_view kind_name(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::not_found:
            return "not_found";
        case ErrorKind::permission_denied:
            return "permission_denied";
        case ErrorKind::connection_refused:
            return "connection_refused";
        case ErrorKind::connection_aborted:
            return "connection_aborted";
        case ErrorKind::not_connected:
            return "not_connected";
        case ErrorKind::address_in_use:
            return "address_in_use";
        case ErrorKind::already_exists:
            return "already_exists";
        case ErrorKind::directory_not_empty:
            return "directory_not_empty";
        case ErrorKind::would_block:
            return "would_block";
        case ErrorKind::invalid_input:
            return "invalid_input";
        case ErrorKind::invalid_data:
            return "invalid_data";
        case ErrorKind::timed_out:
            return "timed_out";
        case ErrorKind::write_zero:
            return "write_zero";
        case ErrorKind::interrupted:
            return "interrupted";
        case ErrorKind::unsupported:
            return "unsupported";
        case ErrorKind::unexpected_eof:
            return "unexpected_eof";
        case ErrorKind::broken_pipe:
            return "broken_pipe";
        case ErrorKind::out_of_memory:
            return "out_of_memory";
        case ErrorKind::other:
            return "other";
    }
    return "other";
}

// Several numbers can share a kind, so the mapping cannot be undone: EPERM and EACCES both give
// permission_denied, ECONNABORTED and ECONNRESET both connection_aborted. Code that needs the
// difference must look at the stored number. The kinds invalid_data, write_zero and unexpected_eof
// do not come from any number here.
ErrorKind kind_of_errno(int number) noexcept {
    switch (number) {
        case ENOENT:
            return ErrorKind::not_found;
        case EPERM:
        case EACCES:
            return ErrorKind::permission_denied;
        case ECONNREFUSED:
            return ErrorKind::connection_refused;
        case ECONNABORTED:
        case ECONNRESET:
            return ErrorKind::connection_aborted;
        case ENOTCONN:
            return ErrorKind::not_connected;
        case EADDRINUSE:
            return ErrorKind::address_in_use;
        case EEXIST:
            return ErrorKind::already_exists;
        case ENOTEMPTY:
            return ErrorKind::directory_not_empty;
        // On Linux EWOULDBLOCK is the same number as EAGAIN, so a case of its own would be a
        // duplicate label.
        case EAGAIN:
            return ErrorKind::would_block;
        case EINVAL:
            return ErrorKind::invalid_input;
        case ETIMEDOUT:
            return ErrorKind::timed_out;
        case EINTR:
            return ErrorKind::interrupted;
        case ENOSYS:
        case EOPNOTSUPP:
            return ErrorKind::unsupported;
        case ENOMEM:
            return ErrorKind::out_of_memory;
        case EPIPE:
            return ErrorKind::broken_pipe;
        default:
            return ErrorKind::other;
    }
}

Error Error::from_errno(int number) {
    char buffer[256];
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = strerror_r(number, buffer, sizeof buffer);
    std::string message = text != nullptr ? text : "unknown error";
    // ENOENT, number 2, reads "No such file or directory (os error 2)" in the default locale.
    message += " (os error " + std::to_string(number) + ")";
    return Error{kind_of_errno(number), std::move(message), number};
}

Error Error::from_errno(int number, std::string_view context) {
    return from_errno(number).in_context(context);
}

}  // namespace pemu::platform
