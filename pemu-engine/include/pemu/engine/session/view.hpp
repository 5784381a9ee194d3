#pragma once

// The whole view of a live session that the registry folds into its record:
// a copy of each piece of shared state taken under that piece's own lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pemu/proto/attention/attention.hpp"
#include "pemu/proto/hosts/remote_connection.hpp"
#include "pemu/proto/session/companions.hpp"
#include "pemu/proto/session/evidence.hpp"
#include "pemu/proto/session/session_record.hpp"
#include "pemu/proto/session/session_status.hpp"
#include "pemu/proto/terminal/terminal_progress.hpp"

namespace pemu::engine {

struct SessionView {
    std::optional<proto::DateMillis> last_turn_completed;
    std::optional<proto::AttentionState> attention;
    std::optional<proto::StatusEvidence> evidence;
    std::string session_id;
    std::vector<proto::PortInfo> listening_ports;
    std::optional<proto::NeedsInputDetail> needs_input;
    // The captured prompt title (source prompt), else the terminal's title
    // (source terminal); both absent when there is neither.
    std::optional<std::string> title;
    std::optional<proto::TitleSource> title_source;
    std::optional<std::string> terminal_title;
    std::optional<std::string> foreground_agent;
    std::optional<std::string> foreground_program;
    std::optional<std::string> working_directory;
    std::optional<std::chrono::nanoseconds> ran;
    std::optional<proto::RemoteConnection> remote_connection;
    std::uint64_t output_position = 0;
    proto::SessionStatus status;
    std::optional<proto::TerminalProgress> progress;
    bool exited = false;
};

}  // namespace pemu::engine
