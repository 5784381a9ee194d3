#pragma once
// The tools with which an agent inspects and combines the code work of
// sessions: what a session changed (files and line counts against its base,
// what is still uncommitted, which files its live siblings changed too),
// a child's branch brought into the caller's checkout, and a repository's
// worktrees listed, created and removed. The daemon runs git; these shape
// the answers and guard the writes with the write policy.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"

namespace pemu::mcp {

namespace orchestration {

// One changed file of a unified diff; `path` is the new tree's.
struct FileStat {
    std::string path;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    bool binary = false;

    friend bool operator==(const FileStat&, const FileStat&) = default;
};

// The files of a unified diff in patch order, their lines counted inside
// the hunks only. Never fails: invalid UTF-8 is replaced first.
std::vector<FileStat> diff_stat(std::string_view patch);

// The text cut to at most `limit` bytes at the largest character boundary
// not beyond it.
std::string cut_at_character(std::string_view text, std::size_t limit);

}  // namespace orchestration

// session.read_diff against "head" when `base` is exactly "head", else
// against the default branch.
std::expected<proto::SessionReadDiffResult, std::string> read_diff(const Bridge& bridge,
                                                                   std::string_view session_id,
                                                                   std::string_view base);

std::expected<json::Value, std::string> get_diff(const Bridge& bridge,
                                                 const json::Value& arguments);
std::expected<json::Value, std::string> integrate(const Bridge& bridge,
                                                  const json::Value& arguments);
std::expected<json::Value, std::string> list_worktrees(const Bridge& bridge,
                                                       const json::Value& arguments);
std::expected<json::Value, std::string> create_worktree(const Bridge& bridge,
                                                        const json::Value& arguments);
std::expected<json::Value, std::string> remove_worktree(const Bridge& bridge,
                                                        const json::Value& arguments);

}  // namespace pemu::mcp
