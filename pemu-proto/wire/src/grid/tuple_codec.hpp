/*
 * Maps a fixed pair of struct members to a JSON array of two and back. Text, parsed values and
 * buffered content each have their own reader, but all of them decode the elements in order
 * through the codecs of A and B, straight into the members of out. A failed read can therefore
 * leave out partly filled. The codec's only state is its two member pointers, so one static
 * instance can serve all reads and writes of its type.
 */
#pragma once
// A two-element JSON array read into two members of a struct: the grapheme
// pair [column, text] and the metadata block entry [row, annotations]. Any
// other shape is "a tuple of size 2".

#include <string_view>

#include "pemu/json/reader.hpp"
#include "pemu/json/writer.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto::detail {

template <class T, class A, class B>
class TupleCodec final : public record::TypedCodec<T> {
public:
    TupleCodec(A T::*first, B T::*second) : a_(first), b_(second) {}

    bool read_text(json::TextReader& r, T& out, json::Error& err) const override {
        const int c = r.skip_ws();
        if (c == json::TextReader::eof) {
            err = r.peek_error(json::ErrorCode::eof_while_parsing_value);
            return false;
        }
        if (c != '[') {
            err = r.peek_invalid_type(expected);
            r.fix_position(err);
            return false;
        }
        // A successful enter has to be matched by leave. That is why the element results are
        // gathered in ok instead of returning early.
        if (!r.enter(err)) return false;
        r.eat();
        bool first = true;
        // The && stops after a failed first element, so err keeps describing that one.
        bool ok = element_text(r, first, 0, &(out.*a_), record::codec_of<A>(), err) &&
                  element_text(r, first, 1, &(out.*b_), record::codec_of<B>(), err);
        r.leave();
        // The end of the array gets its own error object, so a failure there cannot overwrite an
        // element's error. It is reported only when both elements were read.
        json::Error end_err;
        const bool closed = r.end_seq(end_err);
        if (ok && !closed) {
            err = std::move(end_err);
            ok = false;
        }
        if (!ok) r.fix_position(err);
        return ok;
    }

    json::Value schema(record::SchemaBuilder& b) const override {
        return json::Object{{"type", "array"},
                            {"prefixItems", json::Array{record::codec_of<A>().schema(b),
                                                        record::codec_of<B>().schema(b)}},
                            {"minItems", 2},
                            {"maxItems", 2}};
    }

    bool read_value(const json::Value& v, T& out, json::Error& err) const override {
        const json::Array* a = v.if_array();
        if (!a) {
            err = json::invalid_type(v.describe(), expected);
            return false;
        }
        // This must come before the indexing below, which assumes two elements.
        if (a->size() < 2) {
            err = json::invalid_length(a->size(), expected);
            return false;
        }
        if (!record::codec_of<A>().read_value_raw((*a)[0], &(out.*a_), err) ||
            !record::codec_of<B>().read_value_raw((*a)[1], &(out.*b_), err)) {
            return false;
        }
        // Extra elements are refused only after the first two have decoded, so in an array of
        // three with a bad first element the element's error is the one reported.
        if (a->size() > 2) {
            err = json::invalid_length(a->size(), "fewer elements in array");
            return false;
        }
        return true;
    }

    // Follows the same order of checks as read_value; only the wording for too many elements
    // differs.
    bool read_content(const json::Content& c, T& out, json::Error& err) const override {
        const json::Content::Seq* s = c.if_seq();
        if (!s) {
            err = json::invalid_type(c.describe(), expected);
            return false;
        }
        if (s->size() < 2) {
            err = json::invalid_length(s->size(), expected);
            return false;
        }
        if (!record::codec_of<A>().read_content_raw((*s)[0], &(out.*a_), err) ||
            !record::codec_of<B>().read_content_raw((*s)[1], &(out.*b_), err)) {
            return false;
        }
        if (s->size() > 2) {
            err = json::invalid_length(s->size(), json::elements_in_sequence(2));
            return false;
        }
        return true;
    }

    void write(json::Writer& w, const T& in) const override {
        w.begin_array();
        record::codec_of<A>().write_raw(w, &(in.*a_));
        record::codec_of<B>().write_raw(w, &(in.*b_));
        w.end_array();
    }

private:
    static constexpr std::string_view expected = "a tuple of size 2";

    // Reads one element into slot, which must point at the type codec handles. index is the number
    // of elements already read, so when the array ends early it is the length reported: 0 for [],
    // 1 for [7]. first is shared by both calls so the reader can tell the opening element from the
    // next.
    static bool element_text(json::TextReader& r, bool& first, std::size_t index, void* slot,
                             const record::Codec& codec, json::Error& err) {
        const json::TextReader::Step step = r.next_element(first, err);
        if (step == json::TextReader::Step::failed) return false;
        if (step == json::TextReader::Step::done) {
            err = json::invalid_length(index, expected);
            return false;
        }
        return codec.read_text_raw(r, slot, err);
    }

    A T::*a_;
    B T::*b_;
};

}  // namespace pemu::proto::detail
