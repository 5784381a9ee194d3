#pragma once
// A preview set: many sessions' screens over one connection. The client
// keeps a membership list up to date; the daemon sends each member's attach
// frames as chunks, each announced by a one-line header naming the member
// and the byte count that follows. Every failure here is an invalid-data
// error with a readable text, so the connection can end with a reason.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/platform/error.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

inline constexpr std::size_t kPreviewSetMembers = 64;
inline constexpr std::size_t kPreviewSessionIdBytes = 256;
// One attach frame: a 5-byte head and at most 16 MiB of payload.
inline constexpr std::uint64_t kPreviewFrameBytesMin = 5;
inline constexpr std::uint64_t kPreviewFrameBytesMax = 16777221;
// A header's JSON, without its line feed.
inline constexpr std::size_t kPreviewHeaderBytes = 1024;

namespace preview_text {
inline constexpr std::string_view kTooMany = "too many preview subscriptions";
inline constexpr std::string_view kBadIdentity = "invalid preview subscription identity";
inline constexpr std::string_view kDuplicate = "duplicate preview session";
inline constexpr std::string_view kBadFrameLength = "invalid preview frame length";
inline constexpr std::string_view kOversizedEnvelope = "oversized preview envelope";
inline constexpr std::string_view kOversizedMembership = "oversized preview membership";
}  // namespace preview_text

// {"version":1}
struct PreviewSetReady {
    std::uint16_t version = 1;
    friend bool operator==(const PreviewSetReady&, const PreviewSetReady&) = default;
};
PEMU_RECORD(PreviewSetReady);

// One session of a set; a new generation asks for a fresh seed.
struct PreviewMember {
    std::string session_id;
    std::uint64_t generation = 0;

    // 1 to 256 bytes without NUL, and a generation other than 0.
    static platform::Result<void> validate(const PreviewMember& member);
    friend bool operator==(const PreviewMember&, const PreviewMember&) = default;
};
PEMU_RECORD(PreviewMember);

struct PreviewSetMembership {
    std::vector<PreviewMember> members;

    // At most 64 members, each valid, no session twice.
    static platform::Result<void> validate(const PreviewSetMembership& membership);
    friend bool operator==(const PreviewSetMembership&, const PreviewSetMembership&) = default;
};
PEMU_RECORD(PreviewSetMembership);

enum class PreviewUnavailable : std::uint8_t {
    missing,
    admission_limit,
    admission_timeout,
    publisher_unavailable,
    unknown
};
PEMU_ENUM(PreviewUnavailable);

// Exactly `frame_bytes` bytes follow the line: one attach frame of the member.
struct PreviewSetChunk {
    PreviewMember member;
    std::uint64_t frame_bytes = 0;
    friend bool operator==(const PreviewSetChunk&, const PreviewSetChunk&) = default;
};
// No frames can be delivered for the member; nothing follows the line.
struct PreviewSetUnavailable {
    PreviewMember member;
    PreviewUnavailable reason = PreviewUnavailable::unknown;
    friend bool operator==(const PreviewSetUnavailable&, const PreviewSetUnavailable&) = default;
};

// The line before each chunk or report, "type" first.
struct PreviewSetHeader {
    using Chunk = PreviewSetChunk;
    using Unavailable = PreviewSetUnavailable;
    std::variant<Chunk, Unavailable> value;

    static platform::Result<void> validate(const PreviewSetHeader& header);
    // The header line with its line feed.
    static platform::Result<std::string> encode(const PreviewSetHeader& header);
    friend bool operator==(const PreviewSetHeader&, const PreviewSetHeader&) = default;
};
PEMU_RECORD(PreviewSetChunk);
PEMU_RECORD(PreviewSetUnavailable);
PEMU_CODEC(PreviewSetHeader);

// A JSON failure of the preview set code as the connection reports it.
platform::Error invalid(const json::Error& error);

}  // namespace pemu::proto
