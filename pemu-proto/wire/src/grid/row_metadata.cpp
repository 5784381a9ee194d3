// The row annotations: their JSON descriptions and their validation.

#include <algorithm>
#include <string_view>

#include "pemu/json/writer.hpp"
#include "pemu/wire/grid.hpp"
#include "tuple_codec.hpp"

namespace pemu::proto {

namespace {

// "underline" is left out when it is "none": the enumeration's own codec,
// with "none" counted as absent for the write rule.
class UnderlineFieldCodec final : public record::Codec {
public:
    bool read_text_raw(json::TextReader& r, void* out, record::Error& err) const override {
        return inner().read_text_raw(r, out, err);
    }
    bool read_value_raw(const json::Value& v, void* out, record::Error& err) const override {
        return inner().read_value_raw(v, out, err);
    }
    bool read_content_raw(const json::Content& c, void* out, record::Error& err) const override {
        return inner().read_content_raw(c, out, err);
    }
    void write_raw(json::Writer& w, const void* in) const override { inner().write_raw(w, in); }
    // The cast needs in to point at an UnderlineKind, so this codec fits only fields of that type,
    // such as StyleSpan::underline.
    bool is_none_raw(const void* in) const override {
        return *static_cast<const UnderlineKind*>(in) == UnderlineKind::none;
    }

private:
    static const record::Codec& inner() { return record::codec_of<UnderlineKind>(); }
};

const record::Codec& underline_field_codec() {
    static const UnderlineFieldCodec c;
    return c;
}

// What a link target or grapheme text may not hold: C0 controls, DEL and the
// C1 controls (U+0080 to U+009F, C2 80 to C2 9F in UTF-8).
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would compare as negative and fall below 0x20,
        // and ordinary UTF-8 text would be refused. The cast prevents that.
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) return true;
        // C2 also leads printable characters, so the second byte decides: C2 85 is refused, C2 A0
        // (no-break space) passes. The length test keeps a C2 in last place from reading past the
        // end.
        if (b == 0xC2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// Write-only form holding pointers to the two lists instead of the lists themselves. Reading fails
// whatever the input, with a custom error.
class LegacyRowMetadataCodec final : public record::TypedCodec<LegacyRowMetadata> {
public:
    bool read_value(const json::Value&, LegacyRowMetadata&, record::Error& err) const override {
        err = record::Error::custom("LegacyRowMetadata is only written");
        return false;
    }
    void write(json::Writer& w, const LegacyRowMetadata& in) const override {
        w.begin_object();
        // A null pointer and an empty list are treated alike: the key is left out, so a row with
        // neither list becomes {}. The pointer is already the address write_raw wants.
        if (in.links && !in.links->empty()) {
            w.key("links");
            record::codec_of<std::vector<LinkSpan>>().write_raw(w, in.links);
        }
        if (in.graphemes && !in.graphemes->empty()) {
            w.key("graphemes");
            record::codec_of<std::vector<GraphemeEntry>>().write_raw(w, in.graphemes);
        }
        w.end_object();
    }
};

}  // namespace

PEMU_ENUM(UnderlineKind) {
    static const record::EnumDesc d = record::case_enum(
        "UnderlineKind", {"none", "single", "double", "curly", "dotted", "dashed"});
    return d;
}

PEMU_RECORD(LinkSpan) {
    static const record::RecordDesc d = record::Record<LinkSpan>("LinkSpan")
                                            .field("start", &LinkSpan::start)
                                            .field("end", &LinkSpan::end)
                                            .field("uri", &LinkSpan::uri)
                                            .refuse_unknown();
    return d;
}

PEMU_CODEC(GraphemeEntry) {
    static const detail::TupleCodec<GraphemeEntry, std::uint16_t, std::string> c(
        &GraphemeEntry::column, &GraphemeEntry::text);
    return c;
}

// underline names its codec explicitly because the write rule has to see "none" as absent, which
// the enumeration's own codec is not asked to do.
PEMU_RECORD(StyleSpan) {
    static const record::RecordDesc d =
        record::Record<StyleSpan>("StyleSpan")
            .field("start", &StyleSpan::start)
            .field("end", &StyleSpan::end)
            .field("underline", &StyleSpan::underline, underline_field_codec(),
                   record::defaulted | record::when_present)
            .field("underlineColor", &StyleSpan::underline_color)
            .field("overline", &StyleSpan::overline, record::defaulted | record::when_true);
    return d;
}

// Each list may be missing when read and is left out when empty, so a row without annotations is
// written as {}.
PEMU_RECORD(RowMetadata) {
    static const record::RecordDesc d =
        record::Record<RowMetadata>("RowMetadata")
            .field("links", &RowMetadata::links, record::defaulted | record::when_non_empty)
            .field("graphemes", &RowMetadata::graphemes,
                   record::defaulted | record::when_non_empty)
            .field("styles", &RowMetadata::styles, record::defaulted | record::when_non_empty)
            .refuse_unknown();
    return d;
}

PEMU_CODEC(LegacyRowMetadata) {
    static const LegacyRowMetadataCodec c;
    return c;
}

PEMU_CODEC(MetadataBlockEntry) {
    static const detail::TupleCodec<MetadataBlockEntry, std::uint16_t, RowMetadata> c(
        &MetadataBlockEntry::row, &MetadataBlockEntry::metadata);
    return c;
}

// Checks what the codecs above cannot, because it depends on the row's width or on neighbouring
// entries. Spans are half-open, so an end equal to cols is still inside the row.
bool RowMetadata::validate(std::size_t cols) const {
    std::size_t previous_end = 0;
    for (const LinkSpan& link : links) {
        // Links must be in order, non-empty and without overlap, though they may touch: after 0 to
        // 3, a link from 3 to 5 passes and one from 2 to 5 fails.
        if (link.start < previous_end || link.start >= link.end || link.end > cols) return false;
        if (link.uri.empty() || link.uri.size() > 2048 || has_control(link.uri)) return false;
        previous_end = link.end;
    }
    // Columns must strictly rise. The flag exempts the first entry, since previous_column starts
    // at 0 and would otherwise refuse a grapheme in column 0.
    bool first = true;
    std::size_t previous_column = 0;
    for (const GraphemeEntry& g : graphemes) {
        if (g.column >= cols) return false;
        if (!first && g.column <= previous_column) return false;
        // The limit counts bytes, not characters. Empty text passes here, unlike an empty uri.
        if (g.text.size() > 64 || has_control(g.text)) return false;
        first = false;
        previous_column = g.column;
    }
    // Only styles have a count limit of their own; the order rules already hold links and
    // graphemes to at most cols entries.
    if (styles.size() > 512) return false;
    previous_end = 0;
    for (const StyleSpan& s : styles) {
        if (s.start < previous_end || s.start >= s.end || s.end > cols) return false;
        const bool underlined = s.underline != UnderlineKind::none;
        // A span has to draw something, an underline or an overline, and a colour is accepted only
        // together with an underline.
        if (!underlined && !s.overline) return false;
        if (!underlined && s.underline_color) return false;
        previous_end = s.end;
    }
    return true;
}

// Binary search that relies on styles being ordered and free of overlap, as validate requires. The
// result points into styles, so changing that list can invalidate it; null means the column is
// unstyled.
const StyleSpan* RowMetadata::style_at(std::size_t column) const {
    auto it = std::upper_bound(styles.begin(), styles.end(), column,
                               [](std::size_t c, const StyleSpan& s) { return c < s.end; });
    // The search gives the first span ending after column, which may still begin further right.
    // With spans 2 to 5 and 8 to 10, column 4 finds the first, while column 5 lands on the second
    // and yields null because 8 > 5.
    if (it == styles.end() || it->start > column) return nullptr;
    return &*it;
}

}  // namespace pemu::proto
