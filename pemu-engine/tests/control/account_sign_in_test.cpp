// The command line of a sign-in tab: a login shell that replaces itself
// with the quoted words, whatever quotes a slot path holds.

#include <gtest/gtest.h>

#include "pemu/engine/control/account_methods.hpp"

namespace pemu::engine::control {
namespace account_sign_in_test {

TEST(SignInArgv, ShellAndQuoting) {
    struct Case {
        std::optional<std::string> shell;
        std::vector<std::string> words;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, {"/usr/bin/env", "A=/x y"}, {"/bin/zsh", "-i", "-l", "-c", "exec '/usr/bin/env' 'A=/x y'"}},
        {std::string(), {"a"}, {"/bin/zsh", "-i", "-l", "-c", "exec 'a'"}},
        {std::string("/bin/bash"), {"CLAUDE_CONFIG_DIR=/s/it's", "login"},
         {"/bin/bash", "-i", "-l", "-c", "exec 'CLAUDE_CONFIG_DIR=/s/it'\\''s' 'login'"}},
    };
    for (const Case& c : cases) EXPECT_EQ(sign_in_argv(c.shell, c.words), c.expected);
}

}  // namespace account_sign_in_test
}  // namespace pemu::engine::control
