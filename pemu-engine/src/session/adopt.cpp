// Taking up a held session whose program kept running in its holder while
// the daemon restarted.

#include "pemu/engine/holder/paths.hpp"
#include "pemu/engine/session/session.hpp"

namespace pemu::engine {

platform::Result<Session> Session::adopt_with_status(const SessionSpec& spec,
                                                     std::string_view holders_folder,
                                                     const HolderStat& stat, Manifests manifests,
                                                     std::optional<PersistedStatus> persisted) {
    // The socket path uses the folder that safe_directory() returns, while the holder
    // configuration below keeps the folder as it was passed in.
    const std::string safe = safe_directory(holders_folder);
    HolderClient client(safe + "/" + spec.session_id + ".sock");
    const std::uint64_t epoch = stat.epoch_offset.value_or(0);
    SessionSpec adopted = spec;
    // The size the holder reports wins over the spec's, but just when both numbers are there, so a
    // reported width is not paired with an old height.
    if (stat.cols && stat.rows) {
        adopted.cols = *stat.cols;
        adopted.rows = *stat.rows;
    }
    // An existing holder configuration is kept.
    if (!adopted.holder) adopted.holder = HolderConfig{std::string(holders_folder), {}};
    return Session::attach(adopted, std::move(client), epoch, std::move(manifests), false, stat,
                           std::move(persisted));
}

}  // namespace pemu::engine
