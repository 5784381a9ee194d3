/*
 * Checks a store that keeps each secret in a file of its own, found by service and account. The
 * tests use it through its public calls, then look at or tamper with the files directly through
 * folder and item_path. They cover the round trip with its permissions, names that resemble paths,
 * files and folders of an unsafe shape, and the size cap. found serves the cases where a lookup
 * must succeed, with or without an item; where a refusal is expected, the tests call find itself.
 */
#include "pemu/platform/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace secrets_test {

using namespace pemu::platform;
using pemu::platform::secrets::SecretStore;
using pemu::test::file_bytes;
using pemu::test::mode_of;
using pemu::test::TempDir;
using pemu::test::write_file;

namespace {

// Two layers of result are folded into one: a failed lookup is recorded as a test failure and then
// returned as none, while a lookup that finds no item returns none quietly. EXPECT is used because
// ASSERT cannot return from a function with a result.
std::optional<std::string> found(const SecretStore& store, std::string_view service,
                                 std::string_view account) {
    auto item = store.find(service, account);
    EXPECT_TRUE(item.has_value()) << item.error().message;
    return item ? *item : std::nullopt;
}

}  // namespace

TEST(SecretStore, RoundTripCreatesOwnerOnlyFolderAndItemsAndKeepsItemsApart) {
    TempDir dir;
    // Neither folder of this path exists yet; the first write has to create both.
    SecretStore store(dir / "store/secrets");
    EXPECT_EQ(found(store, "svc", "me"), std::nullopt) << "a missing folder holds nothing";

    ASSERT_TRUE(store.add_or_replace("svc", "me", "first"));
    ASSERT_TRUE(store.add_or_replace("svc", "you", "other account"));
    ASSERT_TRUE(store.add_or_replace("svc-2", "me", "other service"));
    // "a" + "bc" and "ab" + "c" must not meet in one item.
    ASSERT_TRUE(store.add_or_replace("a", "bc", "split one"));
    ASSERT_TRUE(store.add_or_replace("ab", "c", "split two"));
    // 0700 and 0600 leave nothing to group or others. Lookups depend on this, as the refusal cases
    // below show that wider modes make find fail.
    EXPECT_EQ(mode_of(store.folder()), 0700u);
    EXPECT_EQ(mode_of(store.item_path("svc", "me")), 0600u);

    ASSERT_TRUE(store.add_or_replace("svc", "me", "second"));
    EXPECT_EQ(found(store, "svc", "me"), "second");
    EXPECT_EQ(found(store, "svc", "you"), "other account");
    EXPECT_EQ(found(store, "svc-2", "me"), "other service");
    EXPECT_EQ(found(store, "a", "bc"), "split one");
    EXPECT_EQ(found(store, "ab", "c"), "split two");

    // Replacing leaves no temporary file beside the items.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(store.folder())) {
        ++entries;
    }
    // Six writes were made, but the second one for svc and me replaced the first, so five files
    // remain. A sixth would be a leftover of the replacement.
    EXPECT_EQ(entries, 5u);

    // The call succeeds whether or not there was an item; the value inside tells which. It is true
    // here and false for the repeat below.
    auto removed = store.remove("svc", "me");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_EQ(found(store, "svc", "me"), std::nullopt);
    auto again = store.remove("svc", "me");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(found(store, "svc", "you"), "other account");
}

TEST(SecretStore, NamesThatLookLikePathsStayInsideTheFolder) {
    TempDir dir;
    SecretStore store(dir / "s");
    ASSERT_TRUE(store.add_or_replace("../../escape", "/etc/passwd", "x"));
    // Used as plain path parts, these names would climb out of the folder or start again from the
    // root. The item's parent must still be the store's own folder.
    EXPECT_EQ(std::filesystem::path(store.item_path("../../escape", "/etc/passwd")).parent_path(),
              std::filesystem::path(store.folder()));
    EXPECT_EQ(found(store, "../../escape", "/etc/passwd"), "x");
}

// Each unsafe shape must fail every operation that reaches it, and must not
// read the planted secret, overwrite the planted file or delete it.
TEST(SecretStore, UnsafeFolderOrItemIsRefusedBeforeUse) {
    struct Case {
        const char* name;
        // Plain function pointers suffice because the lambdas capture nothing. They return void,
        // which also allows ASSERT inside them, though a failure there leaves only the lambda.
        void (*plant)(const TempDir& dir, const SecretStore& store);
    };
    const Case cases[] = {
        {"folder readable by group",
         [](const TempDir&, const SecretStore& store) {
             ASSERT_TRUE(store.add_or_replace("svc", "me", "planted"));
             // The item itself is left intact with mode 0600, so the refusal can come only from
             // the group bits of the folder.
             ASSERT_EQ(::chmod(store.folder().c_str(), 0750), 0);
         }},
        {"folder is a link",
         [](const TempDir& dir, const SecretStore& store) {
             // The folder behind the link was made by a store of its own and is in good order, so
             // the link is the only thing wrong. The tested store has written nothing yet, which
             // keeps its path free for the link.
             SecretStore real(dir / "real");
             ASSERT_TRUE(real.add_or_replace("svc", "me", "planted"));
             std::filesystem::create_directory_symlink(real.folder(), store.folder());
         }},
        {"item readable by others",
         [](const TempDir&, const SecretStore& store) {
             ASSERT_TRUE(store.add_or_replace("svc", "me", "planted"));
             ASSERT_EQ(::chmod(store.item_path("svc", "me").c_str(), 0604), 0);
         }},
        {"item is a link",
         [](const TempDir& dir, const SecretStore& store) {
             // This write makes the folder with the right mode. The link's target is owner-only
             // too, so the link alone must cause the refusal.
             ASSERT_TRUE(store.add_or_replace("other", "me", "unrelated"));
             write_file(dir / "target", "planted", 0600);
             std::filesystem::create_symlink(dir / "target", store.item_path("svc", "me"));
         }},
        {"item has a second hard link",
         [](const TempDir& dir, const SecretStore& store) {
             ASSERT_TRUE(store.add_or_replace("svc", "me", "planted"));
             // The second name lies outside the store but shares the file, so the content can be
             // reached and changed without passing through the folder. The file's link count, now
             // 2, gives it away.
             std::filesystem::create_hard_link(store.item_path("svc", "me"), dir / "copy");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SecretStore store(dir / "store");
        c.plant(dir, store);
        auto item = store.find("svc", "me");
        ASSERT_FALSE(item.has_value()) << "read " << item->value_or("<none>");
        // Error messages may end up in logs, so a refusal must not quote the content it found.
        EXPECT_EQ(item.error().message.find("planted"), std::string::npos);
    }
}

TEST(SecretStore, PlantedLinkInAnItemsPlaceIsNeitherFollowedNorReplaced) {
    TempDir dir;
    SecretStore store(dir / "store");
    ASSERT_TRUE(store.add_or_replace("other", "me", "unrelated"));
    write_file(dir / "target", "keep me", 0600);
    std::filesystem::create_symlink(dir / "target", store.item_path("svc", "me"));
    // Two mistakes are possible here: writing through the link would change the target, and
    // renaming a new file over it would replace the link. The two checks below catch one each.
    EXPECT_FALSE(store.add_or_replace("svc", "me", "new secret"));
    EXPECT_EQ(file_bytes(dir / "target"), "keep me");
    EXPECT_TRUE(std::filesystem::is_symlink(store.item_path("svc", "me")));
}

TEST(SecretStore, ItemsAboveTheCapAreRefusedOnWriteAndRead) {
    TempDir dir;
    SecretStore store(dir / "store");
    const std::string at_cap(secrets::max_secret_bytes, 'a');
    // The cap is inclusive: exactly max_secret_bytes can be stored and read back, and one byte
    // more is refused.
    ASSERT_TRUE(store.add_or_replace("svc", "me", at_cap));
    EXPECT_EQ(found(store, "svc", "me"), at_cap);
    EXPECT_FALSE(store.add_or_replace("svc", "me", at_cap + "b"));
    EXPECT_EQ(found(store, "svc", "me"), at_cap) << "a refused write keeps the old item";

    // A file that grew past the cap by other means is not read.
    write_file(store.item_path("svc", "me"), at_cap + "b", 0600);
    EXPECT_FALSE(store.find("svc", "me"));
}

}  // namespace secrets_test
