#pragma once
// Putting a saved login to use on this computer (`account.switch_all`): the
// agent's default login becomes the profile's and the open local tabs of
// the agent are restarted in place, each resuming its own conversation
// under it. And the restart of one agent tab on request (the relaunch
// thread, fed by "session.relaunch_requested").
//
// A switch runs in two phases. The first prepares every tab it will
// restart (claimed, its launch built and bound) while nothing has changed;
// any failure there is the switch's and leaves every file and tab alone.
// The second changes the default login and restarts the prepared tabs; a
// failure of the login change is reported in the answer, and the tabs are
// restarted with whatever login is in place.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/engine/session/launch_spec.hpp"
#include "pemu/json/value.hpp"
#include "pemu/proto/accounts/account_switch.hpp"
#include "pemu/proto/accounts/accounts.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::engine::control {

inline constexpr std::string_view switch_sign_in_first_text =
    "Sign in to this profile, or save its current login, before switching.";
inline constexpr std::string_view codex_save_first_text =
    "Save current login for this profile, or sign in, before switching.";
inline constexpr std::string_view deferred_text =
    "This tab's conversation could not be identified, so it keeps the previous login until it is "
    "restarted.";
inline constexpr std::string_view remote_switch_text =
    "Remote profiles are chosen per conversation; the shared switch applies to this computer.";
inline constexpr std::string_view relaunch_refusal_text = "Only a live local tab is relaunched";
inline constexpr std::string_view relaunch_thread_name = "pemu-agent-relaunch";

// One tab a switch will restart: its record when it was prepared, the launch
// that resumes its conversation (bound to the new profile) and whether it
// was running then.
struct PreparedTab {
    proto::SessionRecord record;
    SessionSpec spec;
    bool was_live = false;
};

// The local, unarchived sessions of the agent `kind` that are open in a
// workspace tab, in the registry's order; exited ones included.
std::expected<std::vector<proto::SessionRecord>, proto::ControlError> open_local_tabs(
    const HandlerContext& server, std::string_view kind);

// Binds each prepared tab's record to `profile` (when the login changed),
// starts the ones that were running again and sorts every tab into
// `switched`, `unchanged` or `failures`. Never fails as a whole.
void relaunch_switched(const HandlerContext& server, std::vector<PreparedTab> tabs,
                       const proto::AgentAccountProfile& profile, bool default_changed,
                       proto::SwitchAccountResult& result);

// Restarts one live local agent tab in place, resuming its conversation
// under the account it is bound to.
std::expected<void, proto::ControlError> relaunch_agent(const HandlerContext& server, std::string_view id);

// Starts the relaunch thread; a thread that cannot start is reported on
// standard error and the daemon runs on without it.
void spawn_agent_relaunch(const SharedServer& server);

// The agents' switches and the method that picks one.
std::expected<proto::SwitchAccountResult, proto::ControlError> switch_claude(
    const HandlerContext& server, proto::AgentAccountProfile profile);
std::expected<proto::SwitchAccountResult, proto::ControlError> switch_codex(
    const HandlerContext& server, proto::AgentAccountProfile profile);
std::expected<proto::SwitchAccountResult, proto::ControlError> account_switch_all(
    const HandlerContext& server, const proto::SwitchAccountParams& params);

// The telemetry of a finished switch: one "account.switch" and one
// "account.switch_failed" per failed tab.
void record_switch(std::string_view agent, const proto::SwitchAccountResult& result);

}  // namespace pemu::engine::control
