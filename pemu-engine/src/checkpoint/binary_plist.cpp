/*
 * Converts a tree of values to and from Apple's binary property list format. The writer counts the
 * objects to choose a reference width, emits them while noting their offsets, then appends the
 * offset table and the trailer. The reader goes the other way: it checks the trailer, then follows
 * references from the top object through the table, with limits on bounds, depth and total work.
 * Booleans, integers, data and dictionaries with plain string keys are carried in full. The other
 * kinds the reader recognises become a single `other` value, which is written as null.
 */
#include "pemu/engine/checkpoint/binary_plist.hpp"

#include <limits>

namespace pemu::engine::plist {

namespace {

constexpr std::string_view magic = "bplist00";
// Six zero bytes, two width bytes and three eight-byte numbers: object count, top object and table
// position.
constexpr std::size_t trailer_size = 32;
// The top object has depth 0, so 33 levels are accepted. This also ends a dictionary that refers
// back to itself.
constexpr int max_depth = 32;

using Entries = std::vector<Entry>;

// ---- writing ----------------------------------------------------------------

// The smallest of 1, 2, 4 and 8 bytes that holds `v`, as its power of two.
unsigned width_power(std::uint64_t v) {
    if (v <= 0xff) return 0;
    if (v <= 0xffff) return 1;
    if (v <= 0xffffffff) return 2;
    return 3;
}

// Writes the low `bytes` bytes of `v`, highest first: 0x1234 in two bytes becomes 12 34. Higher
// bits are dropped, so the caller must choose a sufficient width.
void put_big_endian(std::string& out, std::uint64_t v, std::size_t bytes) {
    for (std::size_t i = bytes; i > 0; --i) {
        out += static_cast<char>((v >> (8 * (i - 1))) & 0xffU);
    }
}

void put_integer(std::string& out, const Integer& v) {
    // Negative numbers take the full eight bytes, since shorter ones are read as unsigned. For -1
    // that is 13 followed by eight ff bytes.
    if (v.negative) {
        out += '\x13';
        put_big_endian(out, v.bits, 8);
    } else if (v.bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // Eight-byte integers are signed: larger unsigned values take sixteen.
        out += '\x14';
        put_big_endian(out, 0, 8);
        put_big_endian(out, v.bits, 8);
    } else {
        // Example: 300 needs two bytes, so the marker is 11 and the bytes are 01 2c.
        const unsigned power = width_power(v.bits);
        // Eight-byte and shorter positive values read back the same.
        out += static_cast<char>(0x10 | power);
        put_big_endian(out, v.bits, std::size_t{1} << power);
    }
}

// The high nibble is the kind and the low one the count, with 15 meaning that an integer follows.
// Twenty bytes of data thus start with 4f 10 14.
void put_marker(std::string& out, unsigned kind, std::size_t count) {
    if (count < 15) {
        out += static_cast<char>((kind << 4) | count);
    } else {
        out += static_cast<char>((kind << 4) | 0x0f);
        put_integer(out, Integer{count, false});
    }
}

// Good for one document: finish moves the output away. A child's references are fixed by its index
// in `offsets_`, not by where its bytes end up.
class Writer {
  public:
    std::string finish(const Value& top) {
        // The total must be known before the first dictionary is written, because its references
        // already use the final width. It has to match the number of slots that emit adds.
        std::size_t total = 0;
        count(top, total);
        ref_size_ = width_bytes(total);
        emit(top);
        // Offsets do not rise with the index, since values are written before the dictionary that
        // holds them, so the last one need not be the largest.
        std::uint64_t largest = 0;
        for (auto offset : offsets_) largest = std::max<std::uint64_t>(largest, offset);
        const std::size_t offset_size = width_bytes(largest);
        const std::uint64_t table = out_.size();
        for (auto offset : offsets_) put_big_endian(out_, offset, offset_size);
        out_.append(6, '\0');
        out_ += static_cast<char>(offset_size);
        out_ += static_cast<char>(ref_size_);
        put_big_endian(out_, offsets_.size(), 8);
        // The top object's index is 0, because emit reserves a slot for it before anything else.
        put_big_endian(out_, 0, 8);
        put_big_endian(out_, table, 8);
        return std::move(out_);
    }

  private:
    static std::size_t width_bytes(std::uint64_t v) { return std::size_t{1} << width_power(v); }

    // A dictionary with two plain values counts 5: itself, two keys and two values. Equal keys or
    // values are not shared.
    static void count(const Value& v, std::size_t& total) {
        ++total;
        if (const auto* entries = v.as_dictionary()) {
            for (const auto& entry : *entries) {
                ++total;
                count(entry.value, total);
            }
        }
    }

    // Objects are numbered in the order they are emitted: a dictionary, then
    // its keys, then its values (each value's own objects after it).
    std::size_t emit(const Value& v) {
        const std::size_t index = offsets_.size();
        // Placeholder; the real offset is filled in when the object's bytes are written. Reserving
        // the slot now fixes the index.
        offsets_.push_back(0);
        if (const auto* entries = v.as_dictionary()) {
            std::vector<std::size_t> keys, values;
            for (std::size_t i = 0; i < entries->size(); ++i) {
                const std::size_t key = offsets_.size();
                offsets_.push_back(0);
                keys.push_back(key);
            }
            // Values go out before their dictionary, whose bytes need their indexes. For {a:
            // true}, true lands at 8, the dictionary (d1 01 02) at 9 and the key at 12, so the
            // table reads 9, 12, 8.
            for (const auto& entry : *entries) values.push_back(emit(entry.value));
            offsets_[index] = out_.size();
            put_marker(out_, 0xD, entries->size());
            // All key references come first, then all value references in the same order; the
            // reader pairs them by position.
            for (auto ref : keys) put_big_endian(out_, ref, ref_size_);
            for (auto ref : values) put_big_endian(out_, ref, ref_size_);
            for (std::size_t i = 0; i < keys.size(); ++i) {
                offsets_[keys[i]] = out_.size();
                const std::string& text = (*entries)[i].key;
                put_marker(out_, 0x5, text.size());
                out_ += text;
            }
            return index;
        }
        offsets_[index] = out_.size();
        if (const auto* b = v.as_boolean()) {
            out_ += *b ? '\x09' : '\x08';
        } else if (const auto* i = v.as_integer()) {
            put_integer(out_, *i);
        } else if (const auto* d = v.as_data()) {
            put_marker(out_, 0x4, d->bytes.size());
            out_ += d->bytes;
        } else {
            out_ += '\x00';  // null: there is no writer for the other kinds
        }
        return index;
    }

    std::string out_ = std::string(magic);
    std::vector<std::uint64_t> offsets_;
    std::size_t ref_size_ = 1;
};

// ---- reading ----------------------------------------------------------------

class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {
        // Shared objects are copied at each use; this caps what that costs.
        budget_ = bytes.size() * 4 + 65536;
    }

    std::optional<Value> run() {
        // From here on the trailer position `t` is at least 8, so the subtraction below cannot
        // wrap.
        if (bytes_.size() < magic.size() + trailer_size) return std::nullopt;
        if (bytes_.substr(0, magic.size()) != magic) return std::nullopt;
        const std::size_t t = bytes_.size() - trailer_size;
        offset_size_ = byte(t + 6);
        ref_size_ = byte(t + 7);
        const std::uint64_t objects = be(t + 8, 8);
        const std::uint64_t top = be(t + 16, 8);
        table_ = be(t + 24, 8);
        // Widths above 8 would not fit the 64-bit result of `be`, and a zero width would divide by
        // zero in the checks that follow.
        if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) {
            return std::nullopt;
        }
        // The table must lie between the header and the trailer with room for all its entries.
        // Dividing the room avoids the overflow that multiplying a huge object count could cause.
        if (objects == 0 || top >= objects || table_ < magic.size() || table_ > t ||
            objects > (t - table_) / offset_size_) {
            return std::nullopt;
        }
        objects_ = objects;
        return object(top, 0);
    }

  private:
    unsigned byte(std::size_t at) const { return static_cast<unsigned char>(bytes_[at]); }
    // Does no bounds check: callers make sure that `count` bytes exist at `at` and that `count` is
    // at most 8.
    std::uint64_t be(std::size_t at, std::size_t count) const {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < count; ++i) v = (v << 8) | byte(at + i);
        return v;
    }

    // Compares before subtracting, as the unsigned budget would otherwise wrap to a huge value.
    bool spend(std::uint64_t n) {
        if (n > budget_) return false;
        budget_ -= n;
        return true;
    }

    // The byte position of object `ref`, inside the object area.
    std::optional<std::size_t> position(std::uint64_t ref) const {
        if (ref >= objects_) return std::nullopt;
        const std::uint64_t at =
            be(static_cast<std::size_t>(table_ + ref * offset_size_), offset_size_);
        // A start below the table means that at least the marker byte can be read, and that
        // `table_ - at` does not wrap after stepping over it.
        if (at < magic.size() || at >= table_) return std::nullopt;
        return static_cast<std::size_t>(at);
    }

    // The count of a marker's low nibble, or of the integer after a 0xF.
    std::optional<std::uint64_t> length(std::size_t& at, unsigned low) const {
        if (low != 0x0f) return low;
        if (at >= table_) return std::nullopt;
        const unsigned marker = byte(at);
        if ((marker >> 4) != 0x1 || (marker & 0x0f) > 3) return std::nullopt;
        const std::size_t width = std::size_t{1} << (marker & 0x0f);
        if (table_ - at - 1 < width) return std::nullopt;
        const std::uint64_t v = be(at + 1, width);
        at += 1 + width;
        return v;
    }

    // Decodes the object anew at each reference to it. Any failure below makes the whole read
    // fail; there is no partial result.
    std::optional<Value> object(std::uint64_t ref, int depth) {
        if (depth > max_depth || !spend(16)) return std::nullopt;
        auto start = position(ref);
        if (!start) return std::nullopt;
        std::size_t at = *start;
        const unsigned marker = byte(at++);
        const unsigned high = marker >> 4;
        const unsigned low = marker & 0x0f;
        const std::size_t left = static_cast<std::size_t>(table_) - at;
        switch (high) {
            case 0x0:
                if (marker == 0x08) return Value::boolean(false);
                if (marker == 0x09) return Value::boolean(true);
                if (marker == 0x00 || marker == 0x0f) return Value::other();
                return std::nullopt;
            case 0x1: {
                if (low > 4) return std::nullopt;
                // The low nibble is a power of two: 0 stands for one byte, 3 for eight, 4 for
                // sixteen.
                const std::size_t width = std::size_t{1} << low;
                if (left < width) return std::nullopt;
                if (width == 16) {
                    // Sixteen bytes hold unsigned values above the signed range.
                    if (be(at, 8) != 0) return std::nullopt;
                    return Value::from_integer(Integer{be(at + 8, 8), false});
                }
                const std::uint64_t v = be(at, width);
                // Only the eight-byte form is signed: 13 with eight ff bytes is -1, while 10 ff is
                // 255.
                const bool negative = width == 8 && (v >> 63) != 0;
                return Value::from_integer(Integer{v, negative});
            }
            case 0x2:
            // Recognised but not decoded: the contents are neither read nor checked.
            case 0x3:
                return Value::other();
            case 0x4: {
                auto n = length(at, low);
                // Measured again from `at`, since length may have moved it and `left` would then
                // be too large.
                if (!n || *n > static_cast<std::size_t>(table_) - at || !spend(*n)) {
                    return std::nullopt;
                }
                return Value::data(std::string(bytes_.substr(at, static_cast<std::size_t>(*n))));
            }
            case 0x5:
            case 0x6:
            case 0x8:
            case 0xA:
            // Arrays and sets end here too, so the objects inside them are not visited.
            case 0xC:
                return Value::other();
            case 0xD:
                return dictionary(at, low, depth);
            default:
                return std::nullopt;
        }
    }

    std::optional<Value> dictionary(std::size_t at, unsigned low, int depth) {
        auto n = length(at, low);
        if (!n) return std::nullopt;
        const std::size_t left = static_cast<std::size_t>(table_) - at;
        // Each entry needs two references: with 10 bytes left and one-byte references, at most 5
        // entries fit. Dividing keeps a huge count from overflowing.
        if (*n > left / ref_size_ / 2) return std::nullopt;
        const auto count = static_cast<std::size_t>(*n);
        // Paid before the reserve, so the budget limits the memory a count can claim.
        if (!spend(count * 32)) return std::nullopt;
        Entries entries;
        entries.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            auto key = key_text(be(at + i * ref_size_, ref_size_));
            if (!key) return std::nullopt;
            // Value references start after all the key references. With two entries and one-byte
            // references, the keys are at +0 and +1 and the values at +2 and +3.
            auto value = object(be(at + (count + i) * ref_size_, ref_size_), depth + 1);
            if (!value) return std::nullopt;
            entries.push_back(Entry{std::move(*key), std::move(*value)});
        }
        return Value::dictionary(std::move(entries));
    }

    // Reads the string itself because object would turn it into `other`. A key of another kind,
    // UTF-16 strings included, makes the read fail.
    std::optional<std::string> key_text(std::uint64_t ref) {
        auto start = position(ref);
        if (!start) return std::nullopt;
        std::size_t at = *start;
        const unsigned marker = byte(at++);
        if ((marker >> 4) != 0x5) return std::nullopt;
        auto n = length(at, marker & 0x0f);
        if (!n || *n > static_cast<std::size_t>(table_) - at || !spend(*n)) return std::nullopt;
        return std::string(bytes_.substr(at, static_cast<std::size_t>(*n)));
    }

    // Borrowed from the caller; the values returned hold copies and do not refer to it.
    std::string_view bytes_;
    std::uint64_t budget_ = 0;
    // Position of the offset table, and so the end of the area that objects may occupy.
    std::uint64_t table_ = 0;
    std::uint64_t objects_ = 0;
    std::size_t offset_size_ = 0;
    std::size_t ref_size_ = 0;
};

}  // namespace

Value Value::boolean(bool v) {
    Value out;
    out.kind = Kind::boolean;
    out.boolean_value = v;
    return out;
}

Value Value::integer(std::uint64_t v) { return from_integer(Integer{v, false}); }

// For a negative number `bits` holds the 64-bit two's complement pattern, as the reader takes it
// from the file.
Value Value::from_integer(Integer v) {
    Value out;
    out.kind = Kind::integer;
    out.integer_value = v;
    return out;
}

Value Value::data(std::string bytes) {
    Value out;
    out.kind = Kind::data;
    out.data_value.bytes = std::move(bytes);
    return out;
}

// Keeps the members in the given order and does not remove repeated keys.
Value Value::dictionary(std::vector<Entry> members) {
    Value out;
    out.kind = Kind::dictionary;
    out.entries = std::move(members);
    return out;
}

Value Value::other() { return Value{}; }

bool Value::operator==(const Value& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case Kind::boolean:
            return boolean_value == other.boolean_value;
        case Kind::integer:
            return integer_value == other.integer_value;
        case Kind::data:
            return data_value == other.data_value;
        // Order counts: the same members in another order are not equal.
        case Kind::dictionary:
            return entries == other.entries;
        case Kind::other:
            // Two `other` values are equal even if they were read from different kinds of object,
            // as nothing of the original is kept.
            return true;
    }
    return false;
}

// With repeated keys the first one wins. The pointer refers into this value and is valid only
// while that is unchanged.
const Value* Value::find(std::string_view key) const {
    const auto* members = as_dictionary();
    if (members == nullptr) return nullptr;
    for (const auto& entry : *members) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

// Gives nothing for a negative integer, rather than its bit pattern as a huge number.
std::optional<std::uint64_t> Value::as_unsigned() const {
    const auto* i = as_integer();
    if (i == nullptr || i->negative) return std::nullopt;
    return i->bits;
}

std::string write(const Value& top) { return Writer().finish(top); }

// Empty when the header, the trailer or an object reached from the top is malformed, or when a
// limit is exceeded.
std::optional<Value> read(std::string_view bytes) { return Reader(bytes).run(); }

}  // namespace pemu::engine::plist
