#pragma once
// The --headless mode of screen-probe.

namespace pemu::term::probe {
int run_headless(int argc, char** argv);
}
