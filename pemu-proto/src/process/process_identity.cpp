/*
 * Parses and prints boot UUIDs, checks wire identities and gives both a JSON form. JSON for an
 * identity is first read as an IdentityWire, whose birth is chosen by a platform tag;
 * ProcessIdentity::from_wire then checks the pid and the birth values. Output goes the other way,
 * through to_wire and BootId::text, and checks nothing. Failed checks are reported as fixed texts,
 * which the codecs turn into JSON errors while leaving the caller's output object unassigned.
 * Codecs and record tables are function-local statics, built on first use and shared afterwards.
 */
#include "pemu/proto/process/process_identity.hpp"

#include <algorithm>

#include "pemu/json/reader.hpp"
#include "pemu/json/writer.hpp"
#include "pemu/record/record.hpp"
#include "core/tagged_codec.hpp"

namespace pemu::proto {
namespace {

constexpr std::size_t kBootIdLength = 36;
constexpr std::array<std::size_t, 4> kDashes = {8, 13, 18, 23};

// Returns 0 to 15, or -1 for anything that is not a hex digit. Both cases are accepted, so 'b' and
// 'B' both give 11.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_dash_position(std::size_t i) {
    return std::find(kDashes.begin(), kDashes.end(), i) != kDashes.end();
}

}  // namespace

// Checks run from shape to content: the length, the dashes, the digits, then the nil value. The
// length test must come first, because it keeps text[at] within the view.
std::expected<BootId, std::string_view> BootId::parse(std::string_view text) {
    if (text.size() != kBootIdLength) return std::unexpected(identity_text::boot_not_uuid);
    for (std::size_t at : kDashes) {
        if (text[at] != '-') return std::unexpected(identity_text::boot_not_uuid);
    }
    Bytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_dash_position(i)) continue;
        int v = hex_value(static_cast<unsigned char>(text[i]));
        if (v < 0) return std::unexpected(identity_text::boot_bad_digit);
        // Two digits share a byte, high half first: for "a3", v = 10 stores 0xa0 and v = 3 then
        // makes it 0xa3. The 36 characters less 4 dashes give 32 digits, so the index runs from 0
        // to 15.
        auto& byte = bytes[nibble / 2];
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
        ++nibble;
    }
    BootId id(bytes);
    // The nil UUID is well formed but refused, so a successful parse never yields an all-zero id.
    if (id.is_nil()) return std::unexpected(identity_text::boot_nil);
    return id;
}

std::string BootId::text() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(kBootIdLength);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, which puts them at characters 8, 13, 18 and 23,
        // where parse expects them. Digits are lower case, so text parsed from upper case does not
        // come back unchanged.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[bytes_[i] >> 4]);
        out.push_back(kDigits[bytes_[i] & 0x0f]);
    }
    return out;
}

bool BootId::is_nil() const {
    return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

namespace {

// Visitor for the birth variant; std::visit needs an overload for each alternative, so a new
// platform does not compile until it has a check here.
struct BirthCheck {
    std::expected<void, std::string_view> operator()(const ProcessBirth::Windows& w) const {
        if (w.creation_filetime == 0) return std::unexpected(identity_text::bad_windows_time);
        return {};
    }
    std::expected<void, std::string_view> operator()(const ProcessBirth::Linux& l) const {
        if (l.clock_ticks_per_second == 0) return std::unexpected(identity_text::bad_tick_rate);
        return {};
    }
    std::expected<void, std::string_view> operator()(const ProcessBirth::Macos& m) const {
        // Microseconds are the part below a whole second: 999999 passes and 1000000 is refused.
        if (m.start_microseconds > 999'999) return std::unexpected(identity_text::bad_microseconds);
        return {};
    }
};

}  // namespace

std::expected<ProcessIdentity, std::string_view> ProcessIdentity::from_wire(
    const IdentityWire& wire) {
    // Taken as a signed 32-bit pid it must be positive: 0 and everything from
    // 2^31 up can never name a process.
    if (wire.pid == 0 || wire.pid > 0x7fff'ffffu) return std::unexpected(identity_text::bad_pid);
    if (auto ok = std::visit(BirthCheck{}, wire.birth.value); !ok) {
        return std::unexpected(ok.error());
    }
    return ProcessIdentity{static_cast<std::int32_t>(wire.pid), wire.birth};
}

// A pid from from_wire is positive and converts back unchanged; a -1 set by hand would become
// 4294967295, which from_wire refuses.
IdentityWire ProcessIdentity::to_wire() const {
    return IdentityWire{static_cast<std::uint32_t>(pid), birth};
}

// ---------------------------------------------------------------------------
// JSON forms.

namespace rec = pemu::record;

namespace {

// A JSON string run through BootId::parse; the parser's text becomes the
// reader's message, placed by the enclosing record.
class BootIdCodec final : public rec::TypedCodec<BootId> {
  public:
    // The three read functions differ only in the source of the string; from_text gives them the
    // same checks and errors.
    bool read_text(json::TextReader& r, BootId& out, json::Error& err) const override {
        std::string text;
        if (!rec::string_codec().read_text_raw(r, &text, err)) return false;
        return from_text(text, out, err);
    }
    bool read_value(const json::Value& v, BootId& out, json::Error& err) const override {
        std::string text;
        return rec::string_codec().read_value_raw(v, &text, err) && from_text(text, out, err);
    }
    bool read_content(const json::Content& c, BootId& out, json::Error& err) const override {
        std::string text;
        return rec::string_codec().read_content_raw(c, &text, err) && from_text(text, out, err);
    }
    void write(json::Writer& w, const BootId& in) const override { w.string(in.text()); }
    // The schema promises only a string; the UUID shape is enforced by parse, not described here.
    json::Value schema(rec::SchemaBuilder&) const override {
        return json::Object{{"type", "string"}};
    }

  private:
    static bool from_text(std::string_view text, BootId& out, json::Error& err) {
        auto id = BootId::parse(text);
        if (!id) {
            err = json::Error::custom(std::string(id.error()));
            return false;
        }
        out = *id;
        return true;
    }
};

// An IdentityWire, then the identity checks; a failed check is a data error
// placed by the enclosing record (none at the top level).
class ProcessIdentityCodec final : public rec::TypedCodec<ProcessIdentity> {
  public:
    bool read_text(json::TextReader& r, ProcessIdentity& out, json::Error& err) const override {
        IdentityWire wire;
        // && stops at the first failure, so check never sees a wire that was not fully read, and
        // err keeps the reader's own message.
        return wire_codec().read_text_raw(r, &wire, err) && check(wire, out, err);
    }
    bool read_value(const json::Value& v, ProcessIdentity& out, json::Error& err) const override {
        IdentityWire wire;
        return wire_codec().read_value_raw(v, &wire, err) && check(wire, out, err);
    }
    bool read_content(const json::Content& c, ProcessIdentity& out,
                      json::Error& err) const override {
        IdentityWire wire;
        return wire_codec().read_content_raw(c, &wire, err) && check(wire, out, err);
    }
    void write(json::Writer& w, const ProcessIdentity& in) const override {
        const IdentityWire wire = in.to_wire();
        wire_codec().write_raw(w, &wire);
    }
    json::Value schema(rec::SchemaBuilder& b) const override { return wire_codec().schema(b); }

  private:
    static const rec::Codec& wire_codec() { return rec::codec_of<IdentityWire>(); }
    static bool check(const IdentityWire& wire, ProcessIdentity& out, json::Error& err) {
        auto id = ProcessIdentity::from_wire(wire);
        if (!id) {
            err = json::Error::custom(std::string(id.error()));
            return false;
        }
        out = std::move(*id);
        return true;
    }
};

}  // namespace

PEMU_CODEC(BootId) {
    static const BootIdCodec c;
    return c;
}

PEMU_RECORD(WindowsBirth) {
    static const rec::RecordDesc d =
        rec::Record<WindowsBirth>("ProcessBirth::Windows")
            .variant()
            .field("creationFiletime", &WindowsBirth::creation_filetime)
            .refuse_unknown();
    return d;
}

PEMU_RECORD(LinuxBirth) {
    static const rec::RecordDesc d =
        rec::Record<LinuxBirth>("ProcessBirth::Linux")
            .variant()
            .field("bootId", &LinuxBirth::boot_id)
            .field("startTicks", &LinuxBirth::start_ticks)
            .field("clockTicksPerSecond", &LinuxBirth::clock_ticks_per_second)
            .refuse_unknown();
    return d;
}

PEMU_RECORD(MacosBirth) {
    static const rec::RecordDesc d =
        rec::Record<MacosBirth>("ProcessBirth::Macos")
            .variant()
            .field("bootSession", &MacosBirth::boot_session)
            .field("startSeconds", &MacosBirth::start_seconds)
            .field("startMicroseconds", &MacosBirth::start_microseconds)
            .refuse_unknown();
    return d;
}

PEMU_CODEC(ProcessBirth) {
    // The tag names are listed in the same order as the birth types, "windows" with WindowsBirth
    // and so on; a new type needs its name at the same position.
    static const tagged::TaggedCodec<ProcessBirth, WindowsBirth, LinuxBirth, MacosBirth> c(
        "ProcessBirth", "platform", {"windows", "linux", "macos"}, &ProcessBirth::value);
    return c;
}

PEMU_RECORD(IdentityWire) {
    static const rec::RecordDesc d = rec::Record<IdentityWire>("IdentityWire")
                                         .field("pid", &IdentityWire::pid)
                                         .field("birth", &IdentityWire::birth)
                                         .refuse_unknown();
    return d;
}

PEMU_CODEC(ProcessIdentity) {
    static const ProcessIdentityCodec c;
    return c;
}

}  // namespace pemu::proto
