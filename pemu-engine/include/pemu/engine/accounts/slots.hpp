#pragma once

// Where each saved login lives: a slot folder named after the profile id
// inside "claude-logins" or "codex-logins" of the application-support root
// (the folder that holds the control socket). Paths only: nothing here
// creates or checks a folder.

#include <filesystem>
#include <optional>
#include <string_view>

namespace pemu::engine::accounts {

inline constexpr std::string_view claude_logins_folder = "claude-logins";
inline constexpr std::string_view codex_logins_folder = "codex-logins";

// At least one byte, each an ASCII letter, digit, "-" or "_".
bool slot_name_valid(std::string_view id);

// "codex-logins" for the agent "codex", "claude-logins" for any other.
std::string_view logins_folder(std::string_view agent);

// The application-support root of a control socket path: its parent folder;
// none without one.
std::optional<std::filesystem::path> support_root(const std::filesystem::path& socket_path);

// root/<logins folder>/<id>; none for an id that breaks the slot name rule
// or an empty root.
std::optional<std::filesystem::path> slot_dir(const std::filesystem::path& root, std::string_view agent,
                                              std::string_view id);

}  // namespace pemu::engine::accounts
