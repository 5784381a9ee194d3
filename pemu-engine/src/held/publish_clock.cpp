/*
 * Decides when terminal output that has been fed becomes visible as a publication, and when the
 * slower jobs around it fall due. Each run of output passes through fed, which publishes at once
 * or leaves a pending state. stream_wait and deadline_wait turn that state into a time to wait,
 * and quiet settles it when no more output comes. PumpCadence keeps separate instants for
 * checkpoints, evaluation, sampling and liveness. The caller passes in the time on each call, so
 * no method here reads a clock itself.
 */
#include "pemu/engine/held/publish_clock.hpp"

#include <algorithm>

#include "pemu/engine/session/pump.hpp"

namespace pemu::engine {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Publications.

void PublishClock::publish(steady::time_point now) {
    last_publication_ = now;
    pending_ = Pending::none;
    blank_start_.reset();
    first_unpublished_.reset();
    baseline_.reset();
}

PublishClock::RunVerdict PublishClock::fed(steady::time_point now, const FedRun& run,
                                           steady::duration blank_ceiling) {
    // Marks the oldest output not yet shown, so later runs do not push the coalescing limit back.
    if (!first_unpublished_) first_unpublished_ = now;
    // Replayed output leaves the pending publication as it is.
    if (run.live) {
        const LiveChange& change = *run.live;
        if (change.quiet) {
            blank_start_.reset();
            pending_ = Pending::none;
        } else if (change.blank) {
            // A blank that follows another keeps the first start. With a ceiling of 100 ms, blanks
            // at 0 and 40 ms both leave the deadline at 100 ms.
            if (!blank_start_) blank_start_ = now;
            pending_ = Pending::deadline;
            pending_at_ = *blank_start_ + blank_ceiling;
        } else if (blank_start_) {
            // Refilling after a blank: coalesced as usual, but never past
            // the blank's own deadline.
            pending_ = Pending::capped;
            pending_at_ = *blank_start_ + blank_ceiling;
        } else if (change.lost) {
            // The deadline counts from the oldest unpublished output, so repeated losses cannot
            // postpone it.
            pending_ = Pending::deadline;
            pending_at_ = *first_unpublished_ + burst_repaint;
        } else {
            pending_ = Pending::none;
        }
    }
    RunVerdict verdict;
    // Read before publish() below, which resets pending_ and would hide that a repaint was under
    // way.
    verdict.repaint_pending = pending_ != Pending::none;
    bool publish_now = run.forced;
    if (!publish_now) {
        // A deadline outranks the log and coalescing cases: the half-drawn screen stays
        // unpublished until then unless the run is forced.
        if (pending_ == Pending::deadline) {
            publish_now = now >= pending_at_;
        } else if (run.from_log && !run.full_read) {
            // Polled output arrives at the poll's pace: no reason to hold it.
            publish_now = true;
        } else if (pending_ == Pending::capped) {
            publish_now = now >= pending_at_;
        } else {
            publish_now = now - *first_unpublished_ >= held_coalesce;
        }
    }
    if (publish_now) publish(now);
    verdict.publish = publish_now;
    return verdict;
}

// Only a deadline still ahead holds the screen back here. A capped refill is published as soon as
// the output pauses.
PublishClock::QuietVerdict PublishClock::quiet(steady::time_point now) {
    QuietVerdict verdict;
    if (pending_ == Pending::deadline && pending_at_ > now) return verdict;
    verdict.published = true;
    // With nothing unpublished there is nobody to wake, and last_publication_ keeps its value so
    // that the spacing in stream_wait is not disturbed.
    verdict.notify = first_unpublished_.has_value();
    if (verdict.notify) last_publication_ = now;
    pending_ = Pending::none;
    first_unpublished_.reset();
    baseline_.reset();
    blank_start_.reset();
    return verdict;
}

std::optional<steady::duration> PublishClock::stream_wait(steady::time_point now) const {
    const steady::duration left = pending_at_ > now ? pending_at_ - now : steady::duration::zero();
    switch (pending_) {
        case Pending::deadline:
            return left;
        case Pending::capped:
            return std::min<steady::duration>(left, held_coalesce);
        case Pending::none:
            break;
    }
    // Nothing is waiting to be shown, so this clock sets no limit on the wait.
    if (!first_unpublished_) return std::nullopt;
    const steady::duration since_unpublished = now - *first_unpublished_;
    if (since_unpublished > held_coalesce) return steady::duration::zero();
    // Publications stay at least the coalescing time apart, though a read
    // never waits less than the shortest wait.
    steady::duration first_term = held_shortest_wait;
    if (last_publication_) {
        first_term = std::max<steady::duration>(held_shortest_wait,
                                                held_coalesce - (now - *last_publication_));
    }
    return std::min<steady::duration>(first_term, held_coalesce - since_unpublished);
}

std::optional<std::chrono::milliseconds> PublishClock::deadline_wait(steady::time_point now) const {
    if (pending_ == Pending::none) return std::nullopt;
    if (pending_at_ <= now) return 0ms;
    // Rounded up so the wait does not end just short of the deadline: 1.2 ms left becomes 2 ms.
    return std::chrono::ceil<std::chrono::milliseconds>(pending_at_ - now);
}

// ---------------------------------------------------------------------------
// The other instants.

void PumpCadence::output_fed(steady::time_point now) {
    // Keeps the age of the oldest unsaved output, while last_output_fed_ moves with each run.
    // checkpoint_due needs both.
    if (!first_unpersisted_) first_unpersisted_ = now;
    last_output_fed_ = now;
}

bool PumpCadence::evaluation_due(steady::time_point now) const {
    return !last_evaluation_ || now - *last_evaluation_ >= held_evaluate_every;
}

bool PumpCadence::checkpoint_due(steady::time_point now, bool catching_up) const {
    // The age limit makes a checkpoint due even when steady output never leaves a quiet gap.
    if (!first_unpersisted_) return false;
    return catching_up || (last_output_fed_ && now - *last_output_fed_ >= checkpoint_quiet) ||
           now - *first_unpersisted_ >= checkpoint_due_limit;
}

bool PumpCadence::recently_active(steady::time_point now) const {
    return last_terminal_activity_ && now - *last_terminal_activity_ <= terminal_activity_recent;
}

bool PumpCadence::sample_due_after_output(steady::time_point now) const {
    return !last_sample_ || now - *last_sample_ >= sample_after_output;
}

bool PumpCadence::sample_due_when_quiet(steady::time_point now) const {
    // Recent terminal activity makes a sample due on every call, whatever the age of the last one.
    return !last_sample_ || now - *last_sample_ >= sample_when_quiet || recently_active(now);
}

bool PumpCadence::liveness_due(steady::time_point now, bool waited) const {
    const steady::duration every =
        waited ? std::chrono::duration_cast<steady::duration>(liveness_streaming)
               : std::chrono::duration_cast<steady::duration>(liveness_polling);
    return !last_activity_ || now - *last_activity_ >= every;
}

}  // namespace pemu::engine
