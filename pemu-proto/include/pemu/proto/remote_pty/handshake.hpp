#pragma once
// The records that open a remote attach: the client's Hello, the holder's
// HelloAck, the capabilities both announce, the role asked for and the
// error record of an attach; with the grid resume offer a Hello may carry
// and the holder's answer to it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pemu/proto/process/process_identity.hpp"
#include "pemu/proto/remote_pty/shared_values.hpp"
#include "pemu/record/record.hpp"
#include "pemu/wire/grid_resume.hpp"

namespace pemu::proto {

enum class RemoteCapability : std::uint8_t {
    full_snapshot,
    terminal_annotations_v1,
    terminal_input_modes_v1,
    enhanced_keyboard_v1,
    process_identity_v1,
    process_facts_v1,
    stop_session_v1,
    terminal_reset_v1,
    terminal_clear_v1,
    inline_images_v1,
    grid_resume_v1,
    terminal_styles_v1,
    query_replies_v1,
    kitty_keyboard_v1,
    grid_history_v1,
    incremental_grid,
    process_exit,
    signal,
    controller_lease,
    scrollback,
    session_management,
    environment_capture,
    directory_list,
    list_dir_v1,
    executable_discovery,
    transcript_usage,
    persistence_probe,
    atomic_activation,
    agent_events,
    mcp_stdio,
    resource_inspect,
    port_forward,
    reboot_recovery,
    migration,
    unknown,
};
PEMU_ENUM(RemoteCapability);

// The name a capability goes by in "required capability {} is unavailable":
// the variant's own name, without the wire name's version suffix.
std::string_view capability_variant_name(RemoteCapability c);

enum class RemoteRole : std::uint8_t { controller };
PEMU_ENUM(RemoteRole);

enum class GridResumeDecline : std::uint8_t {
    stale_controller_epoch,
    reset_generation_changed,
    geometry_changed,
    unknown,
};
PEMU_ENUM(GridResumeDecline);

// A controller's offer to resume from the grid it still holds.
struct GridResume {
    std::uint64_t controller_epoch = 0;
    std::uint64_t base_sequence = 0;
    std::uint64_t reset_generation = 0;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::string digest_key;   // 32 lower-case hex digits
    std::string row_digests;  // 16 lower-case hex digits per row

    static GridResume make(std::uint64_t controller_epoch, std::uint64_t base_sequence,
                           std::uint64_t reset_generation, std::uint16_t cols, std::uint16_t rows,
                           const GridDigestKey& key, std::span<const std::uint64_t> digests);
    std::optional<GridDigestKey> key() const;
    RemoteResult<> validate() const;

    friend bool operator==(const GridResume&, const GridResume&) = default;
};
PEMU_RECORD(GridResume);

struct GridResumeAccepted {
    std::uint64_t base_sequence = 0;
    friend bool operator==(const GridResumeAccepted&, const GridResumeAccepted&) = default;
};
PEMU_RECORD(GridResumeAccepted);

struct GridResumeDeclined {
    GridResumeDecline reason = GridResumeDecline::unknown;
    friend bool operator==(const GridResumeDeclined&, const GridResumeDeclined&) = default;
};
PEMU_RECORD(GridResumeDeclined);

struct GridResumeOutcome {
    std::variant<GridResumeAccepted, GridResumeDeclined> value;
    friend bool operator==(const GridResumeOutcome&, const GridResumeOutcome&) = default;
};
PEMU_CODEC(GridResumeOutcome);

struct Hello {
    ProtocolVersion protocol;
    std::string local_build_id;
    std::string session_id;
    SessionToken session_token;
    std::optional<std::string> expected_incarnation;
    RemoteRole requested_role = RemoteRole::controller;
    std::string client_nonce;
    std::vector<RemoteCapability> required_capabilities;
    std::optional<std::uint64_t> last_acknowledged_output_offset;
    std::optional<std::uint64_t> last_acknowledged_grid_sequence;
    std::optional<GridResume> grid_resume;

    RemoteResult<> validate() const;
    friend bool operator==(const Hello&, const Hello&) = default;
};
PEMU_RECORD(Hello);

struct HelloAck {
    ProtocolVersion protocol;
    std::string holder_build_id;
    std::string session_incarnation;
    std::vector<RemoteCapability> capabilities;
    std::uint64_t controller_epoch = 0;
    RemoteProcessState process_state;
    std::optional<ProcessIdentity> child_identity;
    std::uint64_t output_offset = 0;
    std::uint64_t snapshot_sequence = 0;
    std::optional<std::int32_t> foreground_pid;
    std::optional<GridResumeOutcome> grid_resume;
    // Bytes of input frames this Holder has taken for its program since it
    // started, from every controller: what a cut left in doubt is settled
    // against it. Absent from a Holder that does not count.
    std::optional<std::uint64_t> input_received;

    RemoteResult<> validate() const;
    friend bool operator==(const HelloAck&, const HelloAck&) = default;
};
PEMU_RECORD(HelloAck);

struct RemoteError {
    std::string code;
    std::string message;
    bool fatal = false;
    friend bool operator==(const RemoteError&, const RemoteError&) = default;
};
PEMU_RECORD(RemoteError);

inline RemoteResult<> check(const Hello& m) { return m.validate(); }
inline RemoteResult<> check(const HelloAck& m) { return m.validate(); }

}  // namespace pemu::proto
