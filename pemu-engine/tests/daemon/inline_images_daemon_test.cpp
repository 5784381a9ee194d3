// A program in a daemon session asks about a picture the kitty way and
// reads the terminal's answer from its own input, as it would in kitty; the
// pictures it places are read back through session.read_image, chunk by
// chunk.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "daemon/daemon_fixture.hpp"
#include "pemu/proto/methods/base64_bytes.hpp"

namespace pemu::engine::control::test {
namespace {

namespace fs = std::filesystem;

class InlineImagesDaemon : public DaemonTest {
  protected:
    InlineImagesDaemon() : DaemonTest("pemu-images") {}

    // The shell prints the file, so the sequences reach the screen as the
    // program wrote them.
    void show(const std::string& id, const std::string& name, const std::string& sequences) {
        const fs::path file = root.path() / name;
        std::ofstream(file, std::ios::binary) << sequences;
        type(id, "cat " + file.string() + "; echo SHOWN-" + name);
        ASSERT_TRUE(screen_shows(id, "\nSHOWN-" + name)) << screen_text(id);
    }

    // The keys of the image anchors on the screen, in the order met.
    std::vector<std::string> anchor_keys(const std::string& id) {
        const std::string cells =
            json::to_text(ok("session.read_scrollback_cells", with_session(id, R"(,"firstRow":0,"maxRows":200)")));
        static const std::regex anchor("pemu-image:([0-9A-Za-z.-]+)/");
        std::vector<std::string> keys;
        for (auto it = std::sregex_iterator(cells.begin(), cells.end(), anchor); it != std::sregex_iterator(); ++it) {
            if (keys.empty() || keys.back() != (*it)[1]) keys.push_back((*it)[1]);
        }
        return keys;
    }

    static std::string image_params(const std::string& id, const std::string& key, std::uint64_t offset) {
        return with_session(id, ",\"key\":" + quoted(key) + ",\"offset\":" + std::to_string(offset));
    }
    json::Value read_image(const std::string& id, const std::string& key, std::uint64_t offset) {
        return ok("session.read_image", image_params(id, key, offset));
    }
};

std::vector<std::uint8_t> decoded(const json::Value& answer) {
    auto bytes = proto::base64_bytes::deserialize(*member(answer, "data"));
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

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

// A kitty picture larger than one answer comes back whole in two chunks; an
// iTerm2 file keeps the format and size its header names.
TEST_F(InlineImagesDaemon, PlacedImagesAreReadBackChunkByChunk) {
    const std::string id = spawn_shell();
    ASSERT_FALSE(shell_pid(id, "READY").empty()) << screen_text(id);

    // 800 × 800 RGBA pixels, sent in kitty's chunks, quietly.
    constexpr std::uint32_t side = 800;
    std::vector<std::uint8_t> pixels(std::size_t{side} * side * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 % 251);
    const std::string encoded = proto::base64_bytes::encode(pixels);
    std::string kitty;
    for (std::size_t at = 0; at < encoded.size(); at += 4096) {
        const bool last = at + 4096 >= encoded.size();
        kitty += at == 0 ? "\x1b_Ga=T,f=32,s=800,v=800,i=7,q=2,c=8,r=4," : "\x1b_G";
        kitty += last ? "m=0;" : "m=1;";
        kitty += encoded.substr(at, 4096) + "\x1b\\";
    }
    show(id, "kitty.seq", kitty + "\n");
    auto keys = anchor_keys(id);
    ASSERT_EQ(keys.size(), 1u);
    const std::string kitty_key = keys[0];

    const json::Value first = read_image(id, kitty_key, 0);
    EXPECT_EQ(text_of(member(first, "format")), "rgba");
    EXPECT_EQ(int_of(member(first, "width")), side);
    EXPECT_EQ(int_of(member(first, "height")), side);
    EXPECT_EQ(int_of(member(first, "total")), static_cast<std::int64_t>(pixels.size()));
    EXPECT_EQ(int_of(member(first, "offset")), 0);
    std::vector<std::uint8_t> whole = decoded(first);
    EXPECT_EQ(whole.size(), 2'097'152u);
    const json::Value second = read_image(id, kitty_key, whole.size());
    EXPECT_EQ(int_of(member(second, "offset")), static_cast<std::int64_t>(whole.size()));
    const std::vector<std::uint8_t> rest = decoded(second);
    whole.insert(whole.end(), rest.begin(), rest.end());
    EXPECT_TRUE(whole == pixels) << "the chunks put together are not the picture sent";
    // Past the end: an empty chunk at the end.
    const json::Value beyond = read_image(id, kitty_key, pixels.size() + 10);
    EXPECT_EQ(int_of(member(beyond, "offset")), static_cast<std::int64_t>(pixels.size()));
    EXPECT_TRUE(decoded(beyond).empty());

    // A PNG header says 3 × 2; the bytes are the file as the program sent it.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x03\0\0\0\x02\x08\x06\0\0\0", 29);
    png += "rest of the file";
    const std::vector<std::uint8_t> png_bytes(png.begin(), png.end());
    show(id, "iterm.seq", "\x1b]1337;File=inline=1:" + proto::base64_bytes::encode(png_bytes) + "\x07\n");
    keys = anchor_keys(id);
    ASSERT_EQ(keys.size(), 2u);
    const std::string iterm_key = keys[0] == kitty_key ? keys[1] : keys[0];
    const json::Value iterm = read_image(id, iterm_key, 0);
    EXPECT_EQ(text_of(member(iterm, "format")), "png");
    EXPECT_EQ(int_of(member(iterm, "width")), 3);
    EXPECT_EQ(int_of(member(iterm, "height")), 2);
    EXPECT_EQ(int_of(member(iterm, "total")), static_cast<std::int64_t>(png.size()));
    EXPECT_TRUE(decoded(iterm) == png_bytes);
    const json::Value tail = read_image(id, iterm_key, 8);
    EXPECT_EQ(decoded(tail), std::vector<std::uint8_t>(png_bytes.begin() + 8, png_bytes.end()));

    // Keys the screen does not hold, and sessions that do not run.
    const struct {
        std::string session;
        std::string key;
        std::string code;
        std::string message;
    } refused[] = {
        {id, "ffff.9", "image_not_found", "No such image"},
        {id, "not/a key", "image_not_found", "No such image"},
        {id, "", "image_not_found", "No such image"},
        {"s_00000000dead", kitty_key, "not_found", "s_00000000dead"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.key);
        const json::Value answer = call("session.read_image", image_params(c.session, c.key, 0));
        EXPECT_EQ(error_code(answer), c.code);
        EXPECT_EQ(error_message(answer), c.message);
    }
    const json::Value no_key = call("session.read_image", with_session(id));
    EXPECT_EQ(error_code(no_key), "bad_request");
    EXPECT_EQ(error_message(no_key), "missing field `key`");
}

}  // namespace
}  // namespace pemu::engine::control::test
