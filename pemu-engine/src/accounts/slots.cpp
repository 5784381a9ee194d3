#include "pemu/engine/accounts/slots.hpp"

#include <algorithm>
#include <string>

namespace pemu::engine::accounts {

bool slot_name_valid(std::string_view id) {
    return !id.empty() && std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

std::string_view logins_folder(std::string_view agent) {
    return agent == "codex" ? codex_logins_folder : claude_logins_folder;
}

std::optional<std::filesystem::path> support_root(const std::filesystem::path& socket_path) {
    std::filesystem::path parent = socket_path.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

std::optional<std::filesystem::path> slot_dir(const std::filesystem::path& root, std::string_view agent,
                                              std::string_view id) {
    if (root.empty() || !slot_name_valid(id)) return std::nullopt;
    return root / std::string(logins_folder(agent)) / std::string(id);
}

}  // namespace pemu::engine::accounts
