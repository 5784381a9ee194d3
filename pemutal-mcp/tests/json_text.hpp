#pragma once
// JSON written in a test, parsed; a typo in the test fails it.

#include <gtest/gtest.h>

#include <string_view>

#include "pemu/json/json.hpp"

namespace pemu::mcp::test_json {

inline json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

}  // namespace pemu::mcp::test_json
