#pragma once
// A screen as a session runs it, fed through the processor and the core's
// handler, for tests that look at what output leaves on the screen.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pemu/term/grid/config.hpp"
#include "pemu/term/core_handler.hpp"
#include "pemu/term/processor.hpp"
#include "pemu/term/screen.hpp"

namespace pemu::term {

struct Term {
    Screen screen;
    CoreHandler handler;
    Processor<CoreHandler> processor;

    Term(std::size_t cols, std::size_t rows, std::uint64_t history = 1000)
        : screen(make(cols, rows, history)), handler(screen.core()) {}
    static Screen make(std::size_t cols, std::size_t rows, std::uint64_t history) {
        Config c;
        c.scrollback_rows = history;
        return Screen::create(c, cols, rows, nullptr);
    }
    void feed(std::string_view bytes) { processor.advance(handler, bytes); }
};

}  // namespace pemu::term
