// remote-probe hello: a controller on the real codec. It connects to a
// Holder socket, says Hello and prints every message it receives as one JSON
// line; grids are printed as the text of every row of the grid it keeps.
//
//   hello SOCK --session ID --token T [--minor N] [--require CAP,...]
//         [--incarnation I] [--replay-from O] [--type TEXT] [--stop]
//         [--until TEXT] [--for SECONDS]
//
// Without --type, --stop, --until or --for it ends after ControlGranted.
// With --until it ends once a grid row or an output frame shows TEXT; with
// --for after that many seconds at most; always when the Holder closes.

#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pemu/platform/files.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/remote_pty/remote_codec.hpp"
#include "pemu/record/record.hpp"

namespace {

using namespace pemu;

void out(std::string_view text) { (void)platform::write_all(STDOUT_FILENO, text); }
void err(std::string_view text) { (void)platform::write_all(STDERR_FILENO, text); }

template <class T>
bool number(std::string_view text, T& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

struct Options {
    std::string socket;
    std::string session;
    std::string token;
    std::uint16_t minor = 23;
    std::vector<proto::RemoteCapability> require;
    std::optional<std::string> incarnation;
    std::optional<std::uint64_t> replay_from;
    std::optional<std::string> type;
    bool stop = false;
    std::optional<std::string> until;
    std::optional<double> seconds;
};

struct Grid {
    std::uint16_t cols = 0, rows = 0;
    std::vector<proto::GridCell> cells;

    std::vector<std::string> text() const {
        std::vector<std::string> lines;
        for (std::size_t r = 0; r < rows; ++r) {
            std::string line;
            for (std::size_t c = 0; c < cols; ++c) {
                const proto::GridCell& cell = cells[r * cols + c];
                if ((cell.flags & proto::cell_flags::wide_spacer) != 0) continue;
                pemu::platform::utf8::append(line, cell.ch == 0 ? U' ' : static_cast<char32_t>(cell.ch));
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            lines.push_back(std::move(line));
        }
        return lines;
    }
};

std::uint64_t offset_of(const proto::Frame& frame) {
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < 8 && i < frame.payload.size(); ++i)
        offset = (offset << 8) | frame.payload[i];
    return offset;
}

template <class T>
std::string named(std::string_view name, const T& value) {
    return std::string("{\"message\":\"") + std::string(name) +
           "\",\"value\":" + record::write_text(value) + "}\n";
}

// Prints one message; true when it shows the awaited text.
bool print(const proto::RemoteMessage& message, Grid& grid, const Options& options) {
    bool seen = false;
    const auto look = [&](std::string_view text) {
        if (options.until && text.find(*options.until) != std::string_view::npos) seen = true;
    };
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, proto::Frame>) {
                std::string line =
                    "{\"message\":\"Frame\",\"type\":" + std::to_string(m.frame_type);
                if (m.frame_type == proto::frame_type::output ||
                    m.frame_type == proto::frame_type::notify_reset ||
                    m.frame_type == proto::frame_type::notify_reset_end) {
                    line += ",\"offset\":" + std::to_string(offset_of(m));
                }
                if (m.frame_type == proto::frame_type::output && m.payload.size() >= 8) {
                    const std::string bytes(m.payload.begin() + 8, m.payload.end());
                    line += ",\"length\":" + std::to_string(bytes.size());
                    line += ",\"text\":" + record::write_text(bytes);
                    look(bytes);
                } else {
                    line += ",\"length\":" + std::to_string(m.payload.size());
                }
                out(line + "}\n");
            } else if constexpr (std::is_same_v<T, proto::GridSnapshot> ||
                                 std::is_same_v<T, proto::GridDelta>) {
                const bool snapshot = std::is_same_v<T, proto::GridSnapshot>;
                if (grid.cols != m.update.cols || grid.rows != m.update.rows) {
                    grid.cols = m.update.cols;
                    grid.rows = m.update.rows;
                    grid.cells.assign(std::size_t{grid.cols} * grid.rows, proto::GridCell{});
                }
                m.update.apply(grid.cells);
                const auto rows = grid.text();
                for (const auto& row : rows) look(row);
                std::string line = std::string("{\"message\":\"") +
                                   (snapshot ? "GridSnapshot" : "GridDelta") +
                                   "\",\"sequence\":" + std::to_string(m.sequence) +
                                   ",\"modes\":" + std::to_string(m.modes.to_byte()) +
                                   ",\"cols\":" + std::to_string(m.update.cols) +
                                   ",\"changed\":" + std::to_string(m.update.changed_rows.size()) +
                                   ",\"rows\":" + record::write_text(rows) + "}\n";
                out(line);
            } else if constexpr (std::is_same_v<T, proto::ImageResponse>) {
                out("{\"message\":\"ImageResponse\",\"requestId\":" + std::to_string(m.request_id) +
                    "}\n");
            } else if constexpr (std::is_same_v<T, proto::HelloAck>) {
                out(named("HelloAck", m));
            } else if constexpr (std::is_same_v<T, proto::RemoteError>) {
                out(named("RemoteError", m));
            } else if constexpr (std::is_same_v<T, proto::ControlGranted>) {
                out(named("ControlGranted", m));
            } else if constexpr (std::is_same_v<T, proto::ControlRevoked>) {
                out(named("ControlRevoked", m));
            } else if constexpr (std::is_same_v<T, proto::ProcessExit>) {
                out(named("ProcessExit", m));
            } else if constexpr (std::is_same_v<T, proto::ForegroundProcess>) {
                out(named("ForegroundProcess", m));
            } else if constexpr (std::is_same_v<T, proto::InputModes>) {
                out(named("InputModes", m));
            } else if constexpr (std::is_same_v<T, proto::TerminalResetState>) {
                out(named("TerminalResetState", m));
            } else if constexpr (std::is_same_v<T, proto::ScrollbackResponse>) {
                out("{\"message\":\"ScrollbackResponse\",\"requestId\":" +
                    std::to_string(m.request_id) + "}\n");
            } else {
                out("{\"message\":\"Other\",\"type\":" +
                    std::to_string(proto::remote_message_type(proto::RemoteMessage(m))) + "}\n");
            }
        },
        message);
    return seen;
}

int fail_with(std::string_view text) {
    err("remote-probe: " + std::string(text) + "\n");
    return 1;
}

int send_message(int fd, const proto::RemoteMessage& message) {
    auto bytes = proto::RemoteCodec::encode(message);
    if (!bytes) return fail_with(bytes.error().display());
    if (auto ok = platform::stream_socket::send_all(
            fd, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        !ok) {
        return fail_with(ok.error().message);
    }
    return 0;
}

}  // namespace

int hello_command(const std::vector<std::string>& args) {
    Options o;
    if (args.empty()) return fail_with("hello needs a socket path");
    o.socket = args[0];
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        const std::string value = has_value ? args[i + 1] : std::string();
        if (a == "--stop") {
            o.stop = true;
            continue;
        }
        if (!has_value) return fail_with("option needs a value: " + a);
        ++i;
        if (a == "--session") {
            o.session = value;
        } else if (a == "--token") {
            o.token = value;
        } else if (a == "--minor") {
            if (!number(value, o.minor)) return fail_with("bad minor");
        } else if (a == "--require") {
            std::size_t at = 0;
            while (at <= value.size()) {
                const std::size_t comma = value.find(',', at);
                const std::string name =
                    value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                auto c = record::read_text<proto::RemoteCapability>("\"" + name + "\"");
                if (!c) return fail_with("unknown capability " + name);
                o.require.push_back(*c);
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        } else if (a == "--incarnation") {
            o.incarnation = value;
        } else if (a == "--replay-from") {
            std::uint64_t offset = 0;
            if (!number(value, offset)) return fail_with("bad offset");
            o.replay_from = offset;
        } else if (a == "--type") {
            o.type = value;
        } else if (a == "--until") {
            o.until = value;
        } else if (a == "--for") {
            double seconds = 0;
            if (!number(value, seconds)) return fail_with("bad seconds");
            o.seconds = seconds;
        } else {
            return fail_with("unknown option " + a);
        }
    }

    auto connection = platform::stream_socket::connect(o.socket);
    if (!connection) return fail_with(connection.error().message);
    const int fd = connection->get();

    proto::Hello hello;
    hello.protocol = proto::ProtocolVersion{1, o.minor};
    hello.local_build_id = "remote-probe";
    hello.session_id = o.session;
    hello.session_token = proto::SessionToken(o.token);
    hello.expected_incarnation = o.incarnation;
    hello.client_nonce = "probe";
    hello.required_capabilities = o.require;
    hello.last_acknowledged_output_offset = o.replay_from;
    if (int rc = send_message(fd, hello); rc != 0) return rc;

    const bool linger = o.type || o.stop || o.until || o.seconds;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(o.seconds.value_or(60.0)));
    proto::RemoteCodec codec;
    Grid grid;
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return o.until ? 3 : 0;
        pollfd p{fd, POLLIN, 0};
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        if (::poll(&p, 1, static_cast<int>(ms)) <= 0) continue;
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
            out("{\"message\":\"Closed\"}\n");
            return 0;
        }
        auto messages =
            codec.feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        if (!messages) return fail_with(messages.error().display());
        for (const auto& message : *messages) {
            const bool seen = print(message, grid, o);
            if (const auto* granted = std::get_if<proto::ControlGranted>(&message)) {
                if (!linger) return 0;
                if (o.type) {
                    proto::Frame input{proto::frame_type::input, {}};
                    input.payload.assign(o.type->begin(), o.type->end());
                    if (int rc = send_message(fd, input); rc != 0) return rc;
                    o.type.reset();
                }
                if (o.stop) {
                    if (int rc = send_message(fd, proto::StopSession{granted->controller_epoch});
                        rc != 0) {
                        return rc;
                    }
                    o.stop = false;
                }
            }
            if (seen) return 0;
        }
    }
}
