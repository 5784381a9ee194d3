// What one client's slow work on a session leaves free for the others: a
// process-table read or a preferences file that takes its time never holds
// up another client's look at the registry.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "control_fixture.hpp"
#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/session/process_facts_reader.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/process/process_facts.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/paths.hpp"

namespace pemu::engine::control {
namespace {

using namespace std::chrono_literals;

// A process table that answers only when the test lets it.
struct SlowTable {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool entered = false;
    static inline bool released = false;

    static platform::Result<proto::ProcessFacts> read(const proto::ProcessIdentity&,
                                                      platform::Deadline) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, 30s, [] { return released; });
        return platform::fail(platform::ErrorKind::timed_out, "the stand-in table was slow");
    }
    static bool wait_entered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [] { return entered; });
    }
    static void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

class LockScope : public test::ServerFixture {
protected:
    // A server whose registry knows the agent catalog, so that it can start
    // a shell.
    void SetUp() override {
        const std::string catalog = pemu::test::source_dir() + "/pemu-engine/manifests";
        auto loaded = detect::ManifestEngine::load_dirs(std::span<const std::string>(&catalog, 1));
        ASSERT_TRUE(loaded) << loaded.error();
        registry = make_registry((root.path() / "state.json").string(),
                                 std::make_shared<const detect::ManifestEngine>(std::move(loaded->engine)));
        auto built = ControlServer::create(registry, root.path() / "run" / "daemon.sock").value();
        server = SharedServer(std::move(built));
        auto bound = server->bind();
        ASSERT_TRUE(bound.has_value()) << bound.error().message;
        listener = std::move(*bound);
        acceptor = std::thread([this] { run_accept_loop(server, listener); });
    }
    // A live shell's id.
    std::string spawn_shell(test::Client& owner) {
        const json::Value spawned =
            owner.call(R"({"id":1,"method":"session.spawn","params":{"kind":"shell","cwd":"/"}})");
        const json::Value* ok = test::member(spawned, "ok");
        EXPECT_NE(ok, nullptr) << json::to_text(spawned);
        const json::Value* id_value = ok ? test::member(*ok, "id") : nullptr;
        return id_value != nullptr && id_value->is_string() ? id_value->as_string() : std::string();
    }
    void TearDown() override {
        SlowTable::release();
        ProcessFactsReader::set_table_reader_for_test(nullptr);
        test::ServerFixture::TearDown();
    }
};

TEST_F(LockScope, ASlowProcessTableDoesNotHoldUpAnotherClientsList) {
    test::Client owner(socket());
    const std::string id = spawn_shell(owner);
    ASSERT_FALSE(id.empty());

    ProcessFactsReader::set_table_reader_for_test(&SlowTable::read);
    test::Client inspector(socket());
    inspector.send_line(R"({"id":2,"method":"session.process_info","params":{"sessionID":")" + id +
                        R"("}})");
    ASSERT_TRUE(SlowTable::wait_entered());

    // The inspection is still inside the table: the list is answered anyway.
    test::Client lister(socket());
    const json::Value listed = lister.call(R"({"id":3,"method":"session.list"})");
    ASSERT_NE(test::member(listed, "ok"), nullptr) << json::to_text(listed);
    // So is a read of the same session's screen.
    const json::Value screen = lister.call(
        R"({"id":4,"method":"session.read_screen","params":{"sessionID":")" + id + R"("}})");
    EXPECT_NE(test::member(screen, "ok"), nullptr) << json::to_text(screen);

    SlowTable::release();
    const json::Value inspected = inspector.read_json();
    EXPECT_EQ(test::answer_id(inspected), 2U);
    EXPECT_EQ(test::error_code(inspected), "process_facts_timeout") << json::to_text(inspected);

    owner.call(R"({"id":5,"method":"session.kill","params":{"sessionID":")" + id + R"("}})");
}

// A preferences file that cannot be read yet: a pipe nobody writes into.
// Whoever opens it for reading waits until `answer` gives it its text.
class SlowPreferences {
  public:
    explicit SlowPreferences(const std::filesystem::path& folder) : path_(folder / "prefs.json") {
        std::filesystem::create_directories(folder);
        EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    }
    // A test that stopped early still lets the waiting reader go.
    ~SlowPreferences() {
        if (!answered_) answer("");
    }

    // Whether a reader is waiting on the pipe within 30 s.
    bool wait_reader() {
        for (int i = 0; i < 3000 && writer_ < 0; ++i) {
            writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer_ < 0) ::usleep(10'000);
        }
        return writer_ >= 0;
    }
    void answer(std::string_view text) {
        answered_ = true;
        if (writer_ < 0 && !wait_reader()) return;
        if (!text.empty()) {
            EXPECT_EQ(::write(writer_, text.data(), text.size()),
                      static_cast<ssize_t>(text.size()));
        }
        ::close(writer_);
        writer_ = -1;
        // A later read finds an ordinary file.
        std::filesystem::remove(path_);
    }

  private:
    std::filesystem::path path_;
    int writer_ = -1;
    bool answered_ = false;
};

TEST_F(LockScope, ASlowPreferencesReadDoesNotHoldUpAnotherClientsList) {
    test::Client owner(socket());
    const std::string id = spawn_shell(owner);
    ASSERT_FALSE(id.empty());

    const std::filesystem::path support = root.path() / "support";
    pemu::test::EnvVar app_support("PEMUTAL_APP_SUPPORT", support.string());
    SlowPreferences prefs(support);

    // The agent's rename asks whether agents may name sessions.
    test::Client agent(socket());
    agent.send_line(R"({"id":2,"method":"session.rename","params":{"sessionID":")" + id +
                    R"(","title":"fix-the-build","by":"agent"}})");
    ASSERT_TRUE(prefs.wait_reader());

    // The rename still waits for the preferences: the registry is free.
    test::Client lister(socket());
    const json::Value listed = lister.call(R"({"id":3,"method":"session.list"})");
    ASSERT_NE(test::member(listed, "ok"), nullptr) << json::to_text(listed);
    const json::Value seen = lister.call(
        R"({"id":4,"method":"session.mark_seen","params":{"sessionID":")" + id + R"("}})");
    EXPECT_NE(test::member(seen, "ok"), nullptr) << json::to_text(seen);

    prefs.answer(R"({"agentsNameSessions":false})");
    const json::Value renamed = agent.read_json();
    EXPECT_EQ(test::answer_id(renamed), 2U);
    const json::Value* ok = test::member(renamed, "ok");
    ASSERT_NE(ok, nullptr) << json::to_text(renamed);
    const json::Value* reason = test::member(*ok, "reason");
    ASSERT_TRUE(reason != nullptr && reason->is_string()) << json::to_text(renamed);
    EXPECT_EQ(reason->as_string(), "namingOff");

    owner.call(R"({"id":5,"method":"session.kill","params":{"sessionID":")" + id + R"("}})");
}

}  // namespace
}  // namespace pemu::engine::control
