// Script events from the daemon's session records and events.
#include "pemu/script/events.hpp"

#include "pemu/proto/session/agent_kind.hpp"

namespace pemu::script::events {

namespace {

// A missing field and one that isn't a string both give nullopt, so callers need no type check of
// their own.
std::optional<std::string> string_field(const json::Value& record, std::string_view key) {
  const json::Value* v = record.find(key);
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// A missing key becomes null, so an event's payload keeps the same set of keys.
json::Value copied(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  return v ? *v : json::Value();
}

json::Value or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

}  // namespace

// Status comes as a plain string or as an object whose first key names it: {"exited": {...}} gives
// "exited". The result is a view of a literal and not of the record, so it outlives the record.
std::string_view status_kind(const json::Value& record) {
  const json::Value* status = record.find("status");
  std::string_view name;
  if (status && status->is_string()) {
    name = status->as_string();
  } else if (status && status->is_object() && !status->as_object().empty()) {
    name = status->as_object().begin()->first;
  }
  if (name == "starting") return "starting";
  if (name == "working") return "working";
  if (name == "needsInput") return "needs_input";
  if (name == "idle") return "idle";
  if (name == "exited") return "exited";
  return "unknown";
}

// An absent kind and one that can't be read as an AgentKind both give an empty string.
std::string kind_id(const json::Value& record) {
  const json::Value* kind = record.find("kind");
  if (!kind) return {};
  auto k = record::read_value<proto::AgentKind>(*kind);
  return k ? k->id : std::string();
}

// Takes the values that updated compares. A missing title counts as empty, while cwd and program
// keep missing and empty apart.
Seen seen(const json::Value& record) {
  Seen s;
  s.title = string_field(record, "title").value_or("");
  s.cwd = string_field(record, "terminalCwd");
  s.program = string_field(record, "foregroundProgram");
  s.status = status_kind(record);
  return s;
}

// Remembers sessions without reporting them, so their next update is compared with this state
// instead of counting as session.created.
void Deriver::seed(const json::Array& sessions) {
  for (const auto& record : sessions)
    if (auto id = string_field(record, "id")) seen_[*id] = seen(record);
}

// Compares a record with the state remembered for its id and returns the differences in a fixed
// order: title, cwd, program, status, exit. A record without a string id is ignored.
std::vector<ScriptEvent> Deriver::updated(const json::Value& record) {
  auto id = string_field(record, "id");
  if (!id) return {};
  const std::string kind = kind_id(record);
  Seen now = seen(record);
  std::optional<Seen> before;
  if (auto it = seen_.find(*id); it != seen_.end()) {
    // The new state replaces the old one before comparing, so a change is reported once; before
    // keeps the old values for the from fields.
    before = std::move(it->second);
    it->second = now;
  } else {
    seen_.emplace(*id, now);
  }
  auto payload = [&](json::Object extra) {
    extra.insert_or_assign("session", record);
    extra.insert_or_assign("kind", kind);
    return json::Value(std::move(extra));
  };
  std::vector<ScriptEvent> out;
  // The first sight of an id gives only session.created, even if the session has already exited;
  // the attached record shows its state.
  if (!before) {
    out.push_back({"session.created", payload({})});
    return out;
  }
  if (before->title != now.title)
    out.push_back({"session.title", payload({{"from", before->title}, {"to", now.title}})});
  // A directory that goes missing gives no event, unlike a program, whose end is reported with a
  // null to.
  if (now.cwd && before->cwd != now.cwd)
    out.push_back({"session.cwd", payload({{"from", or_null(before->cwd)}, {"to", *now.cwd}})});
  if (before->program != now.program)
    out.push_back({"session.program", payload({{"from", or_null(before->program)}, {"to", or_null(now.program)}})});
  if (before->status != now.status) {
    out.push_back({"session.status", payload({{"from", std::string(before->status)}, {"to", std::string(now.status)}})});
    // An exit gives two events, status first. With {"exited": {"_0": {"code": 3}}} as status, the
    // second has code 3 and null for signal and reason.
    if (now.status == "exited") {
      const json::Value* detail = record.find("status");
      detail = detail ? detail->find("exited") : nullptr;
      detail = detail ? detail->find("_0") : nullptr;
      const json::Value none;
      const json::Value& d = detail ? *detail : none;
      out.push_back({"session.exited",
                     payload({{"code", copied(d, "code")}, {"signal", copied(d, "signal")}, {"reason", copied(d, "reason")}})});
    }
  }
  return out;
}

// Only session.updated can give several events; a daemon event not named here gives an empty list.
std::vector<ScriptEvent> Deriver::derive(std::string_view daemon_event, json::Value params) {
  if (daemon_event == "session.updated") return updated(params);
  std::vector<ScriptEvent> out;
  if (daemon_event == "session.removed") {
    // The id has to be read before params is moved into the event. Once forgotten, a session that
    // is updated again counts as created.
    if (auto id = string_field(params, "id")) seen_.erase(*id);
    out.push_back({"session.removed", std::move(params)});
  } else if (daemon_event == "session.bell") {
    out.push_back({"session.bell", json::Object{{"session_id", copied(params, "sessionId")}}});
  } else if (daemon_event == "session.notification") {
    out.push_back({"session.notification", json::Object{{"session_id", copied(params, "sessionId")},
                                                        {"title", copied(params, "title")},
                                                        {"body", copied(params, "body")}}});
  } else if (daemon_event == "workspace.updated" || daemon_event == "schedule.updated") {
    out.push_back({std::string(daemon_event), std::move(params)});
  }
  return out;
}

}  // namespace pemu::script::events
