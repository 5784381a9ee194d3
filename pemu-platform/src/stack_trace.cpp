#include "pemu/platform/stack_trace.hpp"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <vector>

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

struct Symbol {
    std::string name;  // as the symbol table spells it (mangled)
    std::uintptr_t start = 0;
};

void symbol_entry(void* data, std::uintptr_t, const char* name, std::uintptr_t start,
                  std::uintptr_t) {
    auto& symbol = *static_cast<Symbol*>(data);
    if (name != nullptr) symbol.name = name;
    symbol.start = start;
}

// The symbol-table function that `pc` lies in; empty when none is known.
Symbol symbol_at(std::uintptr_t pc) {
    Symbol symbol;
    backtrace_syminfo(state(), pc, &symbol_entry, &ignore_error, &symbol);
    return symbol;
}

struct Trace {
    std::string text;
    unsigned frame = 0;
    // The functions to leave out by their symbols: the compiler may move
    // parts of one into clones of its own ("f.cold", "f.part.0"), which
    // start elsewhere but carry its name.
    std::vector<Symbol> left_out_symbols;
};

bool left_out(const Trace& trace, std::uintptr_t pc) {
    if (trace.left_out_symbols.empty()) return false;
    const Symbol at = symbol_at(pc);
    if (at.start == 0) return false;
    for (const Symbol& own : trace.left_out_symbols) {
        if (at.start == own.start) return true;
        if (!own.name.empty() && at.name.size() > own.name.size() &&
            at.name.starts_with(own.name) && at.name[own.name.size()] == '.') {
            return true;
        }
    }
    return false;
}

void symbol_of(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
    *static_cast<std::string*>(data) = demangled(symbol);
}

int one_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
    auto& trace = *static_cast<Trace*>(data);
    if (pc == static_cast<std::uintptr_t>(-1)) return 0;
    if (left_out(trace, pc)) return 0;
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

__attribute__((noinline)) std::string stack_trace_text(std::span<const void* const> leave_out) {
    backtrace_state* s = state();
    if (s == nullptr) return {};
    Trace trace;
    for (const void* entry : leave_out) {
        Symbol own = symbol_at(reinterpret_cast<std::uintptr_t>(entry));
        // Without a symbol table the entry address alone still tells.
        if (own.start == 0) own.start = reinterpret_cast<std::uintptr_t>(entry);
        trace.left_out_symbols.push_back(std::move(own));
    }
    backtrace_full(s, 1, &one_frame, &ignore_error, &trace);
    return trace.text;
}

}  // namespace pemu::platform
