/*
 * Runs actions inside a connected app on behalf of other callers and waits for the outcome. One
 * publication at a time holds the app's connection, action list and writer. `perform` checks a
 * request against it, files a slot under a fresh id, sends the app an event and blocks until
 * `reply` fills the slot, `withdraw` ends it or the limit passes. `mutex_` guards the publication
 * and `pending_mutex_` the waiting slots; they are taken one after the other, never nested.
 */
#include "pemu/engine/control/app_actions.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::control {

namespace {

using proto::ControlCode;
using proto::ControlError;

ControlError not_connected() {
    return ControlError(ControlCode::app_not_connected,
                        "no Pemu app is connected to this Engine, so app actions cannot run; open Pemu and retry");
}

// Going through JSON text escapes quotes inside the name: `open` becomes `"open"`.
std::string quoted(const std::string& text) { return json::to_text(json::Value(text)); }

}  // namespace

// The first outcome stays and a later one is dropped. Waiters are notified after the mutex is
// released, so they can take it as they wake.
void AppActionHub::Slot::put(Outcome outcome) {
    {
        const std::lock_guard lock(mutex);
        if (answer) return;
        answer = std::move(outcome);
    }
    filled.notify_all();
}

// The newest publication replaces the previous one, whichever connection made it. From then on the
// earlier connection can neither answer nor withdraw.
void AppActionHub::publish(std::uint64_t connection, std::string build, std::vector<proto::AppActionSpec> actions,
                           SharedWriter performer) {
    std::optional<Publication> next = Publication{connection, std::move(build), std::move(actions), std::move(performer)};
    {
        const std::lock_guard lock(mutex_);
        publication_.swap(next);
    }
    // The replaced list and writer are let go outside the lock.
}

AppActionHub::Outcome AppActionHub::publish_params(std::uint64_t connection, proto::AppActionsPublishParams params,
                                                   SharedWriter performer) {
    // A refused list never reaches `publish`, so the earlier publication stays in force.
    if (params.actions.size() > max_actions) {
        return std::unexpected(ControlError(ControlCode::bad_request, "an app may publish at most 512 actions"));
    }
    // Counted here because the list is moved away on the next line.
    const std::size_t registered = params.actions.size();
    publish(connection, std::move(params.build), std::move(params.actions), std::move(performer));
    return json::Value(json::Object{{"registered", json::Value(static_cast<std::uint64_t>(registered))}});
}

void AppActionHub::withdraw(std::uint64_t connection) {
    std::optional<Publication> gone;
    {
        const std::lock_guard lock(mutex_);
        // A connection that closes after another has published must not take the newer publication
        // down with it.
        if (!publication_ || publication_->connection != connection) return;
        gone = std::exchange(publication_, std::nullopt);
    }
    std::map<std::uint64_t, std::shared_ptr<Slot>> waiting;
    {
        const std::lock_guard lock(pending_mutex_);
        // Taking the whole map lets the slots be filled without this lock, which each woken
        // `perform` needs to erase its entry.
        waiting.swap(pending_);
    }
    // Every waiting perform ends now rather than at its time limit.
    for (auto& [id, slot] : waiting) slot->put(std::unexpected(not_connected()));
}

AppActionHub::Snapshot AppActionHub::snapshot() const {
    const std::lock_guard lock(mutex_);
    if (!publication_) return {};
    return Snapshot{true, publication_->build, publication_->actions};
}

proto::AppActionsListResult AppActionHub::list() const {
    Snapshot now = snapshot();
    // A build the app did not name is left out of the answer.
    std::optional<std::string> build;
    if (!now.build.empty()) build = std::move(now.build);
    return proto::AppActionsListResult{now.connected, std::move(build), std::move(now.actions)};
}

// No value means the default, 0 becomes 1, and anything above the maximum is cut to it.
std::uint64_t AppActionHub::effective_timeout_ms(std::optional<std::uint64_t> asked) {
    return std::clamp<std::uint64_t>(asked.value_or(default_timeout_ms), 1, max_timeout_ms);
}

std::expected<proto::AppPerformResult, proto::ControlError> AppActionHub::perform(
    const proto::AppPerformParams& params) {
    if (!params.args.is_object()) {
        return std::unexpected(ControlError(ControlCode::invalid_args, "args must be an object"));
    }
    const std::uint64_t limit = effective_timeout_ms(params.timeout_ms);
    const std::uint64_t id = requests_.fetch_add(1) + 1;
    auto slot = std::make_shared<Slot>();

    SharedWriter performer;
    {
        // The lookup and validation stay under the lock because `found` points into the
        // publication. Only the shared writer is carried out, so writing to the app does not hold
        // up the hub.
        const std::lock_guard lock(mutex_);
        if (!publication_) return std::unexpected(not_connected());
        const auto& actions = publication_->actions;
        const auto found = std::ranges::find(actions, params.action, &proto::AppActionSpec::name);
        if (found == actions.end()) {
            return std::unexpected(ControlError(ControlCode::unknown_action,
                                                "the app has no action " + quoted(params.action) +
                                                    "; app.actions.list shows them"));
        }
        if (auto valid = found->validate(params.args); !valid) {
            return std::unexpected(ControlError(ControlCode::invalid_args, std::move(valid.error())));
        }
        performer = publication_->performer;
    }

    {
        const std::lock_guard lock(pending_mutex_);
        // Filed before the event is written, since the app may reply at once; a reply that finds
        // no entry is dropped, and this call would then wait out its limit.
        pending_.emplace(id, slot);
    }
    // The entry goes whatever the outcome.
    struct Unpend {
        AppActionHub& hub;
        std::uint64_t id;
        // Erasing does nothing when `reply` or `withdraw` has already taken the entry.
        ~Unpend() {
            const std::lock_guard lock(hub.pending_mutex_);
            hub.pending_.erase(id);
        }
    } unpend{*this, id};

    const proto::AppPerformRequest request{id, params.action, params.args, params.actor, limit};
    const std::string text = record::write_text(request);
    if (!performer || !performer->write_line(event_frame("app.perform_requested", 0, text))) {
        return std::unexpected(not_connected());
    }

    std::optional<Outcome> answer;
    {
        std::unique_lock lock(slot->mutex);
        // The predicate is tested before the first wait, so an answer that is already there
        // returns immediately, and a spurious wakeup does not end the wait.
        slot->filled.wait_for(lock, std::chrono::milliseconds(limit), [&] { return slot->answer.has_value(); });
        answer = std::move(slot->answer);
    }
    if (!answer) {
        return std::unexpected(ControlError(ControlCode::app_timeout,
                                            "the app did not answer " + quoted(params.action) + " within " +
                                                std::to_string(limit) + " ms; it may still have run"));
    }
    // Two layers: the optional says whether anything arrived, the outcome inside it whether the
    // action succeeded.
    if (!*answer) return std::unexpected(std::move(answer->error()));
    return proto::AppPerformResult{params.action, std::move(**answer)};
}

AppActionHub::Outcome AppActionHub::reply(std::uint64_t connection, proto::AppReplyParams params) {
    {
        const std::lock_guard lock(mutex_);
        if (!publication_ || publication_->connection != connection) {
            return std::unexpected(
                ControlError(ControlCode::forbidden, "only the app that published the actions may answer them"));
        }
    }
    std::shared_ptr<Slot> slot;
    {
        const std::lock_guard lock(pending_mutex_);
        auto entry = pending_.find(params.request_id);
        // A late or repeated reply finds no entry and is still acknowledged with an empty object.
        if (entry == pending_.end()) return json::Value(json::Object{});
        // Removing the entry makes a request answerable once, and the shared pointer keeps the
        // slot alive if `perform` times out meanwhile.
        slot = std::move(entry->second);
        pending_.erase(entry);
    }
    // An error wins over a result when both are present; with neither, the action succeeds with a
    // default JSON value.
    if (params.error) {
        slot->put(std::unexpected(std::move(*params.error)));
    } else {
        slot->put(params.result ? std::move(*params.result) : json::Value());
    }
    return json::Value(json::Object{});
}

}  // namespace pemu::engine::control
