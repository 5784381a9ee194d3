#pragma once

// Shell integration: prompt and command marks (OSC 133) for the login
// shells of plain terminals, so the screen knows where prompts, command
// lines and their output begin and how each command ended. No start-up
// file of the user's is edited: three scripts are written once into the
// engine's own folder, and each shell launch only has its environment
// changed so that the shell loads them (zsh through ZDOTDIR, bash through
// PROMPT_COMMAND).

#include <filesystem>
#include <string>
#include <string_view>

#include "pemu/platform/error.hpp"
#include "pemu/pty/pty.hpp"

namespace pemu::engine::inject {

class ShellIntegration {
  public:
    // Creates `shell-integration/` (0700) and `shell-integration/zsh/`
    // (0700) under the injection folder and writes `zsh/.zshenv`,
    // `zsh/pemu.zsh` and `pemu.bash` there (0600), in that order; the first
    // error is returned.
    static platform::Result<ShellIntegration> install(const std::filesystem::path& injection_folder);

    // A login shell launch (exactly two arguments, the second "-l") of zsh
    // or bash, by the program's file name, gets the integration; any other
    // launch is left as it is.
    void apply(pty::PtySpec& launch) const;
    // ZDOTDIR names the integration's folder; the user's own ZDOTDIR rides
    // along in PEMU_ZSH_ZDOTDIR and is restored inside the shell.
    void apply_zsh(pty::PtySpec& launch) const;
    // The bootstrap goes in front of the user's PROMPT_COMMAND, which the
    // script restores at the first prompt.
    void apply_bash(pty::PtySpec& launch) const;

    const std::filesystem::path& root() const { return root_; }

  private:
    explicit ShellIntegration(std::filesystem::path root) : root_(std::move(root)) {}
    std::filesystem::path root_;
};

// The text that loads the bash script; the script recognises it byte for
// byte to take it out of PROMPT_COMMAND again.
std::string bash_bootstrap(std::string_view script_path);

namespace shell_integration {

// Writes the bytes owner-only through a sibling temporary file renamed over
// the target; a file that already holds exactly these bytes is left alone,
// so its modification time stays.
platform::Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);

// The scripts' texts.
std::string_view zshenv_script();
std::string_view zsh_marks_script();
std::string_view bash_marks_script();

}  // namespace shell_integration

}  // namespace pemu::engine::inject
