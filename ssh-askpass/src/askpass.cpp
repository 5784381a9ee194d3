/*
 * Asks one question for ssh on the terminal and hands the answer back on standard output. The
 * prompt and the environment decide the mode, and the mode then sets the text shown, whether
 * typing is hidden and which answers count. Output comes last, so a refused or missing answer
 * leaves standard output empty.
 */
#include "pemu/askpass/askpass.hpp"

#include <cstdlib>

#include "pemu/platform/files.hpp"
#include "pemu/platform/terminal_prompt.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::askpass {

Mode mode_of(std::string_view prompt, std::optional<std::string_view> prompt_kind) {
    if (prompt_kind && platform::utf8::valid(*prompt_kind) && *prompt_kind == "confirm") {
        return Mode::confirmation;
    }
    // Only A to Z change, so "ARE You Sure" matches while bytes outside ASCII stay as they are.
    std::string lowered(prompt);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lowered.find("are you sure you want to continue connecting") != std::string::npos) {
        return Mode::confirmation;
    }
    return Mode::secret;
}

std::string question_text(Mode mode, std::string_view prompt) {
    std::string text = mode == Mode::confirmation ? "Verify SSH host\n" : "SSH authentication\n";
    text += prompt;
    // "password: " keeps its own space, while "p" becomes "p ".
    if (!text.ends_with('\n') && !text.ends_with(' ')) text += ' ';
    if (mode == Mode::confirmation) text += "[Allow: type yes / Cancel] ";
    return text;
}

int run(int argc, char** argv) {
    const std::string_view prompt = argc > 1 ? std::string_view(argv[1]) : std::string_view();
    const char* kind = std::getenv("SSH_ASKPASS_PROMPT");
    const Mode mode = mode_of(prompt, kind ? std::optional<std::string_view>(kind) : std::nullopt);
    // No terminal, an unreadable one, or no answer: nothing is printed.
    auto answer = platform::terminal::ask(question_text(mode, prompt), mode == Mode::secret);
    // An empty line is still an answer: in secret mode it prints a lone line feed.
    if (!answer || !*answer) return 1;
    std::string line;
    if (mode == Mode::confirmation) {
        // The match is exact, so "Yes" or "y" refuses.
        if (**answer != "yes" && **answer != "allow" && **answer != "Allow") return 1;
        line = "yes";
    } else {
        line = std::move(**answer);
    }
    line += '\n';
    return platform::write_all(1, line) ? 0 : 1;
}

}  // namespace pemu::askpass
