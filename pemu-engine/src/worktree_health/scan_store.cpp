/*
 * Runs one worktree scan at a time on a detached thread and hands its rows out in pages. A request
 * starts a scan when needed, then copies a page from the shared state; the scan thread appends
 * rows to that state as they arrive. One mutex guards the state, and the thread holds its own
 * shared pointer to it, so it can outlive the store. Each scan gets a new generation, which tells
 * a caller whether its cursor still applies.
 */
#include "pemu/engine/worktree_health/scan_store.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "pemu/platform/thread_name.hpp"

namespace pemu::engine::worktree_health {

namespace {

// The job's outcome; whatever escapes it is its failure.
std::optional<std::string> run_job(const ScanStore::Job& job, bool measure,
                                   const ScanStore::Progress& progress) {
    try {
        return job(measure, progress);
    } catch (const std::exception& e) {
        return std::string("worktree scan failed: ") + e.what();
    } catch (...) {
        return std::string("worktree scan failed");
    }
}

}  // namespace

void ScanStore::run(std::shared_ptr<State> state, Job job, bool measure) {
    platform::set_current_thread_name("pemu-worktree-scan");
    const Progress progress = [&state](std::optional<proto::WorktreeOverviewEntry> entry,
                                       bool checked) {
        // Locked per row and not for the whole job, so requests can read pages while the scan
        // runs. A call without an entry changes nothing.
        std::lock_guard lock(state->mutex);
        if (entry) {
            state->entries.push_back(std::move(*entry));
            ++(checked ? state->checked : state->total);
        }
        return true;
    };
    std::optional<std::string> failed = run_job(job, measure, progress);
    std::lock_guard lock(state->mutex);
    state->running = false;
    state->error = std::move(failed);
}

std::expected<proto::WorktreeScanResult, proto::ControlError> ScanStore::request(
    const proto::WorktreeScanParams& params, Job job) {
    std::shared_ptr<State> state = state_;
    std::lock_guard lock(state->mutex);
    // A refresh during a running scan does not restart it; the caller gets a page of the current
    // one.
    if (!state->running && (params.refresh || state->generation == 0)) {
        state->generation += 1;
        state->entries.clear();
        state->error.reset();
        state->total = 0;
        state->checked = 0;
        state->running = true;
        const bool measure = params.measure_disk;
        try {
            // The lock is still held here, so the new thread's first progress call waits until
            // this request has built its page.
            std::thread(&ScanStore::run, state, std::move(job), measure).detach();
        } catch (const std::system_error& e) {
            state->running = false;
            state->error = std::string("Could not start worktree scan: ") + e.code().message();
        }
    }
    const std::size_t size = state->entries.size();
    // A cursor from an older generation restarts at row 0. Within the same generation it is
    // clamped: with 5 rows, cursor 9 becomes 5 and gives an empty page.
    const std::size_t start =
        params.generation == state->generation ? std::min<std::size_t>(params.cursor, size) : 0;
    const std::size_t end = std::min(start + scan_page_rows, size);
    proto::WorktreeScanResult page;
    page.generation = state->generation;
    page.cursor = end;
    page.entries.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) page.entries.push_back(state->entries[i]);
    page.total = state->total;
    page.checked = state->checked;
    page.running = state->running;
    page.has_more = end < size;
    page.error = state->error;
    return page;
}

}  // namespace pemu::engine::worktree_health
