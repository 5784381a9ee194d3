// The transcript transfer between account homes: locations, the checks of a
// transcript and of its destination, and the local reads and installs on a
// real file system.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "pemu/engine/control/account_handoff.hpp"
#include "pemu/engine/remote/fixed_script.hpp"
#include "pemu/proto/hosts/hosts.hpp"
#include "pemu/proto/accounts/accounts.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::control::account_handoff {
namespace account_handoff_test {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
// empty string.
std::string read_file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Success becomes the empty string, so the tables below can hold acceptance and refusal in one
// column.
std::string message_of(const Answer<void>& answer) { return answer ? std::string() : answer.error().message; }

TEST(AccountHandoff, LocationsRefuseUnsafeParts) {
    struct Case {
        fs::path root;
        std::string project;
        std::string conversation;
        bool ok;
    };
    // The root must be absolute and free of ".." and control characters. The project must be a
    // single folder name, so both kinds of slash are refused. The conversation may not be empty or
    // 256 characters long, and the bytes c2 85 are the UTF-8 form of the control character U+0085,
    // which a check of ASCII alone would miss.
    const Case cases[] = {
        {"/h/.claude", "-work", "c1", true},
        {"relative/.claude", "-work", "c1", false},
        {"/h/../etc", "-work", "c1", false},
        {"/h/\x1b[0m", "-work", "c1", false},
        {"/h/.claude", "..", "c1", false},
        {"/h/.claude", "a/b", "c1", false},
        {"/h/.claude", "a\\b", "c1", false},
        {"/h/.claude", "-work", "", false},
        {"/h/.claude", "-work", std::string(256, 'c'), false},
        {"/h/.claude", "-work", "c\xc2\x85", false},
    };
    for (const Case& c : cases) {
        auto made = Location::make(c.root, c.project, c.conversation);
        EXPECT_EQ(made.has_value(), c.ok) << c.root << " " << c.project << " " << c.conversation;
        if (!made) {
            // One message serves for the bad root, project and conversation alike.
            EXPECT_EQ(made.error().message, "Invalid Claude conversation location");
        }
    }

    proto::SessionRecord record;
    // The working directory decides the project only when the record has no saved transcript path,
    // as in the first case below.
    record.cwd = "/work/app";
    const fs::path home = "/h/.claude";
    struct Saved {
        std::optional<std::string> transcript;
        std::string outcome;  // the project, or the refusal
    };
    // A saved path wins over the working directory, so "-moved" is found although the cwd gives
    // another slug. "/h/.claude-other" begins with the same characters as the home, so the
    // comparison must go by path component. The file must be named after the conversation and lie
    // exactly one folder below projects.
    const Saved saved[] = {
        {std::nullopt, proto::claude_project_slug("/work/app")},
        {"/h/.claude/projects/-moved/c1.jsonl", "-moved"},
        {"/h/.claude-other/projects/-moved/c1.jsonl", "Saved transcript is outside the source account"},
        {"/h/.claude/projects/-moved/c2.jsonl", "Saved transcript does not match this conversation"},
        {"/h/.claude/projects/a/b/c1.jsonl", "Saved transcript does not match this conversation"},
    };
    for (const Saved& c : saved) {
        record.transcript_path = c.transcript;
        auto found = Location::source(home, record, "c1");
        // The project or the refusal is compared through one column, so a wrong outcome of either
        // kind shows its text.
        EXPECT_EQ(found ? found->project : found.error().message, c.outcome) << c.transcript.value_or("-");
    }
}

TEST(AccountHandoff, TranscriptsAndDestinationsAreChecked) {
    const std::string user = R"({"type":"user","sessionId":"c1"})";
    struct Case {
        std::string bytes;
        std::string message;  // empty: accepted
    };
    // The last line must end in a newline, or the file counts as cut off. An empty line between
    // records is accepted, but one of blanks is not. The session id is checked on user and
    // assistant records and ignored on a summary, which is why a foreign summary passes and a file
    // holding just a summary has no conversation.
    const Case cases[] = {
        {user + "\n", ""},
        {user + "\n\n" + R"({"type":"summary","sessionId":"other"})" + "\n", ""},
        {user, "Claude transcript is empty, incomplete, or larger than 64 MiB"},
        {"", "Claude transcript is empty, incomplete, or larger than 64 MiB"},
        {user + "\n   \n", "Claude transcript is incomplete or invalid"},
        {user + "\n{\"type\":\n", "Claude transcript is incomplete or invalid"},
        {R"({"type":"assistant","sessionId":"c2"})" "\n", "Claude transcript belongs to another conversation"},
        {R"({"type":"user"})" "\n", "Claude transcript belongs to another conversation"},
        {R"({"type":"summary","sessionId":"c1"})" "\n",
         "The saved Claude conversation could not be found. Wait for Claude to save it, then try again."},
    };
    for (const Case& c : cases) EXPECT_EQ(message_of(validate_transcript(c.bytes, "c1")), c.message) << c.bytes;

    const std::string conflict(conflict_text);
    // The first argument is what the destination holds, the second what would replace it. The old
    // bytes must be a prefix of the new ones, equality included. "a, b, c" against "a, b" is
    // refused because the third line would be lost.
    EXPECT_EQ(message_of(compatible_destination(std::nullopt, "a\nb\n")), "");
    EXPECT_EQ(message_of(compatible_destination("a\n", "a\nb\n")), "");
    EXPECT_EQ(message_of(compatible_destination("a\nb\n", "a\nb\n")), "");
    EXPECT_EQ(message_of(compatible_destination("a\nc\n", "a\nb\n")), conflict);
    EXPECT_EQ(message_of(compatible_destination("a\nb\nc\n", "a\nb\n")), conflict);
}

TEST(AccountHandoff, LocalReadsAndInstallsOnDisk) {
    pemu::test::TempDir root("pemu-handoff");
    const fs::path home = root.path() / ".claude";
    auto location = Location::make(home, "-work", "c1").value();

    // Missing folders read as no transcript; a link in their place is refused.
    auto none = read_local(location);
    // There are two layers: the read itself succeeded, and the optional inside it is empty.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    fs::create_directories(root.path() / "elsewhere");
    // The link leads to a real directory, so it is refused for being a link and not for a missing
    // target.
    fs::create_directory_symlink(root.path() / "elsewhere", home);
    auto linked = read_local(location);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message, "Conversation directories must belong to you and must not be symlinks");
    // This removes the link and not the folder behind it. The home is missing again, so the
    // install below has to create it.
    fs::remove(home);

    // A fresh install makes the folders owner-only; a longer transcript of
    // the same conversation replaces it; a diverging one is refused.
    ASSERT_TRUE(install_local(location, "a\n"));
    EXPECT_EQ(pemu::test::mode_of(home / "projects" / "-work"), 0700U);
    ASSERT_TRUE(install_local(location, "a\nb\n"));
    EXPECT_EQ(read_local(location).value(), "a\nb\n");
    // "x" does not continue the "a, b" already on disk, so the old file must still be there
    // afterwards.
    auto refused = install_local(location, "x\n");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, conflict_text);
    EXPECT_EQ(read_local(location).value(), "a\nb\n");
    // The listing runs after two installs and a refusal, so it also catches a temporary file that
    // any of them left in the folder.
    for (const auto& entry : fs::directory_iterator(home / "projects" / "-work")) {
        EXPECT_EQ(entry.path().filename(), "c1.jsonl") << "left behind: " << entry.path();
    }

    // Exactly 64 MiB reads; one byte more is refused.
    std::string big(max_transcript_bytes, '\n');
    // A file of newlines holds no conversation, yet it reads: read_local checks the size and
    // leaves the content to validate_transcript.
    pemu::test::write_file(location.path(), big, 0600);
    EXPECT_EQ(read_local(location).value()->size(), max_transcript_bytes);
    big.push_back('\n');
    pemu::test::write_file(location.path(), big, 0600);
    auto too_big = read_local(location);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message, "Claude transcript is unsafe or too large");
}

// The host's scripts, run by this machine's /bin/sh as an SSH host would.
TEST(AccountHandoff, HostScriptsReadAndInstallTheSameWay) {
    pemu::test::TempDir root("pemu-handoff-host");
    remote::LocalFixedScriptRunner runner(root.path().string());
    // The host functions require an entry, and an empty one is enough with this runner.
    const proto::HostEntry host{};
    const fs::path home = root.path() / ".claude";
    auto location = Location::make(home, "-work", "c1").value();

    auto none = read_remote(location, host, runner);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none);

    ASSERT_TRUE(install_remote(location, "a\n", host, runner));
    EXPECT_EQ(pemu::test::mode_of(home / "projects" / "-work"), 0700U);
    // The transcript itself must be readable and writable by its owner alone, like the folder
    // around it.
    EXPECT_EQ(pemu::test::mode_of(location.path()), 0600U);
    // The new text continues the old one, so the install is allowed. Its single quotes would end a
    // quoted shell word, so reading them back unchanged shows that the content passes through the
    // script intact.
    ASSERT_TRUE(install_remote(location, "a\n'b'\n", host, runner));
    EXPECT_EQ(read_remote(location, host, runner).value(), "a\n'b'\n");
    auto refused = install_remote(location, "x\n", host, runner);
    ASSERT_FALSE(refused);
    // The host script has one message for several causes, whereas the local install names the
    // conflict with conflict_text.
    EXPECT_EQ(refused.error().message,
              "Remote destination changed, has conflicting history, or cannot store the conversation");
    EXPECT_EQ(read_remote(location, host, runner).value(), "a\n'b'\n");
    for (const auto& entry : fs::directory_iterator(home / "projects" / "-work")) {
        EXPECT_EQ(entry.path().filename(), "c1.jsonl") << "left behind: " << entry.path();
    }

    // A link in place of the transcript is refused, not followed.
    fs::remove(location.path());
    // The linked file holds "a", and the install below offers "a, b". That would be a valid
    // continuation, so the link itself is the reason for the refusal.
    pemu::test::write_file(root.path() / "elsewhere.jsonl", "a\n", 0600);
    fs::create_symlink(root.path() / "elsewhere.jsonl", location.path());
    auto linked = read_remote(location, host, runner);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message, "Remote Claude transcript is unavailable, unsafe, or too large");
    EXPECT_FALSE(install_remote(location, "a\nb\n", host, runner));
    // The target keeps its old bytes, which shows that the refused install did not write through
    // the link.
    EXPECT_EQ(read_file_text(root.path() / "elsewhere.jsonl"), "a\n");
}

}  // namespace
}  // namespace account_handoff_test
}  // namespace pemu::engine::control::account_handoff
