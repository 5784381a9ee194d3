#pragma once

// Diagnostics to standard error, every line prefixed with the program's name.

#include <string>
#include <string_view>

namespace pemu::platform {

// Sets the name used as prefix (normally once, from main). Before any call the
// name is the running program's short name as the kernel reports it.
void set_program_name(std::string_view name);
std::string program_name();

// The line as it would be written: "<program>: <message>\n".
std::string diagnostic_line(std::string_view message);

// Writes the line with one write call, so lines of several threads never mix.
void diagnostic(std::string_view message);

// The message and a line feed, without the prefix, in one write: for the
// lines whose whole text is fixed, whichever program writes them.
void diagnostic_as_is(std::string_view message);
// Writes an already complete line in one write.
void write_error_line_as_is(std::string_view line);

}  // namespace pemu::platform
