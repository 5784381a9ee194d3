#pragma once
// Words for a POSIX shell's command line.

#include <string>
#include <string_view>

namespace pemu::platform {

// One word, whatever it holds: single-quoted, a quote inside written '\''.
std::string shell_quote(std::string_view text);

// One word for a command line that is typed into an interactive shell.
// Single quotes keep any byte from the shell's parser, but the line editor
// reads a control character before the parser does, as a key: a Tab
// completes, a Ctrl-U kills the line, a newline or carriage return submits
// it. A text that holds one (or a C1 control, or bytes that are not UTF-8,
// which a terminal or a paste would change) is written in the $'...' form
// instead, those bytes as three-digit octal escapes, which bash, zsh and
// ksh read back byte for byte; anything else is `shell_quote`'s word.
std::string typed_shell_quote(std::string_view text);

}  // namespace pemu::platform
