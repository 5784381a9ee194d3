// The method catalog: exact lookups and the text behind the build
// fingerprint.

#include "pemu/proto/control/method_catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace pemu::proto {
namespace {

// A lookup returns the entry's index, and `method_count`, one past the last index, stands for not
// found.
TEST(MethodCatalog, EveryNameIsFoundExactlyAndNothingElse) {
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < method_count; ++i) {
        EXPECT_EQ(find_method(method_catalog[i].name), i) << method_catalog[i].name;
        names.insert(method_catalog[i].name);
    }
    // The set drops duplicates, so this pins both the number of entries and their distinctness.
    EXPECT_EQ(names.size(), 112U);
    // The last name gives its length as 6 to keep the NUL; without it the view would stop at
    // "hello" and match.
    const std::string_view others[] = {"", "Hello", "hello ", " hello", "hell", "helloo", "session.list\n",
                                   "session", "zzz.zzz", std::string_view("hello\0", 6)};
    for (std::string_view other : others) {
        EXPECT_EQ(find_method(other), method_count) << other;
    }
}

TEST(MethodCatalog, TheTextListsEveryEntryOnItsLine) {
    const std::string text = method_catalog_text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 112);
    EXPECT_EQ(text.substr(0, 18), "hello HelloParams\n");
    // The leading newline anchors the name to the start of a line.
    EXPECT_NE(text.find("\nsession.kill SessionIdParams\n"), std::string::npos);
    EXPECT_EQ(engine_kind.size(), 16U);
}

}  // namespace
}  // namespace pemu::proto
