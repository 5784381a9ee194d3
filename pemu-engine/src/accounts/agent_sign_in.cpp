#include "pemu/engine/accounts/agent_sign_in.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "pemu/json/json.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"

namespace pemu::engine::agent_sign_in {

namespace {

constexpr std::size_t cap = 1024 * 1024;

std::optional<std::string> read_small(const std::string& path) {
    auto facts = platform::files::facts_following(path);
    if (!facts || !facts->regular || facts->size > cap) return std::nullopt;
    auto fd = platform::open_file(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    auto bytes = platform::read_all(fd->get(), cap + 1);
    if (!bytes || bytes->size() > cap) return std::nullopt;
    return std::move(*bytes);
}

std::string in_home(const std::string& home, std::string_view relative) {
    return (std::filesystem::path(home) / relative).string();
}

bool present_not_null(const json::Value& object, std::string_view key) {
    const json::Value* value = object.find(key);
    return value && !value->is_null();
}

}  // namespace

std::optional<json::Value> read_json(const std::string& path) {
    auto bytes = read_small(path);
    if (!bytes) return std::nullopt;
    auto parsed = json::parse(*bytes);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::optional<bool> claude_signed_in(const std::string& home, const EnvLookup& env,
                                     const LoginPresent& login_present) {
    for (std::string_view name : claude_variables) {
        if (env(name)) return std::nullopt;
    }
    if (auto config = read_json(in_home(home, ".claude.json"))) {
        if (present_not_null(*config, "oauthAccount") || present_not_null(*config, "primaryApiKey")) {
            return true;
        }
    }
    if (auto settings = read_json(in_home(home, ".claude/settings.json"))) {
        if (settings->find("apiKeyHelper")) return std::nullopt;
        if (const json::Value* vars = settings->find("env"); vars && vars->is_object()) {
            for (std::string_view name : claude_variables) {
                if (vars->find(name)) return std::nullopt;
            }
        }
    }
    return login_present(in_home(home, ".claude"));
}

std::optional<bool> codex_signed_in(const std::string& home, const EnvLookup& env) {
    for (std::string_view name : codex_variables) {
        if (env(name)) return std::nullopt;
    }
    if (auto config = read_small(in_home(home, ".codex/config.toml"))) {
        if (config->find("cli_auth_credentials_store") != std::string::npos) return std::nullopt;
    }
    auto auth = read_json(in_home(home, ".codex/auth.json"));
    if (!auth) return false;
    auto non_empty = [](const json::Value* value) {
        return value && value->is_string() && !value->as_string().empty();
    };
    if (non_empty(auth->find("OPENAI_API_KEY"))) return true;
    const json::Value* tokens = auth->find("tokens");
    if (tokens && non_empty(tokens->find("refresh_token"))) return true;
    return false;
}

}  // namespace pemu::engine::agent_sign_in
