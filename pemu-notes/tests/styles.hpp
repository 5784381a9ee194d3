#pragma once

// Short names for the styles the tests build marks with.

#include "pemu/notes/doc.hpp"

namespace pemu::notes::styles {

inline Style bold() { return Style{Style::Bold, {}}; }
inline Style italic() { return Style{Style::Italic, {}}; }
inline Style strike() { return Style{Style::Strike, {}}; }
inline Style code() { return Style{Style::Code, {}}; }

}  // namespace pemu::notes::styles
