/*
 * Maps the messages of the remote terminal stream to JSON records and holds the checks that their
 * field types cannot express. Records and checks are separate: a description names keys, members
 * and presence rules and holds no reference to check(), so a caller has to run the matching check
 * on the finished value. A failed check returns an unexpected RemoteCodecError. Identifier fields
 * go through the shared check_identifier, while scrollback and image limits are tested here.
 */
#include "pemu/proto/remote_pty/stream_messages.hpp"

#include "pemu/record/record.hpp"

namespace pemu::proto {
namespace rec = pemu::record;

PEMU_RECORD(AcquireControl) {
    static const rec::RecordDesc d = rec::Record<AcquireControl>("AcquireControl")
                                         .field("clientNonce", &AcquireControl::client_nonce);
    return d;
}

// The controllerEpoch key recurs, spelled the same way, in the revoke, release, signal, stop,
// reset and clear messages.
PEMU_RECORD(ControlGranted) {
    static const rec::RecordDesc d =
        rec::Record<ControlGranted>("ControlGranted")
            .field("controllerEpoch", &ControlGranted::controller_epoch);
    return d;
}

PEMU_RECORD(ControlRevoked) {
    static const rec::RecordDesc d =
        rec::Record<ControlRevoked>("ControlRevoked")
            .field("controllerEpoch", &ControlRevoked::controller_epoch)
            .field("reason", &ControlRevoked::reason);
    return d;
}

PEMU_RECORD(ReleaseControl) {
    static const rec::RecordDesc d =
        rec::Record<ReleaseControl>("ReleaseControl")
            .field("controllerEpoch", &ReleaseControl::controller_epoch);
    return d;
}

PEMU_RECORD(Signal) {
    static const rec::RecordDesc d = rec::Record<Signal>("Signal")
                                         .field("controllerEpoch", &Signal::controller_epoch)
                                         .field("signal", &Signal::signal);
    return d;
}

// refuse_unknown() makes an extra key an error; messages such as Signal do not ask for that.
// Adding a key to a record that refuses unknown ones therefore breaks readers that still have the
// old description.
PEMU_RECORD(StopSession) {
    static const rec::RecordDesc d = rec::Record<StopSession>("StopSession")
                                         .field("controllerEpoch", &StopSession::controller_epoch)
                                         .refuse_unknown();
    return d;
}

// Uses the same two keys as RemoteProcessExited, but is not a variant, so no state key goes with
// them. An absent code or signal is given as null.
PEMU_RECORD(ProcessExit) {
    static const rec::RecordDesc d =
        rec::Record<ProcessExit>("ProcessExit")
            .field("code", &ProcessExit::code, rec::null_when_absent)
            .field("signal", &ProcessExit::signal, rec::null_when_absent);
    return d;
}

PEMU_RECORD(ForegroundProcess) {
    static const rec::RecordDesc d =
        rec::Record<ForegroundProcess>("ForegroundProcess").field("pid", &ForegroundProcess::pid);
    return d;
}

PEMU_RECORD(InputModes) {
    static const rec::RecordDesc d =
        rec::Record<InputModes>("InputModes")
            .field("sequence", &InputModes::sequence)
            .field("keyboard", &InputModes::keyboard, rec::null_when_absent)
            .refuse_unknown();
    return d;
}

PEMU_RECORD(TerminalReset) {
    static const rec::RecordDesc d =
        rec::Record<TerminalReset>("TerminalReset")
            .field("controllerEpoch", &TerminalReset::controller_epoch)
            .field("expectedIncarnation", &TerminalReset::expected_incarnation)
            .refuse_unknown();
    return d;
}

PEMU_RECORD(TerminalClear) {
    static const rec::RecordDesc d =
        rec::Record<TerminalClear>("TerminalClear")
            .field("controllerEpoch", &TerminalClear::controller_epoch)
            .field("expectedIncarnation", &TerminalClear::expected_incarnation)
            .refuse_unknown();
    return d;
}

PEMU_RECORD(TerminalResetState) {
    static const rec::RecordDesc d =
        rec::Record<TerminalResetState>("TerminalResetState")
            .field("incarnation", &TerminalResetState::incarnation)
            .field("generation", &TerminalResetState::generation)
            .field("sequence", &TerminalResetState::sequence)
            .field("outputOffset", &TerminalResetState::output_offset)
            .refuse_unknown();
    return d;
}

PEMU_RECORD(ScrollbackRequest) {
    static const rec::RecordDesc d = rec::Record<ScrollbackRequest>("ScrollbackRequest")
                                         .field("requestId", &ScrollbackRequest::request_id)
                                         .field("firstRow", &ScrollbackRequest::first_row)
                                         .field("maxRows", &ScrollbackRequest::max_rows);
    return d;
}

PEMU_RECORD(ScrollbackResponse) {
    static const rec::RecordDesc d = rec::Record<ScrollbackResponse>("ScrollbackResponse")
                                         .field("requestId", &ScrollbackResponse::request_id)
                                         .field("result", &ScrollbackResponse::result);
    return d;
}

PEMU_RECORD(ImageRequest) {
    static const rec::RecordDesc d = rec::Record<ImageRequest>("ImageRequest")
                                         .field("requestId", &ImageRequest::request_id)
                                         .field("key", &ImageRequest::key)
                                         .field("offset", &ImageRequest::offset)
                                         .refuse_unknown();
    return d;
}

// Describes a chunk without its bytes, whose length reaches check_chunk_bounds() as a separate
// argument. compressed is written only when true and reads as false when missing, so an
// uncompressed chunk has no such key.
PEMU_RECORD(ImageChunkHeader) {
    static const rec::RecordDesc d =
        rec::Record<ImageChunkHeader>("ImageChunkHeader")
            .field("format", &ImageChunkHeader::format)
            .field("compressed", &ImageChunkHeader::compressed, rec::defaulted | rec::when_true)
            .field("width", &ImageChunkHeader::width)
            .field("height", &ImageChunkHeader::height)
            .field("total", &ImageChunkHeader::total)
            .field("offset", &ImageChunkHeader::offset)
            .refuse_unknown();
    return d;
}

PEMU_RECORD(ImageResponseHeader) {
    static const rec::RecordDesc d = rec::Record<ImageResponseHeader>("ImageResponseHeader")
                                         .field("requestId", &ImageResponseHeader::request_id)
                                         .field("image", &ImageResponseHeader::image)
                                         .refuse_unknown();
    return d;
}

// ---- checks -----------------------------------------------------------------

RemoteResult<> check(const AcquireControl& m) {
    // The label becomes part of the error text: a nonce of "a b" is reported as an invalid client
    // nonce because of the space.
    return check_identifier("client nonce", m.client_nonce);
}

RemoteResult<> check(const TerminalReset& m) {
    // Only the form of the identifier is tested; whether it names the terminal's current
    // incarnation is not decided here.
    return check_identifier("reset incarnation", m.expected_incarnation);
}

RemoteResult<> check(const TerminalResetState& m) {
    return check_identifier("reset incarnation", m.incarnation);
}

RemoteResult<> check(const TerminalClear& m) {
    return check_identifier("clear incarnation", m.expected_incarnation);
}

RemoteResult<> check(const ScrollbackRequest& m) {
    // Zero is refused as a request id but allowed for the first row and the row count, and a count
    // equal to the limit passes. first_row has no upper limit here.
    if (m.request_id == 0 || m.first_row < 0 || m.max_rows < 0 ||
        m.max_rows > max_scrollback_request_rows) {
        return std::unexpected(RemoteCodecError::invalid_control_payload(
            0x2B, "scrollback request id/range is invalid"));
    }
    return {};
}

RemoteResult<> check(const ImageRequest& m) {
    // Stricter than check_identifier: at most 40 bytes and no underscore, so "a_b" is a valid
    // identifier but not a valid image key.
    bool key_ok = !m.key.empty() && m.key.size() <= 40;
    for (std::size_t i = 0; key_ok && i < m.key.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(m.key[i]);
        key_ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.';
    }
    // An offset equal to the limit passes. The request does not carry the image's total size, so
    // the offset is compared only with the general limit.
    if (m.request_id == 0 || !key_ok || m.offset > max_inline_image_bytes) {
        return std::unexpected(RemoteCodecError::invalid_control_payload(
            0x32, "image request id, key or offset is invalid"));
    }
    return {};
}

// The order of the tests matters: offset <= total is settled before total - offset is computed,
// because an unsigned difference below zero would wrap to a huge number and let the length
// through. With total 100 and offset 90, a length of 10 passes and 11 fails. A length of 0 passes
// even when offset equals total; a zero width or height is refused.
RemoteResult<> check_chunk_bounds(const ImageChunkHeader& header, std::uint64_t length) {
    // offset + length may not wrap: compare against what is left instead.
    const bool ok = length <= max_image_chunk_bytes && header.total <= max_inline_image_bytes &&
                    header.offset <= header.total && length <= header.total - header.offset &&
                    header.width != 0 && header.height != 0;
    if (!ok) {
        return std::unexpected(
            RemoteCodecError::invalid_control_payload(0x33, "image chunk exceeds its bounds"));
    }
    return {};
}

}  // namespace pemu::proto
