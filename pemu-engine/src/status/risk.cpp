/*
 * Turns a tool permission request into a needs-input record with a readable summary and a coarse
 * risk hint. permission_detail() picks the wording from the tool name, redacts the text it stores,
 * and passes the unredacted input to classify_risk(). The hint comes from plain substring matches
 * against fixed keyword tables, so it is a rough signal and not a parse of the command.
 */
#include "pemu/engine/status/risk.hpp"

#include <array>
#include <span>
#include <string>
#include <utility>

#include "pemu/engine/detect/regions.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::engine::status {

namespace {

// Tried in order; a trailing blank is part of a keyword.
constexpr std::string_view destructive[] = {
    "rm -rf", "rm -fr", "sudo ", "force-push", "push --force", "push -f", "reset --hard",
    "clean -fd", "drop table", "mkfs", "> /dev/"};
constexpr std::string_view network[] = {"curl ", "wget ", "http://", "https://",
                                        "ssh ",  "scp ",  "nc "};
constexpr std::string_view file_write[] = {"write", "edit",  "mv ",   "cp ",
                                           "mkdir", "touch ", "chmod", "chown"};

struct Group {
    proto::RiskHint hint;
    std::span<const std::string_view> keywords;
};
constexpr std::array<Group, 3> risk_groups = {{
    {proto::RiskHint::destructive, destructive},
    {proto::RiskHint::network, network},
    {proto::RiskHint::file_write, file_write},
}};

}  // namespace

proto::RiskHint classify_risk(std::string_view text) {
    // The keywords are all lower case, so lowering the text once lets "DROP TABLE" match "drop
    // table".
    const std::string lower = proto::unicode::to_lower(text);
    for (const auto& [hint, keywords] : risk_groups) {
        for (auto k : keywords) {
            if (lower.find(k) != std::string::npos) return hint;
        }
    }
    return proto::RiskHint::neutral;
}

proto::NeedsInputDetail permission_detail(std::optional<std::string_view> tool_name,
                                          std::optional<std::string_view> input_summary,
                                          proto::DateMillis at) {
    std::string summary;
    if (!tool_name || tool_name->empty()) {
        summary = input_summary ? std::string(*input_summary) : "Permission required";
    } else if (*tool_name == "Bash") {
        summary = "wants to run `" + std::string(input_summary.value_or("")) + "`";
    } else if (*tool_name == "Edit" || *tool_name == "Write" || *tool_name == "MultiEdit" ||
               *tool_name == "NotebookEdit") {
        summary = "wants to edit " + std::string(input_summary.value_or("a file"));
    } else {
        summary = "wants to use " + std::string(*tool_name);
        if (input_summary) summary += ": " + std::string(*input_summary);
    }
    proto::NeedsInputDetail d;
    d.kind = proto::NeedsInputKind::permission;
    d.source = proto::NeedsInputSource::claude_permission_hook;
    d.summary = detect::redact::redact(summary);
    if (tool_name) d.tool_name = std::string(*tool_name);
    if (input_summary) d.prompt_excerpt = detect::redact::redact(*input_summary);
    // The tool name is only a fallback: without a summary, "Write" gives file_write, while an Edit
    // with summary "src/a.cpp" is neutral because just the path is examined.
    d.risk_hint = classify_risk(input_summary ? *input_summary : tool_name.value_or(""));
    d.occurred_at = at;
    d.secret = false;
    return d;
}

}  // namespace pemu::engine::status
