#pragma once
// "account.profiles.list", "account.profiles.save" and
// "account.profiles.remove": the saved account profiles, read and changed
// under the server's account store mutex, held until the answer is made.

#include <expected>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/proto/accounts/accounts.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/methods/engine_params.hpp"

namespace pemu::engine::control {

MethodResult account_profiles_list(const HandlerContext& server);
MethodResult account_profiles_save(const HandlerContext& server,
                                   const proto::AgentAccountProfile& profile);
MethodResult account_profiles_remove(const HandlerContext& server, const proto::AgentAccountId& id);

}  // namespace pemu::engine::control
