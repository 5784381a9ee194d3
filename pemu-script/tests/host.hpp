#pragma once
// A Host as an embedder writes one: it records what the script asked for.
#include <chrono>
#include <algorithm>
#include <memory>
#include <thread>

#include "pemu/script/runtime.hpp"

namespace pemu::script::test {

struct Record {
  std::vector<std::pair<Level, std::string>> logs;
  std::vector<Notification> notes;
  std::vector<GrantRequest> grants;
  bool grant_answer = true;
  std::chrono::milliseconds notify_delay{0};
};

class RecordingHost final : public Host {
 public:
  explicit RecordingHost(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  std::expected<json::Value, HostError> request(std::string_view, const json::Value&, Duration) override {
    return std::unexpected(HostError{"offline", "no daemon in this test"});
  }
  void notify(const Notification& n) override {
    std::this_thread::sleep_for(r_->notify_delay);
    r_->notes.push_back(n);
  }
  void log(Level level, std::string_view text) override { r_->logs.emplace_back(level, std::string(text)); }
  std::string context() override { return "test"; }
  bool grant(const GrantRequest& req) override {
    r_->grants.push_back(req);
    return r_->grant_answer;
  }

 private:
  std::shared_ptr<Record> r_;
};

// A runtime with a recording host; `record` sees what it did.
struct Fixture {
  std::shared_ptr<Record> record = std::make_shared<Record>();
  Runtime runtime;

  explicit Fixture(Options o = {})
      : runtime(*Runtime::create(std::make_unique<RecordingHost>(record), std::move(o))) {}

  // The one line a snippet printed (the last log entry).
  std::string print_of(std::string_view code) {
    auto r = runtime.load_source(code, "t.lua");
    if (!r) return "error: " + r.error();
    return record->logs.empty() ? "<nothing>" : record->logs.back().second;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& [l, t] : record->logs) out.push_back(t);
    return out;
  }
};

// Runs the embedder's loop on the real clock for `span` or until nothing
// is due.
inline void drive(Runtime& rt, Duration span) {
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    auto next = rt.next_timer();
    if (!next) return;
    std::this_thread::sleep_until(std::min(*next, end));
    rt.run_timers(Clock::now());
  }
}

}  // namespace pemu::script::test
