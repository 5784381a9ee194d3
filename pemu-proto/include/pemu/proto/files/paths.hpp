#pragma once

// Where every program of the system finds its files. Pure path arithmetic:
// the only outside input is the environment variable PEMUTAL_APP_SUPPORT,
// read afresh on every call; nothing here touches the file system or fails.

#include <filesystem>
#include <optional>
#include <string_view>

namespace pemu::proto {

// The layout of the application-support root. All five role folders are the
// same root; the separate names say which role a file plays.
struct PemutalPaths {
    std::filesystem::path app_support;  // "holders", "inject", "bin", "notes"
    std::filesystem::path state_dir;    // "state.json", "logs"
    std::filesystem::path config_dir;   // "manifests/overrides"
    std::filesystem::path runtime_dir;  // "daemon.sock", "daemon.lock"
    std::filesystem::path cache_dir;

    friend bool operator==(const PemutalPaths&, const PemutalPaths&) = default;
};

namespace paths {

inline constexpr std::string_view root_variable = "PEMUTAL_APP_SUPPORT";
inline constexpr std::string_view default_root = "Library/Application Support/Pemutal";
inline constexpr std::string_view default_prefs_folder = "Library/Application Support/pemu";
inline constexpr std::string_view prefs_file_name = "prefs.json";
inline constexpr std::string_view include_file_name = ".pemu-include";
inline constexpr std::string_view socket_name = "daemon.sock";
inline constexpr std::string_view state_file_name = "state.json";

// A layout whose five folders are all `root`.
PemutalPaths single_root(const std::filesystem::path& root);

// The variable's value as raw bytes when it is set and absolute; nothing when
// it is unset, empty or relative.
std::optional<std::filesystem::path> absolute_env_path(const char* name);

// The layout for this home folder: PEMUTAL_APP_SUPPORT when absolute (kept
// exactly, trailing slash included), else <home>/Library/Application
// Support/Pemutal.
PemutalPaths layout(const std::filesystem::path& home);

// Each builds the layout for `home` and returns one of its folders; all five
// give the same path.
std::filesystem::path app_support(const std::filesystem::path& home);
std::filesystem::path state_dir(const std::filesystem::path& home);
std::filesystem::path config_dir(const std::filesystem::path& home);
std::filesystem::path runtime_dir(const std::filesystem::path& home);
std::filesystem::path cache_dir(const std::filesystem::path& home);

// The control socket "daemon.sock" in the runtime folder.
std::filesystem::path socket(const std::filesystem::path& home);
// "state.json" in the state folder.
std::filesystem::path state_file(const std::filesystem::path& home);
// The desktop app's "prefs.json": in the root when PEMUTAL_APP_SUPPORT is
// absolute, else under <home>/Library/Application Support/pemu (not Pemutal).
std::filesystem::path prefs_file(const std::filesystem::path& home);
// <home>/.pemu-include, whatever PEMUTAL_APP_SUPPORT says.
std::filesystem::path pemu_include_file(const std::filesystem::path& home);

// The folder of resources shipped beside an executable: Contents/Resources
// for a program in Contents/MacOS, Resources for a program in Resources/bin,
// else the program's own folder ("." when the path has no parent, the empty
// path for a bare program name).
std::filesystem::path packaged_resources(const std::filesystem::path& executable);

}  // namespace paths
}  // namespace pemu::proto
