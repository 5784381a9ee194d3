/*
 * Gives the remote terminal protocol its common pieces: one error type, checks for identifiers,
 * session tokens and terminal sizes, and JSON codecs for small shared records. A check returns an
 * empty success or an unexpected RemoteCodecError built by a named factory; display() turns that
 * error into a sentence and debug() into a structured form. Token bytes are overwritten when a
 * token is replaced or moved from, and when the codec is done with its temporary string. Codecs
 * and record descriptions are function-local statics, built on first use and shared by later
 * calls.
 */
#include "pemu/proto/remote_pty/shared_values.hpp"


#include "pemu/json/error.hpp"
#include "pemu/json/reader.hpp"
#include "pemu/json/writer.hpp"
#include "pemu/record/record.hpp"
#include "pemu/record/tagged.hpp"

namespace pemu::proto {
namespace rec = pemu::record;

namespace {

// Zeroes through a volatile pointer so the stores survive optimisation even
// when the buffer is about to be freed.
void wipe_bytes(char* data, std::size_t size) noexcept {
    volatile char* p = data;
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

// Overwrites the whole capacity rather than the current length, so characters beyond the end, left
// there by a longer earlier value, go too. clear() alone would only reset the length and leave the
// bytes in memory.
void wipe_string(std::string& s) noexcept {
    wipe_bytes(s.data(), s.capacity());
    s.clear();
}

}  // namespace

// Cuts the first seven characters without comparing them, so it depends on describe_string
// starting with exactly that word. If that wording changes, the constant must change too; a
// rendering shorter than seven characters would make substr throw std::out_of_range.
std::string debug_quoted(std::string_view text) {
    // The JSON reader's debug rendering, without its leading word.
    constexpr std::string_view word = "string ";
    return json::describe_string(text).substr(word.size());
}

// ---- RemoteCodecError -------------------------------------------------------

RemoteCodecError RemoteCodecError::unknown_message_type(std::uint8_t type) {
    RemoteCodecError e;
    e.kind = Kind::UnknownMessageType;
    e.type = type;
    return e;
}

RemoteCodecError RemoteCodecError::frame_too_large(std::size_t length, std::size_t max) {
    RemoteCodecError e;
    e.kind = Kind::FrameTooLarge;
    e.length = length;
    e.max = max;
    return e;
}

RemoteCodecError RemoteCodecError::control_frame_too_large(std::size_t length, std::size_t max) {
    RemoteCodecError e = frame_too_large(length, max);
    e.kind = Kind::ControlFrameTooLarge;
    return e;
}

RemoteCodecError RemoteCodecError::invalid_control_payload(std::uint8_t kind, std::string detail) {
    RemoteCodecError e;
    e.kind = Kind::InvalidControlPayload;
    e.type = kind;
    e.detail = std::move(detail);
    return e;
}

RemoteCodecError RemoteCodecError::invalid_full_snapshot(std::string detail) {
    RemoteCodecError e;
    e.kind = Kind::InvalidFullSnapshot;
    e.detail = std::move(detail);
    return e;
}

RemoteCodecError RemoteCodecError::invalid_identifier(std::string_view field,
                                                      std::string_view value) {
    RemoteCodecError e;
    e.kind = Kind::InvalidIdentifier;
    e.field = field;
    e.value = std::string(value);
    return e;
}

// Carries no part of the rejected token, so neither display() nor debug() can put one into a log.
RemoteCodecError RemoteCodecError::invalid_session_token() {
    RemoteCodecError e;
    e.kind = Kind::InvalidSessionToken;
    return e;
}

RemoteCodecError RemoteCodecError::invalid_launch(std::string detail) {
    RemoteCodecError e;
    e.kind = Kind::InvalidLaunch;
    e.detail = std::move(detail);
    return e;
}

RemoteCodecError RemoteCodecError::from_grid(GridCodecError error) {
    RemoteCodecError e;
    e.kind = Kind::Grid;
    e.grid = error;
    return e;
}

// Reads only the members that the factory for this kind filled. Numbers print in decimal, so a
// payload error for type 0x2B begins "invalid remote control payload for type 43: ".
std::string RemoteCodecError::display() const {
    switch (kind) {
        case Kind::UnknownMessageType:
            return "unknown remote message type " + std::to_string(type);
        case Kind::FrameTooLarge:
            return "remote frame is " + std::to_string(length) + " bytes; maximum is " + std::to_string(max);
        case Kind::ControlFrameTooLarge:
            return "remote control frame is " + std::to_string(length) + " bytes; maximum is " +
                   std::to_string(max);
        case Kind::InvalidControlPayload:
            return "invalid remote control payload for type " + std::to_string(type) + ": " + detail;
        case Kind::InvalidFullSnapshot:
            return "invalid full snapshot: " + detail;
        case Kind::InvalidIdentifier:
            return "invalid " + std::string(field) + " " + debug_quoted(value);
        case Kind::InvalidSessionToken:
            return "invalid session token";
        case Kind::InvalidLaunch:
            return "invalid launch request: " + detail;
        case Kind::Grid:
            return grid ? grid->display() : std::string();
    }
    return {};
}

// Writes the variant name with its members, for example FrameTooLarge { length: 10, max: 8 }.
// Unlike in display(), detail is quoted here, so its start and end stay visible.
std::string RemoteCodecError::debug() const {
    switch (kind) {
        case Kind::UnknownMessageType:
            return "UnknownMessageType(" + std::to_string(type) + ")";
        case Kind::FrameTooLarge:
            return "FrameTooLarge { length: " + std::to_string(length) + ", max: " + std::to_string(max) + " }";
        case Kind::ControlFrameTooLarge:
            return "ControlFrameTooLarge { length: " + std::to_string(length) + ", max: " + std::to_string(max) +
                   " }";
        case Kind::InvalidControlPayload:
            return "InvalidControlPayload { kind: " + std::to_string(type) + ", detail: " + debug_quoted(detail) +
                   " }";
        case Kind::InvalidFullSnapshot:
            return "InvalidFullSnapshot(" + debug_quoted(detail) + ")";
        case Kind::InvalidIdentifier:
            return "InvalidIdentifier { field: " + debug_quoted(field) + ", value: " + debug_quoted(value) +
                   " }";
        case Kind::InvalidSessionToken:
            return "InvalidSessionToken";
        case Kind::InvalidLaunch:
            return "InvalidLaunch(" + debug_quoted(detail) + ")";
        case Kind::Grid:
            return "Grid(" + (grid ? grid->debug() : std::string()) + ")";
    }
    return {};
}

// ---- checks -----------------------------------------------------------------

RemoteResult<> check_identifier(std::string_view field, std::string_view text) {
    // Accepts 1 to 128 bytes of ASCII letters, digits, hyphen, dot and underscore. The loop stops
    // at the first other byte: "pty-1.main" passes, "a/b" fails at the slash. Bytes of a non-ASCII
    // UTF-8 character are 0x80 or higher and match none of the ranges.
    constexpr std::size_t max_length = 128;
    bool ok = !text.empty() && text.size() <= max_length;
    for (std::size_t i = 0; ok && i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.' || c == '_';
    }
    if (!ok) return std::unexpected(RemoteCodecError::invalid_identifier(field, text));
    return {};
}

// Lengths from 16 to 512 bytes pass, both ends included, so 15 and 513 are refused. A NUL byte
// anywhere is refused too. No other character rule applies, and the error does not say which test
// failed.
RemoteResult<> check_session_token(const SessionToken& token) {
    const std::string_view v = token.value();
    if (v.size() < 16 || v.size() > 512 || v.find('\0') != std::string_view::npos) {
        return std::unexpected(RemoteCodecError::invalid_session_token());
    }
    return {};
}

RemoteResult<> validate_terminal_dimensions(std::uint16_t cols, std::uint16_t rows) {
    // Widening before the multiplication keeps the product exact: the largest case, 65535 by
    // 65535, is 4294836225 and still fits 32 unsigned bits. Multiplying the 16-bit values directly
    // would use int, which that product overflows where int has 32 bits.
    const std::uint32_t cells = std::uint32_t{cols} * std::uint32_t{rows};
    if (cols == 0 || rows == 0 || cols > max_terminal_side || rows > max_terminal_side ||
        cells > max_terminal_cells) {
        return std::unexpected(RemoteCodecError::invalid_launch(
            "terminal dimensions must be non-zero, at most " + std::to_string(max_terminal_side) +
            "x" + std::to_string(max_terminal_side) + ", and at most " +
            std::to_string(max_terminal_cells) + " cells"));
    }
    return {};
}

// ---- SessionToken -----------------------------------------------------------

// Moves copy and then wipe the source: handing the buffer over would leave
// the bytes of a short token behind in the source's inline storage.
SessionToken::SessionToken(SessionToken&& other) : value_(other.value_) { other.release(); }

// Wipes the old token before storing the new one, because a plain string assignment could free or
// partly overwrite the old buffer and leave bytes behind. Without the self-check, release() would
// erase the value about to be copied. If the copy throws, this token is left empty.
SessionToken& SessionToken::operator=(const SessionToken& other) {
    if (this != &other) {
        release();
        value_ = other.value_;
    }
    return *this;
}

// Goes through the copy assignment, so the old value here is wiped first, and then wipes the
// source, which ends up empty. Without the self-check, assigning a token to itself would end in
// release() and lose it.
SessionToken& SessionToken::operator=(SessionToken&& other) {
    if (this != &other) {
        *this = static_cast<const SessionToken&>(other);
        other.release();
    }
    return *this;
}

void SessionToken::release() noexcept { wipe_string(value_); }

namespace {

// Reads a token through the ordinary string codec, whichever of the three input forms is used,
// then hands the temporary to take(). The read result is held in ok rather than returned at once,
// so a failed read also reaches the wipe.
class SessionTokenCodec final : public rec::TypedCodec<SessionToken> {
public:
    bool read_text(json::TextReader& r, SessionToken& out, json::Error& err) const override {
        std::string text;
        const bool ok = rec::string_codec().read_text_raw(r, &text, err);
        return take(ok, text, out);
    }
    bool read_value(const json::Value& v, SessionToken& out, json::Error& err) const override {
        std::string text;
        const bool ok = rec::string_codec().read_value_raw(v, &text, err);
        return take(ok, text, out);
    }
    bool read_content(const json::Content& c, SessionToken& out,
                      json::Error& err) const override {
        std::string text;
        const bool ok = rec::string_codec().read_content_raw(c, &text, err);
        return take(ok, text, out);
    }
    void write(json::Writer& w, const SessionToken& in) const override { w.string(in.value()); }
    json::Value schema(rec::SchemaBuilder&) const override {
        return json::Object{{"type", "string"}};
    }

private:
    // The reader's own copy is wiped whether or not it became a token.
    static bool take(bool ok, std::string& text, SessionToken& out) {
        // out changes only on success; after a failed read it keeps its previous value.
        if (ok) out = SessionToken(text);
        wipe_string(text);
        return ok;
    }
};

}  // namespace

PEMU_CODEC(SessionToken) {
    static const SessionTokenCodec c;
    return c;
}

// ---- records ----------------------------------------------------------------

PEMU_RECORD(ProtocolVersion) {
    static const rec::RecordDesc d = rec::Record<ProtocolVersion>("ProtocolVersion")
                                         .field("major", &ProtocolVersion::major)
                                         .field("minor", &ProtocolVersion::minor);
    return d;
}

PEMU_RECORD(RemoteProcessRunning) {
    static const rec::RecordDesc d =
        rec::Record<RemoteProcessRunning>("RemoteProcessState::Running")
            .variant()
            .field("pid", &RemoteProcessRunning::pid);
    return d;
}

PEMU_RECORD(RemoteProcessExited) {
    static const rec::RecordDesc d =
        rec::Record<RemoteProcessExited>("RemoteProcessState::Exited")
            .variant()
            .field("code", &RemoteProcessExited::code, rec::null_when_absent)
            .field("signal", &RemoteProcessExited::signal, rec::null_when_absent);
    return d;
}

PEMU_CODEC(RemoteProcessState) {
    // Puts the state key beside the fields of the chosen alternative, as in
    // {"state":"running","pid":42}. The names come without types, so their order must match the
    // alternatives of value.
    static const rec::Codec& c = rec::internally_tagged<RemoteProcessState>(
        "RemoteProcessState", "state", {"running", "exited"}, &RemoteProcessState::value);
    return c;
}

PEMU_RECORD(EnvironmentVariable) {
    static const rec::RecordDesc d = rec::Record<EnvironmentVariable>("EnvironmentVariable")
                                         .field("name", &EnvironmentVariable::name)
                                         .field("value", &EnvironmentVariable::value);
    return d;
}

}  // namespace pemu::proto
