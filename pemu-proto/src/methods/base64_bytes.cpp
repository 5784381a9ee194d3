// Base64 of the byte members. Encoding turns each 12 bits into two
// characters with one table look-up; decoding ORs four pre-shifted table
// values per group, so a single test of the high byte finds any character
// outside the alphabet, and only then is the group looked at again to name
// the fault.

#include "pemu/proto/methods/base64_bytes.hpp"

#include "pemu/record/schema.hpp"

#include <array>
#include <cstring>

#include "pemu/json/reader.hpp"
#include "pemu/json/writer.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto::base64_bytes {

namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two characters for every 12-bit value.
constexpr std::array<std::array<char, 2>, 4096> pair_table() {
    std::array<std::array<char, 2>, 4096> t{};
    for (std::size_t v = 0; v < t.size(); ++v) t[v] = {alphabet[v >> 6], alphabet[v & 63]};
    return t;
}
constexpr auto pairs = pair_table();

// A character's six bits shifted to its place in the group; characters
// outside the alphabet ("=" included) set the high byte.
constexpr std::uint32_t invalid = 0xFF000000u;
constexpr std::array<std::uint32_t, 256> shifted_table(unsigned shift) {
    std::array<std::uint32_t, 256> t{};
    for (auto& v : t) v = invalid;
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint32_t>(i) << shift;
    }
    return t;
}
constexpr auto d0 = shifted_table(18);
constexpr auto d1 = shifted_table(12);
constexpr auto d2 = shifted_table(6);
constexpr auto d3 = shifted_table(0);

std::uint32_t group_bits(const unsigned char* s) {
    return d0[s[0]] | d1[s[1]] | d2[s[2]] | d3[s[3]];
}

// The fault of a group that failed the fast test, by the order of the
// rules: the first two characters, then the third, then the fourth; "=" is
// padding only in the last group, and a third "=" only before a fourth.
std::string_view group_fault(const unsigned char* s, bool last) {
    if ((d0[s[0]] | d1[s[1]]) & invalid) return bad_character;
    if (s[2] == '=') return last && s[3] == '=' ? std::string_view{} : bad_padding;
    if (d2[s[2]] & invalid) return bad_character;
    if (s[3] == '=') return last ? std::string_view{} : bad_padding;
    return bad_character;
}

void put3(std::uint8_t* o, std::uint32_t v) {
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
}

class Base64Codec final : public record::TypedCodec<Bytes> {
  public:
    // On the wire the bytes are one base64 text.
    json::Value schema(record::SchemaBuilder&) const override { return json::Object{{"type", "string"}}; }
    bool read_text(json::TextReader& r, Bytes& out, json::Error& err) const override {
        std::string text;
        if (!record::codec_of<std::string>().read_text_raw(r, &text, err)) return false;
        if (!take(text, out, err)) {
            r.fix_position(err);
            return false;
        }
        return true;
    }
    bool read_value(const json::Value& v, Bytes& out, json::Error& err) const override {
        if (const std::string* s = v.if_string()) return take(*s, out, err);
        err = json::invalid_type(v.describe(), "a string");
        return false;
    }
    bool read_content(const json::Content& c, Bytes& out, json::Error& err) const override {
        if (const std::string* s = c.if_string()) return take(*s, out, err);
        err = json::invalid_type(c.describe(), "a string");
        return false;
    }
    void write(json::Writer& w, const Bytes& in) const override { serialize(w, in); }
    bool is_empty_raw(const void* in) const override {
        return static_cast<const Bytes*>(in)->empty();
    }

  private:
    static bool take(std::string_view text, Bytes& out, json::Error& err) {
        auto bytes = decode(text);
        if (!bytes) {
            err = json::Error::custom(std::string(bytes.error()));
            return false;
        }
        out = std::move(*bytes);
        return true;
    }
};

}  // namespace

std::size_t encode_into(std::span<const std::uint8_t> bytes, char* out) {
    const std::uint8_t* b = bytes.data();
    const std::size_t n = bytes.size();
    char* o = out;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
        const std::uint32_t v = static_cast<std::uint32_t>(b[i]) << 16 |
                                static_cast<std::uint32_t>(b[i + 1]) << 8 | b[i + 2];
        std::memcpy(o, pairs[v >> 12].data(), 2);
        std::memcpy(o + 2, pairs[v & 0xFFF].data(), 2);
    }
    if (const std::size_t rest = n - i; rest > 0) {
        // A missing byte counts as zero; its characters become "=".
        std::uint32_t v = static_cast<std::uint32_t>(b[i]) << 16;
        if (rest == 2) v |= static_cast<std::uint32_t>(b[i + 1]) << 8;
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
        o += 4;
    }
    return static_cast<std::size_t>(o - out);
}

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out(encoded_size(bytes.size()), '\0');
    encode_into(bytes, out.data());
    return out;
}

std::expected<std::size_t, std::string_view> decode_into(std::string_view text, std::uint8_t* out) {
    if (text.size() % 4 != 0) return std::unexpected(bad_length);
    if (text.empty()) return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const auto* last = s + text.size() - 4;
    std::uint8_t* o = out;
    for (; s < last; s += 4, o += 3) {
        const std::uint32_t v = group_bits(s);
        if (v & invalid) return std::unexpected(group_fault(s, false));
        put3(o, v);
    }
    // The last group may end in one or two "=": the bits left in the
    // character before them are dropped unchecked.
    const std::uint32_t v = group_bits(s);
    if ((v & invalid) == 0) {
        put3(o, v);
        return static_cast<std::size_t>(o - out) + 3;
    }
    if (const std::string_view fault = group_fault(s, true); !fault.empty()) {
        return std::unexpected(fault);
    }
    const std::uint32_t head = d0[s[0]] | d1[s[1]];
    o[0] = static_cast<std::uint8_t>(head >> 16);
    if (s[2] == '=') return static_cast<std::size_t>(o - out) + 1;
    o[1] = static_cast<std::uint8_t>((head | d2[s[2]]) >> 8);
    return static_cast<std::size_t>(o - out) + 2;
}

std::expected<Bytes, std::string_view> decode(std::string_view text) {
    Bytes out(decoded_capacity(text.size()));
    auto n = decode_into(text, out.data());
    if (!n) return std::unexpected(n.error());
    out.resize(*n);
    return out;
}

json::Value serialize(std::span<const std::uint8_t> bytes) { return json::Value(encode(bytes)); }

std::string serialize_text(std::span<const std::uint8_t> bytes) {
    std::string out(encoded_size(bytes.size()) + 2, '"');
    encode_into(bytes, out.data() + 1);
    return out;
}

void serialize(json::Writer& w, std::span<const std::uint8_t> bytes) { w.string(encode(bytes)); }

std::expected<Bytes, json::Error> deserialize(const json::Value& v) {
    Bytes out;
    json::Error err;
    if (!record::detail::read_value(codec(), v, &out, err)) return std::unexpected(err);
    return out;
}

std::expected<Bytes, json::Error> deserialize_text(std::string_view json_text) {
    Bytes out;
    json::Error err;
    if (!record::detail::read_bytes(codec(), json_text, &out, err)) return std::unexpected(err);
    return out;
}

const record::Codec& codec() {
    static const Base64Codec c;
    return c;
}

}  // namespace pemu::proto::base64_bytes
