#pragma once
// The daemon's one store of the background worktree scan: the rows found so
// far, the counters and the error of the last scan, cut into pages of 32
// rows. A request answers at once; the first one, or a refresh while no
// scan runs, starts a scan on the thread "pemu-worktree-scan". The state is
// shared with that thread, which is not joined and so may outlive the store.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/methods/worktree_methods.hpp"

namespace pemu::engine::worktree_health {

inline constexpr std::size_t scan_page_rows = 32;

class ScanStore {
  public:
    // An entry (checked or not), or none to ask whether to go on.
    using Progress = std::function<bool(std::optional<proto::WorktreeOverviewEntry>, bool checked)>;
    // One scan: nothing on success, else its error text.
    using Job =
        std::function<std::optional<std::string>(bool measure_disk, const Progress& progress)>;

    std::expected<proto::WorktreeScanResult, proto::ControlError> request(
        const proto::WorktreeScanParams& params, Job job);

  private:
    struct State {
        std::mutex mutex;
        std::vector<proto::WorktreeOverviewEntry> entries;
        std::optional<std::string> error;
        std::uint64_t generation = 0;
        std::size_t total = 0;
        std::size_t checked = 0;
        bool running = false;
    };
    // The scan thread's body.
    static void run(std::shared_ptr<State> state, Job job, bool measure);

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace pemu::engine::worktree_health
