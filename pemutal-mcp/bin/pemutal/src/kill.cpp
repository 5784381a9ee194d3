// `pemutal kill` and `pemutal session close`: stop a session and remove its
// record, after checking that the caller may release it.

#include "pemu/json/json.hpp"
#include "pemu/pemutal/sessions.hpp"
#include "pemu/pemutal/verbs.hpp"
#include "session_parts.hpp"

namespace pemu::pemutal::verbs {

// The path holds the words the verb was called by, so one body can serve several spellings. It
// selects the options to parse and also builds the usage line: {"session", "close"} gives "usage:
// pemutal session close TARGET".
Outcome kill_as(std::span<const std::string_view> path, Args args) {
    auto parsed_or = parse(path, args);
    if (!parsed_or) return std::unexpected(std::move(parsed_or.error()));
    if (std::holds_alternative<HelpShown>(*parsed_or)) return {};
    const Parsed& parsed = std::get<Parsed>(*parsed_or);

    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    if (parsed.positionals.empty()) {
        std::string usage = "usage: pemutal";
        for (const std::string_view word : path) {
            usage += ' ';
            usage += word;
        }
        return std::unexpected(CliError::failure(usage + " TARGET"));
    }
    auto found = resolve_session(parsed.positionals.front(), *list);
    if (!found) return std::unexpected(std::move(found.error()));
    const proto::SessionRecord& record = **found;
    const std::string id = record.id.value;
    const bool keep = parsed.has("--keep");

    // Asked before either request, so a caller who may not release the session changes nothing.
    if (auto allowed = authorize_release(record); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    // One parameter object serves both the kill and the removal.
    const json::Value target(json::Object{{"sessionID", json::Value(id)}});
    if (auto killed = request("session.kill", target, std::chrono::seconds(10)); !killed) {
        // A session that has already ended can still be removed.
        if (record.status.which != proto::SessionStatus::Case::exited) {
            return std::unexpected(std::move(killed.error()));
        }
    }
    // Removal comes only after the kill was accepted or the session had already ended. With --keep
    // the record stays, and the JSON answer says "removed": false.
    if (!keep) {
        if (auto removed = request("session.remove", target, std::chrono::seconds(10)); !removed) {
            return std::unexpected(std::move(removed.error()));
        }
    }
    if (parsed.has("--json")) {
        print_json(json::Value(json::Object{
            {"id", json::Value(id)}, {"ok", json::Value(true)}, {"removed", json::Value(!keep)}}));
    } else {
        const std::string line = "killed " + id + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    return {};
}

}  // namespace pemu::pemutal::verbs
