/*
 * Checks the exact JSON text and error messages of the image format and directory listing types,
 * then the parsing of image anchor strings. For the JSON types a helper reads the input and writes
 * it back, so one string comparison covers both directions as well as failures. The anchor test
 * uses no JSON: it parses strings against a table and then turns an anchor into a string and back.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"
#include "pemu/wire/inline_image.hpp"
#include "pemu/wire/list_dir.hpp"

namespace pemu::proto {
namespace {

// Returns the value as the writer prints it, not the input text, so dropped fields and a changed
// field order show up in the comparison. Failures include the position.
template <class T>
std::string from_text(std::string_view in) {
    auto r = record::read_bytes<T>(in);
    return r ? record::write_text(*r) : "error: " + r.error().display();
}

TEST(InlineImageFormat, NamesInTheirOrder) {
    // Must stay in step with names below, since the two are paired by index.
    const InlineImageFormat all[] = {InlineImageFormat::png, InlineImageFormat::jpeg,
                                     InlineImageFormat::gif, InlineImageFormat::rgba,
                                     InlineImageFormat::rgb};
    const std::string_view names[] = {"png", "jpeg", "gif", "rgba", "rgb"};
    for (std::size_t i = 0; i < std::size(all); ++i) {
        const std::string quoted = "\"" + std::string(names[i]) + "\"";
        EXPECT_EQ(record::write_text(all[i]), quoted);
        EXPECT_EQ(json::to_text(record::write_value(all[i])), quoted);
        // A format is also accepted as an object with the name as its one key and null as its
        // value.
        EXPECT_EQ(*record::read_bytes<InlineImageFormat>("{" + quoted + ":null}"), all[i]);
    }
    EXPECT_EQ(from_text<InlineImageFormat>(R"("bmp")"),
              "error: unknown variant `bmp`, expected one of `png`, `jpeg`, `gif`, `rgba`, `rgb` "
              "at line 1 column 5");
}

// A false symlink is left out on writing, an unknown field is ignored on reading, and name is
// written before kind whatever the input order.
TEST(ListDirEntry, SymlinkOnlyWhenTrueAndNamesOfKindsAndFailures) {
    struct Row {
        std::string_view in, want;
    };
    // Columns count from 1 and point at the last character read. A missing field is found at the
    // closing brace, column 12; a duplicate at the end of the second key, column 18.
    const Row rows[] = {
        {R"({"name":"a","kind":"file","symlink":false})", R"({"name":"a","kind":"file"})"},
        {R"({"name":"a","kind":"other","symlink":true})",
         R"({"name":"a","kind":"other","symlink":true})"},
        {R"({"kind":{"directory":null},"name":"d","x":1})", R"({"name":"d","kind":"directory"})"},
        {R"({"name":"a"})", "error: missing field `kind` at line 1 column 12"},
        {R"({"name":"a","name":"b","kind":"file"})", "error: duplicate field `name` at line 1 column 18"},
        {R"({"name":"a","kind":"File"})",
         "error: unknown variant `File`, expected one of `directory`, `file`, `other` at line 1 "
         "column 25"},
    };
    for (const Row& r : rows) EXPECT_EQ(from_text<ListDirEntry>(r.in), r.want) << r.in;

    const ListDirFailure failures[] = {ListDirFailure::permission_denied, ListDirFailure::not_found,
                                       ListDirFailure::not_a_directory, ListDirFailure::unreadable};
    const std::string_view names[] = {"permission_denied", "not_found", "not_a_directory",
                                      "unreadable"};
    for (std::size_t i = 0; i < std::size(failures); ++i) {
        EXPECT_EQ(record::write_text(failures[i]), "\"" + std::string(names[i]) + "\"");
    }
    EXPECT_EQ(from_text<ListDirFailure>(R"("gone")"),
              "error: unknown variant `gone`, expected one of `permission_denied`, `not_found`, "
              "`not_a_directory`, `unreadable` at line 1 column 6");
}

}  // namespace
}  // namespace pemu::proto

namespace pemu::proto {
namespace {

// An anchor is the exact lower-case prefix, a key and four numbers split by slashes. Numbers must
// fit 16 bits, though a plus sign and leading zeros are accepted. The last two must be at least 1,
// and the first must be below the fourth: 5 of 6 passes, 6 of 6 fails. The second has no such
// limit against the third.
TEST(ImageAnchor, ParsesOnlyWellFormedAnchors) {
    // 40 characters is the longest key accepted; the row that adds one more k is refused.
    const std::string key40(40, 'k');
    const struct {
        std::string text;
        std::optional<ImageAnchor> want;
    } cases[] = {
        {"pemu-image:img-1/2/4/20/6", ImageAnchor{"img-1", 2, 4, 20, 6}},
        {"pemu-image:a.b-C9/+7/007/65535/8", ImageAnchor{"a.b-C9", 7, 7, 65535, 8}},
        {"pemu-image:k/0/65535/1/1", ImageAnchor{"k", 0, 65535, 1, 1}},
        {"pemu-image:" + key40 + "/0/0/1/1", ImageAnchor{key40, 0, 0, 1, 1}},
        {"pemu-image:" + key40 + "k/0/0/1/1", std::nullopt},
        {"PEMU-IMAGE:k/0/0/1/1", std::nullopt},
        {"pemu-image:", std::nullopt},
        {"pemu-image:a_b/0/0/1/1", std::nullopt},
        {"pemu-image:a b/0/0/1/1", std::nullopt},
        {"pemu-image:k/6/0/1/6", std::nullopt},
        {"pemu-image:k/5/0/1/6", ImageAnchor{"k", 5, 0, 1, 6}},
        {"pemu-image:k/0/0/0/1", std::nullopt},
        {"pemu-image:k/0/0/1/0", std::nullopt},
        {"pemu-image:k/-7/0/1/9", std::nullopt},
        {"pemu-image:k//0/1/9", std::nullopt},
        {"pemu-image:k/65536/0/1/9", std::nullopt},
        {"pemu-image:k/7a/0/1/9", std::nullopt},
        {"pemu-image:k/0/0/1/9/", std::nullopt},
        {"pemu-image:k/0/0/1", std::nullopt},
        {"https://example.com/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ImageAnchor::parse(c.text), c.want) << c.text;
    const ImageAnchor a{"1a2b3c4d.7", 2, 4, 20, 6};
    EXPECT_EQ(a.to_uri(), "pemu-image:1a2b3c4d.7/2/4/20/6");
    // Writing and parsing must undo each other.
    EXPECT_EQ(ImageAnchor::parse(a.to_uri()), a);
    EXPECT_TRUE(valid_key("a.b-C9"));
    EXPECT_FALSE(valid_key("a_b"));
    EXPECT_FALSE(valid_key(""));
}

}  // namespace
}  // namespace pemu::proto
