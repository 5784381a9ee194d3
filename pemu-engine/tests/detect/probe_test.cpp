// status-probe from the outside: a recorded screen judged through a
// manifest folder, and recognition of a real process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace {

const std::string probe = pemu::test::binary_dir() + "/pemu-engine/status-probe/status-probe";
const std::string data = pemu::test::test_data_dir() + "/status";

// Returns standard output alone: popen does not capture standard error, and the exit status is
// dropped. A command that fails therefore shows up as missing text in the comparison.
std::string run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

TEST(StatusProbe, EvaluatesARecordedPromptBox) {
    pemu::test::TempDir dir;
    const std::string folder = dir / "manifests";
    // Modes are set outright, since a new directory takes its mode from the umask and a copied
    // file from its source. With 0755 and 0644 only the owner can write.
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    std::filesystem::copy_file(data + "/claude-code.json", folder + "/claude-code.json");
    ::chmod((folder + "/claude-code.json").c_str(), 0644);
    const auto out = run(probe + " evaluate " + folder + " claude-code < " + data + "/permission-box.screen");
    EXPECT_NE(out.find(R"("state":"blockedPermission")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("options":["Yes","Yes, and always","No"])"), std::string::npos) << out;
    // In a raw string \n is a backslash and an n, the JSON escape. The check thus finds a line
    // break inside a JSON string, not a line of the output.
    EXPECT_NE(out.find(R"(\n Do you want to proceed?)"), std::string::npos) << out;
    EXPECT_NE(out.find("TOKEN=•••"), std::string::npos) << out;
    EXPECT_EQ(out.find("abc123"), std::string::npos) << out;
    // An escape character left in the text would be printed as these six characters in JSON, so
    // their absence shows that the colour codes were removed.
    EXPECT_EQ(out.find("\\u001b"), std::string::npos) << out;
}

TEST(StatusProbe, ManifestReasonsAndTexts) {
    EXPECT_EQ(run(probe + " manifest " + data + "/claude-code.json"), "permission\nworking\n");
    pemu::test::TempDir dir;
    pemu::test::write_file(dir / "bad.json",
                           R"({"schemaVersion":1,"id":"x","version":"1","statusModel":"full","rules":[)"
                           R"x({"id":"r","state":"idle","priority":0,"region":"whole_recent","when":{"regex":"(?=a)"}}]})x");
    // The x delimiter is needed because the text contains `)"`, which would end a plain raw
    // string.
    EXPECT_NE(run(probe + " manifest " + (dir / "bad.json")).find(R"x(pattern "(?=a)" did not compile: )x"),
              std::string::npos);
    // The separator is rewritten to "=", and the hidden value ends at the first space, so y stays.
    EXPECT_EQ(run("printf 'password: x y' | " + probe + " redact"), "password=••• y");
    EXPECT_EQ(run("printf 'rm -rf /' | " + probe + " risk"), "\"destructive\"\n");
}

TEST(StatusProbe, RecognizesARealNodePackage) {
    pemu::test::TempDir dir;
    // Puts the package name into the script's path, which then shows in the child's command line.
    // The timer in the script keeps node alive until the test kills it.
    auto start = [&](const std::string& package) {
        const std::string folder = dir / ("node_modules/" + package + "/bin");
        std::filesystem::create_directories(folder);
        const std::string script = folder + "/cli.js";
        pemu::test::write_file(script, "setInterval(() => {}, 1000);\n");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    };
    const pid_t qoder = start("@qoder-ai/qodercli");
    const pid_t other = start("not-codebuff");
    // Each child runs node once its argument block names the script.
    auto running = [](pid_t pid) {
        const auto cmdline = pemu::test::file_bytes("/proc/" + std::to_string(pid) + "/cmdline");
        return cmdline.find("cli.js") != std::string::npos;
    };
    // Until exec has replaced it, a child still carries this test's own command line, so asking
    // the probe earlier would judge the wrong program.
    ASSERT_TRUE(pemu::test::eventually([&] { return running(qoder) && running(other); }));
    EXPECT_EQ(run(probe + " recognize qoder " + std::to_string(qoder)), "qoder\n");
    // Neither another package nor a missing process id, as in the next line, prints anything.
    EXPECT_EQ(run(probe + " recognize cb " + std::to_string(other)), "");
    EXPECT_EQ(run(probe + " recognize qoder"), "");
    // The scripts never end by themselves, and waitpid collects each child so that no zombie stays
    // behind.
    for (pid_t pid : {qoder, other}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace
