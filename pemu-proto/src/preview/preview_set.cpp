// The preview set's records, their checks and the header encoder.

#include "pemu/proto/preview/preview_set.hpp"

#include <set>

#include "pemu/record/tagged.hpp"

namespace pemu::proto {

PEMU_RECORD(PreviewSetReady) {
    // Unknown keys are refused in the preview set's records, so a new field needs both ends to be
    // updated, not just the sender.
    static const record::RecordDesc d = record::Record<PreviewSetReady>("PreviewSetReady")
                                            .field("version", &PreviewSetReady::version)
                                            .refuse_unknown();
    return d;
}

PEMU_RECORD(PreviewMember) {
    static const record::RecordDesc d = record::Record<PreviewMember>("PreviewMember")
                                            .field("sessionId", &PreviewMember::session_id)
                                            .field("generation", &PreviewMember::generation)
                                            .refuse_unknown();
    return d;
}

PEMU_RECORD(PreviewSetMembership) {
    static const record::RecordDesc d = record::Record<PreviewSetMembership>("PreviewSetMembership")
                                            .field("members", &PreviewSetMembership::members)
                                            .refuse_unknown();
    return d;
}

// A reason this side does not know reads as `unknown` instead of failing the header. A sender can
// thus add reasons freely, although it cannot add keys.
PEMU_ENUM(PreviewUnavailable) {
    static const record::EnumDesc d = record::string_enum(
        "PreviewUnavailable",
        {"missing", "admissionLimit", "admissionTimeout", "publisherUnavailable", "unknown"},
        PreviewUnavailable::unknown);
    return d;
}

PEMU_RECORD(PreviewSetChunk) {
    using Chunk = PreviewSetHeader::Chunk;
    // As a variant this is one case of PreviewSetHeader, whose codec handles the `type` key. Note
    // the underscore in `frame_bytes`, unlike the `sessionId` inside the member.
    static const record::RecordDesc d = record::Record<Chunk>("PreviewSetHeader::Chunk")
                                            .variant()
                                            .field("member", &Chunk::member)
                                            .field("frame_bytes", &Chunk::frame_bytes)
                                            .refuse_unknown();
    return d;
}

PEMU_RECORD(PreviewSetUnavailable) {
    using Unavailable = PreviewSetHeader::Unavailable;
    static const record::RecordDesc d = record::Record<Unavailable>("PreviewSetHeader::Unavailable")
                                            .variant()
                                            .field("member", &Unavailable::member)
                                            .field("reason", &Unavailable::reason)
                                            .refuse_unknown();
    return d;
}

// The tag sits in the same object as the case's own fields, as in `{"type": "unavailable",
// "member": {...}, "reason": "missing"}`. The tag names are matched to the variant's alternatives
// by position, so the two lists must keep the same order.
PEMU_CODEC(PreviewSetHeader) {
    static const record::Codec& c = record::internally_tagged<PreviewSetHeader>(
        "PreviewSetHeader", "type", {"chunk", "unavailable"}, &PreviewSetHeader::value);
    return c;
}

// The length limit counts bytes, not characters, and an id of exactly the limit passes. Generation
// 0 is refused, so valid generations start at 1.
platform::Result<void> PreviewMember::validate(const PreviewMember& m) {
    if (m.session_id.empty() || m.session_id.size() > kPreviewSessionIdBytes ||
        m.session_id.find('\0') != std::string::npos || m.generation == 0) {
        return std::unexpected(
            platform::Error::invalid_data(std::string(preview_text::kBadIdentity)));
    }
    return {};
}

// An empty membership passes. Otherwise the first bad member decides the error.
platform::Result<void> PreviewSetMembership::validate(const PreviewSetMembership& membership) {
    // The count first: a line of too many members is refused unread.
    if (membership.members.size() > kPreviewSetMembers) {
        return std::unexpected(platform::Error::invalid_data(std::string(preview_text::kTooMany)));
    }
    // The views point into the members' own strings, which is sound because `membership` is const
    // here and outlives the set.
    std::set<std::string_view> seen;
    for (const PreviewMember& m : membership.members) {
        if (auto ok = PreviewMember::validate(m); !ok) return ok;
        // Only the session id counts: the same id with generations 1 and 2 is still a duplicate.
        if (!seen.insert(m.session_id).second) {
            return std::unexpected(
                platform::Error::invalid_data(std::string(preview_text::kDuplicate)));
        }
    }
    return {};
}

platform::Result<void> PreviewSetHeader::validate(const PreviewSetHeader& header) {
    if (const auto* chunk = std::get_if<Chunk>(&header.value)) {
        if (auto ok = PreviewMember::validate(chunk->member); !ok) return ok;
        // Both ends of the range are allowed.
        if (chunk->frame_bytes < kPreviewFrameBytesMin ||
            chunk->frame_bytes > kPreviewFrameBytesMax) {
            return std::unexpected(
                platform::Error::invalid_data(std::string(preview_text::kBadFrameLength)));
        }
        return {};
    }
    // Not a chunk, so it has to be the other case: `std::get` throws for anything else, and a
    // third alternative would need its own branch above.
    return PreviewMember::validate(std::get<Unavailable>(header.value).member);
}

platform::Result<std::string> PreviewSetHeader::encode(const PreviewSetHeader& header) {
    // Checking before writing means the encoder never emits a header that the same check would
    // refuse on the reading side.
    if (auto ok = validate(header); !ok) return std::unexpected(ok.error());
    std::string line;
    line.reserve(128);
    line = record::write_text(header);
    // The limit is compared before the newline is added, so the returned line can be one byte
    // longer than `kPreviewHeaderBytes`. A reader that counts the newline must allow for that.
    if (line.size() > kPreviewHeaderBytes) {
        return std::unexpected(
            platform::Error::invalid_data(std::string(preview_text::kOversizedEnvelope)));
    }
    line += '\n';
    return line;
}

// Folds a JSON error into the platform error type, keeping its display text as the message.
platform::Error invalid(const json::Error& error) {
    return platform::Error::invalid_data(error.display());
}

}  // namespace pemu::proto
