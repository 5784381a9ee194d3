#pragma once
// One level of one folder for a folder picker: its subfolders, or its
// subfolders and executable programs, sorted by name and bounded in what is
// read, what is kept and the size of the answer.

#include <cstddef>

#include "pemu/platform/error.hpp"
#include "pemu/proto/remote_pty/host_requests.hpp"

namespace pemu::pty::directories {

inline constexpr std::size_t max_examined = 16384;
inline constexpr std::size_t max_entries = 512;
inline constexpr std::size_t max_answer_bytes = 524288;

// `home`: the folder "~" stands for (none: "HOME is not set").
platform::Result<proto::DirectoryListResult> list(const proto::DirectoryListRequest& request,
                                                  const std::optional<std::string>& home);
// With the home folder of this process.
platform::Result<proto::DirectoryListResult> list(const proto::DirectoryListRequest& request);

}  // namespace pemu::pty::directories
