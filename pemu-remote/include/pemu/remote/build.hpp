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

// The capabilities this build offers, in the order `probe` reports them.
inline constexpr std::array offered_capabilities{
    proto::RemoteCapability::process_facts_v1,
    proto::RemoteCapability::full_snapshot,
    proto::RemoteCapability::incremental_grid,
    proto::RemoteCapability::process_exit,
    proto::RemoteCapability::signal,
    proto::RemoteCapability::controller_lease,
    proto::RemoteCapability::scrollback,
    proto::RemoteCapability::session_management,
    proto::RemoteCapability::environment_capture,
    proto::RemoteCapability::directory_list,
    proto::RemoteCapability::executable_discovery,
    proto::RemoteCapability::transcript_usage,
    proto::RemoteCapability::persistence_probe,
    proto::RemoteCapability::atomic_activation,
    proto::RemoteCapability::terminal_annotations_v1,
    proto::RemoteCapability::terminal_input_modes_v1,
    proto::RemoteCapability::enhanced_keyboard_v1,
    proto::RemoteCapability::process_identity_v1,
    proto::RemoteCapability::stop_session_v1,
    proto::RemoteCapability::terminal_reset_v1,
    proto::RemoteCapability::terminal_clear_v1,
    proto::RemoteCapability::inline_images_v1,
    proto::RemoteCapability::grid_resume_v1,
    proto::RemoteCapability::terminal_styles_v1,
    proto::RemoteCapability::list_dir_v1,
    proto::RemoteCapability::grid_history_v1,
};

}  // namespace pemu::remote
