#pragma once
// What this build of the remote agent is: its id, the protocol it speaks,
// the platform it names and the capabilities it offers. Every value but the
// program file's digest is fixed when the program is built.

#include <array>
#include <cstdint>
#include <string_view>

#include "pemu/proto/remote_pty/handshake.hpp"

namespace pemu::remote {

// 40 lower-case hexadecimal digits of the sources, then "-core-v2".
extern const std::string_view build_id;

inline constexpr std::uint16_t protocol_major = 1;
inline constexpr std::uint16_t protocol_minor = 23;
// The install folder of this protocol major under the cache folder.
inline constexpr std::string_view protocol_folder = "protocol-1";

inline constexpr std::string_view build_target = "x86_64-unknown-linux-musl";
inline constexpr std::string_view build_os = "linux";
inline constexpr std::string_view build_arch = "x86_64";

// What serves one offered capability: a command of this program (its verb
// as written on the command line), or "holder" for what the Holder grants on
// its attach stream. A capability is offered only with what serves it, so a
// daemon that trusts the probe never meets a command this build lacks.
struct OfferedCapability {
    proto::RemoteCapability capability;
    std::string_view served_by;
};

inline constexpr std::string_view served_by_holder = "holder";

// The capabilities this build offers, in the order `probe` reports them.
inline constexpr std::array<OfferedCapability, 26> offered_capabilities{{
    {proto::RemoteCapability::process_facts_v1, "inspect"},
    {proto::RemoteCapability::full_snapshot, served_by_holder},
    {proto::RemoteCapability::incremental_grid, served_by_holder},
    {proto::RemoteCapability::process_exit, served_by_holder},
    {proto::RemoteCapability::signal, served_by_holder},
    {proto::RemoteCapability::controller_lease, served_by_holder},
    {proto::RemoteCapability::scrollback, served_by_holder},
    {proto::RemoteCapability::session_management, "kill"},
    {proto::RemoteCapability::environment_capture, "environment"},
    {proto::RemoteCapability::directory_list, "directories"},
    {proto::RemoteCapability::executable_discovery, "executables"},
    {proto::RemoteCapability::transcript_usage, "usage"},
    {proto::RemoteCapability::persistence_probe, "persistence"},
    {proto::RemoteCapability::atomic_activation, "activate"},
    {proto::RemoteCapability::terminal_annotations_v1, served_by_holder},
    {proto::RemoteCapability::terminal_input_modes_v1, served_by_holder},
    {proto::RemoteCapability::enhanced_keyboard_v1, served_by_holder},
    {proto::RemoteCapability::process_identity_v1, served_by_holder},
    {proto::RemoteCapability::stop_session_v1, served_by_holder},
    {proto::RemoteCapability::terminal_reset_v1, served_by_holder},
    {proto::RemoteCapability::terminal_clear_v1, served_by_holder},
    {proto::RemoteCapability::inline_images_v1, served_by_holder},
    {proto::RemoteCapability::grid_resume_v1, served_by_holder},
    {proto::RemoteCapability::terminal_styles_v1, served_by_holder},
    {proto::RemoteCapability::list_dir_v1, "list-dir"},
    {proto::RemoteCapability::grid_history_v1, served_by_holder},
}};

}  // namespace pemu::remote
