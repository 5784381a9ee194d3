#include "pemu/engine/remote/bootstrap.hpp"

#include <gtest/gtest.h>

#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::remote {
namespace {

using namespace std::string_literals;

std::string probe_output(std::string_view before, std::string_view fields) {
    return std::string(before) + "__PEMU_PLATFORM_V1__"s + '\0' + std::string(fields);
}

TEST(PlatformProbe, ParsesAfterAnyBanner) {
    auto parsed = PlatformProbe::parse(probe_output("Welcome!\nlast login\n", "Linux\0x86_64\0/home/me\0"s));
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->home, "/home/me");
    EXPECT_EQ(parsed->target, RemoteTarget::x86_64_linux_musl);
}

TEST(PlatformProbe, FailuresInOrder) {
    struct Case {
        std::string bytes;
        std::string message;
    };
    const std::vector<Case> cases{
        {"", "remote platform marker is missing"},
        {"__PEMU_PLATFORM_V1__", "remote platform marker is missing"},
        {probe_output("", ""), "remote platform field arch is missing"},
        {probe_output("", "Linux"), "remote platform field arch is missing"},
        {probe_output("", "Linux\0x86_64"s), "remote platform field home is missing"},
        {probe_output("", "Li\xffnux\0x86_64\0/h\0"s), "remote platform field os is not UTF-8"},
        {probe_output("", "Linux\0x86\xfe\0/h\0"s), "remote platform field arch is not UTF-8"},
        {probe_output("", "Linux\0x86_64\0/h\xff\0"s), "remote platform field home is not UTF-8"},
        {probe_output("", "Linux\0x86_64\0relative/path\0"s), "remote home is not absolute: \"relative/path\""},
        {probe_output("", "Linux\0x86_64\0\0"s), "remote home is not absolute: \"\""},
        {probe_output("", "Darwin\0x86_64\0/Users/me\0"s), "unsupported remote platform darwin/x86_64"},
    };
    for (const auto& c : cases) {
        auto parsed = PlatformProbe::parse(c.bytes);
        ASSERT_FALSE(parsed) << c.message;
        EXPECT_EQ(parsed.error().message(), c.message);
    }
}

TEST(RemoteTarget, FromUnameAndFromName) {
    struct Case {
        std::string os, arch;
        std::optional<RemoteTarget> target;
    };
    for (const auto& c : std::vector<Case>{{"Linux\n", "X86_64\n", RemoteTarget::x86_64_linux_musl},
                                           {"linux", "amd64", RemoteTarget::x86_64_linux_musl},
                                           {" Linux ", "aarch64", RemoteTarget::aarch64_linux_musl},
                                           {"linux", "ARM64", RemoteTarget::aarch64_linux_musl},
                                           {"Darwin", "arm64", RemoteTarget::aarch64_apple_darwin},
                                           {"Darwin", "x86_64", std::nullopt},
                                           {"FreeBSD", "amd64", std::nullopt}}) {
        auto target = target_from_uname(c.os, c.arch);
        EXPECT_EQ(target ? std::optional(*target) : std::nullopt, c.target) << c.os << "/" << c.arch;
    }
    for (RemoteTarget t : all_targets) EXPECT_EQ(target_from_artifact_name(target_name(t)), t);
    auto upper = target_from_artifact_name("X86_64-unknown-linux-musl");
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().message(), "unsupported Helper artifact target \"X86_64-unknown-linux-musl\"");
    EXPECT_FALSE(target_from_artifact_name(""));
}

TEST(ValidateComponent, TheComponentRule) {
    for (const std::string& good : std::vector<std::string>{std::string(128, 'a'), "a.B_c-9", "..a", "x"}) {
        EXPECT_TRUE(validate_component("build id", good)) << good;
    }
    for (const std::string& bad : std::vector<std::string>{std::string(129, 'a'), "", ".", "..", "a/b", "a b", "a\"b", "\xc3\xa9"}) {
        auto checked = validate_component("build id", bad);
        ASSERT_FALSE(checked) << bad;
        EXPECT_EQ(checked.error().variant, BootstrapError::Variant::invalid_component);
    }
    EXPECT_EQ(validate_component("upload nonce", "a\nb").error().message(), "invalid upload nonce \"a\\nb\"");
    auto layout = RemoteInstallLayout::make("b1", "n1");
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->version_dir(), "$HOME/.cache/pemu/bin/protocol-1/b1");
    EXPECT_EQ(layout->helper_path(), "$HOME/.cache/pemu/bin/protocol-1/b1/pemu-remote");
    EXPECT_EQ(layout->temporary_path(), "$HOME/.cache/pemu/bin/protocol-1/b1/.tmp-n1");
    EXPECT_EQ(RemoteInstallLayout::make("b1", "..").error().message(), "invalid upload nonce \"..\"");
}

TEST(PackagedArtifact, VerifiesInOrder) {
    const pemu::test::TempDir dir("pemu-artifact");
    const std::string file = dir / "helper";
    pemu::test::write_file(file, "abc");
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const PackagedArtifact good{"b1", abc, file, 3, 1, RemoteTarget::x86_64_linux_musl};
    EXPECT_TRUE(good.verify());
    EXPECT_EQ(sha256_file(file), abc);

    struct Case {
        PackagedArtifact artifact;
        std::string message;
    };
    auto with = [&](auto change) {
        PackagedArtifact a = good;
        change(a);
        return a;
    };
    const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    const std::vector<Case> cases{
        {with([](auto& a) { a.protocol_major = 2; a.build_id = ".."; }),
         "artifact protocol major 2 does not match engine protocol 1"},
        {with([](auto& a) { a.build_id = ".."; a.sha256 = "x"; }), "invalid build id \"..\""},
        {with([&](auto& a) { a.sha256 = upper; a.path = "/nonexistent"; }), "invalid artifact SHA-256 \"" + upper + "\""},
        {with([](auto& a) { a.path = "/nonexistent/helper"; }),
         "cannot read artifact /nonexistent/helper: No such file or directory (os error 2)"},
        {with([&](auto& a) { a.path = dir.path().string(); }), "artifact is not a file: " + dir.path().string()},
        {with([](auto& a) { a.length = 4; }), "artifact length is 3; expected 4"},
        {with([](auto& a) { a.sha256 = std::string(64, '0'); }),
         "artifact SHA-256 is " + abc + "; expected " + std::string(64, '0')},
    };
    for (const auto& c : cases) {
        auto checked = c.artifact.verify();
        ASSERT_FALSE(checked) << c.message;
        EXPECT_EQ(checked.error().message(), c.message);
    }
}

TEST(BootstrapError, FixedTexts) {
    BootstrapError e;
    e.variant = BootstrapError::Variant::probe_mismatch;
    e.field = "target support";
    EXPECT_EQ(e.message(), "remote Helper probe mismatched target support");
    const Failure wrapped = Failure::of(e);
    EXPECT_EQ(wrapped.kind, platform::ErrorKind::other);
    EXPECT_EQ(wrapped.message, "remote Helper probe mismatched target support");
    EXPECT_EQ(wrapped.bootstrap, e);
}

}  // namespace
}  // namespace pemu::engine::remote
