// Taking up a held session whose program kept running in its holder while
// the daemon restarted.

#include "pemu/engine/holder/paths.hpp"
#include "pemu/engine/session/reducer_link.hpp"
#include "pemu/engine/session/session.hpp"

namespace pemu::engine {

namespace {

// An attention store that already recorded something of this session
// restored the reducer's status from it; that is newer than what the
// registry saved.
bool attention_store_has_state(ReducerSlot& slot) {
    const auto& attention = slot.reducer().attention();
    if (!attention.has_storage()) return false;
    const proto::AttentionState& state = attention.state();
    return state.sequence > 0 || state.working || !state.events.empty();
}

void restore_persisted_status(Shared& shared, PersistedStatus persisted) {
    {
        auto reducer = shared.reducer.lock();
        if (attention_store_has_state(*reducer)) return;
    }
    *shared.status.lock() = persisted.status;
    *shared.needs_input.lock() = std::move(persisted.needs_input);
    shared.revision.fetch_add(1);
}

}  // namespace

platform::Result<Session> Session::adopt_with_status(const SessionSpec& spec,
                                                     std::string_view holders_folder,
                                                     const HolderStat& stat, Manifests manifests,
                                                     std::optional<PersistedStatus> persisted) {
    const std::string safe = safe_directory(holders_folder);
    HolderClient client(safe + "/" + spec.session_id + ".sock");
    const std::uint64_t epoch = stat.epoch_offset.value_or(0);
    SessionSpec adopted = spec;
    if (stat.cols && stat.rows) {
        adopted.cols = *stat.cols;
        adopted.rows = *stat.rows;
    }
    if (!adopted.holder) adopted.holder = HolderConfig{std::string(holders_folder), {}};
    auto session =
        Session::attach(adopted, std::move(client), epoch, std::move(manifests), false, stat);
    if (!session) return session;
    if (persisted) restore_persisted_status(*session->shared(), std::move(*persisted));
    return session;
}

}  // namespace pemu::engine
