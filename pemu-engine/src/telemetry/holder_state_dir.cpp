/*
 * Keeps one process-wide folder path: the first setter call fixes it, later calls change nothing,
 * and the mutex lets setter and getter run on different threads.
 */
#include "pemu/engine/telemetry/holder_state_dir.hpp"

#include <mutex>

namespace pemu::engine::telemetry {
namespace {

struct Cell {
    std::mutex mutex;
    std::optional<std::string> folder;
};

Cell& cell() {
    static Cell c;
    return c;
}

}  // namespace

void set_holder_state_dir(std::string folder) {
    Cell& c = cell();
    std::lock_guard lock(c.mutex);
    if (!c.folder) c.folder = std::move(folder);
}

std::optional<std::string> holder_state_dir() {
    Cell& c = cell();
    std::lock_guard lock(c.mutex);
    return c.folder;
}

}  // namespace pemu::engine::telemetry
