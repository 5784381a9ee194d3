// Records of the remote-PTY protocol known to proto-probe, and the commands
// over their frames:
//
//   proto-probe remote-frames
//       raw bytes on standard input fed to one remote codec; one compact
//       JSON line per message, with its type
//   proto-probe remote-encode <Message>
//       the message's JSON on standard input; the frame's bytes on
//       standard output
//   proto-probe grid-digest KEYHEX COLS
//       one row of plain text (default colours) on standard input; its
//       reattach row digest as 16 hexadecimal digits
//
// An error prints its display text with exit status 1; bad arguments exit
// with status 2. Reached through pemu::probe::remote_pty::run(argc, argv),
// which answers nothing for other commands.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/utf8.hpp"
#include "pemu/proto/remote_pty/remote_codec.hpp"
#include "pemu/proto/remote_pty/shared_values.hpp"
#include "pemu/proto/remote_pty/stream_messages.hpp"
#include "pemu/record/record.hpp"
#include "pemu/wire/grid_resume.hpp"
#include "probe_registry.hpp"
#include "stdin_text.hpp"

// These lines serve the general read, write, schema and roundtrip commands. The remote-encode
// command does not look in the registry but in the list in parse_message, so a new message needs a
// line in each place to be known to both.
PEMU_PROBE_RECORD(SessionToken);
PEMU_PROBE_RECORD(ProtocolVersion);
PEMU_PROBE_RECORD(RemoteProcessState);
PEMU_PROBE_RECORD(EnvironmentVariable);
PEMU_PROBE_RECORD(Hello);
PEMU_PROBE_RECORD(HelloAck);
PEMU_PROBE_RECORD(RemoteError);
PEMU_PROBE_RECORD(RemoteCapability);
PEMU_PROBE_RECORD(RemoteRole);
PEMU_PROBE_RECORD(GridResume);
PEMU_PROBE_RECORD(GridResumeOutcome);
PEMU_PROBE_RECORD(GridResumeDecline);
PEMU_PROBE_RECORD(AcquireControl);
PEMU_PROBE_RECORD(ControlGranted);
PEMU_PROBE_RECORD(ControlRevoked);
PEMU_PROBE_RECORD(ReleaseControl);
PEMU_PROBE_RECORD(Signal);
PEMU_PROBE_RECORD(StopSession);
PEMU_PROBE_RECORD(ProcessExit);
PEMU_PROBE_RECORD(ForegroundProcess);
PEMU_PROBE_RECORD(InputModes);
PEMU_PROBE_RECORD(TerminalReset);
PEMU_PROBE_RECORD(TerminalClear);
PEMU_PROBE_RECORD(TerminalResetState);
PEMU_PROBE_RECORD(ScrollbackRequest);
PEMU_PROBE_RECORD(ScrollbackResponse);
PEMU_PROBE_RECORD(ImageRequest);
PEMU_PROBE_RECORD(ImageChunkHeader);
PEMU_PROBE_RECORD(ImageResponseHeader);

namespace pemu::probe::remote_pty {

namespace {

namespace proto = pemu::proto;
using Bytes = std::vector<std::uint8_t>;

// Writes two digits for each byte, high half first, so leading zeros stay: 0x0a gives "0a". Empty
// input gives an empty string.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The error goes to standard output, not standard error, so that a script can compare its exact
// text.
int fail(const proto::RemoteCodecError& e) {
    std::printf("%s\n", e.display().c_str());
    return 1;
}

// Makes one JSON line for a message. The head leaves its object open, and each branch must add its
// own members and the closing brace. Types without a branch of their own fall to the last one,
// which needs record::write_text to accept them.
std::string describe(const proto::RemoteMessage& message) {
    const std::string head = "{\"type\":" + std::to_string(proto::remote_message_type(message));
    return std::visit(
        [&](const auto& m) -> std::string {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, proto::Frame>) {
                // Hex digits need no JSON escaping, so the payload can stand between quotes as it
                // is.
                return head + ",\"payload\":\"" + hex(m.payload) + "\"}";
            } else if constexpr (std::is_same_v<T, proto::GridSnapshot> ||
                                 std::is_same_v<T, proto::GridDelta>) {
                // Grid messages are summed up: only the number of changed rows is printed, not
                // their cells.
                return head + ",\"sequence\":" + std::to_string(m.sequence) +
                       ",\"modes\":" + std::to_string(m.modes.to_byte()) +
                       ",\"cols\":" + std::to_string(m.update.cols) +
                       ",\"rows\":" + std::to_string(m.update.rows) +
                       ",\"changedRows\":" + std::to_string(m.update.changed_rows.size()) + "}";
            } else if constexpr (std::is_same_v<T, proto::ImageResponse>) {
                // A missing chunk and a chunk without bytes both print "chunk":"", so the header,
                // which holds the chunk's own header only when there is one, is what tells them
                // apart.
                proto::ImageResponseHeader header{
                    m.request_id, m.chunk ? std::optional(m.chunk->header) : std::nullopt};
                return head + ",\"header\":" + record::write_text(header) + ",\"chunk\":\"" +
                       (m.chunk ? hex(m.chunk->bytes) : std::string()) + "\"}";
            } else {
                return head + ",\"message\":" + record::write_text(m) + "}";
            }
        },
        message);
}

// The whole input goes to the codec in one feed call, and nothing is printed until that call
// succeeds. An error therefore prints alone, without any messages from before it.
int remote_frames() {
    const std::string input = read_all_stdin();
    proto::RemoteCodec codec;
    auto messages = codec.feed({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
    if (!messages) return fail(messages.error());
    for (const auto& m : *messages) std::printf("%s\n", describe(m).c_str());
    return 0;
}

// Reads the JSON as a T and moves it into the message variant. The error text is set only when
// nothing is returned.
template <class T>
std::optional<proto::RemoteMessage> read_message(const std::string& input, std::string& error) {
    auto r = record::read_bytes<T>(input);
    if (!r) {
        error = r.error().display();
        return std::nullopt;
    }
    return proto::RemoteMessage(std::move(*r));
}

std::optional<proto::RemoteMessage> parse_message(std::string_view name, const std::string& in,
                                                  std::string& error) {
// Each case compares the name with the type's spelling and returns from parse_message on a match.
// It uses name, in and error from the function around it, so it is undefined again right after the
// list.
#define PEMU_REMOTE_CASE(T) \
    if (name == #T) return read_message<proto::T>(in, error)
    PEMU_REMOTE_CASE(Hello);
    PEMU_REMOTE_CASE(HelloAck);
    PEMU_REMOTE_CASE(RemoteError);
    PEMU_REMOTE_CASE(ProcessExit);
    PEMU_REMOTE_CASE(Signal);
    PEMU_REMOTE_CASE(AcquireControl);
    PEMU_REMOTE_CASE(ControlGranted);
    PEMU_REMOTE_CASE(ControlRevoked);
    PEMU_REMOTE_CASE(ReleaseControl);
    PEMU_REMOTE_CASE(ScrollbackRequest);
    PEMU_REMOTE_CASE(ScrollbackResponse);
    PEMU_REMOTE_CASE(ForegroundProcess);
    PEMU_REMOTE_CASE(InputModes);
    PEMU_REMOTE_CASE(StopSession);
    PEMU_REMOTE_CASE(TerminalReset);
    PEMU_REMOTE_CASE(TerminalResetState);
    PEMU_REMOTE_CASE(ImageRequest);
    PEMU_REMOTE_CASE(TerminalPalette);
    PEMU_REMOTE_CASE(TerminalClear);
#undef PEMU_REMOTE_CASE
    // remote_encode compares against this exact text to choose its exit status, so both places
    // must change together.
    error = "unknown message";
    return std::nullopt;
}

int remote_encode(std::string_view name) {
    const std::string input = read_all_stdin();
    std::string error;
    auto message = parse_message(name, input, error);
    if (!message) {
        // An unknown name is a bad argument and exits with 2, while JSON that does not fit the
        // named message exits with 1. Standard input has been read to its end by then in either
        // case.
        if (error == "unknown message") {
            std::fprintf(stderr, "proto-probe: unknown remote message %.*s\n",
                         static_cast<int>(name.size()), name.data());
            return 2;
        }
        std::printf("%s\n", error.c_str());
        return 1;
    }
    auto bytes = proto::RemoteCodec::encode(*message);
    if (!bytes) return fail(bytes.error());
    // No line feed follows, since the output is the frame's exact bytes and can be piped into
    // remote-frames.
    std::fwrite(bytes->data(), 1, bytes->size(), stdout);
    return 0;
}

std::optional<proto::GridDigestKey> parse_key(std::string_view text) {
    proto::GridDigestKey key{};
    // Two digits are required for each key byte, so a short or long key is refused before any pair
    // is read.
    if (text.size() != key.size() * 2) return std::nullopt;
    for (std::size_t i = 0; i < key.size(); ++i) {
        auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, key[i], 16);
        // The end check catches half-read pairs: for "4g" from_chars succeeds with 4 but stops one
        // character early.
        if (ec != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
    }
    return key;
}

int grid_digest(std::string_view key_text, std::string_view cols_text) {
    auto key = parse_key(key_text);
    std::uint16_t cols = 0;
    auto [end, ec] = std::from_chars(cols_text.data(), cols_text.data() + cols_text.size(), cols);
    // The column count must be all digits and fit 16 bits: "80" passes, while "80x", "65536" and
    // an empty argument are refused.
    if (!key || ec != std::errc() || end != cols_text.data() + cols_text.size()) {
        std::fputs("proto-probe: grid-digest KEYHEX COLS\n", stderr);
        return 2;
    }
    std::string text = read_all_stdin();
    // Drops only one line feed, the one a shell's echo adds; any other is digested as a cell.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::vector<proto::GridCell> cells;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = platform::utf8::decode(text, pos);
        proto::GridCell cell;
        // Each decoded scalar fills one cell, whatever its display width, and an invalid sequence
        // becomes the replacement character. The other cell fields keep their defaults.
        cell.ch = d.kind == platform::utf8::Decoded::Valid ? d.scalar : U'\uFFFD';
        cells.push_back(cell);
        // Invalid input is stepped over by d.length too, so the loop relies on decode never
        // reporting a length of zero.
        pos += d.length;
    }
    const std::uint64_t digest = proto::grid_resume_row_digest(*key, cols, cells, {});
    // Padding keeps the output at 16 digits: a digest of 0x1f prints as 000000000000001f. The cast
    // matches %llx on platforms where uint64_t is unsigned long.
    std::printf("%016llx\n", static_cast<unsigned long long>(digest));
    return 0;
}

}  // namespace

// Reads argv[1] without a check, so the caller must make sure argc is at least 2, as main does. A
// known command with the wrong number of arguments also answers nothing, and main goes on to its
// other commands.
std::optional<int> run(int argc, char** argv) {
    const std::string_view command = argv[1];
    if (command == "remote-frames" && argc == 2) return remote_frames();
    if (command == "remote-encode" && argc == 3) return remote_encode(argv[2]);
    if (command == "grid-digest" && argc == 4) return grid_digest(argv[2], argv[3]);
    return std::nullopt;
}

}  // namespace pemu::probe::remote_pty
