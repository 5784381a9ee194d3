#include "pemu/telemetry/panic.hpp"

#include <charconv>
#include <filesystem>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pemu/platform/fatal.hpp"
#include "pemu/platform/stack_trace.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/redact.hpp"

#ifndef PEMU_SOURCE_ROOT
#define PEMU_SOURCE_ROOT ""
#endif
#ifndef PEMU_BUILD_ROOT
#define PEMU_BUILD_ROOT ""
#endif

namespace pemu::telemetry::panic {
namespace {

constexpr std::chrono::seconds flush_limit{1};

// Frames that say nothing about where our own code went wrong: the standard
// library, the runtime's terminate and unwinding machinery, this module, and
// frames the symbol tables do not name.
constexpr std::string_view skipped_prefixes[] = {
    "std::", "<std::", "__gnu_cxx::", "<__gnu_cxx::", "_Unwind_", "pemu::telemetry::", "__", "<unknown>",
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
    return text;
}

// "12" or "+12", fitting 32 bits.
bool is_frame_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// "a::b::h0123456789abcdef" loses "::h…".
std::string_view without_hash_suffix(std::string_view symbol) {
    constexpr std::size_t digits = 16;
    const auto separator = symbol.rfind("::");
    if (separator == std::string_view::npos) return symbol;
    const std::string_view last = symbol.substr(separator + 2);
    if (last.size() != digits + 1 || last.front() != 'h') return symbol;
    for (char c : last.substr(1)) {
        if (!is_hex(c)) return symbol;
    }
    return symbol.substr(0, separator);
}

// "./a/b.cpp" and "../a/b.cpp" name "a/b.cpp": the compiler and the debug
// information spell a file relative to different folders.
std::string_view without_leading_dots(std::string_view file) {
    for (;;) {
        if (file.starts_with("./")) {
            file.remove_prefix(2);
        } else if (file.starts_with("../")) {
            file.remove_prefix(3);
        } else {
            return file;
        }
    }
}

// Whether two spellings of a file name the same one: equal, or one the
// other's tail at a folder boundary.
bool same_file(std::string_view a, std::string_view b) {
    a = without_leading_dots(a);
    b = without_leading_dots(b);
    if (a.size() < b.size()) std::swap(a, b);
    if (b.empty() || !a.ends_with(b)) return false;
    return a.size() == b.size() || a[a.size() - b.size() - 1] == '/';
}

std::terminate_handler previous_handler = nullptr;
thread_local bool handling = false;

void on_fatal(const platform::FatalSite& site) noexcept;
[[noreturn]] void on_terminate();

// The reporting frames, left out of the recorded trace by address: symbol
// tables and debug information name them differently in each build type
// (a bare "on_terminate" where the debug information has no qualified
// name), so no prefix of the name could be relied on. `reporter` is the
// function that took the fatal path on its caller's behalf, when one did:
// the caller is the failing place, and its frame leads the trace.
__attribute__((noinline, noipa)) void record_panic(const std::optional<std::source_location>& where,
                                                   const void* reporter) noexcept {
    // A second fatal error while this one is reported goes straight on.
    if (handling || !is_enabled()) return;
    handling = true;
    try {
        const void* const own[] = {reinterpret_cast<const void*>(&record_panic),
                                   reinterpret_cast<const void*>(&on_fatal),
                                   reinterpret_cast<const void*>(&on_terminate),
                                   reinterpret_cast<const void*>(&platform::fatal_error),
                                   reinterpret_cast<const void*>(&platform::fatal_error_for),
                                   reporter};
        const std::string whole =
            platform::stack_trace_text(std::span(own).first(reporter != nullptr ? 6 : 5));
        const std::string trace = where ? std::string(from_failing_frame(whole, *where)) : whole;
        const std::vector<std::string> kept = frames(trace);
        const SourceRoots roots{PEMU_SOURCE_ROOT, PEMU_BUILD_ROOT};
        const std::string location = where ? location_text(*where, roots)
                                           : location_of(std::current_exception(), trace, roots);
        record("panic", Level::incident, panic_fields(location, kept));
        flush(flush_limit);
    } catch (...) {
        // Out of memory while reporting: the process ends all the same.
    }
}

// A fatal error raised through the tree's fatal-error path; the process
// aborts when this returns.
__attribute__((noinline, noipa)) void on_fatal(const platform::FatalSite& site) noexcept {
    record_panic(site.where, site.reporter);
}

__attribute__((noinline, noipa)) void on_terminate() {
    record_panic(std::nullopt, nullptr);
    if (previous_handler != nullptr) previous_handler();
    std::abort();
}

}  // namespace

std::vector<std::string> frames(std::string_view trace) {
    std::vector<std::string> out;
    while (!trace.empty() && out.size() < max_frames) {
        const auto end = trace.find('\n');
        std::string_view line = trace.substr(0, end);
        trace = end == std::string_view::npos ? std::string_view() : trace.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && is_white(line.front())) line.remove_prefix(1);
        const auto split = line.find(": ");
        if (split == std::string_view::npos) continue;
        if (!is_frame_number(line.substr(0, split))) continue;
        out.emplace_back(without_hash_suffix(trim(line.substr(split + 2))));
    }
    return out;
}

std::string_view from_failing_frame(std::string_view trace, const std::source_location& where) {
    std::size_t frame_start = std::string_view::npos;  // of the frame line before this one
    for (std::size_t at = 0; at < trace.size();) {
        const auto end = trace.find('\n', at);
        const std::string_view line =
            trim(trace.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (line.starts_with("at ") && frame_start != std::string_view::npos) {
            const std::string_view place = line.substr(3);
            const auto colon = place.rfind(':');
            if (colon != std::string_view::npos && place.substr(colon + 1) == std::to_string(where.line()) &&
                same_file(place.substr(0, colon), where.file_name())) {
                return trace.substr(frame_start);
            }
        } else {
            const auto split = line.find(": ");
            frame_start = split != std::string_view::npos && is_frame_number(line.substr(0, split))
                              ? at
                              : std::string_view::npos;
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return trace;
}

std::string signature(const std::vector<std::string>& kept) {
    for (const std::string& frame : kept) {
        bool skipped = false;
        for (std::string_view prefix : skipped_prefixes) skipped = skipped || frame.starts_with(prefix);
        if (!skipped) return frame;
    }
    return {};
}

std::string SourceRoots::absolute(std::string_view file) const {
    if (file.empty() || file.front() == '/') return std::string(file);
    // "./x" is the compiler's name relative to the tree; any other relative
    // name is relative to the build folder the compiler ran in.
    if (file.starts_with("./") && !source.empty()) {
        return (std::filesystem::path(source) / file.substr(2)).lexically_normal().string();
    }
    if (!build.empty()) return (std::filesystem::path(build) / file).lexically_normal().string();
    return std::string(file);
}

std::string location_text(const std::source_location& where, const SourceRoots& roots) {
    return roots.absolute(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
           std::to_string(where.column());
}

std::string location_of(std::exception_ptr error, const std::string& trace, const SourceRoots& roots) {
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const Located& located) {
            return location_text(located.where(), roots);
        } catch (...) {
        }
    }
    // The place of the signature frame, as the debug information gives it:
    // the "at file:line" line after that frame's line.
    const std::string wanted = signature(frames(trace));
    if (!wanted.empty()) {
        std::string_view rest = trace;
        bool after = false;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const std::string_view line = trim(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (after) {
                if (!line.starts_with("at ")) break;
                const std::string_view place = line.substr(3);
                const auto colon = place.rfind(':');
                if (colon == std::string_view::npos) break;
                return roots.absolute(place.substr(0, colon)) + ":" + std::string(place.substr(colon + 1)) + ":0";
            }
            const auto split = line.find(": ");
            after = split != std::string_view::npos && is_frame_number(line.substr(0, split)) &&
                    without_hash_suffix(trim(line.substr(split + 2))) == wanted;
        }
    }
    return "<unknown>";
}

Fields panic_fields(const std::string& location, const std::vector<std::string>& kept) {
    List scrubbed;
    scrubbed.reserve(kept.size());
    for (const std::string& frame : kept) scrubbed.push_back(Value::text(redact::scrub(frame)));
    return {{"location", Value::text(redact::scrub(location))},
            {"signature", Value::text(redact::scrub(signature(kept)))},
            {"frames", Value::list(std::move(scrubbed))}};
}

void install_panic_hook() {
    // Installing twice must not make the hook its own previous handler.
    if (std::get_terminate() == &on_terminate) return;
    previous_handler = std::set_terminate(&on_terminate);
    (void)platform::set_fatal_hook(&on_fatal);
}

}  // namespace pemu::telemetry::panic
