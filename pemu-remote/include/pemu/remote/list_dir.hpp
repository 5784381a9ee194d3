#pragma once
// `list-dir`: one folder as a session's agent sees it, a relative path taken
// from the agent's working folder. The request proves itself against the
// session (token, pinned incarnation, the agent's birth) before any folder
// is read; a folder that cannot be listed is part of the answer, not an
// error.

#include <optional>
#include <string>

#include "pemu/platform/local_socket.hpp"
#include "pemu/proto/remote_pty/host_requests.hpp"
#include "pemu/remote/error.hpp"

namespace pemu::remote {

inline constexpr std::size_t list_dir_examined = 65536;
inline constexpr std::size_t list_dir_answer_bytes = 1048576;

proto::ListDirResult list_folder(const std::string& cwd, const std::optional<std::string>& home,
                                 const proto::ListDirRequest& request, platform::Deadline deadline);

CommandResult<proto::ListDirResult> list_dir_command(const proto::ListDirRequest& request);

// `directories`: one level of a folder on this host.
Result<proto::DirectoryListResult> list_directories(const proto::DirectoryListRequest& request);

}  // namespace pemu::remote
