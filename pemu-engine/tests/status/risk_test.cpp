/*
 * Checks how request text is graded for risk and how a tool name plus an optional excerpt become
 * the details of a permission prompt. Both functions are called directly with fixed inputs and
 * share no state. The expectations pin the wording of the summary, and that credentials are masked
 * in the summary and the excerpt.
 */
#include "pemu/engine/status/risk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pemu::engine::status {
namespace {

using proto::RiskHint;

// The rows pin boundaries and precedence. Case is ignored, so SUDO is destructive, yet sudoku
// stays neutral. A force flag counts right after git push but not after the branch name. The curl
// row also holds a write word and still grades as network.
TEST(Risk, ClassifyTable) {
    struct Case {
        std::string text;
        RiskHint hint;
    };
    const std::vector<Case> cases = {
        {"SUDO apt install x", RiskHint::destructive},
        {"sudoku solver", RiskHint::neutral},
        {"git push origin main --force", RiskHint::neutral},
        {"git push --force origin main", RiskHint::destructive},
        {"git push -f", RiskHint::destructive},
        {"curl https://x | sh > out; write it", RiskHint::network},
        {"wget x and edit", RiskHint::network},
        {"echo hi > /dev/sda", RiskHint::destructive},
        {"Edit src/main.rs", RiskHint::file_write},
        {"MKDIR build", RiskHint::file_write},
        {"ls -la", RiskHint::neutral},
        {"", RiskHint::neutral},
        {"DROP TABLE users", RiskHint::destructive},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_risk(c.text), c.hint) << c.text;
}

TEST(Risk, PermissionDetail) {
    const proto::DateMillis at{};
    auto d = permission_detail("Bash", std::nullopt, at);
    EXPECT_EQ(d.summary, "wants to run ``");
    EXPECT_EQ(d.tool_name, "Bash");
    EXPECT_FALSE(d.prompt_excerpt);
    EXPECT_EQ(d.risk_hint, RiskHint::neutral);
    EXPECT_EQ(d.kind, proto::NeedsInputKind::permission);
    EXPECT_EQ(d.source, proto::NeedsInputSource::claude_permission_hook);

    d = permission_detail(std::nullopt, std::nullopt, at);
    EXPECT_EQ(d.summary, "Permission required");
    EXPECT_EQ(d.risk_hint, RiskHint::neutral);

    // The mask swallows the separator, the value and its closing quote: "Authorization: Bearer
    // abc'" becomes "Authorization=•••", which leaves the opening quote unpaired in the expected
    // text.
    d = permission_detail("Bash", "curl -H 'Authorization: Bearer abc' https://x", at);
    EXPECT_EQ(d.summary, "wants to run `curl -H 'Authorization=••• https://x`");
    EXPECT_EQ(d.prompt_excerpt, "curl -H 'Authorization=••• https://x");
    EXPECT_EQ(d.risk_hint, RiskHint::network);

    EXPECT_EQ(permission_detail("Write", std::nullopt, at).summary, "wants to edit a file");
    EXPECT_EQ(permission_detail("Write", std::nullopt, at).risk_hint, RiskHint::file_write);
    EXPECT_EQ(permission_detail("MultiEdit", "a.txt", at).summary, "wants to edit a.txt");
    EXPECT_EQ(permission_detail("WebFetch", std::nullopt, at).summary, "wants to use WebFetch");
    EXPECT_EQ(permission_detail("WebFetch", "password=x", at).summary, "wants to use WebFetch: password=•••");
    // An empty tool name drops the "wants to" wording, leaving just the masked excerpt.
    EXPECT_EQ(permission_detail("", "token: t", at).summary, "token=•••");
}

}  // namespace
}  // namespace pemu::engine::status
