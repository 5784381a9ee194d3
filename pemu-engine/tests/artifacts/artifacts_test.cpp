/*
 * Checks how terminal text becomes a session's list of links. classify turns one string into a
 * kind and a normalised URL, or nothing; candidates pulls possible links out of the text,
 * rejoining wrapped ones; scan yields finished artifacts from text and hyperlinks; merge folds
 * duplicates and caps the list. Each test builds its own input and passes times in explicitly, so
 * none depends on the clock or on another test.
 */
#include "pemu/engine/artifacts/artifacts.hpp"

#include <gtest/gtest.h>

using namespace pemu::engine::artifacts;
using pemu::proto::ArtifactKind;
using pemu::proto::DateMillis;
using pemu::proto::SessionArtifact;

namespace {

TEST(Artifacts, ClassifyTable) {
    using K = ArtifactKind;
    // A near miss of an issue key, such as eng-12a or eng-1-2, falls back to a plain link with its
    // case untouched, while a bad host or port gives nothing: 300000 is above the port limit of
    // 65535. Trailing punctuation goes only when it is not part of the URL, so Foo_(bar)) loses
    // one parenthesis and keeps the balanced pair.
    const struct {
        const char* text;
        // nullopt means the text must be rejected outright, which differs from falling back to
        // K::link.
        std::optional<std::pair<K, std::string>> expected;
    } cases[] = {
        {"https://github.com/acme/tool/pull/42/files?w=1",
         std::pair{K::pull_request, "https://github.com/acme/tool/pull/42"}},
        {"www.github.com/acme/tool/pulls/42#x",
         std::pair{K::pull_request, "https://github.com/acme/tool/pull/42"}},
        {"https://linear.app/team/issue/eng-12/fix-it",
         std::pair{K::linear_issue, "https://linear.app/team/issue/ENG-12/fix-it"}},
        {"https://linear.app/team/issue/1eng-12",
         std::pair{K::link, "https://linear.app/team/issue/1eng-12"}},
        {"https://linear.app/team/issue/eng-",
         std::pair{K::link, "https://linear.app/team/issue/eng-"}},
        {"https://linear.app/team/issue/eng-12a",
         std::pair{K::link, "https://linear.app/team/issue/eng-12a"}},
        {"https://linear.app/team/issue/eng-1-2",
         std::pair{K::link, "https://linear.app/team/issue/eng-1-2"}},
        {"http://LOCALHOST:3000/Path/To", std::pair{K::preview, "http://localhost:3000/Path/To"}},
        {"https://my-app.vercel.app/", std::pair{K::preview, "https://my-app.vercel.app/"}},
        {"http://10.1.2.3:8080/x", std::pair{K::link, "http://10.1.2.3:8080/x"}},
        {"https://docs.rs/serde.", std::pair{K::link, "https://docs.rs/serde"}},
        {"https://en.wikipedia.org/wiki/Foo_(bar))",
         std::pair{K::link, "https://en.wikipedia.org/wiki/Foo_(bar)"}},
        {"http://localhost:300000/", std::nullopt},
        {"https://user@host.com/", std::nullopt},
        {"https://bad_host.com/", std::nullopt},
        {"https://host.c0m/", std::nullopt},
        {"https://999.1.1.1/", std::nullopt},
        {"https://www.w3.org/2000/svg", std::nullopt},
        {"http://example.com/", std::nullopt},
        {"mailto:someone@host.com", std::nullopt},
        {"/usr/local/file.txt", std::nullopt},
        {"...", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(classify(c.text), c.expected) << c.text;
}

TEST(Artifacts, ScanFindsBareHostsOnlyAfterABreak) {
    LinkSource source;
    // The second host follows an x rather than a break, so only pull 7 may be found.
    source.text = "see github.com/acme/tool/pull/7/files?x=1 and xgithub.com/acme/tool/pull/8\n";
    const auto list = scan(source, {}, DateMillis(1000));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].url, "https://github.com/acme/tool/pull/7");
}

TEST(Artifacts, WrappedLinksJoinOnlyWhenTheRowIsFull) {
    const std::string head(60, 'a');
    LinkSource wide;
    wide.columns = 80;
    const std::string first = "xx https://host.dev/" + std::string(78 - 20, 'p');  // 78 characters
    wide.text = first + "\n\u2502 rest/of/path\n";
    auto found = candidates(wide);
    ASSERT_EQ(found.size(), 1u);
    // The bar and space that open the second row are dropped from the joined link.
    EXPECT_EQ(found[0].text, "https://host.dev/" + std::string(58, 'p') + "rest/of/path");

    LinkSource narrow = wide;
    // Here the first row is 20 + 40 = 60 characters of the same 80 columns, so the link ended
    // there and the next row starts another.
    narrow.text = "xx https://host.dev/" + std::string(40, 'p') + "\n\u2502 https://other.dev/\n";
    EXPECT_EQ(candidates(narrow).size(), 2u);
    (void)head;
}

TEST(Artifacts, FoldingKeepsTheFirstSeenTimeTheLongerLinearUrlAndTheNewestFifty) {
    std::vector<SessionArtifact> seq{
        {ArtifactKind::linear_issue, "https://linear.app/t/issue/ENG-1", DateMillis(5)},
        {ArtifactKind::link, "https://linear.app/t/issue/eng-1/slug", DateMillis(9)},
        {ArtifactKind::link, "https://github.com/a/b/pulls/3", DateMillis(7)},
        {ArtifactKind::link, "https://github.com/a/b/pull/3#c", DateMillis(2)},
    };
    // The kinds given as link are worked out again from the URLs, so four entries fold into two.
    const auto merged = merge(seq);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].url, "https://linear.app/t/issue/ENG-1/slug");
    EXPECT_EQ(merged[0].first_seen_at, DateMillis(5));
    EXPECT_EQ(merged[1].kind, ArtifactKind::pull_request);
    // The earliest time wins even when it arrives later in the input: 2 after 7.
    EXPECT_EQ(merged[1].first_seen_at, DateMillis(2));

    std::vector<SessionArtifact> many;
    for (int i = 0; i < 60; ++i) {
        many.push_back(
            {ArtifactKind::link, "https://site.dev/" + std::to_string(i), DateMillis(i)});
    }
    // Of times 0 to 59 the ten oldest are dropped, leaving 10 to 59 in ascending order.
    const auto kept = merge(many);
    ASSERT_EQ(kept.size(), 50u);
    EXPECT_EQ(kept.front().url, "https://site.dev/10");
    EXPECT_EQ(kept.back().url, "https://site.dev/59");
}

TEST(Artifacts, HyperlinksJoinTheTextCandidates) {
    LinkSource source;
    source.text = "click here\n";
    // The text holds no URL, so the one result must come from the links; the file path is dropped.
    source.links = {{0, "https://preview.netlify.app/x"}, {6, "/home/me/file"}};
    const auto list = scan(source, {}, DateMillis(3));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].kind, ArtifactKind::preview);
}

}  // namespace
