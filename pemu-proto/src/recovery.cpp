/*
 * Works out from a JSON payload whether background work is pending: a task with status "running"
 * or a non-empty cron list gives true, and nullopt means that neither key is present.
 */
#include "pemu/proto/recovery.hpp"

#include "pemu/json/value.hpp"

namespace pemu::proto {

namespace {

// A value that is not an array counts as holding something.
bool non_empty_or_not_array(const json::Value& value) {
    const json::Array* array = value.if_array();
    return !array || !array->empty();
}

}  // namespace

std::optional<bool> claude_pending_work(const json::Value& payload) {
    const json::Value* tasks = payload.find("background_tasks");
    const json::Value* crons = payload.find("session_crons");
    if (!tasks && !crons) return std::nullopt;
    const bool crons_pending = crons && non_empty_or_not_array(*crons);
    if (!tasks) return crons_pending;
    const json::Array* list = tasks->if_array();
    // A background_tasks value that is not an array counts as pending work, whatever the crons
    // say.
    if (!list) return true;
    for (const json::Value& task : *list) {
        const json::Value* status = task.find("status");
        const std::string* text = status ? status->if_string() : nullptr;
        if (text && *text == "running") return true;
    }
    return crons_pending;
}

}  // namespace pemu::proto
