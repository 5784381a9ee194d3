#pragma once
// The codec of a keyed enumeration (the session status, the agent kind):
// read through one whole JSON value and written as one, so payload members
// come out sorted by key whichever writer runs. Unlike a plain value codec
// it places its own errors when read from text, so a keyed form read as a
// whole document still reports where reading stopped.

#include <expected>

#include "pemu/json/reader.hpp"
#include "pemu/record/codec.hpp"

namespace pemu::proto {

template <class T>
class KeyedCodec final : public record::TypedCodec<T> {
  public:
    using FromValue = std::expected<T, json::Error> (*)(const json::Value&);
    using ToValue = json::Value (*)(const T&);
    constexpr KeyedCodec(FromValue from, ToValue to) : from_(from), to_(to) {}

    bool read_text(json::TextReader& r, T& out, json::Error& err) const override {
        json::Value v;
        if (!record::detail::parse_value_text(r, v, err)) return false;
        if (read_value(v, out, err)) return true;
        r.fix_position(err);
        return false;
    }
    bool read_value(const json::Value& v, T& out, json::Error& err) const override {
        auto read = from_(v);
        if (!read) {
            err = std::move(read.error());
            return false;
        }
        out = std::move(*read);
        return true;
    }
    void write(json::Writer& w, const T& in) const override {
        record::detail::write_value(w, to_(in));
    }

  private:
    FromValue from_;
    ToValue to_;
};

}  // namespace pemu::proto
