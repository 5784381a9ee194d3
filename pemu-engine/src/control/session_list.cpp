// session.list and session.reopen_last.

#include <cstdio>

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/notes.hpp"
#include "pemu/engine/control/session_change.hpp"
#include "pemu/engine/control/session_marks.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/pr_monitor/pr_monitor.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::control {

namespace {

// Above this, the answer loses the pull requests' details: a list a client
// cannot take in one line helps nobody.
constexpr std::size_t list_byte_limit = 3'145'728;

void drop_pull_request_detail(std::vector<proto::SessionRecord>& records) {
    for (auto& record : records) {
        if (!record.pull_requests) continue;
        for (auto& request : *record.pull_requests) pr_monitor::drop_detail(request);
    }
}

}  // namespace

MethodResult session_list(const HandlerContext& server) {
    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    std::vector<proto::SessionRecord> records = (*guard)->records();
    // Measured without building the text; only the answer is trimmed.
    if (record::write_count(records) > list_byte_limit) drop_pull_request_detail(records);
    json::Array projects((*guard)->projects().begin(), (*guard)->projects().end());
    return json::Value(json::Object{{"sessions", record::write_value(records)},
                                    {"projects", json::Value(std::move(projects))}});
}

MethodResult session_reopen_last(const HandlerContext& server) {
    proto::SessionRecord reopened;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        Registry& registry = **guard;
        auto record = registry.reopen_last_closed();
        if (!record) {
            return std::unexpected(
                proto::ControlError(proto::ControlCode::bad_request, "no recently closed session"));
        }
        reopened = std::move(*record);
        registry.persist();
        publish_session_updated(server, registry, reopened.id.value);
    }
    if (reopened.kind.id == Registry::notes_agent) {
        // A note deleted with its session comes back from the trash; one
        // that is still in place is left alone.
        if (reopened.note_id) {
            if (auto store = note_store(server)) {
                auto path = store->path_for(*reopened.note_id);
                if (path && !platform::files::facts_no_follow(path->string())) {
                    (void)store->restore(*reopened.note_id);
                }
            }
        }
    } else {
        // The session is back in the list, ended; relaunching it is the
        // resume method's, and without it the record stays as it is.
        auto resumed = server.dispatch_method(
            "session.resume", json::Value(json::Object{{"sessionID", json::Value(reopened.id.value)}}));
        if (resumed) return resumed;
        std::fprintf(stderr, "pemu-engine: reopened session %s could not relaunch: %s\n",
                     reopened.id.value.c_str(), resumed.error().message.c_str());
    }
    return record::write_value(reopened);
}

}  // namespace pemu::engine::control
