#include "pemu/engine/registry/registry.hpp"

namespace pemu::engine {

void Registry::insert(proto::SessionRecord record) {
    std::string id = record.id.value;
    records_.insert_or_assign(std::move(id), std::move(record));
}

bool Registry::is_note(std::string_view id) const {
    auto it = records_.find(id);
    return it != records_.end() && it->second.kind.id == notes_agent;
}

std::optional<proto::SessionRecord> Registry::record(std::string_view id) const {
    auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

std::vector<proto::SessionRecord> Registry::records() const {
    std::vector<proto::SessionRecord> out;
    out.reserve(records_.size());
    for (const auto& [id, record] : records_) out.push_back(record);
    return out;
}

bool Registry::apply_hook_report(std::string_view id, const hooks::ParsedHook& report) {
    auto it = records_.find(id);
    if (it == records_.end()) return false;
    proto::SessionRecord& record = it->second;
    const hooks::HookMetadata& meta = report.metadata();
    bool changed = false;
    auto take = [&changed](std::optional<std::string>& field, const std::optional<std::string>& value) {
        if (value && field != value) {
            field = value;
            changed = true;
        }
    };
    take(record.agent_session_id, meta.agent_session_id);
    take(record.transcript_path, meta.transcript_path);
    return changed;
}

void Registry::set_live(std::string_view id, bool live) {
    if (live) {
        live_.emplace(id);
    } else if (auto it = live_.find(id); it != live_.end()) {
        live_.erase(it);
    }
}

SharedRegistry make_registry() { return std::make_shared<RegistryMutex>("registry"); }

}  // namespace pemu::engine
