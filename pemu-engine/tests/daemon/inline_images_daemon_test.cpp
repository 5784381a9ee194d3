// A program in a daemon session asks about a picture the kitty way and
// reads the terminal's answer from its own input, as it would in kitty.

#include <gtest/gtest.h>

#include "daemon/daemon_fixture.hpp"

namespace pemu::engine::control::test {
namespace {

class InlineImagesDaemon : public DaemonTest {
  protected:
    InlineImagesDaemon() : DaemonTest("pemu-images") {}
};

TEST_F(InlineImagesDaemon, AKittyQueryIsAnsweredOnTheProgramsInput) {
    const std::string id = spawn_shell();
    ASSERT_FALSE(shell_pid(id, "READY").empty()) << screen_text(id);
    // The answer is ESC _ G i=31;OK ESC \: read up to the backslash, then
    // shown without its two escape bytes.
    type(
        id,
        R"(printf '\e_Ga=q,i=31,s=1,v=1,f=24;AAAA\e\\'; read -rs -d '\' a; echo "GOT:${a:1:${#a}-2}:${#a}")");
    EXPECT_TRUE(screen_shows(id, "GOT:_Gi=31;OK:11")) << screen_text(id);
}

}  // namespace
}  // namespace pemu::engine::control::test
