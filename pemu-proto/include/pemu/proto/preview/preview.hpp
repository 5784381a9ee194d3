#pragma once
// The daemon's answer that opens a one-session preview stream: after this
// line the session's attach frames follow in the same byte stream.

#include <cstdint>

#include "pemu/proto/core/wire.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

// {"preview":<session id>,"version":1}
struct PreviewReady {
    SessionId preview;
    std::uint16_t version = 1;

    friend bool operator==(const PreviewReady&, const PreviewReady&) = default;
};
PEMU_RECORD(PreviewReady);

}  // namespace pemu::proto
