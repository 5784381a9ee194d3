#pragma once
// `attach`: a byte pipe between the SSH channel (standard input and output)
// and one session's Holder socket. Only the first frame is read, to learn
// which session the stream is for; after it every byte passes unchanged.

#include "pemu/remote/error.hpp"

namespace pemu::remote::bridge {

// Returns once the Holder closed its side and everything it sent has been
// written to `out_fd`; the first error otherwise. Nothing connects before the
// first frame is one Hello.
Result<> attach(int in_fd, int out_fd);

// The input direction: `in_fd` to the connection in 8 KiB chunks until end of
// input, then the writing half is shut down and `connection` closed. Errors
// end the copy silently.
void copy_input(int in_fd, int connection);

}  // namespace pemu::remote::bridge
