#pragma once
// The failure of one command: an I/O error (kind and message) and, when the
// command refused for one of the named management reasons, that reason, which
// the dispatcher prints as a failure object before the error line.

#include <expected>
#include <optional>
#include <string>

#include "pemu/platform/error.hpp"
#include "pemu/proto/remote_pty/session_requests.hpp"

namespace pemu::remote {

using platform::Error;
using platform::ErrorKind;

struct CommandError {
    Error error;
    std::optional<proto::RemoteManagementFailure> failure;

    CommandError(Error e) : error(std::move(e)) {}  // NOLINT: every I/O error is a command error
    CommandError(proto::RemoteManagementFailure::IoError e)  // NOLINT: so is a named refusal
        : error(std::move(e.error)), failure(e.failure) {}

    const std::string& message() const { return error.message; }
    ErrorKind kind() const { return error.kind; }
};

template <class T = void>
using Result = platform::Expected<T, Error>;
template <class T = void>
using CommandResult = platform::Expected<T, CommandError>;

using platform::fail;

}  // namespace pemu::remote
