// The pieces start-up is made of, on real files: the accept back-off and
// duration texts, the layout migration and the helper installation.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "pemu/engine/daemon/helpers.hpp"
#include "pemu/engine/daemon/layout_migration.hpp"
#include "pemu/engine/daemon/limits.hpp"
#include "pemu/engine/daemon/startup.hpp"
#include "pemu/telemetry/health.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pemu::test::file_bytes;
using pemu::test::mode_of;
using pemu::test::write_file;

// Exercises the parts of daemon start-up one at a time, without starting a daemon, and then the
// health gauges of registry and server. The file cases build a small tree in a temporary folder,
// call one function and look at the tree itself, contents and mode bits included, since a return
// value alone would not show what was moved, kept or tightened. The state and gauge cases drive a
// registry, the latter with a second thread that holds its lock.
TEST(DurationText, NumberDirectlyFollowedByItsUnit) {
    EXPECT_EQ(duration_text(100ms), "100ms");
    EXPECT_EQ(duration_text(1000ms), "1s");
    EXPECT_EQ(duration_text(1500ms), "1.5s");
    EXPECT_EQ(duration_text(10ms), "10ms");
    EXPECT_EQ(duration_text(250us), "250us");
    EXPECT_EQ(hard_label(1048576), "1048576");
    EXPECT_EQ(hard_label(~0ULL), "unlimited");
    EXPECT_EQ(rounded_ms(std::chrono::nanoseconds(1'234'567)), 1.23);
    // 1'235'000 ns is 123.5 hundredths of a millisecond, a tie that has to go up to 124, hence
    // 1.24; the 123.4567 hundredths above go down to 123. The doubles are compared exactly.
    EXPECT_EQ(rounded_ms(std::chrono::nanoseconds(1'235'000)), 1.24);
}

// root is declared first because the other members are built from its path, and members are
// initialised in declaration order. SetUp makes remote-bindings in runtime but not in state, so a
// test that does not add it there leaves its creation to the migration.
class Migration : public ::testing::Test {
protected:
    pemu::test::TempDir root{"pemu-migration"};
    fs::path runtime = root.path() / "run";
    fs::path config = root.path() / "config";
    fs::path state = root.path() / "state";
    void SetUp() override {
        fs::create_directories(runtime / "remote-bindings");
        fs::create_directories(config);
        fs::create_directories(state);
    }
};

TEST_F(Migration, MovesFilesAndBindingsExistingDestinationsWin) {
    write_file(runtime / "agents.json", "old agents");
    write_file(runtime / "accounts.json", "old accounts");
    write_file(config / "accounts.json", "new accounts");
    write_file(runtime / "remote-bindings/s_1.json", "binding 1");
    write_file(runtime / "remote-bindings/s_2.json", "binding 2 old");
    fs::create_directories(state / "remote-bindings");
    write_file(state / "remote-bindings/s_2.json", "binding 2 new");

    const auto moved = layout_migration::adopt_runtime_files(runtime, config, state);
    // agents.json and s_1.json have no counterpart and are moved, which makes the 2; accounts.json
    // and s_2.json have one and stay. A file kept back this way does not show up in the second
    // count either.
    EXPECT_EQ(moved, (layout_migration::Moved{2, 0}));
    EXPECT_EQ(file_bytes(config / "agents.json"), "old agents");
    EXPECT_EQ(mode_of(config / "agents.json") & 0777, 0600U);
    EXPECT_FALSE(fs::exists(runtime / "agents.json"));
    // The existing copy wins; the old one stays where it was.
    EXPECT_EQ(file_bytes(config / "accounts.json"), "new accounts");
    EXPECT_EQ(file_bytes(runtime / "accounts.json"), "old accounts");
    EXPECT_EQ(file_bytes(state / "remote-bindings/s_1.json"), "binding 1");
    EXPECT_EQ(file_bytes(state / "remote-bindings/s_2.json"), "binding 2 new");
    // Not empty: kept.
    EXPECT_TRUE(fs::exists(runtime / "remote-bindings/s_2.json"));
    EXPECT_EQ(mode_of(state / "remote-bindings") & 0777, 0700U);
}

// Three reasons to move nothing: a symbolic link is neither followed nor moved, a hidden file is
// not taken for a binding, and equal source and destination folders leave nothing to do. The
// answer is zero counts, not an error.
TEST_F(Migration, LinksHiddenFilesAndSameFoldersAreLeftAlone) {
    write_file(root.path() / "elsewhere.json", "target");
    fs::create_symlink(root.path() / "elsewhere.json", runtime / "agents.json");
    write_file(runtime / "remote-bindings/.DS_Store", "x");
    EXPECT_EQ(layout_migration::adopt_runtime_files(runtime, config, state), (layout_migration::Moved{0, 0}));
    EXPECT_TRUE(fs::is_symlink(runtime / "agents.json"));
    EXPECT_FALSE(fs::exists(config / "agents.json"));
    EXPECT_TRUE(fs::exists(runtime / "remote-bindings/.DS_Store"));

    // The default layout: one root for every role.
    const fs::path one = root.path() / "one";
    fs::create_directories(one);
    write_file(one / "agents.json", "stays");
    EXPECT_EQ(layout_migration::adopt_runtime_files(one, one, one), (layout_migration::Moved{0, 0}));
    EXPECT_EQ(file_bytes(one / "agents.json"), "stays");
}

TEST_F(Migration, EmptiedBindingsFolderGoesAndAMissingOneIsNothing) {
    write_file(runtime / "remote-bindings/s_1.json", "b");
    EXPECT_EQ(layout_migration::adopt_runtime_files(runtime, config, state), (layout_migration::Moved{1, 0}));
    EXPECT_FALSE(fs::exists(runtime / "remote-bindings"));
    // The first call removed the folder after taking its last file. The second finds neither and
    // must report zeros, so the migration can be repeated once its work is done.
    EXPECT_EQ(layout_migration::adopt_runtime_files(runtime, config, state), (layout_migration::Moved{0, 0}));
}

// exe is the folder the programs are taken from, not a program. SetUp creates it but not bin, so
// install_helpers has to make the destination together with its parent.
class HelperInstall : public ::testing::Test {
protected:
    pemu::test::TempDir root{"pemu-helpers"};
    fs::path exe = root.path() / "a/b/c/exe";
    fs::path bin = root.path() / "support/bin";
    void SetUp() override { fs::create_directories(exe); }
    // chmod is not subject to the umask, as the mode at creation is, so the file gets exactly
    // these bits and 0775 really is group-writable.
    void program(const fs::path& path, mode_t mode, std::string_view body = "#!/bin/sh\n") {
        write_file(path, body);
        ::chmod(path.c_str(), mode);
    }
};

TEST_F(HelperInstall, CopiesTrustedProgramsOwnerOnlyAndChoosesTheInstalledHook) {
    program(exe / "pemutal", 0755, "#!/bin/sh\necho tool\n");
    program(exe / "pemutal-mcp", 0755, "#!/bin/sh\necho mcp\n");
    EXPECT_EQ(helpers::install_helpers(exe, bin), (bin / "pemutal").string());
    EXPECT_EQ(file_bytes(bin / "pemutal"), "#!/bin/sh\necho tool\n");
    EXPECT_EQ(mode_of(bin / "pemutal") & 07777, 0700U);
    EXPECT_EQ(file_bytes(bin / "pemutal-mcp"), "#!/bin/sh\necho mcp\n");
    // Refreshed on every start, whatever the installed copy holds.
    program(exe / "pemutal", 0755, "#!/bin/sh\necho newer\n");
    helpers::install_helpers(exe, bin);
    EXPECT_EQ(file_bytes(bin / "pemutal"), "#!/bin/sh\necho newer\n");
    for (const auto& entry : fs::directory_iterator(bin)) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
}

TEST_F(HelperInstall, UnsafeOrNonExecutableSourcesAreNotInstalled) {
    program(exe / "pemutal", 0775);       // group-writable: not trusted
    program(exe / "pemutal-mcp", 0644);   // not executable: not a candidate
    // With no installed copy, the hook command is the one beside the
    // daemon, and without that the bare name.
    EXPECT_EQ(helpers::install_helpers(exe, bin), (exe / "pemutal").string());
    EXPECT_FALSE(fs::exists(bin / "pemutal"));
    EXPECT_FALSE(fs::exists(bin / "pemutal-mcp"));
    fs::remove(exe / "pemutal");
    EXPECT_EQ(helpers::install_helpers(exe, bin), "pemutal");
}

// A bundle is taken over whole or not at all. The first installation copies v1 with owner-only
// modes down to the inner folder. Then the source holds v2 and a link, the copy is refused, and
// the installed v1 must stay, with no v2 content mixed in.
TEST_F(HelperInstall, BundleWithALinkKeepsTheOldBundle) {
    fs::create_directories(exe / helpers::bundle_name / "inner");
    write_file(exe / helpers::bundle_name / "inner/data.txt", "v1");
    helpers::install_helpers(exe, bin);
    EXPECT_EQ(file_bytes(bin / helpers::bundle_name / "inner/data.txt"), "v1");
    EXPECT_EQ(mode_of(bin / helpers::bundle_name / "inner/data.txt") & 0777, 0600U);
    EXPECT_EQ(mode_of(bin / helpers::bundle_name / "inner") & 0777, 0700U);

    write_file(exe / helpers::bundle_name / "inner/data.txt", "v2");
    fs::create_symlink("/etc/passwd", exe / helpers::bundle_name / "link");
    // Called directly to see the error itself; install_helpers returns a hook command, which says
    // nothing of a refused bundle.
    auto copied = helpers::copy_dir(exe / helpers::bundle_name, root.path() / "copy");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message, "resource bundle contains a symlink or special file");
    helpers::install_helpers(exe, bin);
    EXPECT_EQ(file_bytes(bin / helpers::bundle_name / "inner/data.txt"), "v1");
}

TEST(PrivateFolder, CreatedOrTightenedToOwnerOnly) {
    pemu::test::TempDir root("pemu-private-folder");
    const fs::path fresh = root.path() / "x/y";
    const fs::path loose = root.path() / "loose";
    fs::create_directories(loose);
    ::chmod(loose.c_str(), 0755);
    // fresh lacks its parent as well and has to be created; loose exists with 0755 and has to lose
    // its group and other bits.
    for (const auto& folder : {fresh, loose}) {
        ASSERT_TRUE(prepare_private_folder(folder));
        EXPECT_EQ(mode_of(folder) & 07777, 0700U);
    }
    write_file(root.path() / "file", "");
    EXPECT_FALSE(prepare_private_folder(root.path() / "file/sub"));
}

TEST(StateLoad, MissingCorruptAndUnreadableFiles) {
    pemu::test::TempDir root("pemu-state-load");
    const fs::path state = root.path() / "state.json";
    Registry registry(state.string());
    EXPECT_EQ(registry.load(), 0U);

    write_file(state, "{not json");
    auto corrupt = registry.load();
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().kind, platform::ErrorKind::invalid_data);
    EXPECT_TRUE(corrupt.error().message.starts_with("state file did not parse ("));
    EXPECT_TRUE(corrupt.error().message.ends_with("); quarantined at " + state.string() + ".corrupt"))
        << corrupt.error().message;
    EXPECT_EQ(file_bytes(state.string() + ".corrupt"), "{not json");
    EXPECT_FALSE(fs::exists(state));

    // A second corrupt file does not overwrite the first one set aside.
    write_file(state, "[]");
    // "[]" is valid JSON, yet an array is not accepted as state and is set aside like text that
    // does not parse.
    ASSERT_FALSE(registry.load());
    EXPECT_EQ(file_bytes(state.string() + ".corrupt"), "{not json");
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(root.path())) {
        // The dot at the end of the prefix leaves out the first quarantined file,
        // state.json.corrupt, and matches names with a further suffix, of which the second load
        // must have made one.
        aside += entry.path().filename().string().starts_with("state.json.corrupt.") ? 1 : 0;
    }
    EXPECT_EQ(aside, 1);

    // Unreadable for another reason: answered as it is, nothing moved.
    fs::create_directories(state);
    // A folder now stands in the file's place, which the load before left free. It exists but
    // cannot be read as a file; quarantine is for bad content, so the error is of another kind.
    auto unreadable = registry.load();
    ASSERT_FALSE(unreadable);
    EXPECT_NE(unreadable.error().kind, platform::ErrorKind::invalid_data);
    EXPECT_TRUE(fs::is_directory(state));
}

}  // namespace
}  // namespace pemu::engine::daemon

namespace pemu::engine::daemon {
namespace {

const telemetry::Value* gauge(const telemetry::Fields& fields, std::string_view name) { return fields.find(name); }

TEST(Gauges, SessionsAreCountedOnlyWhenTheRegistryIsFreeAndClientsAndAttachedFollowTheServer) {
    const SharedRegistry registry = make_registry();
    // register_gauges and health_fields share no argument: what is registered here is kept for the
    // process, and health_fields samples it when called.
    register_gauges(registry);
    pemu::test::TempDir dir;
    auto server = control::SharedServer(control::ControlServer::create(registry, dir / "daemon.sock").value());
    register_server_gauges(server);

    const telemetry::Fields free = telemetry::health::health_fields({}, 0, 0);
    ASSERT_NE(gauge(free, "sessions"), nullptr);
    EXPECT_EQ(*gauge(free, "sessions"),
              telemetry::Value::fields({{"records", telemetry::Value::u64(0)},
                                        {"live", telemetry::Value::u64(0)},
                                        {"held", telemetry::Value::u64(0)},
                                        {"remote", telemetry::Value::u64(0)},
                                        {"hibernated", telemetry::Value::u64(0)},
                                        {"working", telemetry::Value::u64(0)},
                                        {"needs_input", telemetry::Value::u64(0)}}));
    ASSERT_NE(gauge(free, "clients"), nullptr);
    EXPECT_EQ(*gauge(free, "clients"), telemetry::Value::u64(0));
    ASSERT_NE(gauge(free, "attached"), nullptr);
    EXPECT_EQ(*gauge(free, "attached"), telemetry::Value::u64(0));

    // Held by another thread: the sampler is answered at once.
    std::promise<void> held;
    std::promise<void> release;
    // held makes the sample wait until the lock is really taken, and release is set after the
    // sample. A sampler that waited for the lock would hang the test, since the holder lets go
    // only once health_fields has returned.
    std::thread holder([&] {
        auto guard = registry->lock();
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    const telemetry::Fields busy = telemetry::health::health_fields({}, 0, 0);
    release.set_value();
    holder.join();
    EXPECT_EQ(*gauge(busy, "sessions"), telemetry::Value::text("busy"));
}

}  // namespace
}  // namespace pemu::engine::daemon
