#pragma once
// The askpass question: a confirmation of an unknown host key, or a secret
// (password or key passphrase). The answer is one line on standard output;
// the exit status says whether the user answered.

#include <optional>
#include <string>
#include <string_view>

namespace pemu::askpass {

enum class Mode { confirmation, secret };

// SSH_ASKPASS_PROMPT "confirm" exactly, or ssh's host-key question in the
// prompt (any case), asks for a confirmation; anything else for a secret.
Mode mode_of(std::string_view prompt, std::optional<std::string_view> prompt_kind);

// The text shown before the answer is read.
std::string question_text(Mode mode, std::string_view prompt);

// The whole program: 0 with the answer written, 1 otherwise.
int run(int argc, char** argv);

}  // namespace pemu::askpass
