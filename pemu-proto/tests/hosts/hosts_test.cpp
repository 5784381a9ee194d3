/*
 * Pins down how a hosts document is read, searched and loaded from disk. The table rows go through
 * the shared row checker, which reads an input once as bytes and once as an already parsed value,
 * so both routes must agree on the record and on the error text. The lookup tests work on a config
 * in memory. The file tests write a real file in a temporary directory, load it while standard
 * error is captured, and check two results together: the hosts that came back and what the user
 * was told. Loads remember the last reported failure, so the order of calls inside a file test
 * matters.
 */
#include "pemu/proto/hosts/hosts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "id_table.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::proto {
namespace hosts_test {
namespace {

using idtable::Row;

// One bad entry fails the whole document; a transport's own errors surface
// once the transport (or, when it ends the entry, the entry) is read.
TEST(HostsConfigRead, Table) {
    // Columns count the input's characters from one. In the two rows for a wsl transport without a
    // distribution, the transport's closing brace is column 46. When "ssh" follows, the error
    // stands there; when the transport is the entry's last member, it stands at the entry's own
    // brace, column 47. In the positional rows, "invalid length" gives the index of the first
    // element that has no fallback: ["box"] can do without a transport but not without the name at
    // index 2, hence "invalid length 2".
    const Row rows[] = {
        {"empty object", "{}", R"({"hosts":[]})"},
        {"empty array", "[]", R"({"hosts":[]})"},
        {"version skipped", R"({"version":2,"hosts":[]})", R"({"hosts":[]})"},
        {"only an id", R"({"hosts":[{"id":"box"}]})",
         R"({"hosts":[{"id":"box","transport":{"kind":"ssh"},"ssh":""}]})"},
        {"wsl", R"({"hosts":[{"id":"w","transport":{"kind":"wsl","distribution":"Ubuntu"}}]})",
         R"({"hosts":[{"id":"w","transport":{"kind":"wsl","distribution":"Ubuntu"},"ssh":""}]})"},
        {"every key, declaration order",
         R"({"hosts":[{"node":{"nodeId":"n1","tokenFile":"/p/token","endpoint":"e1"},"defaultCwd":"/srv","ssh":"me@box","name":"Box","transport":{"kind":"ssh"},"id":"box"}]})",
         R"({"hosts":[{"id":"box","transport":{"kind":"ssh"},"name":"Box","ssh":"me@box","defaultCwd":"/srv","node":{"endpoint":"e1","tokenFile":"/p/token","nodeId":"n1"}}]})"},
        {"node without nodeId",
         R"({"hosts":[{"id":"b","node":{"endpoint":"e1","tokenFile":"/p/token"}}]})",
         R"({"hosts":[{"id":"b","transport":{"kind":"ssh"},"ssh":"","node":{"endpoint":"e1","tokenFile":"/p/token"}}]})"},
        {"node positional", R"({"hosts":[{"id":"b","node":["e1","/p/token"]}]})",
         R"({"hosts":[{"id":"b","transport":{"kind":"ssh"},"ssh":"","node":{"endpoint":"e1","tokenFile":"/p/token"}}]})"},
        {"null node", R"({"hosts":[{"id":"b","node":null}]})",
         R"({"hosts":[{"id":"b","transport":{"kind":"ssh"},"ssh":""}]})"},
        {"ssh ignores other keys",
         R"({"hosts":[{"id":"b","transport":{"kind":"ssh","distribution":"x"}}]})",
         R"({"hosts":[{"id":"b","transport":{"kind":"ssh"},"ssh":""}]})"},
        {"ssh positional", R"({"hosts":[{"id":"b","transport":["ssh"]}]})",
         R"({"hosts":[{"id":"b","transport":{"kind":"ssh"},"ssh":""}]})"},
        {"wsl positional", R"({"hosts":[{"id":"b","transport":["wsl","Ubuntu"]}]})",
         R"({"hosts":[{"id":"b","transport":{"kind":"wsl","distribution":"Ubuntu"},"ssh":""}]})"},
        {"wsl skips unknown keys",
         R"({"hosts":[{"id":"b","transport":{"distribution":"D","x":1,"kind":"wsl"}}]})",
         R"({"hosts":[{"id":"b","transport":{"kind":"wsl","distribution":"D"},"ssh":""}]})"},
        {"host positional", R"({"hosts":[["box",{"kind":"ssh"},null,"me-box",null]]})",
         R"({"hosts":[{"id":"box","transport":{"kind":"ssh"},"ssh":"me-box"}]})"},
        {"two with one id", R"({"hosts":[{"id":"a","ssh":"1"},{"id":"a","ssh":"2"}]})",
         R"({"hosts":[{"id":"a","transport":{"kind":"ssh"},"ssh":"1"},{"id":"a","transport":{"kind":"ssh"},"ssh":"2"}]})"},
        {"wsl without distribution", R"({"hosts":[{"id":"w","transport":{"kind":"wsl"}}]})",
         "missing field `distribution` at line 1 column 47"},
        {"error surfaces after the transport",
         R"({"hosts":[{"id":"w","transport":{"kind":"wsl"},"ssh":"x"}]})",
         "missing field `distribution` at line 1 column 46"},
        {"distribution twice",
         R"({"hosts":[{"id":"w","transport":{"kind":"wsl","distribution":"a","distribution":"b"}}]})",
         "duplicate field `distribution` at line 1 column 85", "-"},
        {"distribution not text",
         R"({"hosts":[{"id":"w","transport":{"kind":"wsl","distribution":5}}]})",
         "invalid type: integer `5`, expected a string at line 1 column 64"},
        {"transport a string", R"({"hosts":[{"id":"b","transport":"ssh"}]})",
         R"(invalid type: string "ssh", expected internally tagged enum HostTransport at line 1 column 37)"},
        {"kind is case-sensitive", R"({"hosts":[{"id":"b","transport":{"kind":"SSH"}}]})",
         "unknown variant `SSH`, expected `ssh` or `wsl` at line 1 column 45"},
        {"null transport", R"({"hosts":[{"id":"b","transport":null}]})",
         "invalid type: null, expected internally tagged enum HostTransport at line 1 column 36"},
        {"kind not text", R"({"hosts":[{"id":"b","transport":{"kind":1}}]})",
         "invalid type: integer `1`, expected variant identifier at line 1 column 41"},
        {"no kind", R"({"hosts":[{"id":"b","transport":{"distribution":"D"}}]})",
         "missing field `kind` at line 1 column 52"},
        {"ssh positional long", R"({"hosts":[{"id":"b","transport":["ssh","x"]}]})",
         "invalid length 1, expected 0 elements in sequence at line 1 column 44"},
        {"wsl positional short", R"({"hosts":[{"id":"b","transport":["wsl"]}]})",
         "invalid length 0, expected struct variant HostTransport::Wsl with 1 element at line 1 "
         "column 40"},
        {"empty positional transport", R"({"hosts":[{"id":"b","transport":[]}]})",
         "missing field `kind` at line 1 column 34"},
        {"host positional short", R"({"hosts":[["box"]]})",
         "invalid length 2, expected struct HostEntry with 6 elements at line 1 column 17"},
        {"host positional without defaultCwd",
         R"({"hosts":[["box",{"kind":"ssh"},null,"me-box"]]})",
         "invalid length 4, expected struct HostEntry with 6 elements at line 1 column 46"},
        {"node without tokenFile", R"({"hosts":[{"id":"b","node":{"endpoint":"e1"}}]})",
         "missing field `tokenFile` at line 1 column 44"},
        {"entry without id", R"({"hosts":[{"name":"x"}]})",
         "missing field `id` at line 1 column 22"},
        {"null ssh", R"({"hosts":[{"id":"b","ssh":null}]})",
         "invalid type: null, expected a string at line 1 column 30"},
        {"null hosts", R"({"hosts":null})",
         "invalid type: null, expected a sequence at line 1 column 13"},
        {"a second document", R"({"hosts":[]} {})", "trailing characters at line 1 column 14",
         "parse error: trailing characters at line 1 column 14"},
    };
    idtable::check_rows<HostsConfig>(rows);
}

TEST(HostsConfigRead, ParseDropsTheError) {
    EXPECT_TRUE(HostsConfig::parse(R"({"hosts":[{"id":"box"}]})").has_value());
    // The first entry is good, yet nothing is returned: a caller gets the whole list or none of
    // it, never the hosts that came before the bad one.
    EXPECT_FALSE(
        HostsConfig::parse(R"({"hosts":[{"id":"box"},{"id":"w","transport":{"kind":"wsl"}}]})"));
    // Empty text is a failure here, unlike a file that does not exist, which the load test below
    // treats as a config with no hosts.
    EXPECT_FALSE(HostsConfig::parse(""));
    EXPECT_FALSE(HostsConfig::parse("{} {}"));
}

// Ids may repeat, since reading accepts two entries with one id; the lookup settles it by taking
// the earlier entry, so the order in the file decides which host is used.
TEST(HostsConfigLookup, FirstExactMatch) {
    const auto config =
        HostsConfig::parse(
            R"({"hosts":[{"id":"box","ssh":"first"},{"id":"box","ssh":"second"},{"id":"w"}]})")
            .value();
    // Stops the test before the next line dereferences the pointer.
    ASSERT_NE(config.host("box"), nullptr);
    EXPECT_EQ(config.host("box")->ssh, "first");
    EXPECT_EQ(config.host("w")->id, "w");
    // Neither letter case nor a trailing space is forgiven, and an empty id finds nothing in this
    // list. A caller has to pass the id as it is written in the file.
    EXPECT_EQ(config.host("Box"), nullptr);
    EXPECT_EQ(config.host("box "), nullptr);
    EXPECT_EQ(config.host(""), nullptr);
    EXPECT_EQ(HostsConfig{}.host("box"), nullptr);
}

TEST(HostsConfigLookup, UnknownHostMessage) {
    EXPECT_EQ(unknown_host_message("box"), R"(unknown host "box"; check hosts.json)");
    EXPECT_EQ(unknown_host_message("a\"b\\c\nd\x1b"),
              R"(unknown host "a\"b\\c\nd\u{1b}"; check hosts.json)");
}

// GoogleTest builds a new fixture object for each test, so a test starts with its own directory
// and without a hosts file until it calls write.
class HostsFile : public ::testing::Test {
  protected:
    // The stream is a temporary that is flushed and closed at the end of this statement, so a load
    // that follows sees the full text. Truncating lets a test replace the file several times.
    void write(std::string_view text) { std::ofstream(path_, std::ios::trunc) << text; }
    // Loads the file and returns what went to standard error meanwhile.
    std::string load(HostsConfig& out) {
        ::testing::internal::CaptureStderr();
        // Has to stay between the two capture calls: output from before the capture starts would
        // be missed, and GoogleTest allows only one standard error capture at a time.
        out = HostsConfig::load(path_);
        return ::testing::internal::GetCapturedStderr();
    }

    // Must be declared before the path, because members are initialized in declaration order and
    // the path is built from this directory.
    pemu::test::TempDir dir_{"pemu-hosts"};
    std::string path_ = dir_ / "hosts.json";
};

TEST_F(HostsFile, MissingFileIsNoHostsAndNoNoise) {
    // Starts with one host in place, so the empty list afterwards proves that load replaced the
    // old content rather than leaving it untouched.
    HostsConfig config{{HostEntry{}}};
    EXPECT_EQ(load(config), "");
    EXPECT_TRUE(config.hosts.empty());
}

TEST_F(HostsFile, GoodFileLoadsEveryHost) {
    write(
        R"({"hosts":[{"id":"box","ssh":"me@box"},{"id":"w","transport":{"kind":"wsl","distribution":"Ubuntu"}}]})");
    HostsConfig config;
    EXPECT_EQ(load(config), "");
    ASSERT_EQ(config.hosts.size(), 2u);
    EXPECT_EQ(config.host("w")->transport, (HostTransport{WslTransport{"Ubuntu"}}));
}

// One bad entry hides every host, so the user is told which file and why;
// the same failure is told once, not at every request that loads the file.
TEST_F(HostsFile, BadEntryLoadsEmptyAndSaysSoOnce) {
    // The transport is the last member of the second entry, so the error lands on that entry's
    // closing brace: the transport's brace is column 59 and the entry's is column 60.
    write(R"({"hosts":[{"id":"box"},{"id":"w","transport":{"kind":"wsl"}}]})");
    HostsConfig config;
    const std::string said = load(config);
    EXPECT_TRUE(config.hosts.empty());
    // One line feed means one complete line, holding both the path and the reason checked below.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(path_), std::string::npos) << said;
    EXPECT_NE(said.find("missing field `distribution` at line 1 column 60"), std::string::npos)
        << said;

    EXPECT_EQ(load(config), "");  // the same failure again: already told
    // This good load is a needed step, not filler: it makes load forget the failure it reported,
    // so the identical bad text written next is reported again.
    write(R"({"hosts":[{"id":"box"}]})");
    EXPECT_EQ(load(config), "");
    EXPECT_EQ(config.hosts.size(), 1u);
    write(R"({"hosts":[{"id":"box"},{"id":"w","transport":{"kind":"wsl"}}]})");
    EXPECT_NE(load(config), "");  // broken again after a good load: told again
    EXPECT_TRUE(config.hosts.empty());
}

TEST_F(HostsFile, EmptyOrUnreadableFile) {
    write("");
    HostsConfig config;
    // A file that exists but is empty is reported, while a missing one passes in silence.
    EXPECT_NE(load(config).find("EOF while parsing a value"), std::string::npos);
    EXPECT_TRUE(config.hosts.empty());

    // The file has to go first, since a directory cannot be created over it. No good load happens
    // in between, yet the next load must speak up again, because this failure differs from the one
    // just reported.
    std::filesystem::remove(path_);
    std::filesystem::create_directory(path_);  // a folder where the file should be
    const std::string said = load(config);
    EXPECT_TRUE(config.hosts.empty());
    EXPECT_NE(said.find(path_), std::string::npos) << said;
}

}  // namespace
}  // namespace hosts_test
}  // namespace pemu::proto
