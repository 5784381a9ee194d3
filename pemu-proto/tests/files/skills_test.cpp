/*
 * Pins down a table of four skills, the lookup that takes a typed name to an entry, and the
 * Markdown document rendered from one entry. The tests reach entries by index as well as by name,
 * so reordering the table breaks the description, heading and front-matter checks together.
 * Descriptions and headings are compared exactly, so an edit to either has to be made here too.
 */
#include "pemu/proto/files/skills.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

namespace skills = pemu::proto::skills;

// Trimming covers more than ASCII blanks: the multi-byte query has U+3000 in front and U+00A0
// behind. The prefix may repeat, so "pemu:pemu:api" still gives "api".
TEST(Skills, FindIgnoresBlanksAndRepeatedPrefixesOnly) {
    const std::pair<const char*, const char*> found[] = {
        {"notes", "notes"},
        {"pemu:notes", "notes"},
        {"  pemu:notes \t", "notes"},
        {"pemu:pemu:api", "api"},
        {"\xe3\x80\x80scheduling\xc2\xa0", "scheduling"},
        {"orchestration", "orchestration"},
    };
    for (const auto& [query, name] : found) {
        auto skill = skills::find(query);
        ASSERT_TRUE(skill) << query;
        EXPECT_EQ(skill->name, name);
    }
    // Case matters in both prefix and name, a blank after the prefix is not trimmed, and a
    // trailing colon stays in the name, so "notes:" matches nothing.
    for (const char* query : {"Notes", "pemu: api", "pemu:", "", "PEMU:api", " pemu:notes:"}) {
        EXPECT_FALSE(skills::find(query)) << query;
    }
}

TEST(Skills, TableOrderAndDescriptions) {
    const auto& all = skills::all();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].name, "scheduling");
    EXPECT_EQ(all[1].name, "notes");
    EXPECT_EQ(all[2].name, "orchestration");
    EXPECT_EQ(all[3].name, "api");
    EXPECT_EQ(all[1].description,
              "Work started from a Pemu note, or writing to Pemu notes: read the brief, record "
              "findings and "
              "results, tick to-dos, never delete the person's writing.");
    EXPECT_EQ(
        all[3].description,
        "Building, running or debugging an HTTP API or dev server inside Pemu: open the endpoint, "
        "prefilled, in the person's API tab with open_api_request (GET can auto-send; other "
        "methods "
        "wait for Send).");
}

// Any line starting with # counts, so a shell comment in a code sample inside a body would show up
// as an extra heading.
std::vector<std::string> headings(std::string_view body) {
    std::vector<std::string> out;
    std::istringstream in{std::string(body)};
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("#")) out.push_back(line);
    }
    return out;
}

TEST(Skills, BodiesCarryTheirHeadingsAndSize) {
    const std::vector<std::vector<std::string>> expected = {
        {"# Scheduling work with Pemu", "## How a run works", "## When it runs",
         "## When files arrive", "## Missed runs", "## Waking the Mac", "## After creating",
         "## Checking and removing", "## Limits"},
        {"# Working in Pemu Notes"},
        {"# Working with other Pemu sessions", "## Parallel work", "## Agents versus terminals",
         "## Split panes", "## Tasks", "## Delivery", "## Also"},
        {"# HTTP APIs in Pemu", "## Show the person the endpoint", "## Rules"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& skill = skills::all()[i];
        SCOPED_TRACE(std::string(skill.name));
        EXPECT_EQ(headings(skill.body), expected[i]);
        EXPECT_GE(skill.body.size(), 1000u);
        EXPECT_LE(skill.body.size(), 5120u);
    }
}

TEST(Skills, SkillMdFrontMatter) {
    const auto md = skills::skill_md(*skills::find("scheduling"));
    std::istringstream in(md);
    std::vector<std::string> lines;
    // The size test comes first, so the loop stops at six lines without reading further into the
    // body.
    for (std::string line; lines.size() < 6 && std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "---");
    EXPECT_EQ(lines[1], "name: scheduling");
    EXPECT_EQ(lines[2], "description: \"" + std::string(skills::all()[0].description) + "\"");
    EXPECT_EQ(lines[3], "---");
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "# Scheduling work with Pemu");
    EXPECT_TRUE(md.ends_with(skills::all()[0].body));

    // Each backslash is doubled and each quote gains a backslash, so the last two characters, \",
    // become the four characters \\\" before the closing quote.
    const skills::Skill odd{"x", R"(a \ b "c" \")", "body"};
    EXPECT_EQ(skills::skill_md(odd),
              "---\nname: x\ndescription: \"a \\\\ b \\\"c\\\" \\\\\\\"\"\n---\n\nbody");
}

}  // namespace
