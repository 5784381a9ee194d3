#pragma once

// An engine over small lexicons written by the test.

#include <gtest/gtest.h>

#include <string>

#include "pemu/voice/g2p/engine.hpp"

namespace pemu::voice::g2p::testing {

inline EnglishG2P engine(const std::string& gold, const std::string& silver = "{}",
                         bool british = false) {
    auto made = EnglishG2P::load(gold, silver, british);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    return std::move(*made);
}

}  // namespace pemu::voice::g2p::testing
