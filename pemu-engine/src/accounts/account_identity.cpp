#include "pemu/engine/accounts/account_identity.hpp"

#include <filesystem>
#include <map>
#include <mutex>

#include "pemu/engine/accounts/claude_accounts.hpp"
#include "pemu/engine/accounts/codex_accounts.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/sha256.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/platform/uuid.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::engine::accounts {

namespace {

bool control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::optional<json::Value> read_json_private(const std::string& path) {
    auto bytes = claude_accounts::read_private(path);
    if (!bytes || !*bytes) return std::nullopt;
    auto parsed = json::parse(**bytes);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::string in(const std::string& folder, std::string_view leaf) {
    return (std::filesystem::path(folder) / leaf).string();
}

const json::Value* at(const json::Value* value, std::string_view key) {
    return value ? value->find(key) : nullptr;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

std::mutex asked_mutex;
std::map<std::string, std::chrono::steady_clock::time_point> asked;

}  // namespace

std::expected<Homes, proto::ControlError> Homes::detect(const std::optional<std::string>& home) {
    if (!home || home->empty()) {
        return std::unexpected(proto::ControlError(proto::ControlCode::internal, "HOME is not set"));
    }
    return Homes{in(*home, ".claude"), in(*home, ".codex")};
}

std::optional<std::string> clean_text(const json::Value* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const std::string_view trimmed = platform::utf8::trim_white_space(value->as_string());
    if (trimmed.empty()) return std::nullopt;
    for (char32_t c : platform::utf8::decode_lossy(trimmed)) {
        if (control_character(c)) return std::nullopt;
    }
    return std::string(trimmed);
}

std::optional<std::string> email_name(std::string_view email) {
    const std::string_view local = email.substr(0, email.find('@'));
    const std::string_view trimmed = platform::utf8::trim_white_space(local);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<Known> claude_identity(const json::Value& account) {
    if (!account.is_object()) return std::nullopt;
    auto uuid = clean_text(account.find("accountUuid"));
    auto email = clean_text(account.find("emailAddress"));
    if (!uuid && !email) return std::nullopt;
    Known known;
    if (uuid) {
        known.key = "claude:" + *uuid + ":" + clean_text(account.find("organizationUuid")).value_or("-");
    }
    known.email = email;
    known.organization = clean_text(account.find("organizationName"));
    return known;
}

std::optional<Known> saved_record(const std::string& folder) {
    auto record = read_json_private(in(folder, "oauth-account.json"));
    return record ? claude_identity(*record) : std::nullopt;
}

std::optional<Known> claude_store_identity(const std::string& folder) {
    std::optional<Known> known = saved_record(folder);
    if (!known) {
        if (auto account = claude_accounts::signed_in_account(folder)) known = claude_identity(*account);
    }
    std::optional<Known> saved;
    if (auto file = read_json_private(in(folder, identity_file))) {
        if (auto email = clean_text(file->find("email"))) {
            saved = Known{std::nullopt, email, clean_text(file->find("organization")), clean_text(file->find("plan"))};
        }
    }
    if (!known) return saved;
    if (saved && known->email == saved->email) known->plan = saved->plan;
    return known;
}

std::optional<Known> codex_identity(std::string_view auth_json) {
    auto parsed = json::parse(auth_json);
    if (!parsed) return std::nullopt;
    auto id_token = clean_text(at(parsed->find("tokens"), "id_token"));
    if (!id_token) {
        auto key = clean_text(parsed->find("OPENAI_API_KEY"));
        if (!key) return std::nullopt;
        return Known{"codex:apikey:" + platform::sha256_hex(*key), std::nullopt, std::nullopt, "API key"};
    }
    json::Value claims;
    if (const std::size_t first = id_token->find('.'); first != std::string::npos) {
        std::string_view payload = std::string_view(*id_token).substr(first + 1);
        payload = payload.substr(0, payload.find('.'));
        while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
        if (auto decoded = codex_accounts::decode_base64url(payload)) {
            if (auto value = json::parse(*decoded)) claims = std::move(*value);
        }
    }
    const json::Value* auth = claims.find("https://api.openai.com/auth");
    std::optional<std::string> user = clean_text(at(auth, "chatgpt_user_id"));
    if (!user) user = clean_text(at(auth, "user_id"));
    if (!user) user = clean_text(claims.find("sub"));
    if (!user) user = clean_text(claims.find("email"));
    std::optional<std::string> account = clean_text(at(auth, "chatgpt_account_id"));
    if (!account) account = clean_text(at(parsed->find("tokens"), "account_id"));
    Known known;
    known.key = "codex:" + user.value_or("?") + ":" + account.value_or("-");
    known.email = clean_text(claims.find("email"));
    known.plan = clean_text(at(auth, "chatgpt_plan_type"));
    return known;
}

bool Known::same_account(const Known& a, const Known& b) {
    if (a.key && b.key) return *a.key == *b.key;
    if (!a.email || !b.email) return false;
    if (proto::unicode::to_lower(*a.email) != proto::unicode::to_lower(*b.email)) return false;
    if (!a.organization || !b.organization) return true;
    return *a.organization == *b.organization;
}

std::string unique_label(const std::vector<proto::AgentAccountProfile>& profiles,
                         std::string_view agent, std::string_view wanted,
                         const std::optional<std::string>& ignore_id) {
    std::u32string kept;
    for (char32_t c : platform::utf8::decode_lossy(wanted)) {
        if (kept.size() == 40) break;
        if (!control_character(c)) kept.push_back(c);
    }
    std::string base(platform::utf8::trim_white_space(platform::utf8::encode_all(kept)));
    if (base.empty()) base = agent == "codex" ? "Codex" : "Claude Code";
    auto taken = [&](std::string_view label) {
        for (const auto& profile : profiles) {
            if (profile.agent == agent && !profile.host && (!ignore_id || profile.id != *ignore_id) &&
                ascii_equal_ignoring_case(profile.label, label)) {
                return true;
            }
        }
        return false;
    };
    if (!taken(base)) return base;
    for (int n = 2;; ++n) {
        std::string candidate = base + " " + std::to_string(n);
        if (!taken(candidate)) return candidate;
    }
}

std::expected<std::string, proto::ControlError> new_profile_id(
    const std::vector<proto::AgentAccountProfile>& profiles, std::string_view agent) {
    const std::string prefix = agent == "codex" ? "codex" : "claude";
    while (true) {
        auto uuid = platform::uuid_v4();
        if (!uuid) {
            return std::unexpected(proto::ControlError(proto::ControlCode::internal, uuid.error().message));
        }
        std::string candidate = prefix + "-" + uuid->substr(0, 8);
        bool used = false;
        for (const auto& profile : profiles) used = used || profile.id == candidate;
        if (!used) return candidate;
    }
}

bool may_ask_status(const std::string& folder) {
    std::lock_guard lock(asked_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (auto found = asked.find(folder); found != asked.end() && now - found->second < status_interval) {
        return false;
    }
    asked[folder] = now;
    return true;
}

void forget_status(const std::string& folder) {
    std::lock_guard lock(asked_mutex);
    asked.erase(folder);
}

}  // namespace pemu::engine::accounts
