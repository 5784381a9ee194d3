#pragma once
// The pump of a session whose program runs on an SSH host. One thread per
// session ("pemu-remote-session-" + id) owns the session's attach channels
// through its `RemoteSessionClient`: it connects, runs one channel until it
// ends, then reconnects with a growing pause, fails the transport closed or
// stops. A channel's output goes to the output log, the headless screen and
// the status reducer; its grid snapshots and updates to the session's grid
// mirror (`RemoteGridState`), from which windows are served.
//
// Locks: "remote grid" guards the grid state, taken alone except that the
// screen reset of a snapshot that crosses a reset boundary happens while it
// is held. The pump never holds "screen" and "reducer" together.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/remote/client.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/proto/hosts/remote_connection.hpp"
#include "pemu/term/headless/grid_mirror.hpp"

namespace pemu::engine {

// A terminal reset the Holder announced (TerminalResetState).
struct RemoteResetBoundary {
    std::string incarnation;
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
    std::uint64_t output_offset = 0;
    friend bool operator==(const RemoteResetBoundary&, const RemoteResetBoundary&) = default;
};

// The published keyboard word that means "not known".
inline constexpr std::uint32_t unknown_keyboard_word = 2;

struct RemoteGridState {
    term::GridMirror mirror;
    std::optional<std::uint64_t> last_sequence;
    std::optional<proto::GridUpdate> pending_publication;
    std::optional<RemoteResetBoundary> pending_reset;
    std::optional<RemoteResetBoundary> applied_reset;
    // From the newest InputModes: its sequence and keyboard state.
    std::optional<std::pair<std::uint64_t, std::optional<proto::KeyboardState>>> pending_keyboard;
    std::uint32_t published_keyboard = unknown_keyboard_word;
    bool enhanced_keyboard_allowed = false;
    bool input_modes_tracked = false;
    bool reset_tracking = false;
    proto::RemoteConnection connection;
    std::uint64_t publications = 0;
};

std::shared_ptr<RemoteGridState> new_remote_grid_state();

// ---- The pieces of the pump with rules of their own. ----

// Reconnect pauses: from 50 ms, doubled up to 2 s, and up to 30 s once
// eight attempts in a row failed.
inline constexpr std::chrono::milliseconds first_backoff{50};
inline constexpr std::chrono::milliseconds wait_slice{20};
std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff, std::uint32_t attempts);

// Which bytes of an output frame at `offset` with `size` bytes are new when
// the daemon expects `expected` next.
struct NewOutput {
    bool gap = false;        // output is missing before the frame
    std::uint64_t skip = 0;  // bytes already seen at its start
    std::uint64_t end = 0;   // the frame's end offset
    bool any() const { return !gap && skip < end; }
};
NewOutput new_output(std::uint64_t expected, std::uint64_t offset, std::uint64_t size, bool log_only);

// The query the Holder's own terminal answers (ESC ] 7501 ; ? ESC \), and
// how often it occurs in the local screen's replies.
inline constexpr std::string_view holder_query = "\x1b]7501;?\x1b\\";
std::size_t count_holder_queries(std::string_view replies);

// A keyboard state as the published word (first byte lowest).
std::uint32_t keyboard_word(const std::optional<proto::KeyboardState>& keyboard);

// The host palette in the form the Holder takes.
proto::TerminalPalette wire_palette(const term::TerminalPalette& palette);

// What one channel's run ended with.
enum class ConnectionOutcome : std::uint8_t {
    transport = 1,  // reconnect
    exited = 2,
    stopped = 3,
    fatal = 4,  // fail closed, unless a stop is under way
};

// The grid-resume bookkeeping shared by the reconnect loop and a channel.
struct ResumeRecord {
    bool offered = false;
    std::uint64_t offered_base = 0;
    bool accepted = false;
    std::uint64_t accepted_base = 0;
    // The daemon's screen holds the stream up to the expected offset, so a
    // replay from there may be fed to it.
    bool screen_current = false;
};

using RemoteClientHandle = std::shared_ptr<remote::client::RemoteSessionClient>;

// ---- Exits, failures and the connection state. ----

void set_remote_connection(Shared& shared, proto::RemoteConnectionState to);
// Exit facts from the Holder (ProcessExit, a HelloAck, an inspection, a kill).
void record_remote_exit(Shared& shared, std::optional<std::int32_t> code, std::optional<std::int32_t> signal);
// How a session's record tells those facts: a signal, else the code (-1
// when the Holder kept none).
proto::ExitInfo remote_exit_info(std::optional<std::int32_t> code, std::optional<std::int32_t> signal);
// Asks the host whether the agent exited while no channel was up; an error
// counts as "not exited".
bool remote_inspection_exited(Shared& shared, const remote::client::RemoteSessionClient& client);
void mark_remote_transport_failed(Shared& shared);
// A channel's handshake succeeded: a transport failure no longer stands, and
// the status is evaluated again from what the channel brings.
void mark_remote_transport_restored(Shared& shared);
// Once the session's exit is recorded, its channel, its binding writer, its
// Holder on the host and then its binding go with it; a session that has
// not ended keeps all four. It asks the host, so no registry lock is held.
void release_ended_remote(const Shared& shared, remote::client::RemoteSessionClient& client,
                          const std::string& bindings_folder);
// Asks the agent to stop (SIGTERM), waits up to `grace`, then has the host
// end the session for good.
platform::Result<ChildExit> stop_remote(Shared& shared, const RemoteClientHandle& client,
                                        std::chrono::milliseconds grace);

// Undoes a remote launch that did not finish: the launched session is
// killed on its host and its binding removed (both best effort).
class RemoteLaunchCleanup {
  public:
    RemoteLaunchCleanup(std::shared_ptr<const remote::RemoteManager> manager, remote::InstalledHelper helper,
                        proto::SessionSelector selector, std::string bindings_folder)
        : manager_(std::move(manager)),
          helper_(std::move(helper)),
          selector_(std::move(selector)),
          bindings_folder_(std::move(bindings_folder)) {}
    RemoteLaunchCleanup(const RemoteLaunchCleanup&) = delete;
    RemoteLaunchCleanup& operator=(const RemoteLaunchCleanup&) = delete;
    ~RemoteLaunchCleanup();
    void disarm() { armed_ = false; }

  private:
    std::shared_ptr<const remote::RemoteManager> manager_;
    remote::InstalledHelper helper_;
    proto::SessionSelector selector_;
    std::string bindings_folder_;
    bool armed_ = true;
};

// ---- The pump. ----

// Runs until the session stops, the agent exits or the transport fails
// closed.
void pump_remote(SharedHandle shared, const detect::ManifestEngine& manifests, RemoteClientHandle client,
                 std::string agent);
// One channel; `output` is the read end `connect` returned.
ConnectionOutcome pump_remote_connection(Shared& shared, const detect::ManifestEngine& manifests,
                                         remote::client::RemoteSessionClient& client, std::uint64_t generation,
                                         int output, std::string_view agent, ResumeRecord& resume);

}  // namespace pemu::engine
