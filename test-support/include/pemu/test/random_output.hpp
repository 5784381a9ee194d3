#pragma once
// Random program output for the tests that feed it to a parser or an
// emulator: pieces drawn from a table of fragments that reach the states
// under test, with an arbitrary byte now and then.

#include <cstddef>
#include <random>
#include <span>
#include <string>

namespace pemu::test {

// `pieces` pieces, each an arbitrary byte with chance 1 in `byte_one_in`,
// otherwise one of `fragments`.
inline std::string random_output(std::mt19937& rng, std::span<const char* const> fragments,
                                 std::size_t pieces, unsigned byte_one_in) {
    std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < pieces; ++i) {
        if (rng() % byte_one_in == 0) {
            out += static_cast<char>(rng() & 0xFF);
        } else {
            out += fragments[pick(rng)];
        }
    }
    return out;
}

}  // namespace pemu::test
