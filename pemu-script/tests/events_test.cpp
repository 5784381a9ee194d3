// Deriving script events from a recorded sequence of daemon events.
#include <gtest/gtest.h>

#include <fstream>

#include "pemu/json/json.hpp"
#include "pemu/script/events.hpp"
#include "pemu/test/paths.hpp"

namespace pemu::script::events {
namespace {

// "name from→to" per event, the fields that tell one event from another.
std::string brief(const ScriptEvent& e) {
  std::string out = e.name;
  // The keys are tried in this fixed order, so the text does not depend on how the payload is laid
  // out. A missing key is left out while a null one is printed: "from=null" says that the field
  // was there without a value.
  for (const char* key : {"from", "to", "code", "signal", "reason", "session_id", "kind"}) {
    if (const json::Value* v = e.payload.find(key)) out += std::string(" ") + key + "=" + json::to_text(*v);
  }
  return out;
}

TEST(Deriver, RecordedSequence) {
  std::ifstream in(pemu::test::test_data_dir() + "/session_updates.jsonl");
  ASSERT_TRUE(in);
  Deriver d;
  // Starts with no known sessions, so the first session in the recording has to be announced as
  // created.
  d.seed({});
  std::vector<std::string> got;
  std::string line;
  while (std::getline(in, line)) {
    auto event = json::parse(line);
    ASSERT_TRUE(event) << line;
    const json::Value* method = event->find("method");
    const json::Value* params = event->find("params");
    // Stops at a malformed line, since both pointers are dereferenced next. One daemon event may
    // give several script events or none, and they are joined in order.
    ASSERT_TRUE(method && params && method->is_string()) << line;
    for (const auto& e : d.derive(method->as_string(), *params)) got.push_back(brief(e));
  }
  // The comparison covers the whole list, so a missing, extra or reordered event fails. The change
  // of status to exited has to come before session.exited.
  const std::vector<std::string> want = {
      R"(session.created kind="claude-code")",
      R"(session.program from=null to="claude" kind="claude-code")",
      R"(session.program from="claude" to=null kind="claude-code")",
      R"(session.status from="working" to="needs_input" kind="claude-code")",
      R"(session.title from="fix" to="done" kind="claude-code")",
      R"(session.cwd from=null to="/a" kind="claude-code")",
      R"(session.status from="needs_input" to="working" kind="claude-code")",
      R"(session.status from="working" to="exited" kind="claude-code")",
      R"(session.exited code=3 signal=null reason="exited" kind="claude-code")",
      R"(session.bell session_id=null)",
      R"(session.removed reason="closed")",
      R"(session.created kind="generic")",
  };
  EXPECT_EQ(got, want);
}

TEST(Deriver, SeedingMakesNoEventsAndStatusKinds) {
  Deriver d;
  // The second entry has no id. Neither it nor the identical updates below may produce an event.
  d.seed({json::Object{{"id", "s_1"}, {"status", "idle"}}, json::Object{{"status", "idle"}}});
  EXPECT_TRUE(d.updated(json::Object{{"id", "s_1"}, {"status", "idle"}}).empty());
  EXPECT_TRUE(d.updated(json::Object{{"status", "idle"}}).empty());
  // A status that is an object with no content or a number reads as "unknown", while a kind that
  // is not a string reads as empty.
  EXPECT_EQ(status_kind(json::Object{{"status", json::Object{}}}), "unknown");
  EXPECT_EQ(status_kind(json::Object{{"status", 5}}), "unknown");
  EXPECT_EQ(status_kind(json::Object{{"status", "starting"}}), "starting");
  EXPECT_EQ(kind_id(json::Object{{"kind", 5}}), "");
  EXPECT_TRUE(is_known("focus"));
  EXPECT_FALSE(is_known("session.updated"));
}

}  // namespace
}  // namespace pemu::script::events
