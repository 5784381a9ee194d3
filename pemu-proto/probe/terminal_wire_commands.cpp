// Records of the terminal wire codecs known to proto-probe, and the commands
// over their binary forms:
//
//   proto-probe grid recode [--styles on|off] [--history on|off]
//       an encoded grid update on standard input, decoded and encoded
//       again, printed in lowercase hex
//   proto-probe frames [--chunk N]
//       raw bytes fed to one frame codec N bytes at a time; a line
//       `type:hexpayload` per frame
//   proto-probe mouse-wheel ENCODING TRACKING up|down COL ROW COUNT
//       the wheel reports, in hex
//
// An error prints its display text with exit status 1; bad arguments exit
// with status 2. Reached through pemu::probe::terminal_wire::run(argc, argv),
// which answers nothing for other commands.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/wire/frames.hpp"
#include "pemu/wire/grid.hpp"
#include "pemu/wire/terminal.hpp"
#include "pemu/wire/terminal_input.hpp"
#include "probe_registry.hpp"

// Names the terminal wire types for the probe and runs three commands that exercise the binary
// codecs. Control enters through run, which picks a command by its first word and hands over the
// remaining arguments. The grid and frame commands check their arguments before draining standard
// input, while the wheel command takes everything from its arguments. Results go to standard
// output as hex, and the returned integer is the exit status.
PEMU_PROBE_RECORD(RowMetadata);
PEMU_PROBE_RECORD(LinkSpan);
PEMU_PROBE_RECORD(StyleSpan);
PEMU_PROBE_RECORD(UnderlineKind);
PEMU_PROBE_RECORD(Key);
PEMU_PROBE_RECORD(NamedKey);
PEMU_PROBE_RECORD(KeypadKey);
PEMU_PROBE_RECORD(Modifiers);
PEMU_PROBE_RECORD(KeyAction);
PEMU_PROBE_RECORD(KeyboardEnhancements);
PEMU_PROBE_RECORD(KeyboardState);
PEMU_PROBE_RECORD(MouseModes);
PEMU_PROBE_RECORD(MouseTrackingMode);
PEMU_PROBE_RECORD(MouseEncoding);

namespace pemu::probe::terminal_wire {

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_stdin_bytes() {
    Bytes out;
    std::uint8_t buf[65536];
    for (;;) {
        // A read may deliver fewer bytes than asked for, so the loop goes on until zero or a
        // negative result and returns what was gathered by then.
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High half first: 0x3f gives 3, then f. Each byte always takes two digits, so 0x05
        // becomes 05.
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// The message goes to standard output, where results go too; usage text goes to standard error
// instead.
int fail(const std::string& message) {
    std::printf("%s\n", message.c_str());
    return 1;
}

int bad_arguments() {
    std::fputs(
        "usage: proto-probe grid recode [--styles on|off] [--history on|off]\n"
        "       proto-probe frames [--chunk N]\n"
        "       proto-probe mouse-wheel ENCODING TRACKING up|down COL ROW COUNT\n",
        stderr);
    return 2;
}

// Accepts the text only when the number fills it completely and fits N. "12x" stops early, an
// empty string has no digits, and 70000 overflows a 16-bit N; all three are refused.
template <class N>
bool parse_number(std::string_view s, N& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

int grid_recode(const std::vector<std::string_view>& args) {
    bool styles = true;
    bool history = true;
    // Options come in name and value pairs, hence the step of two. A name without a value is
    // refused, and a repeated option takes its last value.
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return bad_arguments();
        const std::string_view value = args[i + 1];
        if (value != "on" && value != "off") return bad_arguments();
        if (args[i] == "--styles") {
            styles = value == "on";
        } else if (args[i] == "--history") {
            history = value == "on";
        } else {
            return bad_arguments();
        }
    }
    // The input is read only after the options are accepted, so a usage mistake is reported
    // without waiting for data.
    const Bytes input = read_stdin_bytes();
    auto update = proto::GridUpdate::decode(input);
    if (!update) return fail(update.error().display());
    auto again = update->encode_with(styles, history);
    if (!again) return fail(again.error().display());
    std::printf("%s\n", hex(*again).c_str());
    return 0;
}

int frames(const std::vector<std::string_view>& args) {
    std::size_t chunk = 0;  // 0: everything in one feed
    if (args.size() == 2 && args[0] == "--chunk") {
        // Zero is the internal mark for no chunking, so an explicit zero is refused.
        if (!parse_number(args[1], chunk) || chunk == 0) return bad_arguments();
    } else if (!args.empty()) {
        return bad_arguments();
    }
    const Bytes input = read_stdin_bytes();
    // Without a chunk size the step is the whole input, raised to at least 1 so that it is never
    // zero.
    const std::size_t step = chunk ? chunk : std::max<std::size_t>(input.size(), 1);
    // One codec lives across all feeds, so a frame split between chunks can still be completed by
    // a later one.
    proto::FrameCodec codec;
    for (std::size_t at = 0; at < input.size(); at += step) {
        // The last piece may be shorter: 10 bytes with a chunk of 4 are fed as 4, 4 and 2.
        const std::size_t n = std::min(step, input.size() - at);
        auto r = codec.feed(std::span<const std::uint8_t>(input).subspan(at, n));
        if (!r) return fail(r.error().display());
        // Frames are printed after each feed, so those from earlier chunks are already out if a
        // later chunk fails.
        for (const proto::Frame& f : *r) std::printf("%u:%s\n", f.frame_type, hex(f.payload).c_str());
    }
    return 0;
}

int mouse_wheel(const std::vector<std::string_view>& args) {
    if (args.size() != 6) return bad_arguments();
    // The name is wrapped in a JSON string and read by the type's own record codec, so no second
    // name table is kept here. A refused name exits with 1, not 2.
    auto encoding = record::read_value<proto::MouseEncoding>(json::Value(args[0]));
    if (!encoding) return fail(encoding.error().display());
    auto tracking = record::read_value<proto::MouseTrackingMode>(json::Value(args[1]));
    if (!tracking) return fail(tracking.error().display());
    proto::WheelDirection direction;
    if (args[2] == "up") {
        direction = proto::WheelDirection::up;
    } else if (args[2] == "down") {
        direction = proto::WheelDirection::down;
    } else {
        return bad_arguments();
    }
    // The 16-bit types set the limit: parse_number refuses anything above 65535.
    std::uint16_t col = 0, row = 0, count = 0;
    if (!parse_number(args[3], col) || !parse_number(args[4], row) || !parse_number(args[5], count)) {
        return bad_arguments();
    }
    const std::string bytes = proto::encode_mouse_wheel(*encoding, *tracking, direction, col, row, count);
    std::printf("%s\n", hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).c_str());
    return 0;
}

}  // namespace

// An empty result means the command is not one of these, leaving the caller free to try elsewhere.
// Once the word grid matches, a missing or different subcommand is a usage error instead.
std::optional<int> run(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    const std::string_view command = argv[1];
    std::vector<std::string_view> args(argv + 2, argv + argc);
    if (command == "grid") {
        if (args.empty() || args[0] != "recode") return bad_arguments();
        return grid_recode({args.begin() + 1, args.end()});
    }
    if (command == "frames") return frames(args);
    if (command == "mouse-wheel") return mouse_wheel(args);
    return std::nullopt;
}

}  // namespace pemu::probe::terminal_wire
