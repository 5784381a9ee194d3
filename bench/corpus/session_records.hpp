/*
 * Turns an index into one populated session record by plain arithmetic: no clock, random source or
 * shared state is read, so records can be built in any order or on several threads. The record
 * builder asks the pull request builder for two entries, n = 0 and n = 1, and fills in the rest
 * itself. Remainders of the index pick the variants (agent by 3, permission prompt by 4, draft by
 * 5, pin by 10), so that mix repeats every 60 records. Some fields are derived from earlier ones,
 * which fixes the order of those assignments.
 */
#pragma once
// Realistic session records for the benchmarks that read and write them:
// pull requests with checks and discussion, evidence, a needs-input detail
// on every fourth, workspaces, ports. Record `i` is the same on every run.

#include <cstdint>
#include <string>
#include <vector>

#include "pemu/proto/session/session_record.hpp"

namespace bench_sessions {

using namespace pemu::proto;

// With n of 0 or 1 the numbers stay distinct across records: i = 3 gives 1006 and 1007, and i = 4
// starts at 1008. A larger n would run into the next record's numbers.
inline PullRequestStatus make_pull_request(int i, int n) {
    PullRequestStatus pr;
    pr.url = "https://github.com/acme/widgets/pull/" + std::to_string(1000 + i * 2 + n);
    pr.number = 1000 + i * 2 + n;
    pr.title = "Make the widget loader retry on transient failures (#" + std::to_string(i) + ")";
    pr.author = "developer" + std::to_string(i % 17);
    // The line breaks and double quotes in this text have to be escaped in JSON, so it is more
    // than a plain copy for such a writer.
    pr.body =
        "This change teaches the loader to retry with a capped backoff.\n\n- adds `RetryPolicy`\n"
        "- covers the timeout path with tests\n- updates the \"loader\" docs";
    pr.base_ref_name = "main";
    pr.head_ref_name = "feature/retry-" + std::to_string(i);
    pr.state = n == 0 ? "OPEN" : "MERGED";
    pr.is_draft = (i % 5) == 0;
    pr.review_decision = "REVIEW_REQUIRED";
    pr.mergeable = "MERGEABLE";
    pr.merge_state_status = "BLOCKED";
    pr.additions = 120 + i;
    pr.deletions = 30 + n;
    pr.changed_files = 7;
    pr.comment_count = 2;
    pr.review_count = 1;
    pr.resolved_threads = 1;
    pr.total_threads = 3;
    // These three counts agree with the list below, three passes and one failure; change them
    // together.
    pr.checks_passed = 3;
    pr.checks_failed = 1;
    pr.checks_pending = 0;
    pr.checks = std::vector<PrCheck>{
        {"build (ubuntu-latest)", "pass", "SUCCESS",
         "https://github.com/acme/widgets/actions/runs/1/job/1"},
        {"build (macos-latest)", "pass", "SUCCESS",
         "https://github.com/acme/widgets/actions/runs/1/job/2"},
        {"lint", "pass", "SUCCESS", "https://github.com/acme/widgets/actions/runs/1/job/3"},
        {"integration", "fail", "FAILURE", "https://github.com/acme/widgets/actions/runs/1/job/4"},
    };
    pr.discussion = std::vector<PrDiscussionItem>{
        {"comment", "reviewer1", "Could we cap the backoff at 30 seconds?", std::nullopt,
         DateMillis{1714566600000.0 + i}, "https://github.com/acme/widgets/pull/1#issuecomment-1"},
        {"review", "reviewer2", "Looks good once the integration test passes.", "COMMENTED",
         DateMillis{1714567600000.0 + i},
         "https://github.com/acme/widgets/pull/1#pullrequestreview-2"},
    };
    pr.fetched_at = DateMillis{1714569600123.5 + i};
    return pr;
}

inline SessionRecord make_record(int i) {
    const std::string n = std::to_string(i);
    SessionRecord r;
    // Zero padding keeps the digits at 16 characters: i = 42 gives fourteen zeros and then 42. An
    // int never prints longer than 11 characters, so the subtraction cannot wrap.
    r.id = SessionId{"s_" + std::string(16 - n.size(), '0') + n};
    r.kind = (i % 3 == 0)   ? AgentKind("claude-code")
             : (i % 3 == 1) ? AgentKind("codex")
                            : AgentKind("generic", "make dev");
    r.cwd = "/Users/dev/src/widgets";
    r.project_id = ProjectId{"p_0123456789ab"};
    r.worktree_path = "/Users/dev/src/widgets-wt/retry-" + n;
    r.git_branch = "feature/retry-" + n;
    r.title = "Retry the widget loader " + n;
    r.title_source = TitleSource::agent_reported;
    r.originating_prompt = "Make the widget loader retry transient failures with a capped backoff";
    r.agent_session_id = "0f8e6c1a-2b3c-4d5e-8f90-" + std::string(12 - n.size(), '0') + n;
    // Reads the agent session id back, so it has to be assigned first.
    r.transcript_path =
        "/Users/dev/.claude/projects/-Users-dev-src-widgets/" + *r.agent_session_id + ".jsonl";
    r.status =
        i % 4 == 0 ? SessionStatus::needs_input(NeedsInputKind::permission) : SessionStatus::idle();
    // The evidence copies the status, so it must be built after the status is chosen.
    r.status_evidence = StatusEvidence{
        .status = r.status,
        .source = StatusEvidenceSource::hook,
        .signal_at = DateMillis{1714569000000.25 + i},
        .matched_rule_id = std::nullopt,
        .startup_grace_active = false,
        .anti_flicker_active = false,
        .manifest_id = "claude-code",
        .manifest_version = "2.1.0",
        .fallback_reason = std::nullopt,
    };
    // The same test as for the status above, so a record has this detail exactly when its status
    // is needs_input.
    if (i % 4 == 0) {
        r.needs_input = NeedsInputDetail{
            .kind = NeedsInputKind::permission,
            .source = NeedsInputSource::claude_permission_hook,
            .tool_name = "Bash",
            .summary = "Claude wants to run a shell command",
            .prompt_excerpt = "npm test -- --runInBand",
            .options = std::vector<std::string>{"Yes", "Yes, and don't ask again", "No"},
            .risk_hint = RiskHint::neutral,
            .occurred_at = DateMillis{1714569000100.0 + i},
            .secret = false,
        };
    }
    r.resumability = Resumability::live;
    r.capabilities = SessionCapabilities{true, true, true, true, true, true};
    // All three times shift by i milliseconds, which keeps their order within a record: created,
    // last turn completed, updated.
    r.created_at = DateMillis{1714560000000.0 + i};
    r.updated_at = DateMillis{1714569600000.5 + i};
    r.last_turn_completed_at = DateMillis{1714569500000.0 + i};
    r.pinned = i % 10 == 0;
    r.memory_bytes = std::uint64_t{734003200} + static_cast<std::uint64_t>(i);
    // The first link repeats the URL that make_pull_request builds for n = 0, so the two formulas
    // must stay in step: both end in 1006 for i = 3.
    r.artifacts = std::vector<SessionArtifact>{
        {ArtifactKind::pull_request,
         "https://github.com/acme/widgets/pull/" + std::to_string(1000 + i * 2),
         DateMillis{1714565000000.0}},
        {ArtifactKind::preview, "http://localhost:5173/", DateMillis{1714566000000.0}},
    };
    r.pull_requests =
        std::vector<PullRequestStatus>{make_pull_request(i, 0), make_pull_request(i, 1)};
    r.listening_ports = std::vector<PortInfo>{{5173, "node"}, {9229, "node"}};
    r.foreground_program = "claude";
    r.terminal_cwd = "/Users/dev/src/widgets/packages/loader";
    AgentWorkspace ws;
    ws.cwd = AgentPlace{"/Users/dev/src/widgets/packages/loader", DateMillis{1714569000000.0}};
    // Four edits one millisecond apart, oldest first; the first has the same time as the working
    // directory above.
    for (int e = 0; e < 4; ++e) {
        ws.edits.push_back(AgentPlace{
            "/Users/dev/src/widgets/packages/loader/src/retry" + std::to_string(e) + ".ts",
            DateMillis{1714569000000.0 + e}});
    }
    r.agent_workspace = ws;
    r.terminal_progress = TerminalProgress{TerminalProgressState::normal, 40};
    return r;
}

}  // namespace bench_sessions
