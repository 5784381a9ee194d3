/*
 * Reads and writes a variant whose active case is named by a tag inside the same JSON object. Text
 * and already parsed content take separate routes that end alike: the tag is matched to an index,
 * the remaining fields are gathered as content, and read_case hands them to the codec of the case
 * at that index. Writing goes the other way, from the variant's index to the tag's name. The order
 * of the names and the order of the case types must therefore agree, since position is the only
 * link between them.
 */
#pragma once
// Enumerations told apart by a tag key that stands in the same object as the
// case's own fields, anywhere among them (or first in the array form). The
// rest of the object is held as buffered content until the tag is known and
// is then read by the case's record description, so what the case says
// about its fields surfaces only once the whole object has been read; the
// enclosing record places such an error, and at the top level it has no
// position.
//
// Each case is a described record (PEMU_RECORD, `.variant()` for its texts);
// its unknown-key policy is the case's own.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "pemu/json/reader.hpp"
#include "pemu/json/writer.hpp"
#include "pemu/record/record.hpp"
#include "pemu/record/schema.hpp"

namespace pemu::proto::tagged {

// T is the outer type and holds the variant in the member that member_ points to; reading and
// writing touch no other part of T. The tag and the names are kept as views, so the characters
// behind them must outlive the codec.
template <class T, class... Cases>
class TaggedCodec final : public record::TypedCodec<T> {
  public:
    using Variant = std::variant<Cases...>;
    using Names = std::array<std::string_view, sizeof...(Cases)>;

    // `names` are the tag's values, in the order of the cases.
    TaggedCodec(std::string_view enum_name, std::string_view tag, Names names, Variant T::*member)
        : expected_("internally tagged enum " + std::string(enum_name)),
          tag_(tag),
          names_(names),
          member_(member) {}

    // An object or an array is accepted and anything else is refused before a character of it is
    // consumed. The body is read first, then the closing bracket, and only then is the case itself
    // built from what was held back.
    bool read_text(json::TextReader& r, T& out, json::Error& err) const override {
        const int c = r.skip_ws();
        if (c == json::TextReader::eof) {
            err = r.peek_error(json::ErrorCode::eof_while_parsing_value);
            return false;
        }
        if (c != '{' && c != '[') {
            err = r.peek_invalid_type(expected_);
            r.fix_position(err);
            return false;
        }
        // enter is paired with the leave below, which runs whether the body was read or not; an
        // early return between the two would leave the reader's nesting unbalanced.
        if (!r.enter(err)) return false;
        r.eat();
        std::size_t index = 0;
        json::Content rest;
        bool ok = c == '{' ? object_text(r, index, rest, err) : array_text(r, index, rest, err);
        r.leave();
        // The closing bracket is checked even when the body failed, but its error goes into a
        // separate variable. An error from the body is thus the one reported, and end_err is used
        // only when the body was fine.
        json::Error end_err;
        const bool closed = c == '{' ? r.end_map(end_err) : r.end_seq(end_err);
        if (ok && !closed) {
            err = std::move(end_err);
            ok = false;
        }
        // Errors made from the body's meaning, such as a missing or duplicate tag, get their place
        // in the text here. Errors from read_case come after this point and skip it.
        if (!ok) {
            r.fix_position(err);
            return false;
        }
        return read_case(index, rest, out, err);
    }

    bool read_value(const json::Value& v, T& out, json::Error& err) const override {
        return read_content(json::Content::from_value(v), out, err);
    }

    // The same rules as the text route, applied to content already in memory. With the names "a"
    // and "b" and the tag "kind", {"x":1,"kind":"b"} gives index 1 and the rest {"x":1}, while
    // ["b",1] gives index 1 and the rest [1].
    bool read_content(const json::Content& c, T& out, json::Error& err) const override {
        std::size_t index = 0;
        json::Content rest;
        if (const json::Content::Map* m = c.if_map()) {
            bool seen = false;
            json::Content::Map fields;
            for (const auto& [key, value] : *m) {
                if (key != tag_) {
                    // Other keys are kept in their order and without a check for repeats, so a
                    // repeated or unknown key is left for the case's own reader to judge.
                    fields.emplace_back(key, value);
                    continue;
                }
                if (seen) {
                    err = json::duplicate_field(tag_);
                    return false;
                }
                seen = true;
                if (!tag_from_content(value, index, err)) return false;
            }
            if (!seen) {
                err = json::missing_field(tag_);
                return false;
            }
            rest = json::Content(std::move(fields));
        } else if (const json::Content::Seq* s = c.if_seq()) {
            if (s->empty()) {
                err = json::missing_field(tag_);
                return false;
            }
            if (!tag_from_content(s->front(), index, err)) return false;
            // The first element is the tag, so the case sees the array from the second element on.
            // The empty array was turned away above, which keeps begin() + 1 within range.
            rest = json::Content(json::Content::Seq(s->begin() + 1, s->end()));
        } else {
            err = json::invalid_type(c.describe(), expected_);
            return false;
        }
        return read_case(index, rest, out, err);
    }

    // The tag is written first and the case's fields follow in the same object, so a case must not
    // have a field with the tag's key, or the key would appear twice.
    void write(json::Writer& w, const T& in) const override {
        const Variant& v = in.*member_;
        w.begin_object();
        w.key(tag_);
        w.string(names_[v.index()]);
        std::visit(
            [&w](const auto& the_case) {
                using Case = std::decay_t<decltype(the_case)>;
                record::detail::write_fields(w, record::description_of<Case>(), &the_case);
            },
            v);
        w.end_object();
    }

    // Each case as its own record describes it, with the tag beside its
    // fields (so a case that refuses unknown keys still takes the tag).
    json::Value schema(record::SchemaBuilder& b) const override {
        json::Array cases;
        std::size_t i = 0;
        // Called once for each case; i counts the calls. The comma fold below runs from left to
        // right, so the first case takes names_[0], the second names_[1], and so on.
        auto one = [&](json::Object body) {
            json::Object props;
            if (const json::Value* p = body.find("properties"); p && p->is_object())
                props = p->as_object();
            // insert_or_assign lets the tag's constant replace a property of the same name in the
            // case's own schema.
            props.insert_or_assign(
                std::string(tag_),
                json::Object{{"const", json::Value(names_[i++])}, {"type", "string"}});
            // The tag leads the required list, followed by whatever the case itself requires.
            json::Array needed{json::Value(tag_)};
            if (const json::Value* r = body.find("required"); r && r->is_array())
                for (const json::Value& k : r->as_array()) needed.push_back(k);
            body.insert_or_assign("type", "object");
            body.insert_or_assign("properties", std::move(props));
            body.insert_or_assign("required", std::move(needed));
            cases.push_back(std::move(body));
        };
        (one(b.record_body(record::description_of<Cases>())), ...);
        return json::Object{{"oneOf", std::move(cases)}};
    }

  private:
    static constexpr std::string_view kTagExpected = "variant identifier";

    // Compares exactly, byte for byte, and sets index to the position in names_, which is also the
    // alternative's position in the variant. On failure index is left as it was, and the error is
    // built from the whole list of names.
    bool match(std::string_view name, std::size_t& index, json::Error& err) const {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == name) {
                index = i;
                return true;
            }
        }
        err = json::unknown_variant(name, names_);
        return false;
    }

    // The tag's value at the cursor; its errors come back positioned.
    bool tag_text(json::TextReader& r, std::size_t& index, json::Error& err) const {
        // A name that matches no case and a value that is not a string both fall through to
        // fix_position at the end. The other failures return at once with the error the reader
        // gave.
        const int c = r.skip_ws();
        if (c == '"') {
            r.eat();
            std::string_view name;
            if (!r.parse_string(name, err)) return false;
            if (match(name, index, err)) return true;
        } else if (c == json::TextReader::eof) {
            err = r.peek_error(json::ErrorCode::eof_while_parsing_value);
            return false;
        } else {
            err = r.peek_invalid_type(kTagExpected);
        }
        r.fix_position(err);
        return false;
    }

    bool tag_from_content(const json::Content& c, std::size_t& index, json::Error& err) const {
        if (const std::string* name = c.if_string()) return match(*name, index, err);
        err = json::invalid_type(c.describe(), kTagExpected);
        return false;
    }

    // Reads members until the closing brace is reached, without consuming it; read_text does that.
    // The tag may come last, so fields met before it are stored as content, with no case yet known
    // to read them.
    bool object_text(json::TextReader& r, std::size_t& index, json::Content& rest,
                     json::Error& err) const {
        bool first = true;
        bool seen = false;
        json::Content::Map fields;
        for (;;) {
            const auto step = r.next_key(first, err);
            if (step == json::TextReader::Step::done) break;
            if (step == json::TextReader::Step::failed) return false;
            r.eat();
            std::string_view key;
            if (!r.parse_string(key, err)) return false;
            if (key == tag_) {
                // A second tag fails before its value is read.
                if (seen) {
                    err = json::duplicate_field(tag_);
                    return false;
                }
                seen = true;
                if (!r.parse_colon(err) || !tag_text(r, index, err)) return false;
                continue;
            }
            std::string owned(key);  // the view dies with the next string read
            json::Content value;
            if (!r.parse_colon(err) || !r.parse_content(value, err)) return false;
            fields.emplace_back(std::move(owned), std::move(value));
        }
        // Checked only after the last member, because the tag may stand anywhere. An empty object
        // ends up here too.
        if (!seen) {
            err = json::missing_field(tag_);
            return false;
        }
        rest = json::Content(std::move(fields));
        return true;
    }

    // Here the tag must be the first element, since an array has no key to find it by. What
    // follows is stored for the case, and a lone tag such as ["a"] leaves an empty sequence.
    bool array_text(json::TextReader& r, std::size_t& index, json::Content& rest,
                    json::Error& err) const {
        bool first = true;
        auto step = r.next_element(first, err);
        if (step == json::TextReader::Step::failed) return false;
        if (step == json::TextReader::Step::done) {
            err = json::missing_field(tag_);
            return false;
        }
        if (!tag_text(r, index, err)) return false;
        json::Content::Seq elements;
        for (;;) {
            step = r.next_element(first, err);
            if (step == json::TextReader::Step::done) break;
            if (step == json::TextReader::Step::failed) return false;
            if (!r.parse_content(elements.emplace_back(), err)) return false;
        }
        rest = json::Content(std::move(elements));
        return true;
    }

    // The named case from the held rest; its errors stay unpositioned.
    bool read_case(std::size_t index, const json::Content& rest, T& out, json::Error& err) const {
        return read_case_at(index, rest, out, err, std::index_sequence_for<Cases...>{});
    }

    template <std::size_t... I>
    bool read_case_at(std::size_t index, const json::Content& rest, T& out, json::Error& err,
                      std::index_sequence<I...>) const {
        bool ok = false;
        ((index == I ? (ok = read_one<I>(rest, out, err), true) : false) || ...);
        return ok;
    }

    template <std::size_t I>
    bool read_one(const json::Content& rest, T& out, json::Error& err) const {
        using Case = std::variant_alternative_t<I, Variant>;
        // The case is read into a local first, so a failed read leaves the variant in out as it
        // was. It is then placed by position rather than by type, which keeps two cases of the
        // same type apart.
        Case the_case{};
        if (!record::codec_of<Case>().read_content_raw(rest, &the_case, err)) return false;
        (out.*member_).template emplace<I>(std::move(the_case));
        return true;
    }

    // The wording of the error for a value that is neither object nor array, built once in the
    // constructor.
    std::string expected_;
    std::string_view tag_;
    Names names_;
    Variant T::*member_;
};

}  // namespace pemu::proto::tagged
