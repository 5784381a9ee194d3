/*
 * Checks the parts of the remote manager that can be judged without a connection: where control
 * sockets live, how a Helper's reply is picked out of noisy output, and when a probe is accepted.
 * The socket tests go from choosing a folder, through making it private, to the path given to each
 * host. The reply tests cover the step before verification, since a probe must be decoded from a
 * line before its fields and capabilities can be compared with the packaged artifact. Where
 * several things are wrong at once, the expected messages also fix the order of the checks.
 */
#include "pemu/engine/remote/manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::remote {
namespace {

TEST(ControlFolder, ShortPathsStayLongOnesMoveToTmp) {
    // The limit is 56 bytes for the whole path. The first path is a slash and 55 letters, 56 in
    // all, and stays; the second is a slash and 56 letters, 57 in all, and moves.
    const std::string exact(56, 'a');
    EXPECT_EQ(control_folder_for("/" + exact.substr(1)), "/" + exact.substr(1));
    const std::string longer = "/" + std::string(56, 'b');
    const std::string moved = control_folder_for(longer);
    EXPECT_TRUE(moved.starts_with("/tmp/pemu-ssh-" + std::to_string(::geteuid()) + "-")) << moved;
    // After the prefix with the effective user id come 16 characters that stand for the original
    // path, so the moved folder has a short, predictable length however long the original was.
    EXPECT_EQ(moved.size(), std::string("/tmp/pemu-ssh-" + std::to_string(::geteuid()) + "-").size() + 16);
    // The same input must give the same folder each time, or a later call would miss the sockets
    // already there. One more letter must give another folder, so that two long paths do not share
    // one.
    EXPECT_EQ(control_folder_for(longer), moved);
    EXPECT_NE(control_folder_for(longer + "c"), moved);
}

TEST(ControlFolder, PreparedPrivateAndNeverThroughALink) {
    const pemu::test::TempDir dir("pemu-ctl");
    const std::string folder = dir / "nested/ssh-control";
    ASSERT_TRUE(prepare_control_folder(folder));
    // The mask keeps the permission bits together with setuid, setgid and sticky, so none of those
    // may be set either.
    EXPECT_EQ(pemu::test::mode_of(folder) & 07777, 0700u);
    ::chmod(folder.c_str(), 0755);
    // A folder that already exists with wider permissions is tightened back to 0700 and not
    // refused.
    ASSERT_TRUE(prepare_control_folder(folder));
    EXPECT_EQ(pemu::test::mode_of(folder) & 07777, 0700u);

    const std::string linked = dir / "linked";
    // The link leads to the folder just accepted, so the refusal can come from nothing but the
    // link itself.
    std::filesystem::create_directory_symlink(folder, linked);
    auto refused = prepare_control_folder(linked);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "private directory is a symlink");

    const std::string file = dir / "file";
    // A plain file at the path is reported through the general ownership and permissions message,
    // not through one of its own.
    pemu::test::write_file(file, "x");
    auto not_folder = prepare_control_folder(file);
    ASSERT_FALSE(not_folder);
    EXPECT_EQ(not_folder.error().message, "directory ownership or permissions are unsafe");
}

TEST(RemoteManager, ControlSocketFollowsTheDestinationText) {
    const pemu::test::TempDir dir("pemu-ctl");
    auto manager = RemoteManager::make(ProcessExecutor(), ArtifactCatalog(), dir / "c");
    ASSERT_TRUE(manager) << manager.error().message;
    proto::HostEntry a, b, c;
    a.id = "one";
    a.ssh = "me@box";
    b.id = "two";
    b.ssh = "me@box";
    c.id = "one";
    c.ssh = "me@Box";
    // Hosts one and two differ in id but share the destination text, so they share a control
    // socket and with it one connection.
    EXPECT_EQ(manager->transport(a).control_path, manager->transport(b).control_path);
    // Same id, but "me@Box" differs from "me@box" in case. The text is compared as written,
    // without folding host names.
    EXPECT_NE(manager->transport(a).control_path, manager->transport(c).control_path);
    // Folder, one slash and a name of 24 characters. With the longest folder that stays in place
    // this is 56 + 1 + 24 = 81 bytes, below the usual limit of 104 or 108 for a Unix socket path.
    EXPECT_EQ(manager->transport(a).control_path.size(), (dir / "c").size() + 1 + 24);
}

TEST(ParseJsonLine, TheLastDecodableLineWins) {
    const std::string probe =
        R"({"protocol":{"major":1,"minor":23},"buildId":"b","artifactSha256":"s","target":"t","os":"linux",)"
        R"("arch":"x86_64","supported":true,"holderAvailable":true,"capabilities":["signal"]})";
    // A login banner may come before the reply, and blank lines, a carriage return or a broken
    // line may follow it. In the last sample the final line does not parse, so the search has to
    // go on to the line before it.
    for (const std::string& out : std::vector<std::string>{"Welcome to the host\n" + probe + "\n\n", "  " + probe + "\r\n", probe,
                                  probe + "\n{broken\n"}) {
        auto parsed = parse_json_line<proto::HelperProbe>(out);
        ASSERT_TRUE(parsed) << out;
        EXPECT_EQ(parsed->build_id, "b");
    }
    // Empty output, blank lines, cut-off JSON and a bare banner all end in the same error, so
    // callers need not tell them apart.
    for (const std::string out : {"", "\n\n", "{\"protocol\": \n", "banner only\n"}) {
        auto parsed = parse_json_line<proto::HelperProbe>(out);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message, "Helper JSON response is missing or invalid");
        EXPECT_EQ(parsed.error().kind, platform::ErrorKind::invalid_data);
    }
}

TEST(VerifyProbe, FieldsThenCapabilitiesInOrder) {
    const PackagedArtifact artifact{"b1", std::string(64, 'a'), "/x", 1, 1, RemoteTarget::x86_64_linux_musl};
    using Cap = proto::RemoteCapability;
    proto::HelperProbe good;
    good.protocol = {1, 23};
    good.build_id = "b1";
    good.artifact_sha256 = std::string(64, 'a');
    good.target = "x86_64-unknown-linux-musl";
    good.supported = true;
    good.holder_available = true;
    good.capabilities = {Cap::full_snapshot,      Cap::incremental_grid,    Cap::process_exit,
                         Cap::signal,             Cap::controller_lease,    Cap::scrollback,
                         Cap::session_management, Cap::environment_capture, Cap::directory_list,
                         Cap::executable_discovery, Cap::transcript_usage, Cap::persistence_probe,
                         Cap::atomic_activation};
    // The untouched probe must pass first; otherwise the failures below could come from a fault in
    // the baseline.
    EXPECT_TRUE(verify_required_helper_probe(artifact, good));
    // Changes a copy, so each case starts again from the good probe and no change carries over to
    // the next.
    auto with = [&](auto change) {
        proto::HelperProbe p = good;
        change(p);
        return verify_required_helper_probe(artifact, p);
    };
    const auto drop = [](proto::HelperProbe& p, Cap c) { std::erase(p.capabilities, c); };
    struct Case {
        std::function<void(proto::HelperProbe&)> change;
        std::string message;
        platform::ErrorKind kind;
    };
    // Two cases break two fields at once to pin the order: the protocol major is reported before
    // the build id, and the build id before target support. The digest of capital letters shows
    // that the comparison is case-sensitive. The last case removes scrollback and then signal but
    // expects signal in the message, so the order follows the check and not the removal.
    const std::vector<Case> cases{
        {[](auto& p) { p.protocol.major = 2; p.build_id = "x"; }, "remote Helper probe mismatched protocol major",
         platform::ErrorKind::other},
        {[](auto& p) { p.build_id = "x"; p.supported = false; }, "remote Helper probe mismatched build id",
         platform::ErrorKind::other},
        {[](auto& p) { p.artifact_sha256 = std::string(64, 'A'); }, "remote Helper probe mismatched artifact SHA-256",
         platform::ErrorKind::other},
        {[](auto& p) { p.target = "aarch64-apple-darwin"; }, "remote Helper probe mismatched target",
         platform::ErrorKind::other},
        {[](auto& p) { p.supported = false; }, "remote Helper probe mismatched target support", platform::ErrorKind::other},
        {[&](auto& p) { drop(p, Cap::atomic_activation); },
         "remote Helper is missing required capability atomic-activation", platform::ErrorKind::unsupported},
        {[&](auto& p) { drop(p, Cap::scrollback); drop(p, Cap::signal); },
         "remote Helper is missing required capability signal", platform::ErrorKind::unsupported},
    };
    for (const auto& c : cases) {
        auto checked = with(c.change);
        ASSERT_FALSE(checked) << c.message;
        EXPECT_EQ(checked.error().message, c.message);
        // The kind separates the two groups: a mismatched field gives other, while a missing
        // capability gives unsupported.
        EXPECT_EQ(checked.error().kind, c.kind);
    }
}

TEST(RandomHex, ThirtyTwoFreshDigits) {
    auto a = random_hex();
    auto b = random_hex();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    // 32 hex digits hold 128 bits, so an equal pair means the source is not random, not bad luck.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace pemu::engine::remote
