/*
 * Numbers the reasons for refusing a control request and ties each number to one text in a table
 * built at compile time. Going out, wire_text uses the code's number as an index into that table;
 * coming in, parse_control_code searches the same table by text and gives back the code. Both
 * directions share the one table, so they can't disagree about a spelling. The indexing depends on
 * the table following the enumeration exactly, and a compile-time check stops the build when a row
 * is out of place.
 */
#pragma once
// Every code the daemon answers a refused control request with, and its one
// wire text. Clients branch on these texts, so a text never changes once it
// has shipped; a new code is a new row.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace pemu::proto {

// No enumerator is given a value, so they count up from 0: internal is 0, bad_request is 1 and
// ssh_failed is 87. These numbers are positions in the table, and wire_text sends the text rather
// than the number. Inserting a code in the middle therefore shifts the numbers after it without
// changing any text, as long as its row goes in at the same place. The unsigned char underneath
// leaves room for 256 values.
enum class ControlCode : unsigned char {
    // Shared by every area.
    internal,
    bad_request,
    not_found,
    busy,
    forbidden,
    invalid_params,
    // App actions the desktop app runs.
    invalid_args,
    unknown_action,
    app_not_connected,
    app_timeout,
    version_mismatch,
    // Sessions and their terminals.
    session_has_no_terminal,
    cwd_missing,
    agent_unavailable,
    initial_prompt_delivery_failed,
    stale_session,
    input_modes_unavailable,
    unsupported_key_action,
    process_unavailable,
    process_facts_busy,
    process_facts_timeout,
    process_facts_unavailable,
    process_facts_unsupported,
    list_dir_busy,
    list_dir_timeout,
    list_dir_unavailable,
    list_dir_unsupported,
    find_capture_too_large,
    find_capture_unavailable,
    find_history_resized,
    find_history_unsupported,
    terminal_not_retained,
    completed_terminal_unavailable,
    completed_terminal_stale,
    terminal_reset_unavailable,
    terminal_reset_unsupported,
    terminal_reset_failed,
    terminal_clear_unavailable,
    terminal_clear_unsupported,
    terminal_clear_failed,
    terminal_title_unavailable,
    terminal_title_unsupported,
    // Inline images a session's screen holds.
    image_not_found,
    remote_image_unavailable,
    // Idempotent spawns, message receipts and tasks.
    operation_id_conflict,
    operation_storage_full,
    operation_storage_unavailable,
    message_id_conflict,
    message_receipts_full,
    message_receipts_unavailable,
    task_id_conflict,
    task_storage_full,
    task_not_acknowledged,
    task_terminal,
    // Schedules.
    schedule_storage_full,
    // The browser sidecar and computer use of agents.
    browser_unavailable,
    browser_pool,
    computer_unavailable,
    computer_permissions,
    computer_unknown_tool,
    computer_foreground_denied,
    computer_batch_too_long,
    computer_app_busy,
    computer_driver,
    // The saved workspace layout.
    invalid_workspace,
    workspace_limit_reached,
    workspace_target_not_found,
    workspace_session_unavailable,
    workspace_project_unavailable,
    workspace_storage_unavailable,
    workspace_schema_unsupported,
    workspace_revision_conflict,
    // Sessions on SSH hosts; the ssh_* codes follow ssh's failure classes.
    remote_transport_unavailable,
    remote_transport_failed,
    remote_owner_unavailable,
    remote_reconnect_failed,
    // A move between hosts stopped the session but could not carry it.
    migrate_reconcile_failed,
    ssh_unresolved_host,
    ssh_refused,
    ssh_unreachable,
    ssh_timeout,
    ssh_auth_failed,
    ssh_host_key,
    ssh_host_key_changed,
    ssh_connection_closed,
    ssh_config,
    ssh_control_master,
    // Has to stay the last enumerator, because rows_in_order works out the number of codes from
    // this name. Put a new code somewhere above it, or name the new last code in that function as
    // well.
    ssh_failed,
};

namespace control_code_detail {

using Row = std::pair<ControlCode, std::string_view>;

// In the order of the enumeration, so a code's row is at its value.
inline constexpr std::array rows{
    Row{ControlCode::internal, "internal"},
    Row{ControlCode::bad_request, "bad_request"},
    Row{ControlCode::not_found, "not_found"},
    Row{ControlCode::busy, "busy"},
    Row{ControlCode::forbidden, "forbidden"},
    Row{ControlCode::invalid_params, "invalid_params"},
    Row{ControlCode::invalid_args, "invalid_args"},
    Row{ControlCode::unknown_action, "unknown_action"},
    Row{ControlCode::app_not_connected, "app_not_connected"},
    Row{ControlCode::app_timeout, "app_timeout"},
    Row{ControlCode::version_mismatch, "version_mismatch"},
    Row{ControlCode::session_has_no_terminal, "session_has_no_terminal"},
    Row{ControlCode::cwd_missing, "cwd_missing"},
    Row{ControlCode::agent_unavailable, "agent_unavailable"},
    Row{ControlCode::initial_prompt_delivery_failed, "initial_prompt_delivery_failed"},
    Row{ControlCode::stale_session, "stale_session"},
    Row{ControlCode::input_modes_unavailable, "input_modes_unavailable"},
    Row{ControlCode::unsupported_key_action, "unsupported_key_action"},
    Row{ControlCode::process_unavailable, "process_unavailable"},
    Row{ControlCode::process_facts_busy, "process_facts_busy"},
    Row{ControlCode::process_facts_timeout, "process_facts_timeout"},
    Row{ControlCode::process_facts_unavailable, "process_facts_unavailable"},
    Row{ControlCode::process_facts_unsupported, "process_facts_unsupported"},
    Row{ControlCode::list_dir_busy, "list_dir_busy"},
    Row{ControlCode::list_dir_timeout, "list_dir_timeout"},
    Row{ControlCode::list_dir_unavailable, "list_dir_unavailable"},
    Row{ControlCode::list_dir_unsupported, "list_dir_unsupported"},
    Row{ControlCode::find_capture_too_large, "find_capture_too_large"},
    Row{ControlCode::find_capture_unavailable, "find_capture_unavailable"},
    Row{ControlCode::find_history_resized, "find_history_resized"},
    Row{ControlCode::find_history_unsupported, "find_history_unsupported"},
    Row{ControlCode::terminal_not_retained, "terminal_not_retained"},
    Row{ControlCode::completed_terminal_unavailable, "completed_terminal_unavailable"},
    Row{ControlCode::completed_terminal_stale, "completed_terminal_stale"},
    Row{ControlCode::terminal_reset_unavailable, "terminal_reset_unavailable"},
    Row{ControlCode::terminal_reset_unsupported, "terminal_reset_unsupported"},
    Row{ControlCode::terminal_reset_failed, "terminal_reset_failed"},
    Row{ControlCode::terminal_clear_unavailable, "terminal_clear_unavailable"},
    Row{ControlCode::terminal_clear_unsupported, "terminal_clear_unsupported"},
    Row{ControlCode::terminal_clear_failed, "terminal_clear_failed"},
    Row{ControlCode::terminal_title_unavailable, "terminal_title_unavailable"},
    Row{ControlCode::terminal_title_unsupported, "terminal_title_unsupported"},
    Row{ControlCode::image_not_found, "image_not_found"},
    Row{ControlCode::remote_image_unavailable, "remote_image_unavailable"},
    Row{ControlCode::operation_id_conflict, "operation_id_conflict"},
    Row{ControlCode::operation_storage_full, "operation_storage_full"},
    Row{ControlCode::operation_storage_unavailable, "operation_storage_unavailable"},
    Row{ControlCode::message_id_conflict, "message_id_conflict"},
    Row{ControlCode::message_receipts_full, "message_receipts_full"},
    Row{ControlCode::message_receipts_unavailable, "message_receipts_unavailable"},
    Row{ControlCode::task_id_conflict, "task_id_conflict"},
    Row{ControlCode::task_storage_full, "task_storage_full"},
    Row{ControlCode::task_not_acknowledged, "task_not_acknowledged"},
    Row{ControlCode::task_terminal, "task_terminal"},
    Row{ControlCode::schedule_storage_full, "schedule_storage_full"},
    Row{ControlCode::browser_unavailable, "browser_unavailable"},
    Row{ControlCode::browser_pool, "browser_pool"},
    Row{ControlCode::computer_unavailable, "computer_unavailable"},
    Row{ControlCode::computer_permissions, "computer_permissions"},
    Row{ControlCode::computer_unknown_tool, "computer_unknown_tool"},
    Row{ControlCode::computer_foreground_denied, "computer_foreground_denied"},
    Row{ControlCode::computer_batch_too_long, "computer_batch_too_long"},
    Row{ControlCode::computer_app_busy, "computer_app_busy"},
    Row{ControlCode::computer_driver, "computer_driver"},
    Row{ControlCode::invalid_workspace, "invalid_workspace"},
    Row{ControlCode::workspace_limit_reached, "workspace_limit_reached"},
    Row{ControlCode::workspace_target_not_found, "workspace_target_not_found"},
    Row{ControlCode::workspace_session_unavailable, "workspace_session_unavailable"},
    Row{ControlCode::workspace_project_unavailable, "workspace_project_unavailable"},
    Row{ControlCode::workspace_storage_unavailable, "workspace_storage_unavailable"},
    Row{ControlCode::workspace_schema_unsupported, "workspace_schema_unsupported"},
    Row{ControlCode::workspace_revision_conflict, "workspace_revision_conflict"},
    Row{ControlCode::remote_transport_unavailable, "remote_transport_unavailable"},
    Row{ControlCode::remote_transport_failed, "remote_transport_failed"},
    Row{ControlCode::remote_owner_unavailable, "remote_owner_unavailable"},
    Row{ControlCode::remote_reconnect_failed, "remote_reconnect_failed"},
    Row{ControlCode::migrate_reconcile_failed, "migrate_reconcile_failed"},
    Row{ControlCode::ssh_unresolved_host, "ssh_unresolved_host"},
    Row{ControlCode::ssh_refused, "ssh_refused"},
    Row{ControlCode::ssh_unreachable, "ssh_unreachable"},
    Row{ControlCode::ssh_timeout, "ssh_timeout"},
    Row{ControlCode::ssh_auth_failed, "ssh_auth_failed"},
    Row{ControlCode::ssh_host_key, "ssh_host_key"},
    Row{ControlCode::ssh_host_key_changed, "ssh_host_key_changed"},
    Row{ControlCode::ssh_connection_closed, "ssh_connection_closed"},
    Row{ControlCode::ssh_config, "ssh_config"},
    Row{ControlCode::ssh_control_master, "ssh_control_master"},
    Row{ControlCode::ssh_failed, "ssh_failed"},
};

// Proves what wire_text relies on: row i holds the code whose value is i, and there are as many
// rows as codes. Being constexpr, it runs inside the static_assert below and costs nothing at run
// time. It compares codes and not texts, so a new row's spelling, and its being different from the
// other texts, is up to whoever adds it.
constexpr bool rows_in_order() {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Catches a swapped, repeated or skipped row. If the row for busy (3) were left out,
        // forbidden (4) would sit at index 3, and 4 != 3 ends the check there.
        if (static_cast<std::size_t>(rows[i].first) != i) return false;
    }
    // The loop looks only at rows that exist, so a table cut short at the end would pass it; this
    // comparison catches that. The last code is 87, so 87 + 1 must equal the 88 rows.
    return static_cast<std::size_t>(ControlCode::ssh_failed) + 1 == rows.size();
}
// Turns a mismatch into a build error in every source that includes this header, before a code
// could be sent with another code's text.
static_assert(rows_in_order(), "one row per code, in the order of the enumeration");

}  // namespace control_code_detail

// The code as it travels: "bad_request", "not_found", ...
constexpr std::string_view wire_text(ControlCode code) noexcept {
    // A direct index with no search: not_found is 2, so the text comes from rows[2]. Array
    // indexing does no bounds check, so the code must be one of the declared enumerators and not a
    // number cast from outside. The view points at a string literal and stays valid for the whole
    // run of the program.
    return control_code_detail::rows[static_cast<std::size_t>(code)].second;
}

// The code a wire text names; nothing for a text this build does not know
// (a newer peer may send codes of its own).
constexpr std::optional<ControlCode> parse_control_code(std::string_view text) noexcept {
    // A scan from the first row, at most 88 comparisons, since the table is ordered by code and
    // not by text.
    for (const auto& row : control_code_detail::rows) {
        // The whole text must match, including case: "ssh_host_key_changed" does not stop at the
        // ssh_host_key row, and "Busy" matches nothing. The texts all differ, so at most one row
        // can match and parsing the result of wire_text returns the code it came from.
        if (row.second == text) return row.first;
    }
    // Empty text ends up here too. ControlError::known_code passes this empty result on, while the
    // error itself still holds the peer's text, so callers must handle the case of no code.
    return std::nullopt;
}

}  // namespace pemu::proto
