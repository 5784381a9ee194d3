// Frames from any bytes fed in any split: the error is the one of a single
// feed, and the frames delivered before it are those a byte-by-byte feed
// delivers (all of them when there is no error).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "pemu/wire/frames.hpp"

namespace {

using pemu::proto::Frame;
using pemu::proto::FrameCodec;
using pemu::proto::FrameCodecError;

struct Outcome {
    std::vector<Frame> frames;
    std::optional<FrameCodecError> error;
};

// Feeds `stream` in pieces whose sizes come from `sizes` (cycled; 0 is 1).
Outcome feed(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> sizes) {
    FrameCodec codec;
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
            // The codec stays failed with the same error.
            auto again = codec.feed(stream.subspan(0, std::min<std::size_t>(stream.size(), 5)));
            if (again || again.error() != *out.error) std::abort();
            return out;
        }
        out.frames.insert(out.frames.end(), r->begin(), r->end());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte says how many of the following bytes are piece sizes.
    const std::size_t n_sizes = std::min<std::size_t>(data[0] % 16, size - 1);
    const std::span<const std::uint8_t> sizes(data + 1, n_sizes);
    const std::span<const std::uint8_t> stream(data + 1 + n_sizes, size - 1 - n_sizes);
    const std::uint8_t one[] = {1};

    const Outcome bytewise = feed(stream, one);
    const Outcome whole = feed(stream, {});
    const Outcome split = feed(stream, sizes);
    for (const Outcome* o : {&whole, &split}) {
        if (o->error != bytewise.error) std::abort();
        if (o->frames.size() > bytewise.frames.size()) std::abort();
        if (!bytewise.error && o->frames.size() != bytewise.frames.size()) std::abort();
        for (std::size_t i = 0; i < o->frames.size(); ++i) {
            if (!(o->frames[i] == bytewise.frames[i])) std::abort();
        }
    }
    if (whole.error && !whole.frames.empty()) std::abort();
    // Every frame encodes back to the bytes it came from.
    std::size_t at = 0;
    for (const Frame& f : bytewise.frames) {
        auto bytes = FrameCodec::encode(f);
        if (!bytes || bytes->size() > stream.size() - at) std::abort();
        if (!std::equal(bytes->begin(), bytes->end(), stream.begin() + static_cast<std::ptrdiff_t>(at))) {
            std::abort();
        }
        at += bytes->size();
    }
    return 0;
}
