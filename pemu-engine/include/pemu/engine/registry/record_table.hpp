#pragma once
// The registry's stored session records, by id. Reading is free; every
// change goes through a call that notes the record's id as changed, so the
// registry watcher looks only at the records that moved since its last
// pass instead of comparing every record on every pass. A change that
// bypassed the note would be an event lost, so the table hands out no
// mutable access that does not note.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "pemu/proto/session/session_record.hpp"

namespace pemu::engine {

class RecordTable {
  public:
    using Map = std::map<std::string, proto::SessionRecord, std::less<>>;
    using const_iterator = Map::const_iterator;

    const_iterator begin() const noexcept { return records_.begin(); }
    const_iterator end() const noexcept { return records_.end(); }
    const_iterator find(std::string_view id) const { return records_.find(id); }
    bool contains(std::string_view id) const { return records_.contains(id); }
    std::size_t size() const noexcept { return records_.size(); }

    // The record to change in place, noted as changed; none for an unknown id.
    proto::SessionRecord* edit(std::string_view id) {
        auto it = records_.find(id);
        if (it == records_.end()) return nullptr;
        note(it->first);
        return &it->second;
    }
    // Adds or replaces the record under its id.
    void put(proto::SessionRecord record) {
        std::string id = record.id.value;
        note(id);
        records_.insert_or_assign(std::move(id), std::move(record));
    }
    // A removal is noted too, so that whoever remembers the record forgets it.
    void erase(std::string_view id) {
        auto it = records_.find(id);
        if (it == records_.end()) return;
        note(it->first);
        records_.erase(it);
    }

    // The ids changed (or removed) since the last take, in id order.
    std::set<std::string, std::less<>> take_changed() { return std::exchange(changed_, {}); }

  private:
    void note(const std::string& id) { changed_.insert(id); }

    Map records_;
    std::set<std::string, std::less<>> changed_;
};

}  // namespace pemu::engine
