#pragma once
// Split invariance: output fed in any pieces must have the effect it has fed
// whole, since a program's output reaches the terminal cut wherever the
// reads fall.

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace pemu::test {

// The offsets 1 .. size-1, each a cut with chance 1 in `one_in`.
inline std::vector<std::size_t> random_cuts(std::mt19937& rng, std::size_t size, unsigned one_in) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < size; ++i) {
        if (rng() % one_in == 0) cuts.push_back(i);
    }
    return cuts;
}

// Every offset 1 .. size-1: the input byte by byte.
inline std::vector<std::size_t> every_cut(std::size_t size) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < size; ++i) cuts.push_back(i);
    return cuts;
}

// Calls feed(piece) for each piece of `input` between the increasing `cuts`.
template <class Feed>
void feed_pieces(std::string_view input, const std::vector<std::size_t>& cuts, Feed&& feed) {
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        feed(input.substr(from, cut - from));
        from = cut;
    }
    feed(input.substr(from));
}

struct SplitPlan {
    int rounds = 0;               // random inputs
    int trials = 0;               // random splits of each
    unsigned cut_one_in = 4;      // each offset is a cut with chance 1 in this
    int single_cut_rounds = 0;    // the first rounds also try every single cut
    int byte_by_byte_rounds = 0;  // and feed the input byte by byte
};

// For each round's input make_input(rng), run(input, cuts, trial) must give
// for every split what it gives for the input whole (no cuts, trial -1). The
// trial number lets a test vary how it feeds (with or without an index); the
// single cuts and the byte-by-byte run pass trial 0.
template <class MakeInput, class Run>
void expect_split_invariant(std::mt19937& rng, const SplitPlan& plan, MakeInput make_input,
                            Run run) {
    for (int round = 0; round < plan.rounds; ++round) {
        const std::string input = make_input(rng);
        const auto whole = run(input, std::vector<std::size_t>{}, -1);
        for (int trial = 0; trial < plan.trials; ++trial) {
            ASSERT_EQ(run(input, random_cuts(rng, input.size(), plan.cut_one_in), trial), whole)
                << "round " << round << " trial " << trial;
        }
        if (round < plan.single_cut_rounds) {
            for (std::size_t cut = 1; cut < input.size(); ++cut) {
                ASSERT_EQ(run(input, std::vector<std::size_t>{cut}, 0), whole)
                    << "round " << round << " cut " << cut;
            }
        }
        if (round < plan.byte_by_byte_rounds) {
            ASSERT_EQ(run(input, every_cut(input.size()), 0), whole)
                << "round " << round << " byte by byte";
        }
    }
}

}  // namespace pemu::test
