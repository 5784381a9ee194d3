// The press command: its usage check, its answer without a display, and the
// key events a window receives from it under a private Xvfb server.

#include "pemu/voice/press.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "voice_test_support.hpp"

namespace pemu::voice {
namespace {

using testing::voice;

// Compared in full, final newline included, for each malformed command line below.
const std::string press_usage_error =
    "pemu-voice: usage: pemu-voice press --code KEYCODE [--modifiers cmd,ctrl,alt,shift,fn]\n";

// Status 64 proves the order of the checks: had the display been opened first, the unreachable
// server would have given status 3 instead.
TEST(VoicePress, ABadCodeIsAUsageErrorBeforeAnyDisplayIsAsked) {
    // DISPLAY names a server that is not there: the usage check must not
    // need one.
    for (const std::string args : {"", "--code", "--code ''", "--code 12a", "--code 65536",
                                   "--code -1", "--code ' 38'", "--modifiers shift", "--Code 38"}) {
        const auto run = voice("press " + args, {}, "DISPLAY=:9876");
        EXPECT_EQ(run.status, 64) << args;
        EXPECT_EQ(run.err, press_usage_error) << args;
    }
    // The parser takes one leading plus sign and leading zeros, and its range is that of 16 bits:
    // 65535 passes and 100000 does not. Zero parses too, so whether a code names a real key is
    // decided later.
    const std::pair<std::string, std::optional<std::uint16_t>> codes[] = {
        {"38", 38},
        {"+38", 38},
        {"0", 0},
        {"65535", 65535},
        {"00038", 38},
        {"++38", std::nullopt},
        {"+", std::nullopt},
        {"100000", std::nullopt},
    };
    for (const auto& [text, code] : codes) EXPECT_EQ(parse_key_code(text), code) << text;
}

TEST(VoicePress, WithoutADisplayTheKeyCannotBeSent) {
    // The last argument goes in front of the command, so it can be a wrapper such as env -u, which
    // removes DISPLAY altogether instead of leaving it empty.
    const auto run = voice("press --code 38 --modifiers shift", {}, "env -u DISPLAY");
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "pemu-voice: key events need an X display with the XTEST extension\n");
}

// The order of the result comes from the table, not from the list: "shift,cmd" yields Super_L
// before Shift_L. "ctrl" and "ctrl-left" mean the same key, which appears once. Empty items and
// names that do not match are skipped without an error.
TEST(VoicePress, ModifierNamesPickTheirKeysOnceInATableOrder) {
    using Keys = std::vector<std::string>;
    const std::pair<std::string, Keys> cases[] = {
        {"", {}},
        {"shift", {"Shift_L"}},
        {"shift,cmd", {"Super_L", "Shift_L"}},
        {"cmd-right", {"Super_R"}},
        {"ctrl,ctrl-left,ctrl-right", {"Control_L", "Control_R"}},
        {"alt-right,,alt", {"Alt_L", "Alt_R"}},
        {"fn", {}},
        {"Cmd, shift", {}},  // names are exact: no case folding, no trimming
        {"shift-right,shift-left", {"Shift_L", "Shift_R"}},
    };
    for (const auto& [list, keys] : cases) EXPECT_EQ(modifier_keys(list), keys) << list;
}

// A private Xvfb server and a focused window that records its key events.
class VoicePressOnX : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::access("/usr/bin/Xvfb", X_OK), 0) << "Xvfb is missing: run scripts/setup";
        int fds[2];
        // The server reports its display number through this pipe.
        ASSERT_EQ(::pipe(fds), 0);
        server_ = ::fork();
        ASSERT_GE(server_, 0);
        if (server_ == 0) {
            ::close(fds[0]);
            // With -displayfd, Xvfb picks a free display itself and writes its number and a
            // newline to this descriptor once it is ready, so no fixed number can collide with
            // another server.
            const std::string fd = std::to_string(fds[1]);
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp",
                    "-screen", "0", "320x240x24", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        // Each byte may take up to ten seconds. If the server cannot start, the read meets the end
        // of the pipe, since the parent has closed its own write end; either way number stays
        // empty and the assertion below fails.
        pollfd wait_for{fds[0], POLLIN, 0};
        char c;
        while (::poll(&wait_for, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb named no display";
        display_name_ = ":" + number;
        display_ = XOpenDisplay(display_name_.c_str());
        ASSERT_NE(display_, nullptr);
        window_ =
            XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, 0, 0);
        // StructureNotifyMask is needed for the MapNotify that the loop below waits for; without
        // it that loop would not end.
        XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(display_, window_);
        // Focus can be given only to a viewable window; asking before the window is mapped is an X
        // error.
        for (XEvent event;;) {
            XNextEvent(display_, &event);
            if (event.type == MapNotify) break;
        }
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        // Waits until the server has handled the focus request. Otherwise the program under test,
        // on its own connection, could send its keys before the window has the focus.
        XSync(display_, False);
    }

    // GoogleTest calls this even when an assertion in SetUp failed, hence the two guards. The
    // positive check matters because kill with -1 would signal every process the user may signal.
    // The connection closes first, while its server is still running.
    void TearDown() override {
        if (display_ != nullptr) XCloseDisplay(display_);
        if (server_ > 0) {
            ::kill(server_, SIGTERM);
            ::waitpid(server_, nullptr, 0);
        }
    }

    pemu::test::SplitRun press(const std::string& args) {
        return voice("press " + args, {}, "DISPLAY=" + display_name_);
    }

    // In X, state holds the modifiers as they were just before the event, so a modifier's own
    // press does not show it and its release does.
    struct Key {
        int type;
        unsigned code;
        unsigned state;
        bool operator==(const Key&) const = default;
    };

    // The window's key events, until none has come for half a second.
    std::vector<Key> keys() {
        std::vector<Key> seen;
        const int fd = ConnectionNumber(display_);
        for (;;) {
            // Xlib may already have read events into its own queue, where poll on the socket
            // cannot see them, so the queue is emptied before each wait.
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == KeyPress || event.type == KeyRelease) {
                    seen.push_back({event.type, event.xkey.keycode, event.xkey.state});
                }
            }
            pollfd more{fd, POLLIN, 0};
            // A timeout or an error ends the collection. Every call therefore lasts at least half
            // a second, and it leaves the queue empty for the next press in the same test.
            if (::poll(&more, 1, 500) != 1) return seen;
        }
    }

    // Asks the server's keymap, so the tests assume no fixed codes for the modifier keys.
    unsigned code_of(const char* name) { return XKeysymToKeycode(display_, XStringToKeysym(name)); }

    pid_t server_ = -1;
    std::string display_name_;
    Display* display_ = nullptr;
    Window window_ = 0;
};

// The modifier goes down first and comes up last, so both events of key 38 carry ShiftMask.
TEST_F(VoicePressOnX, AKeyGoesDownAndUpWithItsModifierHeld) {
    const auto run = press("--code 38 --modifiers shift");
    ASSERT_EQ(run.status, 0) << run.err;
    const unsigned shift = code_of("Shift_L");
    const std::vector<Key> expected = {{KeyPress, shift, 0},
                                       {KeyPress, 38, ShiftMask},
                                       {KeyRelease, 38, ShiftMask},
                                       {KeyRelease, shift, ShiftMask}};
    EXPECT_EQ(keys(), expected);
}

TEST_F(VoicePressOnX, SideAndCombinedModifiersHoldTheirKeys) {
    ASSERT_EQ(press("--code 38 --modifiers cmd-right,ctrl").status, 0);
    const unsigned control = code_of("Control_L");
    const unsigned super = code_of("Super_R");
    // Control comes first although the command line names it second: keys go down in table order.
    // The size is asserted before the elements are indexed.
    const auto seen = keys();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[2], (Key{KeyPress, 38, ControlMask | Mod4Mask}));
    EXPECT_EQ(seen[3], (Key{KeyRelease, 38, ControlMask | Mod4Mask}));
    EXPECT_EQ((std::vector<unsigned>{seen[0].code, seen[1].code}),
              (std::vector<unsigned>{control, super}));

    // fn and misspelt names hold nothing.
    ASSERT_EQ(press("--code 38 --modifiers fn,Shift").status, 0);
    // Names without a key are no error: the key is sent bare, and the status is still 0.
    EXPECT_EQ(keys(), (std::vector<Key>{{KeyPress, 38, 0}, {KeyRelease, 38, 0}}));
}

// Here the key is itself a modifier, so the order of release changes: control down, shift down,
// control up, shift up. For an ordinary key such as 38, the key comes up before its modifiers.
TEST_F(VoicePressOnX, AModifierKeyIsReleasedAfterTheModifiersItWasPressedWith) {
    const unsigned shift = code_of("Shift_L");
    const unsigned control = code_of("Control_L");
    ASSERT_EQ(press("--code " + std::to_string(shift) + " --modifiers ctrl").status, 0);
    const auto seen = keys();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1], (Key{KeyPress, shift, ControlMask}));
    EXPECT_EQ(seen[2], (Key{KeyRelease, control, ControlMask | ShiftMask}));
    // Its own release comes with no other modifier still down.
    EXPECT_EQ(seen[3], (Key{KeyRelease, shift, ShiftMask}));
}

// X key codes run from 8 to 255, so 7 and 256 lie just outside. They are well-formed numbers,
// which is why the status is 1 and not the usage error 64, and no event reaches the window.
TEST_F(VoicePressOnX, ACodeOutsideTheDisplaysRangeIsNoKey) {
    for (const std::string code : {"7", "256", "65535"}) {
        const auto run = press("--code " + code);
        EXPECT_EQ(run.status, 1) << code;
        EXPECT_EQ(run.err, "pemu-voice: could not create the key event\n") << code;
    }
    EXPECT_TRUE(keys().empty());
}

}  // namespace
}  // namespace pemu::voice
