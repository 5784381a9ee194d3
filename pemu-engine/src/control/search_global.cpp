// search.global: the screens and scrollback of every live session in one
// request. The registry is held only to list the sessions; the search runs
// on their screens without it.

#include "pemu/engine/control/search_global.hpp"

#include <algorithm>
#include <compare>
#include <memory>
#include <vector>

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/global_search/global_search.hpp"
#include "pemu/engine/global_search/transcript_cache.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/proto/search/search.hpp"

namespace pemu::engine::control {

namespace {

// Each instance keeps its own handle to the session's shared state, so the search can still reach
// the screen once the registry lock is released.
class LiveScreen final : public global_search::SearchScreen {
  public:
    LiveScreen(SharedHandle shared, bool remote) : shared_(std::move(shared)), remote_(remote) {}
    void with_screen(const std::function<void(const term::HeadlessScreen&)>& pass) const override {
        // The screen stays locked for the whole callback, so the pass reads one consistent state.
        // The callback must not try to lock this same screen again.
        auto guard = shared_->screen.lock();
        pass(*guard);
    }
    bool remote() const override { return remote_; }

  private:
    SharedHandle shared_;
    bool remote_;
};

}  // namespace

MethodResult search_global(const HandlerContext& server, const proto::GlobalSearchParams& request) {
    std::vector<proto::SessionRecord> records;
    std::vector<global_search::SearchSession> sessions;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        const Registry& registry = **guard;
        records = registry.records();
        // Dropped before the sort, so notes sessions and archived ones reach neither list given to
        // the search.
        std::erase_if(records, [](const proto::SessionRecord& r) {
            return r.kind.id == Registry::notes_agent || r.archived_at.has_value();
        });
        // Newest first; NaN and equal times keep a fixed order.
        std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
            // The sort needs a strict weak ordering, which a plain > on doubles does not give once
            // a NaN is present. With times 1000 and 3000, the 3000 record comes first.
            return std::strong_order(a.updated_at.millis, b.updated_at.millis) > 0;
        });
        for (const auto& record : records) {
            auto session = engine_session(registry.get(record.id.value));
            // The record stays in the list even without an engine session, so the two lists can
            // differ in length: three records with one engine session give three records and one
            // screen.
            if (!session) continue;
            sessions.push_back(global_search::SearchSession{
                record.id,
                std::make_shared<LiveScreen>(session->shared(), record.host.has_value())});
        }
    }
    return encode(global_search::search(
        request, sessions, records,
        &global_search::TranscriptCache::instance(server.environment().home)));
}

}  // namespace pemu::engine::control
