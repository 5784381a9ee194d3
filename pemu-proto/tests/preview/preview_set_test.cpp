// The preview records: their checks, the header line and what the readers
// refuse.

#include "pemu/proto/preview/preview_set.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pemu/proto/methods/terminal_input.hpp"
#include "pemu/proto/preview/preview.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {
namespace preview_tests {

// Turns a check's result into text that can be compared: empty for success, otherwise the message.
// It also expects invalid_data as the kind of each failure, so the tests below need not repeat
// that.
std::string failure(const platform::Result<void>& r) {
    if (r) return "";
    EXPECT_EQ(r.error().kind, platform::ErrorKind::invalid_data);
    return r.error().message;
}

// Generation defaults to 1 because 0 is refused; cases that want a bad generation pass 0
// themselves.
PreviewMember member(std::string id, std::uint64_t generation = 1) {
    return PreviewMember{std::move(id), generation};
}

// An id has 1 to 256 bytes and no NUL. The explicit length 3 keeps the NUL inside the string;
// without it the literal would end at "a" and be a valid id.
TEST(PreviewMember, Identity) {
    const struct {
        PreviewMember m;
        bool ok;
    } cases[] = {
        {member("s_1"), true},
        {member(std::string(256, 'a')), true},
        {member(std::string(257, 'a')), false},
        {member(""), false},
        {member(std::string("a\0b", 3)), false},
        {member("s_1", 0), false},
    };
    for (const auto& c : cases) {
        // One message covers a bad id and a bad generation. The trace prints the size, as the ids
        // themselves may be long or hold a NUL.
        EXPECT_EQ(failure(PreviewMember::validate(c.m)),
                  c.ok ? "" : "invalid preview subscription identity")
            << c.m.session_id.size();
    }
}

// 64 members are the most a set may hold. The 65th is also invalid in itself, which shows which
// check comes first.
TEST(PreviewSetMembership, Validate) {
    PreviewSetMembership many;
    for (int i = 0; i < 64; ++i) many.members.push_back(member("s_" + std::to_string(i)));
    EXPECT_EQ(failure(PreviewSetMembership::validate(many)), "");
    many.members.push_back(member("", 0));
    EXPECT_EQ(failure(PreviewSetMembership::validate(many)), "too many preview subscriptions")
        << "counted before any member is looked at";

    // Uniqueness goes by session id alone: the same session with generations 1 and 2 is still a
    // duplicate.
    EXPECT_EQ(failure(PreviewSetMembership::validate({{member("a", 1), member("a", 2)}})),
              "duplicate preview session");
    // The zero generation stands second and the repeated "a" third, so the identity error is met
    // first.
    EXPECT_EQ(failure(PreviewSetMembership::validate({{member("a"), member("b", 0), member("a")}})),
              "invalid preview subscription identity")
        << "the first failure in list order";
    // An empty set is valid.
    EXPECT_EQ(failure(PreviewSetMembership::validate({})), "");
}

// A chunk's byte count must lie between 5 and 16777221, both included; the rows test each end and
// its neighbour.
TEST(PreviewSetHeader, FrameLengthsAndEncoding) {
    const struct {
        std::uint64_t bytes;
        bool ok;
    } lengths[] = {{4, false}, {5, true}, {16777221, true}, {16777222, false}};
    for (const auto& c : lengths) {
        const PreviewSetHeader h{PreviewSetChunk{member("s_1", 3), c.bytes}};
        EXPECT_EQ(failure(PreviewSetHeader::validate(h)),
                  c.ok ? "" : "invalid preview frame length")
            << c.bytes;
    }
    // An encoded header is one line of JSON ending in a newline. The key `frame_bytes` keeps its
    // underscore while `sessionId` does not, so the spelling must not be made uniform.
    const auto chunk = PreviewSetHeader::encode({PreviewSetChunk{member("s_1", 3), 20}});
    ASSERT_TRUE(chunk);
    EXPECT_EQ(*chunk,
              R"({"type":"chunk","member":{"sessionId":"s_1","generation":3},"frame_bytes":20})"
              "\n");
    const auto gone = PreviewSetHeader::encode(
        {PreviewSetUnavailable{member("s_2", 1), PreviewUnavailable::admission_limit}});
    ASSERT_TRUE(gone);
    EXPECT_EQ(
        *gone,
        R"({"type":"unavailable","member":{"sessionId":"s_2","generation":1},"reason":"admissionLimit"})"
        "\n")
        << "no byte count is checked";
    // encode() validates before it writes, so a zero generation gives an error instead of a line,
    // for this variant too.
    const auto bad = PreviewSetHeader::encode(
        {PreviewSetUnavailable{member("s_2", 0), PreviewUnavailable::missing}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid preview subscription identity");
}

// The size limit applies to the encoded text, not to the id. Both ids have 256 bytes and pass the
// identity check, but the second grows to 256 × 6 = 1536 bytes when escaped, while the plain
// header fits in 1024.
TEST(PreviewSetHeader, EnvelopeLimit) {
    const auto plain =
        PreviewSetHeader::encode({PreviewSetChunk{member(std::string(256, 'a')), 5}});
    ASSERT_TRUE(plain);
    EXPECT_LT(plain->size(), 1025u);
    // Control characters are written as six-character escapes.
    const auto escaped =
        PreviewSetHeader::encode({PreviewSetChunk{member(std::string(256, '\x01')), 5}});
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().kind, platform::ErrorKind::invalid_data);
    EXPECT_EQ(escaped.error().message, "oversized preview envelope");
}

TEST(PreviewRecords, ReadersAndWriters) {
    EXPECT_EQ(record::write_text(PreviewReady{SessionId{"s_1"}, 1}),
              R"({"preview":"s_1","version":1})");
    EXPECT_EQ(record::write_text(PreviewSetReady{}), R"({"version":1})");
    // Each reason must come back under the name it was read from.
    for (const std::string_view reason :
         {"missing", "admissionLimit", "admissionTimeout", "publisherUnavailable"}) {
        const auto read = record::read_bytes<PreviewUnavailable>("\"" + std::string(reason) + "\"");
        ASSERT_TRUE(read);
        EXPECT_EQ(record::write_text(*read), "\"" + std::string(reason) + "\"");
    }

    // `terminal_graphics` may be absent and then reads as false; `preview_set` has no such
    // default.
    const auto request =
        record::read_bytes<PreviewSetRequest>(R"({"version":1,"preview_set":true})");
    ASSERT_TRUE(request);
    EXPECT_FALSE(request->terminal_graphics);
    EXPECT_FALSE(record::read_bytes<PreviewSetRequest>(R"({"version":1})"));

    // Unknown keys are refused at both levels. The column is where the reader stood when it
    // noticed: an unknown key is reported at its closing quote, so `x` gives 47, and a missing key
    // at the closing brace of its object, here 29.
    const struct {
        std::string_view input;
        std::string message;
    } refused[] = {
        {R"({"members":[{"sessionId":"a","generation":1,"x":2}]})",
         "unknown field `x`, expected `sessionId` or `generation` at line 1 column 47"},
        {R"({"members":[],"extra":1})",
         "unknown field `extra`, expected `members` at line 1 column 21"},
        {R"({"members":[{"sessionId":"a"}]})", "missing field `generation` at line 1 column 29"},
        {R"([])",
         "invalid length 0, expected struct PreviewSetMembership with 1 element at line 1 column "
         "2"},
        {R"({"members":[["a"]]})",
         "invalid length 1, expected struct PreviewMember with 2 elements at line 1 column 17"},
    };
    for (const auto& c : refused) {
        const auto r = record::read_bytes<PreviewSetMembership>(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().display(), c.message);
        // invalid() must keep the text with its position when it turns a read error into a
        // platform error.
        EXPECT_EQ(invalid(r.error()).message, c.message);
        EXPECT_EQ(invalid(r.error()).kind, platform::ErrorKind::invalid_data);
    }
    // The brackets are, from outside in, the membership record, its list of members and one member
    // as id and generation.
    const auto positional = record::read_bytes<PreviewSetMembership>(R"([[["a",4]]])");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->members, std::vector<PreviewMember>{member("a", 4)});
}

}  // namespace preview_tests
}  // namespace pemu::proto
