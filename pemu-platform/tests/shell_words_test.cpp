// Shell words read back by real shells as the very bytes they were made of.

#include "pemu/platform/shell_words.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pemu/test/command.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::platform {
namespace {

// One text and the exact shell word expected for it, quotes included.
struct Case {
    std::string text;
    std::string word;
};

// A single control or ill-formed byte moves the whole word into the $'...' form, where each such
// byte becomes a backslash and three octal digits: "a\nb" turns into $'a\012b'. Other texts stay
// in plain single quotes, and a quote inside closes them, adds \' and reopens them. U+009B is well
// formed but still a control, so both of its bytes are escaped.
TEST(TypedShellQuote, ControlsAndIllFormedBytesAreEscapedTheRestIsSingleQuoted) {
    const std::vector<Case> cases = {
        {"", "''"},
        {"$(touch X)a.txt", "'$(touch X)a.txt'"},
        {"`touch Y`b.txt", "'`touch Y`b.txt'"},
        {"d'e.txt", R"('d'\''e.txt')"},
        {"caf\u00e9 \u65e5\u672c", "'caf\u00e9 \u65e5\u672c'"},
        {"a\nb", R"($'a\012b')"},
        {"tab\there'\\", R"($'tab\011here\'\\')"},
        {std::string("\x15touch W\r", 9), R"($'\025touch W\015')"},
        {"del\x7f", R"($'del\177')"},
        {"csi\u009b", R"($'csi\302\233')"},
        {"bad\xff\xc3", R"($'bad\377\303')"},
    };
    for (const auto& each : cases) EXPECT_EQ(typed_shell_quote(each.text), each.word) << each.text;
}

// The words a line editor would see hold no control character, and every
// shell that reads $'...' gives back the original bytes.
TEST(TypedShellQuote, RealShellsReadTheWordBack) {
    const std::vector<std::string> names = {
        "plain", "$(touch X)a.txt", "`touch Y`b.txt", "c;touch Z.txt", "d'e.txt",
        "f\nnewline.txt", std::string("g\x15touch W\r\tx.txt", 16), "h\\'\\\\'i", "\u202e\u00e9\xff",
    };
    const pemu::test::TempDir dir("pemu-shell-words");
    for (const std::string shell : {"bash", "zsh", "ksh"}) {
        // A shell that is not installed is skipped, so the test passes without having tried it.
        if (pemu::test::run_shell("command -v " + shell + " >/dev/null").status != 0) continue;
        for (const auto& name : names) {
            const std::string word = typed_shell_quote(name);
            for (char c : word) {
                // Where char is signed, the bytes of é would be negative and fail the range check
                // without this cast.
                const auto byte = static_cast<unsigned char>(c);
                ASSERT_TRUE(byte >= 0x20 && byte != 0x7f) << word;
            }
            const auto script = std::filesystem::path(dir.path()) / "word.sh";
            // The temporary stream closes at the end of the statement, so the script is complete
            // before a shell reads it.
            std::ofstream(script, std::ios::binary) << "printf '%s' " << word << "\n";
            // Only the script's path passes through the outer shell; the word under test is read
            // from the file by the shell being tried.
            const auto read = pemu::test::run_shell(shell + " " + shell_quote(script.string()));
            EXPECT_EQ(read.status, 0) << shell << ": " << word;
            EXPECT_EQ(read.out, name) << shell << ": " << word;
        }
    }
}

}  // namespace
}  // namespace pemu::platform
