#pragma once
// The emulator a headless screen wraps, kept on the heap so that the
// handler's reference to the core survives moving the screen.

#include "pemu/term/headless/headless_screen.hpp"

namespace pemu::term {

struct HeadlessScreen::Emulator {
    Screen screen;
    CoreHandler handler;
    Processor<CoreHandler> processor;

    explicit Emulator(Screen s) : screen(std::move(s)), handler(screen.core()) {}
};

}  // namespace pemu::term
