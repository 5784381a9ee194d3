#include "pemu/proto/remote_pty/host_requests.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pemu/record/record.hpp"

namespace pemu::proto {
namespace {

ListDirRequest good_listing() {
    ListDirRequest r;
    r.selector = {"s1", SessionToken(std::string(16, 't')), "inc-1"};
    r.path = "src";
    return r;
}

TEST(ListDirRequest, ValidationCases) {
    struct Case {
        const char* name;
        void (*change)(ListDirRequest&);
        std::string display;  // "ok" when it passes
    };
    const std::string bad = "invalid launch request: ";
    const Case cases[] = {
        {"defaults", [](ListDirRequest&) {}, "ok"},
        {"empty path", [](ListDirRequest& r) { r.path.clear(); }, "ok"},
        {"path of 4096", [](ListDirRequest& r) { r.path.assign(4096, 'p'); }, "ok"},
        {"path of 4097", [](ListDirRequest& r) { r.path.assign(4097, 'p'); },
         bad + "list-dir path must be NUL-free and at most 4096 bytes"},
        {"path with NUL", [](ListDirRequest& r) { r.path = std::string("a\0b", 3); },
         bad + "list-dir path must be NUL-free and at most 4096 bytes"},
        {"prefix of 255", [](ListDirRequest& r) { r.prefix.assign(255, 'x'); }, "ok"},
        {"prefix of 256", [](ListDirRequest& r) { r.prefix.assign(256, 'x'); },
         bad + "list-dir prefix must be one NUL-free name of at most 255 bytes"},
        {"prefix with slash", [](ListDirRequest& r) { r.prefix = "a/b"; },
         bad + "list-dir prefix must be one NUL-free name of at most 255 bytes"},
        {"limit 1", [](ListDirRequest& r) { r.limit = 1; }, "ok"},
        {"limit 0", [](ListDirRequest& r) { r.limit = 0; }, bad + "list-dir limit must be 1..=2000"},
        {"limit 2001", [](ListDirRequest& r) { r.limit = 2001; }, bad + "list-dir limit must be 1..=2000"},
        {"timeout 2000", [](ListDirRequest& r) { r.timeout_ms = 2000; }, "ok"},
        {"timeout 0", [](ListDirRequest& r) { r.timeout_ms = 0; }, bad + "list-dir timeout must be 1..=2000 ms"},
        {"timeout 2001", [](ListDirRequest& r) { r.timeout_ms = 2001; }, bad + "list-dir timeout must be 1..=2000 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListDirRequest r = good_listing();
        c.change(r);
        const auto checked = r.validate();
        EXPECT_EQ(checked ? std::string("ok") : checked.error().display(), c.display);
    }
    // The selector is checked first.
    ListDirRequest both = good_listing();
    both.selector.session_token = SessionToken("short");
    both.path.assign(5000, 'p');
    ASSERT_FALSE(both.validate());
    EXPECT_EQ(both.validate().error().display(), SessionSelector(both.selector).validate().error().display());
}

TEST(ListDirRequest, ReadsItsDefaults) {
    auto read = record::read_bytes<ListDirRequest>(
        R"({"sessionId":"s1","sessionToken":"tttttttttttttttt","expectedIncarnation":"i"})");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->limit, 2000u);
    EXPECT_EQ(read->timeout_ms, 1000u);
    EXPECT_TRUE(read->validate());
}

TEST(HostReplies, OptionalKeysAndDefaults) {
    auto listing = record::read_bytes<ListDirResult>(
        R"({"cwd":"/w","path":"/w/a","entries":[{"name":"x","kind":"file","symlink":true}],"truncated":false,"failure":null})");
    ASSERT_TRUE(listing) << listing.error().message;
    EXPECT_FALSE(listing->failure);
    EXPECT_EQ(record::write_text(*listing),
              R"({"cwd":"/w","path":"/w/a","entries":[{"name":"x","kind":"file","symlink":true}],"truncated":false})");
    listing->failure = ListDirFailure::permission_denied;
    EXPECT_EQ(record::read_bytes<ListDirResult>(record::write_text(*listing)), *listing);

    auto folders = record::read_bytes<DirectoryListResult>(
        R"({"path":"/","parent":null,"entries":[{"name":"bin","path":"/bin"}],"truncated":true})");
    ASSERT_TRUE(folders) << folders.error().message;
    EXPECT_FALSE(folders->parent);
    ASSERT_EQ(folders->entries.size(), 1u);
    EXPECT_EQ(folders->entries[0].kind, DirectoryEntryKind::directory);
    EXPECT_EQ(record::write_text(*folders),
              R"({"path":"/","entries":[{"name":"bin","path":"/bin","kind":"directory"}],"truncated":true})");

    EXPECT_FALSE(record::read_bytes<DirectoryEntry>(R"({"name":"a","path":"/a","kind":"Executable"})"));

    const ExecutableDiscoveryResult found{{"/bin/sh", "/home/u", {{"PATH", "/bin"}}, "", false},
                                          {{"claude", "/bin/claude", std::nullopt, std::nullopt}}};
    EXPECT_EQ(record::write_text(found),
              R"({"environment":{"shell":"/bin/sh","cwd":"/home/u","environment":[{"name":"PATH","value":"/bin"}],)"
              R"("diagnostics":"","diagnosticsTruncated":false},"items":[{"id":"claude","detectedPath":"/bin/claude"}]})");
    EXPECT_EQ(record::read_bytes<ExecutableDiscoveryResult>(record::write_text(found)), found);
    EXPECT_FALSE(record::read_bytes<EnvironmentCaptureResult>(R"({"shell":"/bin/sh","cwd":"/"})"));
}

}  // namespace
}  // namespace pemu::proto
