#pragma once

// The fatal-error hook: when a thread ends the process through the C++
// terminate handler (an uncaught exception, std::terminate, a fatal error of
// the tree), one "panic" event records where it happened and a cleaned stack,
// the spool is flushed, and the handler that was in place before runs as
// usual. The error's own message is never recorded.

#include <cstddef>
#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/telemetry/value.hpp"

namespace pemu::telemetry::panic {

inline constexpr std::size_t max_frames = 48;

// An error that knows where it was raised, so that the hook can say where
// the process ended.
class Located {
  public:
    explicit Located(std::source_location where = std::source_location::current()) : where_(where) {}
    virtual ~Located() = default;
    const std::source_location& where() const noexcept { return where_; }

  private:
    std::source_location where_;
};

// A fatal internal error: an impossible state that ends the thread.
class FatalError : public std::logic_error, public Located {
  public:
    explicit FatalError(const std::string& what, std::source_location where = std::source_location::current())
        : std::logic_error(what), Located(where) {}
};

// The kept frames of a stack-trace text ("N: symbol" lines; location lines
// and anything else dropped), at most 48, each without a symbol hash suffix.
std::vector<std::string> frames(std::string_view trace);
// The trace from the frame of the failing function on: with debug
// information the trace also names the functions the compiler inlined into
// it ahead of it (a checked accessor, a reporting helper), which are
// reporting code too. The failing function's frame is the first whose
// source place is `where`; a trace without one stays whole.
std::string_view from_failing_frame(std::string_view trace, const std::source_location& where);
// The first frame that is not the standard library's, the runtime's or this
// module's own; empty when there is none.
std::string signature(const std::vector<std::string>& frames);
// The folders the build names its sources relative to: the tree ("./x"),
// and the build folder the compiler ran in (any other relative name).
struct SourceRoots {
    std::string_view source;
    std::string_view build;
    std::string absolute(std::string_view file) const;
};
// "file:line:column" of an error that carries its place, the file absolute.
std::string location_text(const std::source_location& where, const SourceRoots& roots);
// Where the error being handled happened: its own place when it carries one,
// else the place of the signature frame, else "<unknown>".
std::string location_of(std::exception_ptr error, const std::string& trace, const SourceRoots& roots);
// The event's fields, every text scrubbed: "location", "signature", "frames".
Fields panic_fields(const std::string& location, const std::vector<std::string>& frames);

// Takes over the terminate handler, keeping the previous one, which runs
// after the event has been recorded and flushed (for at most 1 s), and
// installs the same recording as the tree's fatal-error hook
// (`platform::fatal_error`), after which the process aborts.
void install_panic_hook();

}  // namespace pemu::telemetry::panic
