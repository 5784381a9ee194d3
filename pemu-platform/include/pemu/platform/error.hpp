#pragma once

// Errors of the platform layer: a kind that decides recovery, an English
// message and, for failures of the operating system, the error number.

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>

#include "pemu/platform/expected.hpp"

namespace pemu::platform {

enum class ErrorKind {
    not_found,
    permission_denied,
    connection_refused,
    connection_aborted,
    not_connected,
    address_in_use,
    already_exists,
    directory_not_empty,
    would_block,
    invalid_input,
    invalid_data,
    timed_out,
    write_zero,
    interrupted,
    unsupported,
    unexpected_eof,
    broken_pipe,
    out_of_memory,
    other,
};

// The kind's name in snake_case, for messages and tests.
std::string_view kind_name(ErrorKind kind) noexcept;

struct Error {
    ErrorKind kind = ErrorKind::other;
    std::string message;
    // The operating system's error number, 0 when the error is our own.
    int os_error = 0;

    // The error of a failed system call: its kind follows the number and its
    // message is the system's text for it.
    static Error from_errno(int number);
    // The same with what failed in front: "<context>: <system text> (os error N)".
    static Error from_errno(int number, std::string_view context);
    static Error make(ErrorKind kind, std::string message) {
        return Error{kind, std::move(message), 0};
    }
    static Error invalid_data(std::string message) {
        return make(ErrorKind::invalid_data, std::move(message));
    }
    static Error invalid_input(std::string message) {
        return make(ErrorKind::invalid_input, std::move(message));
    }

    // The error with what failed in front of its message.
    Error in_context(std::string_view context) const {
        return Error{kind, std::string(context) + ": " + message, os_error};
    }

    bool operator==(const Error&) const = default;
};

// The kind that an operating-system error number belongs to.
ErrorKind kind_of_errno(int number) noexcept;

template <typename T>
using Result = Expected<T, Error>;

// Shorthand for returning the current errno as an error.
inline std::unexpected<Error> last_os_error() { return std::unexpected(Error::from_errno(errno)); }
inline std::unexpected<Error> os_error(int number) {
    return std::unexpected(Error::from_errno(number));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected(Error::make(kind, std::move(message)));
}

}  // namespace pemu::platform
