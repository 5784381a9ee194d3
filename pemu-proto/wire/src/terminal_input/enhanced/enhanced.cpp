/*
 * Reads and writes the keyboard enhancement flags as a plain JSON number. Each of the three
 * readers first lets the u8 codec store the byte, then passes it to known, which refuses bits
 * outside KeyboardEnhancements::all. Since the byte is stored before that test, out may hold
 * refused bits after a failure.
 */
#include "pemu/wire/enhanced.hpp"

#include "pemu/json/writer.hpp"

namespace pemu::proto {

namespace {

// A u8 with the u8 range texts, then the flags this protocol defines.
class EnhancementsCodec final : public record::TypedCodec<KeyboardEnhancements> {
public:
    bool read_text(json::TextReader& r, KeyboardEnhancements& out,
                   record::Error& err) const override {
        return byte().read_text_raw(r, &out.bits, err) && known(out, err);
    }
    bool read_value(const json::Value& v, KeyboardEnhancements& out,
                    record::Error& err) const override {
        return byte().read_value_raw(v, &out.bits, err) && known(out, err);
    }
    bool read_content(const json::Content& c, KeyboardEnhancements& out,
                      record::Error& err) const override {
        return byte().read_content_raw(c, &out.bits, err) && known(out, err);
    }
    void write(json::Writer& w, const KeyboardEnhancements& in) const override { w.u64(in.bits); }
    // The schema gives only the numeric range; which bits may be set is decided in known when
    // reading.
    json::Value schema(record::SchemaBuilder&) const override {
        return json::Object{
            {"type", "integer"}, {"minimum", 0}, {"maximum", KeyboardEnhancements::all}};
    }

private:
    static const record::Codec& byte() { return record::int_codec(record::IntKind::u8); }
    // Must run after the byte was read successfully, which the && in each reader ensures. It also
    // leaves the u8 codec's own error untouched.
    static bool known(const KeyboardEnhancements& e, record::Error& err) {
        if ((e.bits & ~KeyboardEnhancements::all) == 0) return true;
        err = record::Error::custom("unknown keyboard enhancement flags");
        return false;
    }
};

}  // namespace

PEMU_CODEC(KeyboardEnhancements) {
    static const EnhancementsCodec c;
    return c;
}

}  // namespace pemu::proto
