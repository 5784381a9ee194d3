/*
 * Describes host requests and their results as JSON records and enforces limits on paths,
 * timeouts, counts and sizes. The records fix the field names, while the validate methods hold the
 * limits and return the first failure. Two helpers split a path on '/' to find dot components for
 * the path rules. ExecutableDiscoveryRequest reuses the working-directory rule of
 * EnvironmentCaptureRequest. Usage reports are checked as a whole, because duplicate buckets and
 * the running token total can only be seen across buckets.
 */
#include "pemu/proto/remote_pty/host_requests.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>
#include <cstdint>
#include <string_view>

#include "pemu/record/record.hpp"

namespace pemu::proto {
namespace rec = pemu::record;

PEMU_RECORD(ListDirRequest) {
    // flatten puts the selector's fields at the same level as path and the rest, so their names
    // must not collide.
    static const rec::RecordDesc d =
        rec::Record<ListDirRequest>("ListDirRequest")
            .flatten(&ListDirRequest::selector)
            .field("path", &ListDirRequest::path, rec::defaulted)
            .field("includeFiles", &ListDirRequest::include_files, rec::defaulted)
            .field("prefix", &ListDirRequest::prefix, rec::defaulted | rec::when_non_empty)
            .field("limit", &ListDirRequest::limit, rec::defaulted)
            .field("timeoutMs", &ListDirRequest::timeout_ms, rec::defaulted);
    return d;
}

RemoteResult<> ListDirRequest::validate() const {
    // The selector is checked first, so its error wins over a bad path or limit. An empty path and
    // an empty prefix both pass.
    if (auto ok = selector.validate(); !ok) return ok;
    const auto bad = [](std::string detail) -> RemoteResult<> {
        return std::unexpected(RemoteCodecError::invalid_launch(std::move(detail)));
    };
    if (path.size() > 4096 || path.find('\0') != std::string::npos) {
        return bad("list-dir path must be NUL-free and at most 4096 bytes");
    }
    // A slash would span two names: "src" passes and "src/a" is refused.
    if (prefix.size() > 255 || prefix.find('\0') != std::string::npos || prefix.find('/') != std::string::npos) {
        return bad("list-dir prefix must be one NUL-free name of at most 255 bytes");
    }
    // Both ends are included: 1 and 2000 pass, 0 and 2001 do not.
    if (limit < 1 || limit > 2000) return bad("list-dir limit must be 1..=2000");
    if (timeout_ms < 1 || timeout_ms > 2000) return bad("list-dir timeout must be 1..=2000 ms");
    return {};
}

namespace {

// Compares whole components, so "a..b" is not a match. For "a/../b" it looks at "a" (0 to 1) and
// then ".." (2 to 4) and returns true.
bool has_parent_component(std::string_view path) {
    std::size_t at = 0;
    while (at <= path.size()) {
        // find gives npos for the last component, and min turns that into the end of the path. at
        // then becomes size() + 1, which ends the loop before substr could throw.
        const auto end = std::min(path.find('/', at), path.size());
        if (path.substr(at, end - at) == "..") return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

RemoteResult<> EnvironmentCaptureRequest::validate() const {
    const auto bad = [](std::string detail) -> RemoteResult<> {
        return std::unexpected(RemoteCodecError::invalid_launch(std::move(detail)));
    };
    if (timeout_millis < 1 || timeout_millis > max_environment_timeout_millis) {
        return bad("environment timeout must be between 1 and 10000 ms");
    }
    if (cwd) {
        // Only "~" itself and paths starting with "~/" count as home; "~user" is refused, as is an
        // empty string.
        const bool rooted = cwd->starts_with('/') || *cwd == "~" || cwd->starts_with("~/");
        // Single-dot components pass here: "/a/./b" is accepted, while "/a/../b" is not.
        if (!rooted || cwd->find('\0') != std::string::npos || has_parent_component(*cwd)) {
            return bad("environment cwd must be absolute or home-relative, normalized and NUL-free");
        }
    }
    return {};
}

namespace {

// Stricter than has_parent_component: "/a/./b" matches too. Empty parts do not, so "/a//b" and a
// trailing slash give false.
bool has_dot_component(std::string_view path) {
    std::size_t at = 0;
    while (at <= path.size()) {
        const auto end = std::min(path.find('/', at), path.size());
        const auto part = path.substr(at, end - at);
        if (part == "." || part == "..") return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

// Unlike the optional cwd above, the path is required and has a length limit, and single-dot
// components are refused as well.
RemoteResult<> DirectoryListRequest::validate() const {
    const bool rooted = path.starts_with('/') || path == "~" || path.starts_with("~/");
    if (path.empty() || path.size() > max_directory_path || path.find('\0') != std::string::npos ||
        !rooted || has_dot_component(path)) {
        return std::unexpected(RemoteCodecError::invalid_launch(
            "directory path must be absolute or home-relative, normalized, NUL-free, and at most "
            "4096 bytes"));
    }
    return {};
}

// Checks the query count and timeout, then the working directory, then each query while adding up
// its size, and last the combined size.
RemoteResult<> ExecutableDiscoveryRequest::validate() const {
    const auto bad = [](std::string detail) -> RemoteResult<> {
        return std::unexpected(RemoteCodecError::invalid_launch(std::move(detail)));
    };
    if (queries.empty() || queries.size() > max_executable_queries) {
        return bad("executable discovery requires 1..=128 queries");
    }
    // The lower bound is 100 here, above the 1 that EnvironmentCaptureRequest allows, so the
    // timeout test inside the call below cannot fail and only its cwd rule matters.
    if (timeout_millis < 100 || timeout_millis > max_environment_timeout_millis) {
        return bad("executable discovery timeout must be between 100 and 10000 ms");
    }
    if (auto ok = EnvironmentCaptureRequest{cwd, timeout_millis}.validate(); !ok) return ok;
    std::size_t total = cwd ? cwd->size() : 0;
    const auto add = [&total](std::size_t n) {
        // Saturates instead of wrapping: past SIZE_MAX the total sticks at SIZE_MAX, so a huge sum
        // cannot come out small and pass the limit.
        total = n > SIZE_MAX - total ? SIZE_MAX : total + n;
    };
    for (const auto& query : queries) {
        if (auto ok = check_identifier("agent id", query.id); !ok) return ok;
        if (query.binary.empty() || query.binary.size() > 512 ||
            query.binary.find('\0') != std::string::npos) {
            return bad("agent binary must be non-empty, NUL-free, and at most 512 bytes");
        }
        // Leaving out the configured path is fine, but one that is present must not be empty.
        if (query.configured_path &&
            (query.configured_path->empty() || query.configured_path->size() > 4096 ||
             query.configured_path->find('\0') != std::string::npos)) {
            return bad("configured executable path must be NUL-free and at most 4096 bytes");
        }
        add(query.id.size());
        add(query.binary.size());
        if (query.configured_path) add(query.configured_path->size());
    }
    // The limits on single fields do not bound the whole: 128 queries with a 512-byte binary and a
    // 4096-byte path already make 589824 bytes, before the ids and the cwd are counted.
    if (total > max_executable_payload) return bad("executable discovery payload exceeds 1048576 bytes");
    return {};
}

PEMU_RECORD(ListDirResult) {
    static const rec::RecordDesc d = rec::Record<ListDirResult>("ListDirResult")
                                         .field("cwd", &ListDirResult::cwd)
                                         .field("path", &ListDirResult::path)
                                         .field("entries", &ListDirResult::entries)
                                         .field("truncated", &ListDirResult::truncated)
                                         .field("failure", &ListDirResult::failure);
    return d;
}

PEMU_ENUM(DirectoryEntryKind) {
    static const rec::EnumDesc d = rec::case_enum("DirectoryEntryKind", {"directory", "executable"});
    return d;
}

PEMU_RECORD(DirectoryEntry) {
    static const rec::RecordDesc d = rec::Record<DirectoryEntry>("DirectoryEntry")
                                         .field("name", &DirectoryEntry::name)
                                         .field("path", &DirectoryEntry::path)
                                         .field("kind", &DirectoryEntry::kind, rec::defaulted);
    return d;
}

PEMU_RECORD(DirectoryListResult) {
    static const rec::RecordDesc d = rec::Record<DirectoryListResult>("DirectoryListResult")
                                         .field("path", &DirectoryListResult::path)
                                         .field("parent", &DirectoryListResult::parent)
                                         .field("entries", &DirectoryListResult::entries)
                                         .field("truncated", &DirectoryListResult::truncated);
    return d;
}

PEMU_RECORD(EnvironmentCaptureResult) {
    using R = EnvironmentCaptureResult;
    static const rec::RecordDesc d = rec::Record<R>("EnvironmentCaptureResult")
                                         .field("shell", &R::shell)
                                         .field("cwd", &R::cwd)
                                         .field("environment", &R::environment)
                                         .field("diagnostics", &R::diagnostics)
                                         .field("diagnosticsTruncated", &R::diagnostics_truncated);
    return d;
}

PEMU_RECORD(ExecutableDiscoveryItem) {
    using R = ExecutableDiscoveryItem;
    static const rec::RecordDesc d = rec::Record<R>("ExecutableDiscoveryItem")
                                         .field("id", &R::id)
                                         .field("detectedPath", &R::detected_path)
                                         .field("configuredPath", &R::configured_path)
                                         .field("configuredError", &R::configured_error);
    return d;
}

PEMU_RECORD(ExecutableDiscoveryResult) {
    using R = ExecutableDiscoveryResult;
    static const rec::RecordDesc d = rec::Record<R>("ExecutableDiscoveryResult")
                                         .field("environment", &R::environment)
                                         .field("items", &R::items);
    return d;
}

PEMU_ENUM(DirectoryListMode) {
    static const rec::EnumDesc d =
        rec::named_type(rec::case_enum("DirectoryListMode", {"directories", "executables"}));
    return d;
}

PEMU_RECORD(DirectoryListRequest) {
    static const rec::RecordDesc d =
        rec::Record<DirectoryListRequest>("DirectoryListRequest")
            .field("path", &DirectoryListRequest::path)
            .field("mode", &DirectoryListRequest::mode, rec::defaulted);
    return d;
}

PEMU_RECORD(ExecutableQuery) {
    static const rec::RecordDesc d = rec::Record<ExecutableQuery>("ExecutableQuery")
                                         .field("id", &ExecutableQuery::id)
                                         .field("binary", &ExecutableQuery::binary)
                                         .field("configuredPath", &ExecutableQuery::configured_path,
                                                rec::optional | rec::may_end);
    return d;
}

// `timeout_millis` keeps the underscore the daemon has always sent.
PEMU_RECORD(ExecutableDiscoveryRequest) {
    static const rec::RecordDesc d =
        rec::Record<ExecutableDiscoveryRequest>("ExecutableDiscoveryRequest")
            .field("queries", &ExecutableDiscoveryRequest::queries)
            .field("cwd", &ExecutableDiscoveryRequest::cwd, rec::optional | rec::may_end)
            .field("timeout_millis", &ExecutableDiscoveryRequest::timeout_millis, rec::defaulted);
    return d;
}

PEMU_RECORD(EnvironmentCaptureRequest) {
    // The key is timeoutMillis here but timeout_millis in ExecutableDiscoveryRequest, so the
    // spellings cannot be swapped.
    static const rec::RecordDesc d =
        rec::Record<EnvironmentCaptureRequest>("EnvironmentCaptureRequest")
            .field("cwd", &EnvironmentCaptureRequest::cwd)
            .field("timeoutMillis", &EnvironmentCaptureRequest::timeout_millis);
    return d;
}

PEMU_RECORD(TranscriptUsageDirectory) {
    static const rec::RecordDesc d =
        rec::Record<TranscriptUsageDirectory>("TranscriptUsageDirectory")
            .field("provider", &TranscriptUsageDirectory::provider)
            .field("configHome", &TranscriptUsageDirectory::config_home);
    return d;
}

PEMU_RECORD(TranscriptUsageRequest) {
    static const rec::RecordDesc d =
        rec::Record<TranscriptUsageRequest>("TranscriptUsageRequest")
            .field("profiles", &TranscriptUsageRequest::profiles, rec::defaulted);
    return d;
}

}  // namespace pemu::proto

namespace pemu::proto {

// provider, model and day together identify a bucket, and day counts in the units of collectedAt /
// 86400. TranscriptUsageResult::validate holds both rules.
PEMU_RECORD(TranscriptUsageBucket) {
    using B = TranscriptUsageBucket;
    static const rec::RecordDesc d = rec::Record<B>("TranscriptUsageBucket")
                                         .field("provider", &B::provider)
                                         .field("model", &B::model)
                                         .field("day", &B::day)
                                         .field("input", &B::input)
                                         .field("output", &B::output)
                                         .field("cacheRead", &B::cache_read)
                                         .field("cacheWrite", &B::cache_write)
                                         .field("reasoning", &B::reasoning)
                                         .field("pricedTokens", &B::priced_tokens)
                                         .field("estimatedUsd", &B::estimated_usd)
                                         .field("readSavingsUsd", &B::read_savings_usd);
    return d;
}

PEMU_RECORD(TranscriptUsageResult) {
    using R = TranscriptUsageResult;
    static const rec::RecordDesc d = rec::Record<R>("TranscriptUsageResult")
                                         .field("sourceId", &R::source_id)
                                         .field("collectedAt", &R::collected_at)
                                         .field("buckets", &R::buckets);
    return d;
}

namespace {

bool is_usage_provider(std::string_view provider) { return provider == "claude" || provider == "codex"; }

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes in UTF-8).
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Finite, not below zero (negative zero is zero) and at most the cap.
bool is_dollar_amount(double value) {
    return std::isfinite(value) && value >= 0.0 && value <= max_usage_dollars;
}

}  // namespace

// An empty profile list passes, and one bad profile refuses the whole request.
UsageCheck<> TranscriptUsageRequest::validate() const {
    if (profiles.size() > max_usage_profiles) return std::unexpected("too many usage profile directories");
    for (const auto& profile : profiles) {
        const auto& home = profile.config_home;
        // A bare "~" is refused here, unlike in the working-directory rule: the path must start
        // with "/" or "~/".
        const bool rooted = home.starts_with('/') || home.starts_with("~/");
        if (!is_usage_provider(profile.provider) || home.size() > max_usage_config_home ||
            has_control_character(home) || !rooted || has_parent_component(home)) {
            return std::unexpected("invalid usage profile directory");
        }
    }
    return {};
}

UsageCheck<> TranscriptUsageResult::validate() const {
    // The id is exactly 32 hex digits in either case. collected_at must be positive, which also
    // makes the division below round down.
    const bool id_ok = source_id.size() == 32 && std::ranges::all_of(source_id, is_hex_digit);
    if (!id_ok || collected_at <= 0 || buckets.size() > max_usage_buckets) {
        return std::unexpected("invalid remote usage summary");
    }
    // Turns seconds into a day number: 1000000 / 86400 gives day 11.
    const std::int64_t today = collected_at / 86400;
    // Holds views of the buckets' own strings, which stay valid because the loop does not modify
    // buckets.
    std::set<std::tuple<std::string_view, std::string_view, std::int64_t>> seen;
    std::int64_t total = 0;
    for (const auto& b : buckets) {
        // The window covers usage_report_days days and includes today: with a value of 30 and
        // today at 100, days 71 to 100 would pass.
        if (!is_usage_provider(b.provider) || b.model.empty() || b.model.size() > max_usage_model ||
            has_control_character(b.model) || b.day < today - (usage_report_days - 1) || b.day > today) {
            return std::unexpected("invalid remote usage bucket");
        }
        // emplace reports false when the same provider, model and day came before, so duplicates
        // are refused rather than added up.
        if (!seen.emplace(b.provider, b.model, b.day).second) return std::unexpected("invalid remote usage bucket");
        std::int64_t sum = 0;
        // Signs are checked before adding. With no negative terms, sum and total can only grow, so
        // a later bucket cannot cancel out an earlier one.
        if (b.input < 0 || b.output < 0) return std::unexpected("invalid remote usage counts");
        // The builtin returns true on overflow, where a plain signed addition would be undefined.
        if (__builtin_add_overflow(b.input, b.output, &sum)) return std::unexpected("remote usage counts overflow");
        for (const std::int64_t count : {b.cache_read, b.cache_write}) {
            if (count < 0) return std::unexpected("invalid remote usage counts");
            if (__builtin_add_overflow(sum, count, &sum)) return std::unexpected("remote usage counts overflow");
        }
        // Overflow is tested before the cap below, since a wrapped total could be negative and
        // pass it.
        if (__builtin_add_overflow(total, sum, &total)) return std::unexpected("remote usage counts overflow");
        // Reasoning tokens are bounded by output and not added to sum. With input 100, output 50,
        // cache read 30 and cache write 20, sum is 200: reasoning may reach 50 and priced_tokens
        // 200. The token cap applies to the running total, the dollar cap to each of the bucket's
        // two amounts.
        if (total > max_usage_total_tokens || b.reasoning < 0 || b.reasoning > b.output || b.priced_tokens < 0 ||
            b.priced_tokens > sum || !is_dollar_amount(b.estimated_usd) || !is_dollar_amount(b.read_savings_usd)) {
            return std::unexpected("invalid remote usage totals");
        }
    }
    return {};
}

}  // namespace pemu::proto
