#include "pemu/engine/remote/catalog.hpp"

#include <gtest/gtest.h>

#include "pemu/test/temp_dir.hpp"
#include "support.hpp"

namespace pemu::engine::remote {
namespace {

// Three generated builds beside a manifest, each listed with its true
// length and digest unless a case changes the entry.
class Manifest {
  public:
    Manifest() {
        for (RemoteTarget t : all_targets) {
            const std::string leaf = "builds/" + std::string(target_name(t));
            std::filesystem::create_directories(dir_.path() / "builds");
            pemu::test::write_file(dir_ / leaf, "build for " + std::string(target_name(t)));
            entries_.push_back({std::string(target_name(t)), leaf, dir_ / leaf, std::nullopt, ""});
        }
    }
    struct Entry {
        std::string target;
        std::string path;
        std::string file;
        std::optional<std::uint64_t> length;
        std::string extra;
    };
    std::vector<Entry>& entries() { return entries_; }
    std::string folder() const { return dir_.path().string(); }

    std::string write(std::string head = "\"protocolMajor\": 1, \"buildId\": \"b1\"") const {
        std::string body = "{" + head + ", \"artifacts\": [";
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const auto& e = entries_[i];
            const auto size = std::filesystem::file_size(e.file);
            if (i > 0) body += ", ";
            body += "{\"target\": \"" + e.target + "\", \"path\": \"" + e.path +
                    "\", \"length\": " + std::to_string(e.length.value_or(size)) + ", \"sha256\": \"" +
                    *sha256_file(e.file) + "\"" + e.extra + "}";
        }
        body += "], \"comment\": \"ignored\"}";
        pemu::test::write_file(dir_ / "manifest.json", body);
        return dir_ / "manifest.json";
    }

  private:
    pemu::test::TempDir dir_{"pemu-manifest"};
    std::vector<Entry> entries_;
};

TEST(ArtifactCatalog, AManifestWithAllThreeTargets) {
    Manifest m;
    m.entries()[0].extra = ", \"note\": 1";
    m.entries()[1].path = "builds//aarch64-unknown-linux-musl";
    m.entries()[2].path = "builds/./aarch64-apple-darwin";
    auto catalog = ArtifactCatalog::from_manifest(m.write());
    ASSERT_TRUE(catalog) << catalog.error().message;
    auto x86 = catalog->artifact(RemoteTarget::x86_64_linux_musl);
    ASSERT_TRUE(x86);
    EXPECT_EQ(x86->build_id, "b1");
    EXPECT_EQ(x86->protocol_major, 1);
    EXPECT_EQ(x86->path, m.folder() + "/builds/x86_64-unknown-linux-musl");
    EXPECT_EQ(x86->length, std::string("build for x86_64-unknown-linux-musl").size());
    EXPECT_EQ(catalog->artifacts().size(), 3u);
}

TEST(ArtifactCatalog, ManifestRejections) {
    struct Case {
        const char* name;
        std::function<void(Manifest&)> change;
        std::string message;
        platform::ErrorKind kind;
    };
    const std::vector<Case> cases{
        {"no darwin", [](Manifest& m) { m.entries().pop_back(); },
         "artifact manifest is missing required target aarch64-apple-darwin", platform::ErrorKind::invalid_data},
        {"none", [](Manifest& m) { m.entries().clear(); },
         "artifact manifest is missing required target x86_64-unknown-linux-musl", platform::ErrorKind::invalid_data},
        {"a byte longer than its length",
         [](Manifest& m) {
             auto& e = m.entries()[1];
             e.length = std::filesystem::file_size(e.file);
             pemu::test::write_file(e.file, pemu::test::file_bytes(e.file) + "!");
         },
         "artifact length is 37; expected 36", platform::ErrorKind::other},
        {"duplicate", [](Manifest& m) { m.entries().push_back(m.entries()[0]); },
         "artifact manifest contains a duplicate target", platform::ErrorKind::invalid_data},
        {"absolute", [](Manifest& m) { m.entries()[0].path = m.entries()[0].file; },
         "artifact path must be normalized and relative to its manifest", platform::ErrorKind::invalid_data},
        {"leading dot", [](Manifest& m) { m.entries()[0].path = "./" + m.entries()[0].path; },
         "artifact path must be normalized and relative to its manifest", platform::ErrorKind::invalid_data},
        {"double dot", [](Manifest& m) { m.entries()[0].path = "builds/../" + m.entries()[0].path; },
         "artifact path must be normalized and relative to its manifest", platform::ErrorKind::invalid_data},
        {"unknown target", [](Manifest& m) { m.entries()[0].target = "riscv64"; },
         "unsupported Helper artifact target \"riscv64\"", platform::ErrorKind::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Manifest m;
        c.change(m);
        auto catalog = ArtifactCatalog::from_manifest(m.write());
        ASSERT_FALSE(catalog);
        EXPECT_EQ(catalog.error().message, c.message);
        EXPECT_EQ(catalog.error().kind, c.kind);
    }
    Manifest m;
    auto wrong_protocol = ArtifactCatalog::from_manifest(m.write("\"protocolMajor\": 2, \"buildId\": \"b1\""));
    ASSERT_FALSE(wrong_protocol);
    EXPECT_EQ(wrong_protocol.error().message, "artifact protocol major 2 does not match engine protocol 1");
    auto missing = ArtifactCatalog::from_manifest(m.write("\"protocolMajor\": 1"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, platform::ErrorKind::invalid_data);
    EXPECT_NE(missing.error().message.find("missing field `buildId`"), std::string::npos) << missing.error().message;
}

TEST(ArtifactCatalog, NativeBuildDescribesItself) {
    auto catalog = ArtifactCatalog::from_native_helper(testing::helper_build());
    ASSERT_TRUE(catalog) << catalog.error().message;
    ASSERT_EQ(catalog->artifacts().size(), 1u);
    auto x86 = catalog->artifact(RemoteTarget::x86_64_linux_musl);
    ASSERT_TRUE(x86);
    EXPECT_EQ(x86->sha256, *sha256_file(testing::helper_build()));
    EXPECT_EQ(x86->build_id.size(), 48u);
    auto other = catalog->artifact(RemoteTarget::aarch64_linux_musl);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, platform::ErrorKind::unsupported);
    EXPECT_EQ(other.error().message, "no packaged Helper for aarch64-unknown-linux-musl");
}

TEST(ArtifactCatalog, NativeBuildThatFailsIsRejected) {
    const pemu::test::TempDir dir("pemu-native");
    const std::string fake = dir / "pemu-remote";
    // A valid probe line, but a failing status.
    pemu::test::write_file(fake, "#!/bin/sh\n" + testing::sh_quote(testing::helper_build()) + " \"$@\"\nexit 1\n");
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    auto catalog = ArtifactCatalog::from_native_helper(fake);
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error().message, "native Helper probe failed");
}

}  // namespace
}  // namespace pemu::engine::remote
