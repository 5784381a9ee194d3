// Restore at start-up with a real holder: a held shell outlives the
// registry that adopted it and is adopted again by the next one, the stored
// status comes back with its detail, and records that nothing runs any more
// are ended by the restart (a note never is).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <span>
#include <string>

#include "held_world.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/session/session.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"

namespace pemu::engine {
namespace restore_test {
namespace {

using namespace std::chrono_literals;
using Case = proto::SessionStatus::Case;
using testing::HeldWorld;

constexpr std::string_view held_id = "s_0000000000a1";
constexpr std::string_view lost_id = "s_0000000000b2";
constexpr std::string_view note_id = "s_0000000000c3";

proto::SessionRecord record_of(std::string_view id, std::string kind, proto::SessionStatus status,
                               const std::string& cwd) {
    proto::SessionRecord record;
    record.id = proto::SessionId{std::string(id)};
    record.kind.id = std::move(kind);
    record.cwd = cwd;
    record.title = std::string(id);
    record.status = status;
    record.created_at = proto::DateMillis::now();
    record.updated_at = proto::DateMillis::now();
    return record;
}

std::string screen_text(const Session& session) {
    auto screen = session.shared()->screen.lock();
    std::string all;
    for (const auto& line : screen->scrollback().lines) all += line + "\n";
    return all;
}

std::shared_ptr<Session> adopted_session(const Registry& registry, std::string_view id) {
    return engine_session(registry.get(id));
}

// The manifests the tree ships; none when they do not load.
Manifests shipped_manifests() {
    const std::string catalog = pemu::test::source_dir() + "/pemu-engine/manifests";
    auto loaded = detect::ManifestEngine::load_dirs(std::span<const std::string>(&catalog, 1));
    EXPECT_TRUE(loaded) << (loaded ? std::string() : loaded.error());
    if (!loaded) return nullptr;
    return std::make_shared<const detect::ManifestEngine>(std::move(loaded->engine));
}

class Restore : public ::testing::Test {
  protected:
    // A shell that prints its process id, then becomes the interactive
    // shell that keeps that id.
    HeldWorld world{"echo started-as=$$; PS1='$ ' exec bash --norc --noprofile",
                    std::string(held_id)};
    std::string folder = world.dir.path().string();
    std::string state = world.dir / "state.json";
    HolderConfig holders{folder, testing::holder_program};
    Manifests manifests = std::make_shared<const detect::ManifestEngine>();
};

TEST_F(Restore, AHeldShellOutlivesItsRegistryAndIsAdoptedAgainWithItsStatus) {
    const auto stat = world.wait_ready();
    ASSERT_TRUE(stat);
    proto::NeedsInputDetail detail;
    detail.kind = proto::NeedsInputKind::question;
    detail.summary = "Which branch should I use?";
    {
        Registry writer(state, manifests);
        auto held =
            record_of(held_id, "shell",
                      proto::SessionStatus::needs_input(proto::NeedsInputKind::question), "/");
        held.needs_input = detail;
        writer.insert(held);
        writer.insert(record_of(lost_id, "shell", proto::SessionStatus::working(), "/"));
        writer.insert(record_of(note_id, "note", proto::SessionStatus::working(), "/"));
        ASSERT_TRUE(writer.persist_now());
    }

    std::string pid;
    {
        Registry first(state, manifests);
        ASSERT_TRUE(first.load());
        EXPECT_EQ(first.restore(holders, folder), std::vector<std::string>{std::string(held_id)});
        const auto session = adopted_session(first, held_id);
        ASSERT_TRUE(session);
        // The stored status and its detail are the session's own at once:
        // its attention store held nothing yet. Only the replayed output can
        // have moved them on already, and then the screen shows it (the
        // pump feeds the screen before it reports), which is read second.
        const proto::SessionStatus at_once = *session->shared()->status.lock();
        const std::optional<proto::NeedsInputDetail> detail_at_once =
            *session->shared()->needs_input.lock();
        if (screen_text(*session).find("started-as=") == std::string::npos) {
            EXPECT_EQ(at_once, proto::SessionStatus::needs_input(proto::NeedsInputKind::question));
            EXPECT_EQ(detail_at_once, detail);
        }

        // The log replays what the shell printed before any daemon looked.
        std::smatch found;
        const std::regex started("started-as=([0-9]+)");
        ASSERT_TRUE(test::eventually(
            [&] {
                const std::string text = screen_text(*session);
                if (!std::regex_search(text, found, started)) return false;
                pid = found[1];
                return true;
            },
            20s))
            << screen_text(*session);

        const auto lost = first.record(lost_id);
        ASSERT_TRUE(lost);
        ASSERT_EQ(lost->status.which, Case::exited);
        EXPECT_EQ(lost->status.exit.reason, proto::ExitReason::daemon_restart);
        EXPECT_FALSE(lost->status.exit.system_restart);
        EXPECT_FALSE(lost->status.exit.code);
        EXPECT_EQ(first.record(note_id)->status.which, Case::working);
        // From here on the record follows the running shell, which the
        // screen now shows at its prompt.
        EXPECT_TRUE(test::eventually([&] {
            const proto::SessionStatus live = *session->shared()->status.lock();
            return first.record(held_id)->status == live;
        }));
        ASSERT_TRUE(first.persist_now());
    }
    // What the next registry finds stored is what the shell was doing.
    std::optional<proto::SessionRecord> persisted;
    {
        Registry reader(state, manifests);
        ASSERT_TRUE(reader.load());
        persisted = reader.record(held_id);
        ASSERT_TRUE(persisted);
    }

    // Dropping the registry let go of the session, not of its program.
    const auto still = world.client().stat();
    ASSERT_TRUE(still) << still.error().display();
    EXPECT_TRUE(still->alive);

    Registry second(state, manifests);
    ASSERT_TRUE(second.load());
    EXPECT_EQ(second.restore(holders, folder), std::vector<std::string>{std::string(held_id)});
    const auto session = adopted_session(second, held_id);
    ASSERT_TRUE(session);
    const proto::SessionStatus adopted = *session->shared()->status.lock();
    const std::optional<proto::NeedsInputDetail> adopted_detail = *session->shared()->needs_input.lock();
    EXPECT_EQ(adopted, persisted->status);
    EXPECT_EQ(adopted_detail, persisted->needs_input);
    // Input waits until the replayed log has shown which keyboard modes the
    // program asked for.
    ASSERT_TRUE(test::eventually(
        [&] { return screen_text(*session).find("started-as=" + pid) != std::string::npos; }, 20s))
        << screen_text(*session);
    std::string refused;
    ASSERT_TRUE(test::eventually(
        [&] {
            auto written = session->write_input("echo again-as=$$\r");
            if (!written) refused = written.error().message;
            return written.has_value();
        },
        20s))
        << refused;
    EXPECT_TRUE(test::eventually(
        [&] { return screen_text(*session).find("again-as=" + pid) != std::string::npos; }, 20s))
        << screen_text(*session);
    EXPECT_EQ(second.record(note_id)->status.which, Case::working);

    // A live session is never adopted twice.
    EXPECT_TRUE(second.restore(holders, folder).empty());
    EXPECT_EQ(second.get(held_id), second.get(held_id));
}

TEST_F(Restore, AHolderWithoutRecordOrCapsuleKeepsRunningAndIsNamed) {
    ASSERT_TRUE(world.wait_ready());
    // A manager's socket is never a session's.
    test::write_file(world.dir / "manager-v2.sock", "");
    Registry registry(state, manifests);
    ASSERT_TRUE(registry.load());
    ::testing::internal::CaptureStderr();
    const auto adopted = registry.restore(holders, folder);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(adopted.empty());
    EXPECT_NE(err.find("pemu-engine: holder recovery " + std::string(held_id) +
                       ": no session record or usable recovery capsule; left running\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("manager-v2"), std::string::npos) << err;
    const auto stat = world.client().stat();
    ASSERT_TRUE(stat);
    EXPECT_TRUE(stat->alive);
    EXPECT_FALSE(registry.is_live(held_id));
}

TEST_F(Restore, ARecoveryCapsuleRebuildsTheMissingRecordAndItIsWrittenAtOnce) {
    ASSERT_TRUE(world.wait_ready());
    // The capsule names an agent this daemon must know.
    const Manifests known = shipped_manifests();
    ASSERT_TRUE(known);
    Registry registry(state, known);
    ASSERT_TRUE(registry.load());
    auto record = record_of(held_id, "shell", proto::SessionStatus::idle(), "/");
    ASSERT_TRUE(write_recovery_capsule(registry.sessions_dir(), record));
    EXPECT_EQ(registry.restore(holders, folder), std::vector<std::string>{std::string(held_id)});
    const auto rebuilt = registry.record(held_id);
    ASSERT_TRUE(rebuilt);
    // The rebuilt title, unless the running shell already named the record
    // after its folder; the status is the running shell's own.
    EXPECT_TRUE(rebuilt->title == "Recovered session" ||
                rebuilt->title_source == proto::TitleSource::terminal)
        << rebuilt->title;
    EXPECT_NE(rebuilt->status.which, Case::exited);
    EXPECT_EQ(rebuilt->resumability, proto::Resumability::live);

    Registry reread(state, known);
    ASSERT_TRUE(reread.load());
    EXPECT_TRUE(reread.record(held_id));
}

// Codex wrote the capsule while it worked in a sub-agent's thread: the
// rebuilt record is bound to the conversation the person started, with the
// root's transcript.
TEST_F(Restore, ARebuiltCodexRecordIsBoundToItsRootThread) {
    ASSERT_TRUE(world.wait_ready());
    const Manifests known = shipped_manifests();
    ASSERT_TRUE(known);
    const std::filesystem::path home = world.dir / "home";
    const std::filesystem::path day = home / ".codex/sessions/2026/04/05";
    std::filesystem::create_directories(day);
    const auto meta = [](const std::string& id, const std::string& extra) {
        return R"({"type":"session_meta","payload":{"id":")" + id + R"(","cwd":"/")" + extra + "}}\n";
    };
    const std::filesystem::path root_file = day / "rollout-a-root.jsonl";
    std::ofstream(root_file) << meta("root", "");
    std::ofstream(day / "rollout-b-child.jsonl")
        << meta("child", R"(,"source":{"subagent":{"thread_spawn":{"parent_thread_id":"root"}}})");

    Registry registry(state, known);
    ASSERT_TRUE(registry.load_with_home(home.string()));
    auto record = record_of(held_id, "codex", proto::SessionStatus::idle(), "/");
    record.agent_session_id = "child";
    record.transcript_path = (day / "rollout-b-child.jsonl").string();
    ASSERT_TRUE(write_recovery_capsule(registry.sessions_dir(), record));
    EXPECT_EQ(registry.restore(holders, folder), std::vector<std::string>{std::string(held_id)});
    const auto rebuilt = registry.record(held_id);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->agent_session_id, "root");
    EXPECT_EQ(rebuilt->transcript_path, root_file.string());

    // The rebuilt record is written at once with its root.
    Registry reread(state, known);
    ASSERT_TRUE(reread.load_with_home(std::nullopt));
    EXPECT_EQ(reread.record(held_id)->agent_session_id, "root");
}

// A held launch that cannot start leaves nothing behind: neither the
// capsule written for it nor a record.
TEST_F(Restore, ASpawnThatCannotStartTakesItsCapsuleAlong) {
    Registry registry(state, manifests);
    SessionSpec spec;
    spec.session_id = "s_0000000000e5";
    spec.argv = {"/bin/bash"};
    spec.cwd = "/";
    spec.agent_id = "shell";
    spec.log_folder = folder;
    spec.holder = holders;
    spec.deferred = true;
    spec.remote = RemoteSessionSpec{};  // refused before anything runs
    spec.remote->host_id = "host";
    auto spawned = registry.spawn(spec, record_of(spec.session_id, "shell",
                                                  proto::SessionStatus::starting(), "/"));
    ASSERT_FALSE(spawned);
    EXPECT_FALSE(registry.record(spec.session_id));
    EXPECT_FALSE(registry.is_live(spec.session_id));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(registry.sessions_dir()) /
                                         spec.session_id / "recovery.json"));
}

TEST(RestoreRules, ASessionLostAcrossAReboot) {
    proto::SessionRecord record;
    record.created_at = proto::DateMillis(1'000'000);
    record.updated_at = proto::DateMillis(2'000'000);
    EXPECT_TRUE(ended_before_boot(record, 3'000'000));
    EXPECT_FALSE(ended_before_boot(record, 2'000'000));
    EXPECT_FALSE(ended_before_boot(record, std::nullopt));
    // The last finished turn counts as activity too.
    record.last_turn_completed_at = proto::DateMillis(4'000'000);
    EXPECT_FALSE(ended_before_boot(record, 3'000'000));
}

}  // namespace
}  // namespace restore_test
}  // namespace pemu::engine
