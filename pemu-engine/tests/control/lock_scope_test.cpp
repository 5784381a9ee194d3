// What one client's slow work on a session leaves free for the others: a
// process-table read that takes its time never holds up another client's
// look at the registry.

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/session/process_facts_reader.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/process/process_facts.hpp"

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
    void TearDown() override {
        SlowTable::release();
        ProcessFactsReader::set_table_reader_for_test(nullptr);
        test::ServerFixture::TearDown();
    }
};

TEST_F(LockScope, ASlowProcessTableDoesNotHoldUpAnotherClientsList) {
    test::Client owner(socket());
    const json::Value spawned =
        owner.call(R"({"id":1,"method":"session.spawn","params":{"kind":"shell","cwd":"/"}})");
    const json::Value* ok = test::member(spawned, "ok");
    ASSERT_NE(ok, nullptr) << json::to_text(spawned);
    const json::Value* id_value = test::member(*ok, "id");
    ASSERT_TRUE(id_value != nullptr && id_value->is_string());
    const std::string id = id_value->as_string();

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

}  // namespace
}  // namespace pemu::engine::control
