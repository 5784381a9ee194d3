// proto-probe from a shell, as the acceptance lines use it.

#include <gtest/gtest.h>

#include <string>

#include "command_run.hpp"

namespace probe_test {
namespace {

using ProbeRun = pemu::proto::testing::CommandRun;
using pemu::proto::testing::probe;

// Refused input gives the message and exit status 1, accepted input the document written back and
// 0.
TEST(Probe, ParseAcceptanceLines) {
  struct Row {
    std::string input, out;
    int status;
  };
  // Text that ends early is reported at its last byte, here column 9, and empty text at column 0.
  // Objects come back with sorted keys, and 1500.0 keeps its fraction. 127 nested lists are
  // accepted; the 128th opening bracket is refused at its own column.
  const Row rows[] = {
      {R"({"a":[1,2)", "EOF while parsing a list at line 1 column 9\n", 1},
      {"[1] x", "trailing characters at line 1 column 5\n", 1},
      {"", "EOF while parsing a value at line 1 column 0\n", 1},
      {R"({"b":1,"a":[0.5,1500.0]})", "{\"a\":[0.5,1500.0],\"b\":1}\n", 0},
      {std::string(127, '[') + std::string(127, ']'), std::string(127, '[') + std::string(127, ']') + "\n", 0},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128\n", 1},
  };
  for (const Row& r : rows) {
    const ProbeRun run = probe(r.input, "parse");
    EXPECT_EQ(run.out, r.out) << r.input;
    EXPECT_EQ(run.status, r.status) << r.input;
  }
}

TEST(Probe, RecordAcceptanceLines) {
  struct Row {
    std::string input, args, out;
  };
  // Only reading from bytes can give a position. The same three-element array also fails
  // differently: bytes stop at the third element, column 13, while a value reports its full
  // length. Writing to a value sorts the keys, pretty text keeps the record's order, and count
  // gives the size of the compact text, 29 bytes.
  const Row rows[] = {
      {"{\"percent\":5}\n", "read TerminalProgress --from bytes", "missing field `state` at line 1 column 13\n"},
      {"{\"percent\":5}\n", "read TerminalProgress --from value", "missing field `state`\n"},
      {"[\"normal\"]", "read TerminalProgress --from bytes",
       "invalid length 1, expected struct TerminalProgress with 2 elements at line 1 column 10\n"},
      {"[\"normal\",1,2]", "read TerminalProgress --from bytes", "trailing characters at line 1 column 13\n"},
      {"[\"normal\",1,2]", "read TerminalProgress --from value", "invalid length 3, expected fewer elements in array\n"},
      {"5", "read TerminalProgress --from bytes",
       "invalid type: integer `5`, expected struct TerminalProgress at line 1 column 1\n"},
      {R"({"percent":7,"state":{"error":null}})", "read TerminalProgress --from buffered",
       "{\"state\":\"error\",\"percent\":7}\n"},
      {R"({"percent":7,"state":"error"})", "write TerminalProgress --to value", "{\"percent\":7,\"state\":\"error\"}\n"},
      {R"({"percent":7,"state":"error"})", "write TerminalProgress --to count", "29\n"},
      {R"({"percent":7,"state":"error"})", "write TerminalProgress --to pretty",
       "{\n  \"state\": \"error\",\n  \"percent\": 7\n}\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(probe(r.input, r.args).out, r.out) << r.args << " " << r.input;
  // The table compares output only, so the exit status is checked here for one refusal and one
  // success.
  EXPECT_EQ(probe("{\"percent\":5}", "read TerminalProgress --from bytes").status, 1);
  EXPECT_EQ(probe(R"({"percent":5,"state":"normal"})", "read TerminalProgress --from bytes").status, 0);
}

TEST(Probe, FileCommandsAreReachable) {
  EXPECT_EQ(probe("Fix the Login Bug", "name-agent").out, "fix-the-login-bug\n");
  // The folder given as argument becomes the start of the printed paths. Only one path is searched
  // for, so other output may change.
  const ProbeRun paths = probe("", "paths /home/someone");
  EXPECT_EQ(paths.status, 0);
  EXPECT_NE(paths.out.find("/home/someone/Library/Application Support/Pemutal/daemon.sock"),
            std::string::npos)
      << paths.out;
  // A command that is neither a file command nor a record command is refused.
  EXPECT_EQ(probe("", "no-such-command").status, 2);
}

}  // namespace
}  // namespace probe_test
