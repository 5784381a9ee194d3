#include "pemu/engine/control/account_profiles.hpp"

#include "pemu/engine/accounts/account_store.hpp"
#include "pemu/engine/control/host_methods.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/server.hpp"

namespace pemu::engine::control {

namespace {

// The catalog is encoded while the mutex is still held, so the answer is
// the file as this call left it.
MethodResult answered(std::expected<proto::AgentAccountCatalog, proto::ControlError> catalog) {
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    return encode(*catalog);
}

}  // namespace

MethodResult account_profiles_list(const HandlerContext& server) {
    auto store = server.accounts().lock_unless_poisoned();
    if (!store) return std::unexpected(poisoned());
    return answered((*store)->catalog());
}

MethodResult account_profiles_save(const HandlerContext& server,
                                   const proto::AgentAccountProfile& profile) {
    if (profile.host) {
        if (auto host = resolve_host(server, *profile.host); !host) {
            return std::unexpected(std::move(host.error()));
        }
    }
    auto store = server.accounts().lock_unless_poisoned();
    if (!store) return std::unexpected(poisoned());
    // An unreadable or invalid file is answered before anything is written.
    if (auto current = (*store)->catalog(); !current) return std::unexpected(std::move(current.error()));
    return answered((*store)->upsert(profile));
}

MethodResult account_profiles_remove(const HandlerContext& server, const proto::AgentAccountId& id) {
    auto store = server.accounts().lock_unless_poisoned();
    if (!store) return std::unexpected(poisoned());
    return answered((*store)->remove(id.id));
}

}  // namespace pemu::engine::control
