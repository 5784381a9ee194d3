/*
 * Checks that the reported facts about a process hold together, and maps unavailability reasons to
 * and from their names. ProcessFacts::validate takes its path rule from the platform in the
 * process's birth record, then checks paths, groups and the account in turn and returns the first
 * failure. A fact with no value passes, except that a known account also needs known user ids.
 */
#include "pemu/proto/process_facts.hpp"

#include <algorithm>

namespace pemu::proto {
namespace {

constexpr std::size_t kMaxPathBytes = 65536;
constexpr std::size_t kMaxAccountNameBytes = 1024;
constexpr std::size_t kMaxHomeBytes = 4096;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool unix_path_ok(std::string_view p) {
    // The empty test must precede front(), which is undefined on an empty view.
    return !p.empty() && p.front() == '/' && p.size() <= kMaxPathBytes && !has_nul(p);
}

// A UNC path (\\server\share) or a drive path (C:\ or C:/).
bool windows_path_ok(std::string_view p) {
    if (p.size() < 2 || p.size() > kMaxPathBytes || has_nul(p)) return false;
    if (p[0] == '\\' && p[1] == '\\') return true;
    // The size test guards p[2]: "C:/" passes, while a bare "C:" does not.
    return p.size() >= 3 && is_ascii_letter(p[0]) && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

bool group_ok(std::uint32_t group) { return group > 0 && group <= 0x7fff'ffffu; }

}  // namespace

std::string_view name_of(UnavailableReason reason) {
    for (const auto& [r, name] : kUnavailableReasonNames) {
        if (r == reason) return name;
    }
    return "unknown";
}

UnavailableReason unavailable_reason_named(std::string_view name) {
    for (const auto& [r, n] : kUnavailableReasonNames) {
        if (n == name) return r;
    }
    // Unrecognised names fall back to unknown instead of failing.
    return UnavailableReason::unknown;
}

std::expected<void, std::string_view> validate_account(
    const ProcessValue<ProcessAccount>& account) {
    const ProcessAccount* a = account.value();
    if (!a) return {};
    const bool name_ok =
        !a->name.empty() && a->name.size() <= kMaxAccountNameBytes && !has_nul(a->name);
    const auto& home = a->home_directory;
    const bool home_ok =
        !home.empty() && home.size() <= kMaxHomeBytes && home.front() == '/' && !has_nul(home);
    if (!name_ok || !home_ok) return std::unexpected(facts_text::bad_account_fields);
    return {};
}

std::expected<void, std::string_view> ProcessFacts::validate() const {
    const bool windows = std::holds_alternative<ProcessBirth::Windows>(identity.birth.value);
    auto path_ok = windows ? windows_path_ok : unix_path_ok;
    for (const auto* fact : {&executable, &working_directory}) {
        if (const std::string* path = fact->value(); path && !path_ok(*path)) {
            return std::unexpected(facts_text::bad_path);
        }
    }

    if (const auto* group = process_group.value(); group && !group_ok(*group)) {
        return std::unexpected(facts_text::bad_group);
    }
    // Two levels can be empty here: no known fact, or a known fact that there is no foreground
    // group. Both pass.
    if (const auto* fg = foreground_process_group.value(); fg && *fg && !group_ok(**fg)) {
        return std::unexpected(facts_text::bad_group);
    }

    // The account's own message is replaced by bad_account.
    if (!validate_account(account)) return std::unexpected(facts_text::bad_account);

    // The account must belong to the effective user: uid 1000 with effective id 0, or with no
    // known ids, is refused.
    if (const ProcessAccount* a = account.value()) {
        const ProcessUserIds* ids = user_ids.value();
        if (!ids || ids->effective != a->uid) {
            return std::unexpected(facts_text::account_uid_mismatch);
        }
    }
    return {};
}

}  // namespace pemu::proto
