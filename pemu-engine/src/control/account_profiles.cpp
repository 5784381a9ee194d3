#include "pemu/engine/control/account_profiles.hpp"

#include "pemu/engine/accounts/account_identity.hpp"
#include "pemu/engine/accounts/account_store.hpp"
#include "pemu/engine/accounts/slots.hpp"
#include "pemu/engine/control/host_methods.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/platform/file_facts.hpp"

namespace pemu::engine::control {

namespace {

// The catalog is encoded while the mutex is still held, so the answer is
// the file as this call left it.
MethodResult answered(std::expected<proto::AgentAccountCatalog, proto::ControlError> catalog) {
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    return encode(*catalog);
}

// The label the person chose stays: without the slot's ".pending-name"
// marker the overview no longer names the profile after its e-mail.
// Failures are ignored; at worst the overview renames it once more.
void keep_chosen_name(const HandlerContext& server, const proto::AgentAccountProfile& profile) {
    auto root = accounts::support_root(server.socket_path());
    if (!root) return;
    auto slot = accounts::slot_dir(*root, profile.agent, profile.id);
    if (!slot) return;
    platform::files::remove_quietly((*slot / accounts::pending_name_file).string());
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
    auto current = (*store)->catalog();
    if (!current) return std::unexpected(std::move(current.error()));
    for (const auto& known : current->profiles) {
        if (known.id == profile.id && known.label != profile.label) keep_chosen_name(server, profile);
    }
    return answered((*store)->upsert(profile));
}

MethodResult account_profiles_remove(const HandlerContext& server, const proto::AgentAccountId& id) {
    auto store = server.accounts().lock_unless_poisoned();
    if (!store) return std::unexpected(poisoned());
    return answered((*store)->remove(id.id));
}

}  // namespace pemu::engine::control
