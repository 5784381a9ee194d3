#include "pemu/platform/stack_trace.hpp"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace pemu::platform {
namespace {

void ignore_error(void*, const char*, int) {}

backtrace_state* state() {
    // Made once and kept: the library caches the program's symbol tables in
    // it, and a fatal error may be reported from any thread.
    static backtrace_state* const made = backtrace_create_state(nullptr, 1, &ignore_error, nullptr);
    return made;
}

std::string demangled(const char* symbol) {
    if (symbol == nullptr) return "<unknown>";
    int status = 0;
    char* plain = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    if (plain == nullptr) return symbol;
    std::string out(plain);
    std::free(plain);
    return out;
}

struct Trace {
    std::string text;
    unsigned frame = 0;
};

void symbol_of(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
    *static_cast<std::string*>(data) = demangled(symbol);
}

int one_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
    auto& trace = *static_cast<Trace*>(data);
    if (pc == static_cast<std::uintptr_t>(-1)) return 0;
    std::string symbol;
    if (function != nullptr) {
        symbol = demangled(function);
    } else {
        // No debug information: the symbol table still names the function.
        symbol = "<unknown>";
        backtrace_syminfo(state(), pc, &symbol_of, &ignore_error, &symbol);
    }
    trace.text += std::to_string(trace.frame++) + ": " + symbol + "\n";
    if (file != nullptr) trace.text += "      at " + std::string(file) + ":" + std::to_string(line) + "\n";
    return 0;
}

}  // namespace

__attribute__((noinline)) std::string stack_trace_text() {
    backtrace_state* s = state();
    if (s == nullptr) return {};
    Trace trace;
    backtrace_full(s, 1, &one_frame, &ignore_error, &trace);
    return trace.text;
}

}  // namespace pemu::platform
