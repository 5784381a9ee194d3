#include "pemu/engine/inject/shell_integration.hpp"

#include <unistd.h>

#include <algorithm>

#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::inject {

namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& path) {
    const auto facts = platform::files::facts_following(path.string());
    return facts && facts->regular;
}

// A private folder with its missing parents, tightened to 0700 when it
// existed.
platform::Result<void> private_folder(const fs::path& folder) {
    if (auto made = platform::private_files::create_dir_all(folder.string()); !made) return made;
    return platform::change_mode(folder.string(), platform::owner_only_dir_mode);
}

// The value of the last pair named `name`; none without one.
const std::string* last_value(const pty::PtySpec& launch, std::string_view name) {
    const auto found = std::find_if(launch.env.rbegin(), launch.env.rend(),
                                    [&](const auto& pair) { return pair.first == name; });
    return found == launch.env.rend() ? nullptr : &found->second;
}

void remove_all(pty::PtySpec& launch, std::string_view name) {
    std::erase_if(launch.env, [&](const auto& pair) { return pair.first == name; });
}

}  // namespace

std::string bash_bootstrap(std::string_view script_path) {
    return ". '" + std::string(script_path) + "'; builtin eval \"${__pemu_trap_install-}\"";
}

namespace shell_integration {

platform::Result<void> write_private(const fs::path& path, std::string_view bytes) {
    if (auto current = platform::read_file(path.string()); current && *current == bytes) return {};
    std::string name = path.filename().string();
    if (name.empty() || !platform::utf8::valid(name)) name = "script";
    const fs::path temporary =
        path.parent_path() / ("." + name + "." + std::to_string(::getpid()) + ".tmp");
    return platform::private_files::replace_via(temporary.string(), path.string(), bytes);
}

}  // namespace shell_integration

platform::Result<ShellIntegration> ShellIntegration::install(const fs::path& injection_folder) {
    const fs::path root = injection_folder / "shell-integration";
    const fs::path zsh = root / "zsh";
    if (auto made = private_folder(root); !made) return std::unexpected(made.error());
    if (auto made = private_folder(zsh); !made) return std::unexpected(made.error());
    const std::pair<fs::path, std::string_view> files[] = {
        {zsh / ".zshenv", shell_integration::zshenv_script()},
        {zsh / "pemu.zsh", shell_integration::zsh_marks_script()},
        {root / "pemu.bash", shell_integration::bash_marks_script()},
    };
    for (const auto& [path, text] : files) {
        if (auto written = shell_integration::write_private(path, text); !written) {
            return std::unexpected(written.error());
        }
    }
    return ShellIntegration(root);
}

void ShellIntegration::apply(pty::PtySpec& launch) const {
    if (launch.argv.size() != 2 || launch.argv[1] != "-l") return;
    const std::string shell = platform::utf8::lossy(fs::path(launch.argv[0]).filename().string());
    if (shell == "zsh") {
        apply_zsh(launch);
    } else if (shell == "bash") {
        apply_bash(launch);
    }
}

void ShellIntegration::apply_zsh(pty::PtySpec& launch) const {
    const fs::path folder = root_ / "zsh";
    if (!regular_file(folder / ".zshenv")) return;
    const std::string ours = platform::utf8::lossy(folder.string());
    std::optional<std::string> users;
    if (const std::string* current = last_value(launch, "ZDOTDIR"); current && *current != ours) {
        users = *current;
    }
    remove_all(launch, "PEMU_ZSH_ZDOTDIR");
    remove_all(launch, "ZDOTDIR");
    if (users) launch.env.emplace_back("PEMU_ZSH_ZDOTDIR", std::move(*users));
    launch.env.emplace_back("ZDOTDIR", ours);
}

void ShellIntegration::apply_bash(pty::PtySpec& launch) const {
    const std::string script = (root_ / "pemu.bash").string();
    // The path goes inside single quotes of a shell command.
    if (!regular_file(script) || !platform::utf8::valid(script) ||
        script.find_first_of("'\n") != std::string::npos) {
        return;
    }
    std::string value = bash_bootstrap(script);
    if (const std::string* current = last_value(launch, "PROMPT_COMMAND");
        current && current->find_first_not_of(" \t\n\r\f\v") != std::string::npos) {
        value += "\n" + *current;
    }
    remove_all(launch, "PROMPT_COMMAND");
    launch.env.emplace_back("PROMPT_COMMAND", std::move(value));
}

}  // namespace pemu::engine::inject
