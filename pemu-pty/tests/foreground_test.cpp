// The name a terminal's foreground program is shown by, from its argument
// block: a table of blocks in a stand-in process table, and one real
// interpreter running a script.

#include "pemu/pty/foreground.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pty_test_support.hpp"

namespace foreground_test {

using namespace std::string_literals;
using pemu::platform::ErrorKind;
using pemu::platform::ProcFs;
using pemu::test::TempDir;
using pemu::test::write_file;
namespace foreground = pemu::pty::foreground;

TEST(ForegroundProgramName, ComesFromTheArgumentBlock) {
    struct Case {
        std::string block;
        std::string name;  // empty: refused with `error`
        std::string error = "unnamed foreground program";
    };
    const std::vector<Case> cases = {
        {"/usr/bin/vim\0notes.txt\0"s, "vim"},
        {"-zsh\0"s, "zsh"},
        {"--bash\0"s, "bash"},
        {"/bin/bash\0--login\0"s, "bash"},
        {"python3\0-m\0http.server\0"s, "python3"},
        {"/usr/bin/node\0/usr/lib/node_modules/@scope/pkg/bin/tool.js\0"s, "tool"},
        {"node\0server.mjs\0"s, "server"},
        {"python3.12\0./manage.py\0runserver\0"s, "manage"},
        {"ruby\0bin/rake.rb\0"s, "rake"},
        {"sh\0deploy.sh.sh\0"s, "deploy.sh"},
        {"perl\0x.pl\0"s, "x"},
        {"bash\0\0"s, "bash"},
        {"node\0"s, "node"},
        {"/opt/tools/claude\0--resume\0"s, "claude"},
        {"  vim  \0"s, "vim"},
        {std::string(64, 'a') + "\0"s, std::string(64, 'a')},
        {std::string(65, 'a') + "\0"s, ""},
        {"sh\0.sh\0"s, ""},
        {"perl\0/home/u/scripts/\0"s, ""},
        {"-\0"s, ""},
        {"ta\tb\0"s, ""},
        {"pr\xc2\x85og\0"s, ""},
        {"\0"s, "", "invalid argument block"},
        {""s, "", "invalid argument block"},
        {"pr\xffog\0"s, "", "invalid argument block"},
    };
    TempDir root;
    const ProcFs procfs(root.path());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.block);
        const int pid = static_cast<int>(100 + i);
        std::filesystem::create_directories(root / std::to_string(pid));
        write_file(root / (std::to_string(pid) + "/cmdline"), c.block);
        auto name = foreground::program_name(pid, procfs);
        if (c.name.empty()) {
            ASSERT_FALSE(name) << *name;
            EXPECT_EQ(name.error().kind, ErrorKind::invalid_data);
            EXPECT_EQ(name.error().message, c.error);
        } else {
            ASSERT_TRUE(name) << name.error().message;
            EXPECT_EQ(*name, c.name);
        }
    }
    EXPECT_EQ(foreground::program_name(99, procfs).error().kind, ErrorKind::not_found);
}

TEST(ForegroundProgramName, AnInterpreterIsNamedAfterItsScript) {
    TempDir dir;
    write_file(dir / "nightly-job.sh", "sleep 60\nexit 0\n", 0700);
    PEMU_START(running, pemu::test::spec_of({"sh", dir / "nightly-job.sh"}, dir.path()));
    const pid_t pid = running.pty().child_pid();
    EXPECT_TRUE(pemu::test::eventually([&] {
        auto name = foreground::program_name(pid, ProcFs());
        return name && *name == "nightly-job";
    }));
}

}  // namespace foreground_test
