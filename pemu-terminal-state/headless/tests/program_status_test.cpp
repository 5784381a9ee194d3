// OSC 7501 records: the grammar, the base64 text reader, the summary.

#include <gtest/gtest.h>

#include <string>

#include "pemu/term/headless/program_status.hpp"

namespace pemu::term {
namespace {

// Checks what ProgramStatusTable makes of status records: which texts apply accepts, which fields
// survive, and how records under several identifiers combine into one summary. A test feeds
// records to a fresh table through apply, then reads the outcome from summary, size, find, removal
// or generation. The encoder turns plain bytes into unpadded base64, the form titles take in a
// record. Order matters within a test, since later records replace, clear or evict earlier ones.
std::string b64(std::string_view text) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= text.size(); i += 3) {
        // The casts through unsigned char keep bytes above 0x7F, such as those of UTF-8 text, from
        // being sign-extended over the rest of the group.
        const unsigned v = (unsigned{static_cast<unsigned char>(text[i])} << 16) |
                           (unsigned{static_cast<unsigned char>(text[i + 1])} << 8) |
                           unsigned{static_cast<unsigned char>(text[i + 2])};
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    // One byte left over gives two characters and two give three, with no padding added: 'A'
    // (0x41) becomes QQ.
    if (text.size() - i == 1) {
        const unsigned v = unsigned{static_cast<unsigned char>(text[i])} << 16;
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
    } else if (text.size() - i == 2) {
        const unsigned v = (unsigned{static_cast<unsigned char>(text[i])} << 16) |
                           (unsigned{static_cast<unsigned char>(text[i + 1])} << 8);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
    }
    return out;
}

TEST(ProgramStatus, RecordsAreAcceptedOrRejectedByTheirFields) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // Several cases sit on either side of a limit: eight identifier segments against nine, 192
    // decoded title bytes against 193. The last text is 11 characters of state plus 4,076 of
    // filler, 4,087 in total.
    const Case cases[] = {
        {"id=agent:state=working:progress=40", true},
        {"state=idle", true},
        {"state=bogus", false},
        {"id=agent", false},
        {"id=:state=idle", false},
        {"id=a/b/c/d/e/f/g/h/i:state=idle", false},
        {"id=a/b/c/d/e/f/g/h:state=idle", true},
        {"id=" + std::string(33, 'x') + ":state=idle", false},
        {"id=a,b:state=idle", false},
        {"id=a//b:state=idle", false},
        {"state=idle:title=a b", false},
        {"state=idle:title=" + std::string(257, 'A'), false},
        {"state=idle:title=" + b64(std::string(193, 'x')), false},
        {"state=idle:title=" + b64(std::string(192, 'x')), true},
        {"state=idle:title=" + b64("line\nfeed"), false},
        {"state=idle:msg=A", false},     // one character over a group
        {"state=idle:msg=A=B=", false},  // padding inside
        {"state=idle:msg=QQ", true},     // padding optional
        {"state=idle:msg=QQ==", true},
        {"state=idle:other=a b", true},  // a bad value of another key is skipped
        {"state=idle:app=a b", true},
        {std::string(4088, 'x'), false},
        {"state=idle:" + std::string(4087 - 11, 'x'), true},
    };
    for (const Case& c : cases) {
        ProgramStatusTable t;
        EXPECT_EQ(t.apply(c.text), c.accepted) << c.text.substr(0, 60);
        // A refused record must leave nothing behind, so emptiness is the exact opposite of
        // acceptance.
        EXPECT_EQ(t.empty(), !c.accepted) << c.text.substr(0, 60);
    }
}

TEST(ProgramStatus, FieldsKeptOnlyForTheStatesTheyBelongTo) {
    ProgramStatusTable t;
    ASSERT_TRUE(t.apply("id=agent:state=working:progress=40"));
    auto s = t.summary();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, ProgramState::working);
    EXPECT_EQ(s->progress, 40);

    ProgramStatusTable idle;
    ASSERT_TRUE(idle.apply("state=idle:progress=40"));
    EXPECT_FALSE(idle.summary()->progress);
    ProgramStatusTable working;
    // Both extra fields are dropped while the record itself is accepted: kind does not go with
    // working, and 101 is out of range for progress.
    ASSERT_TRUE(working.apply("state=working:kind=question:progress=101"));
    EXPECT_FALSE(working.summary()->kind);
    EXPECT_FALSE(working.summary()->progress);
    ProgramStatusTable blocked;
    ASSERT_TRUE(blocked.apply("state=blocked:kind=auth:progress=+7"));
    EXPECT_EQ(blocked.summary()->kind, kBlockedAuth);
    EXPECT_EQ(blocked.summary()->progress, 7);
}

TEST(ProgramStatus, TitleTextLosesBidirectionalControls) {
    ProgramStatusTable t;
    ASSERT_TRUE(t.apply("state=done:title=" + b64("ab\u202Ecd")));
    EXPECT_EQ(t.summary()->title, "abcd");
    ProgramStatusTable only;
    // When stripping the controls leaves no text there is no title at all, rather than an empty
    // one.
    ASSERT_TRUE(only.apply("state=done:title=" + b64("\u2066")));
    EXPECT_FALSE(only.summary()->title);
}

TEST(ProgramStatus, SummaryTakesTheHighestStateAndAnAncestorsApp) {
    ProgramStatusTable t;
    ASSERT_TRUE(t.apply("id=a:app=tool:state=working"));
    ASSERT_TRUE(t.apply("id=a/b:state=working"));
    // The record for a/b names no app, so tool has to come from a, whichever of the two working
    // records is summarised.
    EXPECT_EQ(t.summary()->app, "tool");
    ASSERT_TRUE(t.apply("id=a/b:state=blocked:kind=permission"));
    EXPECT_EQ(t.summary()->state, ProgramState::blocked);
    EXPECT_EQ(t.summary()->kind, kBlockedPermission);
    // Two clears follow, and each moves the generation on by one, hence g + 2 below.
    const auto g = t.generation();
    ASSERT_TRUE(t.apply("id=a/b:state=clear"));
    EXPECT_EQ(t.summary()->state, ProgramState::working);
    // The removal reason stays unset while a still has a record; clearing the last one sets it to
    // 0.
    EXPECT_EQ(t.removal(), kNoRemoval);
    ASSERT_TRUE(t.apply("id=a:state=clear"));
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.removal(), 0);
    EXPECT_EQ(t.generation(), g + 2);

    ProgramStatusTable root;
    ASSERT_TRUE(root.apply("app=shell:state=idle"));
    // There is no record for x, so the app of x/y falls back to the record without an identifier.
    ASSERT_TRUE(root.apply("id=x/y:state=working"));
    EXPECT_EQ(root.summary()->app, "shell");
    ASSERT_TRUE(root.apply("state=clear"));
    EXPECT_TRUE(root.empty());
}

TEST(ProgramStatus, The257thIdentifierEvictsTheOldest) {
    ProgramStatusTable t;
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(t.apply("id=p" + std::to_string(i) + ":state=idle"));
    ASSERT_TRUE(t.apply("id=p0:state=done"));  // refreshes p0; p1 is now the oldest
    EXPECT_EQ(t.size(), 256u);
    ASSERT_TRUE(t.apply("id=new:state=idle"));
    EXPECT_EQ(t.size(), 256u);
    EXPECT_TRUE(t.find("p0"));
    EXPECT_FALSE(t.find("p1"));
}

TEST(ProgramStatus, EndEmptiesWithAReasonOnlyWhenRecordsExist) {
    ProgramStatusTable t;
    // Ending an empty table returns false and leaves the generation at 0, so the 2 expected below
    // is one apply plus one end.
    EXPECT_FALSE(t.end(3));
    EXPECT_EQ(t.generation(), 0u);
    ASSERT_TRUE(t.apply("state=idle"));
    EXPECT_EQ(t.removal(), kNoRemoval);
    EXPECT_TRUE(t.end(3));
    EXPECT_EQ(t.removal(), 3);
    EXPECT_EQ(t.generation(), 2u);
}

}  // namespace
}  // namespace pemu::term
