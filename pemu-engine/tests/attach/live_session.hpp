/*
 * Starts real bash sessions for the attach tests and keeps them in a map that an attach hub can
 * look into. A test builds a spec with `bash_spec`, hands it to `LiveTable::spawn`, and polls the
 * screen with `shows` before it types or compares. The hub sees the same map through the callback
 * made by `attach_sessions`, so a test that removes or replaces an entry changes what the hub
 * finds next.
 */
#pragma once

// A real direct session (bash on a pseudo-terminal) for the attach tests,
// and a table of live sessions behind a "registry" lock that the hub reaches
// through `LiveAttachSessions`.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pemu/engine/attach/live_sessions.hpp"
#include "pemu/engine/session/session.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::testing {

// The process id keeps test programs that run side by side apart, the counter the sessions within
// one: process 812 gives s_att812_1, then s_att812_2.
inline std::string next_session_id() {
    static int n = 0;
    return "s_att" + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

inline SessionSpec bash_spec(const test::TempDir& folder, std::uint16_t cols = 80,
                             std::uint16_t rows = 24) {
    SessionSpec spec;
    spec.session_id = next_session_id();
    spec.argv = {"/bin/bash", "--norc", "--noprofile", "-i"};
    spec.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                {"TERM", "xterm-256color"},
                {"HOME", folder.path().string()},
                {"PS1", "$ "},
                {"LC_ALL", "C"}};
    spec.cwd = "/";
    spec.cols = cols;
    spec.rows = rows;
    spec.agent_id = "shell";
    spec.log_folder = folder / "logs";
    return spec;
}

inline std::string screen_text(const Session& session) {
    std::string all;
    // Held until the return, so all rows come from one state of the screen. Each row ends in a
    // newline, which lets a search such as "2000\n$" span two rows.
    auto screen = session.shared()->screen.lock();
    for (const auto& line : screen->lines()) all += line + "\n";
    return all;
}

inline bool shows(const Session& session, std::string_view text,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return test::eventually(
        [&] { return screen_text(session).find(text) != std::string::npos; }, limit);
}

// The daemon's live sessions as the hub reaches them: looked up under one
// lock, answered before it is released.
class LiveTable {
  public:
    std::shared_ptr<Session> spawn(const SessionSpec& spec) {
        auto made = Session::spawn(spec, std::make_shared<const detect::ManifestEngine>());
        if (!made) {
            ADD_FAILURE() << made.error().message;
            return nullptr;
        }
        auto session = std::make_shared<Session>(std::move(*made));
        put(spec.session_id, session);
        return session;
    }
    void put(const std::string& id, std::shared_ptr<Session> session) {
        auto table = sessions_.lock();
        (*table)[id] = std::move(session);
    }
    // Ownership moves to the caller, so a last reference is dropped after the lock is released and
    // not under it.
    std::shared_ptr<Session> remove(const std::string& id) {
        auto table = sessions_.lock();
        auto it = table->find(id);
        if (it == table->end()) return nullptr;
        auto out = std::move(it->second);
        table->erase(it);
        return out;
    }
    std::shared_ptr<AttachSessions> attach_sessions() {
        // The callback keeps a plain `this`, so the table must outlive the returned object. `with`
        // runs under the lock, which keeps `remove` out; its pointer is therefore good only during
        // the call, and is null for an unknown id.
        return std::make_shared<LiveAttachSessions>(
            [this](const std::string& id, const std::function<void(const Session*)>& with) {
                auto table = sessions_.lock();
                auto it = table->find(id);
                with(it == table->end() ? nullptr : it->second.get());
            });
    }
    // Runs `body` with the lock held, as connection threads register.
    template <typename Body>
    void locked(Body body) {
        auto table = sessions_.lock();
        body();
    }

  private:
    NamedMutex<std::map<std::string, std::shared_ptr<Session>>> sessions_{"registry"};
};

}  // namespace pemu::engine::testing
