// holder-probe from a shell, as the acceptance lines use it.

#include <gtest/gtest.h>
#include <string>

#include "pemu/engine/holder/paths.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/paths.hpp"
#include "scripted_peer.hpp"

namespace probe_test {

using pemu::test::HoldersFolder;
using pemu::test::PeerConnection;
using pemu::test::ScriptedPeer;

namespace {

using ProbeRun = pemu::test::CommandRun;

// Runs holder-probe with `args` (already quoted for the shell) and `input`
// on its standard input.
ProbeRun probe(const std::string& args, const std::string& input = "") {
    // Everything is joined into one command text, so arguments with spaces, quotes or angle
    // brackets must arrive here already quoted.
    return pemu::test::run_with_input(
        pemu::test::binary_dir() + "/pemu-engine/probe/holder-probe " + args, input);
}

std::string folder_of_length(std::size_t length) {
    // The prefix takes 5 bytes, so the length must be at least that.
    std::string folder = "/srv/";
    folder += std::string(length - folder.size(), 'x');
    return folder;
}

}  // namespace

TEST(HolderProbe, SafeDirAcceptanceLines) {
    const std::string f53 = folder_of_length(53);
    const std::string f54 = folder_of_length(54);
    char hash[17];
    // The expected name comes from the library's own hash, printed without leading zeros, so this
    // checks that the command and the library agree on the folder.
    std::snprintf(hash, sizeof hash, "%llx",
                  static_cast<unsigned long long>(pemu::engine::fnv1a_64(f54)));
    struct Row {
        std::string path;
        std::string out;
    };
    const Row rows[] = {
        {"/a/b/", "/a/b\n"},
        {"/", "/\n"},
        {f53, f53 + "\n"},
        {f54, "/tmp/pemutal-holders/" + std::string(hash) + "\n"},
    };
    for (const auto& row : rows) {
        // The single quotes keep the shell from changing the path.
        const ProbeRun run = probe("safe-dir '" + row.path + "'");
        EXPECT_EQ(run.out, row.out);
        EXPECT_EQ(run.status, 0);
    }
}

TEST(HolderProbe, ExitMarkerAcceptanceLines) {
    const std::string m0 = "\x1b]777;pemutal-exit=eyJyZWFzb24iOiJleGl0ZWQiLCJjb2RlIjowfQ==\x07";
    const ProbeRun encoded = probe("exit-marker encode '{\"reason\":\"exited\",\"code\":0}'");
    // The command prints the ESC and BEL bytes as readable escapes, so the expected text holds
    // real backslashes and not the bytes of m0.
    EXPECT_EQ(encoded.out, "\\x1b]777;pemutal-exit=eyJyZWFzb24iOiJleGl0ZWQiLCJjb2RlIjowfQ==\\x07\n");

    struct Row {
        std::string input;
        std::string chunks;
        std::string out;
    };
    const ProbeRun signaled = probe("exit-marker encode '{\"reason\":\"signaled\",\"signal\":9}'");
    ASSERT_EQ(signaled.status, 0);
    // Each output is the text without markers, a newline, then the status or null. In the first
    // row the cut after 11 bytes falls behind "ab", ESC and eight more characters. In the last row
    // the second marker breaks off after 40 of its 60 bytes, so it is not printed and the first
    // status stands.
    const Row rows[] = {
        // ESC and "]777;pem" stay pending across the cut; the rest completes it.
        {"ab" + m0 + "cd", "11", "abcd\n{\"reason\":\"exited\",\"code\":0}\n"},
        {"ab\x1b]777;pem", "", "ab\nnull\n"},
        {"x" + m0 + "y" + m0.substr(0, 40), "5 7", "xy\n{\"reason\":\"exited\",\"code\":0}\n"},
    };
    for (const auto& row : rows) {
        const ProbeRun run = probe("exit-marker drain " + row.chunks, row.input);
        EXPECT_EQ(run.out, row.out) << row.chunks;
    }
}

TEST(HolderProbe, StatOutputAndPingAgainstScriptedPeers) {
    HoldersFolder folder;
    ScriptedPeer holder(folder.socket("s_1"), [](std::size_t index, PeerConnection& c) {
        const std::string request = c.read_line();
        // One peer serves both the stat and the output command, so the request text decides which
        // reply to send.
        if (request.find("output-stream") == std::string::npos) {
            c.send("{\"ok\":true,\"stat\":{\"childPID\":9,\"alive\":false,\"logOffset\":3}}\n");
            return;
        }
        (void)index;
        std::string frames = "{\"ok\":true,\"streamVersion\":1,\"startOffset\":10,\"resumed\":true}\n";
        // The explicit size of 12 is needed because the literal begins with null bytes and would
        // otherwise count as empty. It encodes offset 10 and length 3.
        frames += std::string("\0\0\0\0\0\0\0\x0a\0\0\0\x03", 12) + "abc";
        c.send(frames);
    });
    const ProbeRun stat = probe("stat " + folder.socket("s_1"));
    EXPECT_EQ(stat.out, "{\"childPID\":9,\"alive\":false,\"logOffset\":3}\n");
    EXPECT_EQ(stat.status, 0);

    const ProbeRun output = probe("output " + folder.socket("s_1") + " --from 4");
    // A frame is shown by its offset and length, not its bytes. The script then returns and the
    // connection ends, which the command reports as an error with status 1 after printing what it
    // had read.
    EXPECT_EQ(output.out,
              "start 10 resumed\n10 3\nholder transport: read output stream: unexpected end of file\n");
    EXPECT_EQ(output.status, 1);

    // ping is given the folder and not a socket, so the peer has to listen under the manager's own
    // name in that folder.
    pemu::engine::HolderManagerPaths paths(folder.path());
    ScriptedPeer manager(paths.socket(), [](std::size_t, PeerConnection& c) {
        c.read_line();
        c.send("{\"ok\":true,\"managerPID\":777}\n");
    });
    const ProbeRun ping = probe("ping " + folder.path());
    EXPECT_EQ(ping.out, "777\n");
    EXPECT_EQ(ping.status, 0);
}

namespace {

// Python's plistlib reading what `holder-probe job-plist` prints, as JSON.
std::string plistlib_reading(const std::string& probe_args) {
    pemu::test::TempDir dir;
    const ProbeRun plist = probe("job-plist " + probe_args);
    EXPECT_EQ(plist.status, 0);
    pemu::test::write_file(dir / "job.plist", plist.out);
    return pemu::test::run_shell("python3 -c 'import plistlib,sys,json; "
                                 "print(json.dumps(plistlib.load(open(sys.argv[1],\"rb\"))))' " +
                                 (dir / "job.plist"))
        .out;
}

}  // namespace

TEST(HolderProbe, JobPlistIsReadByPlistlib) {
    // The label and arguments contain the characters XML treats specially: angle brackets, an
    // ampersand and both quotes. They must come back unchanged. With no variables given, the
    // EnvironmentVariables key is absent.
    EXPECT_EQ(plistlib_reading("'com.x.holders.<1>' -- /bin/prog 'a&b' '<\"quoted\">' \"it's\""),
              "{\"Label\": \"com.x.holders.<1>\", \"ProgramArguments\": [\"/bin/prog\", "
              "\"a&b\", \"<\\\"quoted\\\">\", \"it's\"], \"RunAtLoad\": true, \"KeepAlive\": "
              "false, \"AbandonProcessGroup\": true, \"ProcessType\": \"Interactive\"}\n");
    // A NAME=value before the "--" becomes an environment entry; what follows the "--" is the
    // program and its arguments.
    EXPECT_EQ(plistlib_reading("l 'X=a&b' -- /p"),
              "{\"Label\": \"l\", \"ProgramArguments\": [\"/p\"], \"RunAtLoad\": true, "
              "\"KeepAlive\": false, \"AbandonProcessGroup\": true, \"ProcessType\": "
              "\"Interactive\", \"EnvironmentVariables\": {\"X\": \"a&b\"}}\n");
    // A label without "--" and a program is a usage error, reported as status 2.
    EXPECT_EQ(probe("job-plist l").status, 2);
}

}  // namespace probe_test
