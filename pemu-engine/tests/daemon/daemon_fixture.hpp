#pragma once
// A real `pemutald-svc` for one test, with a fresh home and support folder,
// and the requests the daemon tests make over its socket. Held sessions
// outlive a daemon by design, so the fixture ends them with the test.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/control_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/shell_words.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/daemon.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::control::test {

inline const std::string daemon_program = pemu::test::binary_dir() + "/bin/pemutald-svc";

inline std::string text_of(const json::Value* value) {
    const std::string* text = value != nullptr ? value->if_string() : nullptr;
    return text != nullptr ? *text : std::string();
}

inline std::int64_t int_of(const json::Value* value) {
    const json::Number* number = value != nullptr ? value->if_number() : nullptr;
    if (number == nullptr) return -1;
    return number->is_u64() ? static_cast<std::int64_t>(number->u64()) : number->i64();
}

inline std::string quoted(const std::string& text) { return json::to_text(json::Value(text)); }

// {"sessionID":<id><rest>}, `rest` being more members with their commas.
inline std::string with_session(const std::string& id, const std::string& rest = "") {
    return "{\"sessionID\":" + quoted(id) + rest + "}";
}

// The stand-in for an AI agent: it logs its argv, cwd and what it is sent
// to $FAKE_AGENT_LOG.
inline const std::string fake_agent_program =
    pemu::test::binary_dir() + "/pemu-engine/probe/fake-agent";

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The shipped manifest `name` (of the agent whose program is `binary`), played
// by the fake agent (at `program`: a copy, where the manifest goes to a host
// whose account cannot reach the build tree), written into `folder`.
inline void write_fake_manifest(const std::filesystem::path& folder, const std::string& name,
                                const std::string& binary,
                                const std::string& program = fake_agent_program) {
    std::filesystem::create_directories(folder);
    std::string manifest = read_file(pemu::test::binary_dir() + "/bin/manifests/" + name);
    const std::string from = "\"binary\": " + json::to_text(json::Value(binary));
    const auto at = manifest.find(from);
    ASSERT_NE(at, std::string::npos) << name;
    manifest.replace(at, from.size(), "\"binary\": " + json::to_text(json::Value(program)));
    std::ofstream(folder / name) << manifest;
}

// The built Claude Code manifest with the fake agent as its program, into
// `folder` (a PEMU_MANIFESTS_DIR).
inline void write_fake_claude_manifest(const std::filesystem::path& folder,
                                       const std::string& program = fake_agent_program) {
    write_fake_manifest(folder, "claude-code.json", "claude", program);
}

// Kills every process named by a pid file below `holders`.
inline void end_held_sessions(const std::filesystem::path& holders) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(holders, ec)) {
        if (entry.path().extension() != ".pid") continue;
        std::ifstream in(entry.path());
        long pid = 0;
        if (in >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

// The one-letter state of a process ('T' stopped, 'S' sleeping), or none
// once it is gone.
inline std::optional<char> process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X') return std::nullopt;
    return state;
}

// Subscribes to the event kinds and waits for the answer, so nothing
// published after this returns is missed.
inline void subscribe(control::test::Client& subscriber, const std::vector<std::string>& kinds) {
    std::string list;
    for (const auto& kind : kinds) list += (list.empty() ? "" : ",") + quoted(kind);
    subscriber.send_line(R"({"id":1,"method":"events.subscribe","params":{"kinds":[)" + list + "]}}");
    while (auto line = subscriber.read_line(std::chrono::seconds(30))) {
        auto value = json::parse(*line);
        if (value && control::test::member(*value, "id") != nullptr) return;
    }
    ADD_FAILURE() << "no answer to events.subscribe";
}
inline void subscribe(control::test::Client& subscriber, const std::string& kind) {
    subscribe(subscriber, std::vector<std::string>{kind});
}

// Reads events until one matches; none when the stream runs dry first.
inline std::optional<json::Value> next_event(control::test::Client& subscriber,
                                             const std::function<bool(const json::Value&)>& wanted) {
    while (auto line = subscriber.read_line(std::chrono::seconds(30))) {
        auto value = json::parse(*line);
        if (value && control::test::member(*value, "event") != nullptr && wanted(*value)) return *value;
    }
    return std::nullopt;
}

class DaemonTest : public ::testing::Test {
  protected:
    explicit DaemonTest(std::string_view stem) : root(stem) {}

    pemu::test::TempDir root;
    std::filesystem::path home = root.path() / "home";
    std::filesystem::path support = root.path() / "as";
    std::string socket = (support / "daemon.sock").string();
    std::unique_ptr<pemu::test::DaemonRun> run;
    // The program SetUp and restart start.
    std::string daemon_binary = daemon_program;

    // What the daemon of SetUp starts with; bash as the login shell.
    virtual void configure(pemu::test::DaemonRun::Options& options) {
        options.env["SHELL"] = "/bin/bash";
    }

    // Puts `folders` first on the daemon's search PATH, the way a person's
    // login profile does. The daemon searches its login shell's PATH before
    // the one it was started with, and the system's profile sets that PATH
    // anew (Debian's /etc/profile does), so a folder put first in the
    // daemon's environment alone lands behind /usr/bin, and a program
    // installed there shadows the test's stand-in. The start files of bash,
    // zsh and the POSIX shells are written, as the user database, not SHELL,
    // names the login shell; each call writes them anew. The started PATH
    // leads with the folders too, for a login shell that gives none, and
    // goes on with `rest` (the test's own PATH unless given).
    void put_first_on_path(pemu::test::DaemonRun::Options& options,
                           const std::vector<std::filesystem::path>& folders,
                           std::optional<std::string> rest = std::nullopt) {
        std::string first;
        for (const auto& folder : folders) first += folder.string() + ":";
        if (!rest) {
            const char* path = std::getenv("PATH");
            rest = path != nullptr ? path : "/usr/bin:/bin";
        }
        options.env["PATH"] = first + *rest;
        std::filesystem::create_directories(home);
        for (const char* file : {".profile", ".bash_profile", ".zprofile"}) {
            pemu::test::write_file(
                home / file,
                "PATH=" + pemu::platform::shell_quote(first) + "\"$PATH\"\nexport PATH\n", 0644);
        }
    }

    void SetUp() override {
        std::filesystem::create_directories(home);
        pemu::test::DaemonRun::Options options;
        configure(options);
        run = std::make_unique<pemu::test::DaemonRun>(daemon_binary, home, support, std::move(options));
        ASSERT_TRUE(run->wait_serving()) << run->err();
    }

    void TearDown() override {
        run.reset();
        end_held_sessions(support / "holders");
    }

    // Stops the daemon and starts a new one with the same folders and settings.
    void restart() {
        run.reset();
        pemu::test::DaemonRun::Options options;
        configure(options);
        run = std::make_unique<pemu::test::DaemonRun>(daemon_binary, home, support, std::move(options));
        ASSERT_TRUE(run->wait_serving()) << run->err();
    }

    // One request on a connection of its own; the whole answer, awaited
    // for `limit` at most.
    json::Value call(std::string_view method, std::optional<std::string> params,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        control::test::Client client(socket);
        std::string line = "{\"id\":" + std::to_string(next_id_++) +
                           ",\"method\":" + quoted(std::string(method));
        if (params) line += ",\"params\":" + *params;
        line += "}";
        return client.call(line, limit);
    }

    // Inspections only try the registry: while another thread holds it the
    // daemon answers "..._busy" at once, and the question is asked again.
    json::Value ask_until_free(std::string_view method, const std::string& params) {
        json::Value answer = call(method, params);
        for (int i = 0; i < 100 && control::test::error_code(answer).ends_with("_busy"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            answer = call(method, params);
        }
        return answer;
    }

    // The request's result; a failure to answer one fails the test.
    json::Value ok(std::string_view method, std::string params) {
        json::Value answer = call(method, std::move(params));
        const json::Value* result = control::test::member(answer, "ok");
        EXPECT_NE(result, nullptr) << method << ": " << json::to_text(answer);
        return result != nullptr ? *result : json::Value();
    }

    std::string spawn_shell(const std::string& extra = "") {
        return text_of(control::test::member(
            ok("session.spawn", R"({"kind":"shell","cwd":"/")" + extra + "}"), "id"));
    }

    json::Value screen(const std::string& id) { return ok("session.read_screen", with_session(id)); }
    std::string screen_text(const std::string& id) {
        return text_of(control::test::member(screen(id), "text"));
    }
    bool screen_shows(const std::string& id, const std::string& text,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return pemu::test::eventually(
            [&] { return screen_text(id).find(text) != std::string::npos; }, limit);
    }

    void type(const std::string& id, const std::string& text, bool submit = true) {
        ok("session.send_text", with_session(id, ",\"text\":" + quoted(text) +
                                                     ",\"submit\":" + (submit ? "true" : "false")));
    }

    // The shell's `$$`, which it prints after `marker=`; empty when it
    // never shows.
    std::string shell_pid(const std::string& id, const std::string& marker) {
        type(id, "echo " + marker + "=$$");
        const std::regex printed(marker + "=([0-9]+)");
        std::string pid;
        pemu::test::eventually(
            [&] {
                std::smatch found;
                const std::string text = screen_text(id);
                if (!std::regex_search(text, found, printed)) return false;
                pid = found[1];
                return true;
            },
            std::chrono::seconds(60));
        return pid;
    }

    // The record as session.list shows it; none when it is not listed.
    std::optional<json::Value> listed(const std::string& id) {
        const json::Value list = ok("session.list", "{}");
        const json::Value* sessions = control::test::member(list, "sessions");
        if (sessions == nullptr || sessions->if_array() == nullptr) return std::nullopt;
        for (const json::Value& record : *sessions->if_array()) {
            if (text_of(control::test::member(record, "id")) == id) return record;
        }
        return std::nullopt;
    }

    std::size_t session_count() {
        const json::Value list = ok("session.list", "{}");
        const json::Value* sessions = control::test::member(list, "sessions");
        return sessions != nullptr && sessions->if_array() ? sessions->if_array()->size() : 0;
    }

  private:
    std::uint64_t next_id_ = 1;
};

}  // namespace pemu::engine::control::test
