// Remote-PTY messages from any bytes fed in any split: the error is the one
// of a single feed, the messages before it are those a byte-by-byte feed
// delivers, the buffer never holds more than the start of one frame, and
// every message delivered encodes to a frame that reads back the same.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "pemu/proto/remote_pty/remote_codec.hpp"

namespace {

using pemu::proto::RemoteCodec;
using pemu::proto::RemoteCodecError;
using pemu::proto::RemoteMessage;

struct Outcome {
    std::vector<RemoteMessage> messages;
    std::optional<RemoteCodecError> error;
};

// Feeds `stream` in pieces whose sizes come from `sizes` (cycled; 0 is 1).
Outcome feed(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> sizes) {
    RemoteCodec codec;
    Outcome out;
    std::size_t at = 0;
    std::size_t i = 0;
    while (at < stream.size()) {
        std::size_t n = stream.size() - at;
        if (!sizes.empty()) {
            n = sizes[i++ % sizes.size()];
            if (n == 0) n = 1;
            n = std::min(n, stream.size() - at);
        }
        auto r = codec.feed(stream.subspan(at, n));
        at += n;
        if (!r) {
            out.error = r.error();
            // Every byte stays, so the same error comes back.
            auto again = codec.feed({});
            if (again || again.error() != *out.error) std::abort();
            return out;
        }
        // What is left is the start of one frame, never more.
        if (codec.pending() > 5 + pemu::proto::max_remote_frame_payload) std::abort();
        out.messages.insert(out.messages.end(), r->begin(), r->end());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t n_sizes = std::min<std::size_t>(data[0] % 16, size - 1);
    const std::span<const std::uint8_t> sizes(data + 1, n_sizes);
    const std::span<const std::uint8_t> stream(data + 1 + n_sizes, size - 1 - n_sizes);
    const std::uint8_t one[] = {1};

    const Outcome bytewise = feed(stream, one);
    const Outcome whole = feed(stream, {});
    const Outcome split = feed(stream, sizes);
    for (const Outcome* o : {&whole, &split}) {
        if (o->error != bytewise.error) std::abort();
        if (o->messages.size() > bytewise.messages.size()) std::abort();
        if (!bytewise.error && o->messages.size() != bytewise.messages.size()) std::abort();
        for (std::size_t i = 0; i < o->messages.size(); ++i) {
            if (!(o->messages[i] == bytewise.messages[i])) std::abort();
        }
    }
    if (whole.error && !whole.messages.empty()) std::abort();
    // Whatever was read passed the checks, so it encodes and reads back.
    for (const RemoteMessage& m : bytewise.messages) {
        auto bytes = RemoteCodec::encode(m);
        if (!bytes) std::abort();
        RemoteCodec again;
        auto back = again.feed(*bytes);
        if (!back || back->size() != 1 || !((*back)[0] == m)) std::abort();
    }
    return 0;
}
