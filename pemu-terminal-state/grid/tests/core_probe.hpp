#pragma once
// The one way the tests reach the core's private caches, mode copies and
// text paths.

#include <cstddef>
#include <vector>

#include "pemu/term/grid/core.hpp"

namespace pemu::term {

struct CoreProbe {
    static bool grapheme_mode(const Core& core) { return core.grapheme_mode; }
    static bool insert_mode(const Core& core) { return core.insert_mode; }
    static bool autowrap(const Core& core) { return core.autowrap; }
    static bool slow_path(const Core& core) { return core.slow_path; }
    // One character through the general path, past the fast paths.
    static void input_general(Core& core, char32_t ch) { core.input_general(ch); }
    static std::vector<char32_t> zerowidth_hot(const Core& core, std::size_t row,
                                               std::size_t col) {
        return core.zerowidth_hot(row, col);
    }
};

}  // namespace pemu::term
