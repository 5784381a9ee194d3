// The remote binding files as a restarted daemon finds them: exact bytes,
// owner-only files, links and foreign modes refused, and an offset that only
// grows within one incarnation.

#include "pemu/engine/remote/binding.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::remote {
namespace {

using platform::ErrorKind;

RemoteBinding binding(std::string id = "sess-1", std::uint64_t offset = 42) {
    RemoteBinding b;
    b.session_id = std::move(id);
    b.host_id = "h1";
    b.helper_build_id = std::string(40, 'a') + "-core-v2";
    b.protocol = {1, 23};
    b.session_token = proto::SessionToken("token-0123456789abcdef");
    b.session_incarnation = "0123456789abcdef0123456789abcdef";
    b.last_output_offset = offset;
    return b;
}

std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Bindings : public ::testing::Test {
  protected:
    test::TempDir dir_{"pemu-bindings"};
    std::string folder_ = dir_ / "state/remote-bindings";
    RemoteBindingStore store_ = RemoteBindingStore::open(folder_).value();
};

TEST_F(Bindings, OpeningMakesTheFolderOwnerOnly) {
    EXPECT_EQ(test::mode_of(folder_) & 0777, 0700U);
    ::chmod(folder_.c_str(), 0755);
    ASSERT_TRUE(RemoteBindingStore::open(folder_));
    EXPECT_EQ(test::mode_of(folder_) & 0777, 0700U);
}

TEST_F(Bindings, ASavedBindingIsOneCompactLineAndLoadsBackEqual) {
    const RemoteBinding saved = binding();
    ASSERT_TRUE(store_.save(saved));
    const std::string path = store_.path_of("sess-1");
    EXPECT_EQ(test::file_bytes(path),
              R"({"sessionId":"sess-1","hostId":"h1","helperBuildId":")" + std::string(40, 'a') +
                  R"(-core-v2","protocol":{"major":1,"minor":23},)"
                  R"("sessionToken":"token-0123456789abcdef",)"
                  R"("sessionIncarnation":"0123456789abcdef0123456789abcdef",)"
                  R"("lastOutputOffset":42})"
                  "\n");
    EXPECT_EQ(test::mode_of(path) & 0777, 0600U);
    EXPECT_EQ(folder_entries(folder_), std::vector<std::string>{"sess-1.json"});
    auto loaded = store_.load_one(path);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(*loaded, saved);
    EXPECT_EQ(loaded->session_token.value(), "token-0123456789abcdef");

    // A later save replaces the whole file.
    ASSERT_TRUE(store_.save(binding("sess-1", 7)));
    EXPECT_EQ(store_.load_one(path).value().last_output_offset, 7U);
    EXPECT_EQ(folder_entries(folder_), std::vector<std::string>{"sess-1.json"});
}

TEST_F(Bindings, ReadingFollowsTheRecordRules) {
    struct Case {
        std::string text;
        bool ok;
        std::uint64_t offset = 0;
    };
    const std::string head =
        R"("sessionId":"s","hostId":"h","helperBuildId":"b","protocol":{"major":1,"minor":2},)"
        R"("sessionToken":"token-0123456789abcdef","sessionIncarnation":"i")";
    const std::vector<Case> cases{
        {"{" + head + "}", true, 0},
        {"{" + head + R"(,"lastOutputOffset":9,"later":[1,{}]})", true, 9},
        {R"(["s","h","b",{"major":1,"minor":2},"token-0123456789abcdef","i",5])", true, 5},
        {R"(["s","h","b",[1,2],"token-0123456789abcdef","i"])", true, 0},
        {R"({"sessionId":"s","hostId":"h"})", false},
        {R"({"sessionId":"a/b","hostId":"h","helperBuildId":"b","protocol":{"major":1,"minor":2},)"
         R"("sessionToken":"token-0123456789abcdef","sessionIncarnation":"i"})",
         false},
        {"{" + head + R"(,"lastOutputOffset":-1})", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = folder_ + "/case.json";
        test::write_file(path, c.text);
        auto loaded = store_.load_one(path);
        EXPECT_EQ(loaded.has_value(), c.ok);
        if (loaded) {
            EXPECT_EQ(loaded->session_id, "s");
            EXPECT_EQ(loaded->protocol, (proto::ProtocolVersion{1, 2}));
            EXPECT_EQ(loaded->last_output_offset, c.offset);
        } else {
            EXPECT_TRUE(loaded.error().kind == ErrorKind::invalid_data ||
                        loaded.error().kind == ErrorKind::invalid_input)
                << loaded.error().message;
        }
    }
}

TEST_F(Bindings, AFileOfMoreThan64KiBIsRefused) {
    std::string text = record::write_text(binding());
    const std::string path = store_.path_of("sess-1");
    text.resize(65536, ' ');
    test::write_file(path, text);
    EXPECT_TRUE(store_.load_one(path));
    text.push_back(' ');
    test::write_file(path, text);
    auto refused = store_.load_one(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid_data);
    EXPECT_EQ(refused.error().message, "remote binding file exceeds 64 KiB");
}

TEST_F(Bindings, LinksAreRefusedByEveryOperation) {
    const std::string target = dir_ / "target.json";
    test::write_file(target, record::write_text(binding()) + "\n");
    const std::string path = store_.path_of("sess-1");
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);

    for (auto result : {store_.save(binding()), store_.remove("sess-1")}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, ErrorKind::permission_denied);
        EXPECT_EQ(result.error().message, "remote binding path is a symlink");
    }
    EXPECT_FALSE(store_.load_one(path));
    EXPECT_FALSE(store_.update_output_offset_for_incarnation(
        "sess-1", "0123456789abcdef0123456789abcdef", 100));
    EXPECT_EQ(test::file_bytes(target), record::write_text(binding()) + "\n");
    EXPECT_EQ(folder_entries(folder_), std::vector<std::string>{"sess-1.json"});
}

TEST_F(Bindings, LoadingAllSkipsUnusableFilesAndOtherNames) {
    ASSERT_TRUE(store_.save(binding("a")));
    ASSERT_TRUE(store_.save(binding("b")));
    ASSERT_TRUE(store_.save(binding("c")));
    const std::string loose = store_.path_of("b");
    ASSERT_EQ(::chmod(loose.c_str(), 0644), 0);
    test::write_file(folder_ + "/.tmp-0123456789abcdef0123456789abcdef", "{");
    test::write_file(folder_ + "/x.json.bak", "{");
    test::write_file(folder_ + "/broken.json", "{");

    ::testing::internal::CaptureStderr();
    auto all = store_.load_all();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(all);
    std::vector<std::string> ids;
    for (const auto& b : *all) ids.push_back(b.session_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
    EXPECT_NE(err.find("pemu-engine: skipping unusable remote binding " + loose +
                       ": file ownership or permissions are unsafe\n"),
              std::string::npos)
        << err;
    EXPECT_NE(
        err.find("pemu-engine: skipping unusable remote binding " + folder_ + "/broken.json: "),
        std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
    // Nothing is cleaned up behind the user's back.
    EXPECT_EQ(test::mode_of(loose) & 0777, 0644U);
    EXPECT_EQ(folder_entries(folder_).size(), 6U);

    std::filesystem::remove_all(folder_);
    EXPECT_FALSE(store_.load_all());
}

TEST_F(Bindings, TheOffsetOnlyGrowsWithinTheSameIncarnation) {
    const std::string incarnation = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(store_.save(binding("sess-1", 100)));
    const std::string path = store_.path_of("sess-1");
    const std::string before = test::file_bytes(path);
    struct stat st_before {};
    ASSERT_EQ(::stat(path.c_str(), &st_before), 0);

    for (std::uint64_t smaller : {std::uint64_t{100}, std::uint64_t{5}, std::uint64_t{0}}) {
        EXPECT_TRUE(store_.update_output_offset_for_incarnation("sess-1", incarnation, smaller));
        EXPECT_EQ(test::file_bytes(path), before);
    }
    struct stat st_after {};
    ASSERT_EQ(::stat(path.c_str(), &st_after), 0);
    EXPECT_EQ(st_after.st_ino, st_before.st_ino);  // not even rewritten

    auto other = store_.update_output_offset_for_incarnation("sess-1", "another", 500);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, ErrorKind::invalid_data);
    EXPECT_EQ(other.error().message, "remote binding identity does not match its filename");
    EXPECT_EQ(test::file_bytes(path), before);

    // A file whose stored id is another session's is refused the same way.
    test::write_file(store_.path_of("sess-2"), record::write_text(binding("sess-1")));
    EXPECT_EQ(
        store_.update_output_offset_for_incarnation("sess-2", incarnation, 500).error().message,
        "remote binding identity does not match its filename");

    ASSERT_TRUE(store_.update_output_offset_for_incarnation("sess-1", incarnation, 4096));
    EXPECT_EQ(store_.load_one(path).value().last_output_offset, 4096U);
    EXPECT_EQ(test::mode_of(path) & 0777, 0600U);

    EXPECT_FALSE(store_.update_output_offset_for_incarnation("missing", incarnation, 1));
}

TEST_F(Bindings, RemovingIsDoneAlsoWhenTheFileIsAlreadyGone) {
    ASSERT_TRUE(store_.save(binding()));
    EXPECT_TRUE(store_.remove("sess-1"));
    EXPECT_TRUE(folder_entries(folder_).empty());
    EXPECT_TRUE(store_.remove("sess-1"));
}

TEST_F(Bindings, AFailedSaveKeepsThePreviousFileAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(store_.save(binding("sess-1", 1)));
    const std::string before = test::file_bytes(store_.path_of("sess-1"));
    // A folder in the final name's place makes the rename fail.
    ASSERT_EQ(::mkdir(store_.path_of("sess-2").c_str(), 0700), 0);
    EXPECT_FALSE(store_.save(binding("sess-2")));
    EXPECT_EQ(folder_entries(folder_), (std::vector<std::string>{"sess-1.json", "sess-2.json"}));
    EXPECT_EQ(test::file_bytes(store_.path_of("sess-1")), before);
}

TEST_F(Bindings, BadIdentifiersAreRefusedBeforeAnyFileIsTouched) {
    for (const std::string& id : {std::string("a/b"), std::string(), std::string(129, 'x')}) {
        SCOPED_TRACE(id);
        for (auto result : {store_.save(binding(id)), store_.remove(id),
                            store_.update_output_offset_for_incarnation(id, "i", 1)}) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, ErrorKind::invalid_input);
            EXPECT_EQ(result.error().message, "remote binding identifier is invalid");
        }
    }
    EXPECT_TRUE(folder_entries(folder_).empty());
    EXPECT_TRUE(store_.save(binding(std::string(128, 'x'))));
}

}  // namespace
}  // namespace pemu::engine::remote
