#pragma once

// pemu-voice: the one-shot voice program the desktop app starts for a single
// task. One command per run; text comes on standard input, the result goes
// to standard output, a failure is one line on standard error and a status.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pemu::voice {

// Bytes of standard input that a command looks at; the rest is drained.
inline constexpr std::size_t max_input_bytes = 65536;

// Exit statuses shared by the commands.
inline constexpr int exit_failure = 1;
inline constexpr int exit_unavailable = 3;  // a model, recogniser or system feature is missing
inline constexpr int exit_usage = 64;

inline constexpr std::string_view usage_line =
    "usage: pemu-voice digest|say|listen|transcribe|press|voices|language|kokoro-download|phonemes";

// Runs the command named by argv[1]; returns the exit status of a command
// that finished (a failing command ends the process itself).
int run(int argc, char** argv);

// The first max_input_bytes bytes of the descriptor, read to its end, as
// UTF-8 with each maximal ill-formed subsequence turned into one U+FFFD.
std::string read_input(int fd = 0);
// The repair alone, for bytes already read.
std::string repair_utf8(std::string_view bytes);

// Writes "pemu-voice: <message>" and a line feed in one write, then exits.
[[noreturn]] void fail(std::string_view message, int status = exit_failure);

// Every argument that directly follows one equal to `option`, in order.
std::vector<std::string> values(std::string_view option, const std::vector<std::string>& args);
// The first value of `option`, or the empty string.
std::string first_value(std::string_view option, const std::vector<std::string>& args);

// The language part of a tag, lower-cased: "pt-BR" gives "pt", "-US" "us".
std::string base_language(std::string_view tag);

// Trims white space and line ends from both ends of (repaired) text.
std::string trimmed(std::string_view text);

}  // namespace pemu::voice
