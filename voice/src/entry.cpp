// The command table and the routines every command shares.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/voice/digest.hpp"
#include "pemu/voice/g2p/engine.hpp"
#include "pemu/voice/kokoro.hpp"
#include "pemu/voice/language.hpp"
#include "pemu/voice/listen.hpp"
#include "pemu/voice/press.hpp"
#include "pemu/voice/speech.hpp"
#include "pemu/voice/voice.hpp"

namespace pemu::voice {

std::string repair_utf8(std::string_view bytes) { return platform::utf8::lossy(bytes); }

std::string read_input(int fd) {
    // A read error leaves what arrived before it; input is never an error.
    auto bytes = platform::read_all(fd, max_input_bytes);
    return repair_utf8(bytes ? *bytes : std::string());
}

void fail(std::string_view message, int status) {
    std::fflush(stdout);
    platform::write_error_line_as_is("pemu-voice: " + std::string(message) + "\n");
    std::_Exit(status);
}

std::vector<std::string> values(std::string_view option, const std::vector<std::string>& args) {
    std::vector<std::string> found;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == option) found.push_back(args[i + 1]);
    }
    return found;
}

std::string first_value(std::string_view option, const std::vector<std::string>& args) {
    auto found = values(option, args);
    return found.empty() ? std::string() : std::move(found.front());
}

std::string base_language(std::string_view tag) {
    std::size_t start = 0;
    while (start < tag.size() && tag[start] == '-') ++start;
    const std::size_t end = tag.find('-', start);
    std::string base(
        tag.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    for (char& c : base) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return base;
}

std::string trimmed(std::string_view text) {
    return std::string(platform::utf8::trim_white_space(text));
}

namespace {

void print_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void run_language() { print_line(text_language(read_input())); }

struct Command {
    std::string_view name;
    void (*run)(const std::vector<std::string>& args);
};

// Compared in this order, exactly and case-sensitively.
constexpr Command commands[] = {
    {"digest",
     [](const std::vector<std::string>&) {
         auto model = system_language_model();
         run_digest(*model);
     }},
    {"say", run_say},
    {"kokoro-download", [](const std::vector<std::string>& args) { run_kokoro_download(args); }},
    {"phonemes", g2p::run_phonemes},
    {"listen", [](const std::vector<std::string>& args) { run_listen(args, false); }},
    {"transcribe", [](const std::vector<std::string>& args) { run_listen(args, true); }},
    {"press", run_press},
    {"language", [](const std::vector<std::string>&) { run_language(); }},
    {"voices", run_voices},
};

}  // namespace

int run(int argc, char** argv) {
    if (argc < 2) fail(usage_line, exit_usage);
    const std::string_view name = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    for (const auto& command : commands) {
        if (command.name == name) {
            command.run(args);
            std::fflush(stdout);
            return 0;
        }
    }
    fail(usage_line, exit_usage);
}

}  // namespace pemu::voice
