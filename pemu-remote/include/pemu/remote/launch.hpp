#pragma once
// `launch`: turns one launch request into a running Holder, or finds the
// Holder that already runs the session under the same token. The launch
// itself is short-lived: it prepares the session folder, hands the start
// record to a detached Holder, waits until that Holder publishes itself in
// session.json and answers with what the Holder wrote.

#include <string>
#include <string_view>

#include "pemu/proto/remote_pty/session_requests.hpp"
#include "pemu/remote/error.hpp"
#include "pemu/remote/state.hpp"

namespace pemu::remote::holder {

// `own_path`: the absolute path of the running program, which the Holder runs.
Result<proto::LaunchResult> launch(const proto::LaunchRequest& request,
                                   const std::string& own_path);

// A live Holder must be this very build: its socket protocol and state
// files are only known to match then.
Result<> check_holder_build(std::string_view holder_build_id);

// Removes what an earlier Holder of the session left behind (socket,
// session.json, auth.sha256, output.log, holder.log, holder-start.json).
// A link or an unexpected kind of entry stops the reset where it is; the
// folder and both locks stay.
Result<> reset_session_files(const SessionPaths& paths);

// A new private file (never through a link), written whole and synced.
Result<> write_holder_start_file(const std::string& path, std::string_view bytes);

// The first 4,096 bytes of holder.log as trimmed text; empty when unreadable.
std::string holder_log_head(const std::string& path);

}  // namespace pemu::remote::holder
