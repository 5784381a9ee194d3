// Title sources by number, and the session ids the registry still refers to.

#include "pemu/proto/session/session_record.hpp"

namespace pemu::proto {

// The range check comes before the cast, so 7 is cast while 8 and -1 give unknown.
TitleSource title_source_from_integer(std::int64_t value) {
    if (value >= 0 && value <= 7) return static_cast<TitleSource>(value);
    return TitleSource::unknown;
}

// Gathers the union of all five sources; an id found in several appears once.
std::set<std::string> referenced_session_ids(const SessionIdSources& sources) {
    std::set<std::string> ids;
    for (const SessionId& id : sources.stored) ids.insert(std::string(id.value));
    for (const SessionId& id : sources.live) ids.insert(std::string(id.value));
    for (const SessionId& id : sources.pending_launch) ids.insert(std::string(id.value));
    for (const SessionRecord& record : sources.recently_closed)
        ids.insert(std::string(record.id.value));
    // Entries that could not be read as records still count through their raw "id", provided it is
    // a string. Without this step their ids would look unreferenced.
    for (const json::Value& entry : sources.unreadable_entries) {
        if (const json::Value* id = entry.find("id")) {
            if (const std::string* text = id->if_string()) ids.insert(*text);
        }
    }
    return ids;
}

}  // namespace pemu::proto
