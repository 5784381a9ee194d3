#pragma once

// The held session: one program on a pseudo-terminal that the holder keeps
// alive on its own, its output pumped into the session's output log, its
// process tree under the holder's control, and a clean end with the exit
// marker and the child record the daemon reads. The session lives on lanes,
// threads named "holder-{lane}-{session id}" that give their thread up and
// park their descriptor on the process's reactor when idle.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pemu/engine/holder/protocol.hpp"
#include "pemu/pty/detached.hpp"

namespace pemu::engine {

// What a session tells the process-group guard of its manager, so that a
// manager that dies leaves no agent behind. A session without a guard holds
// none (a null pointer).
class SessionGuard {
  public:
    virtual ~SessionGuard() = default;
    // The child's process group is live.
    virtual void register_group(std::int32_t pgid) = 0;
    // The child's process group has ended (or cannot be watched).
    virtual void release_group(std::int32_t pgid) = 0;
    // One line per sample with the tag: 's' for processes the session
    // stopped, 'c' for those resumed or gone.
    virtual void send_all(char tag, const std::vector<HolderProcessSample>& samples) = 0;
};

class HolderServer {
  public:
    using OnFinish = std::move_only_function<void()>;
    // With a launcher, the child is started detached through it (the holders
    // folder takes the call-back socket); a detached road that does not work
    // falls back to a direct child, and one that timed out is not tried
    // again by this process nor, through the marker, by this holder build.
    using Launcher = std::optional<pty::detached::LauncherConfig>;

    // Starts the session and returns once its lanes run; `on_finish` runs
    // once when the session has ended (never after a start-up error).
    static HolderResult<void> start_hosted(HolderLaunchSpec spec,
                                           std::shared_ptr<SessionGuard> guard,
                                           Launcher launcher, OnFinish on_finish);
    // Starts the session and waits until it has ended.
    static HolderResult<void> run_hosted(HolderLaunchSpec spec,
                                         std::shared_ptr<SessionGuard> guard,
                                         Launcher launcher = std::nullopt);
    // run_hosted without a guard: the single-session mode.
    static HolderResult<void> run(HolderLaunchSpec spec);
};

// The holder's own pid in decimal and a newline, owner-only; the transport
// error "write pid file: ..." on failure.
HolderResult<void> write_pid_file(const std::string& path);

// The thread name of a lane: "holder-", the lane, "-", the session id, cut
// to what the system keeps.
std::string lane_thread_name(std::string_view lane, std::string_view session_id);

}  // namespace pemu::engine
