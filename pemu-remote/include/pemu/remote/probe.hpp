#pragma once
// `probe` says which build this is and what it offers; `activate` installs an
// uploaded copy under its final name in one atomic step (a hard link), so the
// final name never names a partly written file.

#include <string>

#include "pemu/proto/remote_pty/session_requests.hpp"
#include "pemu/remote/error.hpp"

namespace pemu::remote {

// The probe record of the program file at `executable`.
Result<proto::HelperProbe> probe_record(const std::string& executable);

// Run as "<install root>/<build id>/.tmp-<nonce>": links the file in place as
// "pemu-remote" beside it (mode 0700), removes the upload and answers the
// probe record of the installed file.
Result<proto::HelperProbe> activate(const std::string& upload_path);

}  // namespace pemu::remote
