/*
 * Adds `expected`, `unexpected` and their helpers to namespace std when `<version>` does not
 * define `__cpp_lib_expected`. The general `expected` keeps a variant with the value at index 0
 * and the error at index 1, while the `void` form keeps an optional error that is empty on
 * success. `value()` checks the state and throws `bad_expected_access`; `*`, `->` and `error()`
 * leave that check to the caller. The chaining methods call their function for one state and carry
 * the other over into the result, so a failure passes through a chain of `and_then` and
 * `transform` calls untouched.
 */
#pragma once
// Fuzz configuration only. libFuzzer needs clang, and clang 14 cannot use
// the std::expected of g++ 12's library (it needs newer concepts support),
// so that build force-includes this header: a small std::expected with the
// members the tree uses, present only when the library has none.

#include <version>

#if !defined(__cpp_lib_expected)

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Marks a value as an error, so `expected` can tell the two apart even when `T` and `E` are the
// same type. The constructors are explicit, so a plain `E` does not turn into one unnoticed.
template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(const E& e) : e_(e) {}
  constexpr explicit unexpected(E&& e) : e_(std::move(e)) {}
  template <class... Args>
  constexpr explicit unexpected(in_place_t, Args&&... args) : e_(std::forward<Args>(args)...) {}
  constexpr const E& error() const& { return e_; }
  constexpr E& error() & { return e_; }
  constexpr E&& error() && { return std::move(e_); }
  friend constexpr bool operator==(const unexpected& a, const unexpected& b) { return a.e_ == b.e_; }

 private:
  E e_;
};
// Taking the argument by value makes arrays decay: `unexpected("bad")` holds a `const char*`, not
// a `char[4]`.
template <class E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Carries its own copy of the error out of `value()`. The text from `what()` is fixed, so a
// handler that needs the cause must catch this type and read `error()`.
template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E e) : e_(std::move(e)) {}
  const char* what() const noexcept override { return "bad expected access"; }
  const E& error() const& { return e_; }

 private:
  E e_;
};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, E>;

  // A default-constructed object is a success holding a value-initialised `T`, and exists only
  // when `T` has a default constructor.
  constexpr expected() requires is_default_constructible_v<T> : v_(in_place_index<0>) {}
  constexpr expected(const expected&) = default;
  constexpr expected(expected&&) = default;
  constexpr expected& operator=(const expected&) = default;
  constexpr expected& operator=(expected&&) = default;

  // Implicit, so a function can simply return its value. The constraints leave copies and the two
  // tag types to the other constructors, even when `T` could be built from anything.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
             !is_same_v<remove_cvref_t<U>, unexpect_t> && is_constructible_v<T, U>)
  constexpr expected(U&& v) : v_(in_place_index<0>, std::forward<U>(v)) {}
  // `G` may differ from `E`: an `unexpected<const char*>` can initialise an `expected` whose error
  // is a string.
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}
  template <class... Args>
  constexpr explicit expected(in_place_t, Args&&... args) : v_(in_place_index<0>, std::forward<Args>(args)...) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : v_(in_place_index<1>, std::forward<Args>(args)...) {}
  // Converts between different value and error types. Both branches build the whole variant, so
  // just the side that `o` really holds is read.
  template <class U, class G>
    requires(!is_same_v<expected<U, G>, expected> && is_constructible_v<T, const U&> &&
             is_constructible_v<E, const G&>)
  constexpr expected(const expected<U, G>& o)
      : v_(o.has_value() ? variant<T, E>(in_place_index<0>, *o) : variant<T, E>(in_place_index<1>, o.error())) {}

  // `U` defaults to `T` so that a braced list, which has no type to deduce, can be assigned too.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && is_constructible_v<T, U>)
  constexpr expected& operator=(U&& v) {
    // `emplace` destroys the old content before it builds the new, so `v` must not refer to
    // something inside this object.
    v_.template emplace<0>(std::forward<U>(v));
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    v_.template emplace<1>(u.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    v_.template emplace<1>(std::move(u).error());
    return *this;
  }
  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    return v_.template emplace<0>(std::forward<Args>(args)...);
  }

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // `get_if` yields null while an error is held, so `->` and `*` require a prior check of
  // `has_value()`.
  constexpr const T* operator->() const { return std::get_if<0>(&v_); }
  constexpr T* operator->() { return std::get_if<0>(&v_); }
  constexpr const T& operator*() const& { return *std::get_if<0>(&v_); }
  constexpr T& operator*() & { return *std::get_if<0>(&v_); }
  constexpr T&& operator*() && { return std::move(*std::get_if<0>(&v_)); }
  constexpr const T& value() const& {
    if (!has_value()) throw bad_expected_access<E>(error());
    return **this;
  }
  constexpr T& value() & {
    if (!has_value()) throw bad_expected_access<E>(error());
    return **this;
  }
  constexpr T&& value() && {
    if (!has_value()) throw bad_expected_access<E>(error());
    // `*this` is an lvalue even in an rvalue-qualified method, so the move has to be spelled out.
    return std::move(**this);
  }
  // Valid only while an error is held; on a success `get_if<1>` yields null.
  constexpr const E& error() const& { return *std::get_if<1>(&v_); }
  constexpr E& error() & { return *std::get_if<1>(&v_); }
  constexpr E&& error() && { return std::move(*std::get_if<1>(&v_)); }
  // The fallback is evaluated by the caller even when it is not needed. A held 3 with
  // `value_or(9)` gives 3; an error is dropped and gives 9.
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }
  template <class U>
  constexpr T value_or(U&& d) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(d));
  }

  // `f` must itself return an `expected`, whose error type can be built from `E`. On failure `f`
  // is not called and the error is copied into that type.
  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = remove_cvref_t<invoke_result_t<F, const T&>>;
    if (has_value()) return std::invoke(std::forward<F>(f), **this);
    return R(unexpect, error());
  }
  // Moves the value or the error onwards, which lets types that cannot be copied go through a
  // chain.
  template <class F>
  constexpr auto and_then(F&& f) && {
    using R = remove_cvref_t<invoke_result_t<F, T&&>>;
    if (has_value()) return std::invoke(std::forward<F>(f), std::move(**this));
    return R(unexpect, std::move(error()));
  }
  // Unlike `and_then`, `f` returns a plain result, which is wrapped here, so it cannot turn a
  // success into a failure except by throwing.
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = remove_cv_t<invoke_result_t<F, const T&>>;
    // A void result cannot be passed on as a value, so `f` is called for its effect and a bare
    // success is returned.
    if constexpr (is_void_v<U>) {
      if (has_value()) {
        std::invoke(std::forward<F>(f), **this);
        return expected<void, E>();
      }
      return expected<void, E>(unexpect, error());
    } else {
      if (has_value()) return expected<U, E>(in_place, std::invoke(std::forward<F>(f), **this));
      return expected<U, E>(unexpect, error());
    }
  }
  template <class F>
  constexpr auto transform(F&& f) && {
    using U = remove_cv_t<invoke_result_t<F, T&&>>;
    if constexpr (is_void_v<U>) {
      if (has_value()) {
        std::invoke(std::forward<F>(f), std::move(**this));
        return expected<void, E>();
      }
      return expected<void, E>(unexpect, std::move(error()));
    } else {
      if (has_value()) return expected<U, E>(in_place, std::invoke(std::forward<F>(f), std::move(**this)));
      return expected<U, E>(unexpect, std::move(error()));
    }
  }
  // The mirror of `and_then`: a value is copied across, and `f` gets the error and may return
  // either a replacement value or another error.
  template <class F>
  constexpr auto or_else(F&& f) const& {
    using R = remove_cvref_t<invoke_result_t<F, const E&>>;
    if (has_value()) return R(in_place, **this);
    return std::invoke(std::forward<F>(f), error());
  }
  // Keeps the value and changes just the error, whose new type is whatever `f` returns.
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = remove_cv_t<invoke_result_t<F, const E&>>;
    if (has_value()) return expected<T, G>(in_place, **this);
    return expected<T, G>(unexpect, std::invoke(std::forward<F>(f), error()));
  }

  template <class U, class G>
  friend constexpr bool operator==(const expected& a, const expected<U, G>& b) {
    // The states are compared first, so a value 1 and an error 1 are unequal and the side that is
    // not held is never read.
    if (a.has_value() != b.has_value()) return false;
    return a.has_value() ? *a == *b : a.error() == b.error();
  }
  // The constraint shuts out types with an `error_type`, so comparing two `expected` objects goes
  // to the overload above.
  template <class U>
    requires(!requires { typename remove_cvref_t<U>::error_type; })
  friend constexpr bool operator==(const expected& a, const U& v) {
    return a.has_value() && *a == v;
  }
  template <class G>
  friend constexpr bool operator==(const expected& a, const unexpected<G>& u) {
    return !a.has_value() && a.error() == u.error();
  }

 private:
  // Reached by index, never by type, which is why `T` and `E` may be the same.
  variant<T, E> v_;
};

// With no value to store, the functions given to `and_then` and `transform` take no arguments.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(in_place, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(in_place, std::move(u).error()) {}
  constexpr explicit expected(in_place_t) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : e_(in_place, std::forward<Args>(args)...) {}

  // Inverted on purpose: `e_` holds the error, so a filled optional means failure.
  constexpr bool has_value() const noexcept { return !e_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_value()) throw bad_expected_access<E>(error());
  }
  // Dropping the error is all it takes to become a success.
  constexpr void emplace() noexcept { e_.reset(); }
  constexpr const E& error() const& { return *e_; }
  constexpr E& error() & { return *e_; }
  constexpr E&& error() && { return std::move(*e_); }

  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = remove_cvref_t<invoke_result_t<F>>;
    if (has_value()) return std::invoke(std::forward<F>(f));
    return R(unexpect, error());
  }
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = remove_cv_t<invoke_result_t<F>>;
    if constexpr (is_void_v<U>) {
      if (has_value()) {
        std::invoke(std::forward<F>(f));
        return expected<void, E>();
      }
      return expected<void, E>(unexpect, error());
    } else {
      if (has_value()) return expected<U, E>(in_place, std::invoke(std::forward<F>(f)));
      return expected<U, E>(unexpect, error());
    }
  }
  template <class F>
  constexpr auto or_else(F&& f) const& {
    using R = remove_cvref_t<invoke_result_t<F, const E&>>;
    // `R` must be default-constructible as a success, since there is no value to hand over.
    if (has_value()) return R();
    return std::invoke(std::forward<F>(f), error());
  }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = remove_cv_t<invoke_result_t<F, const E&>>;
    if (has_value()) return expected<void, G>();
    return expected<void, G>(unexpect, std::invoke(std::forward<F>(f), error()));
  }

  friend constexpr bool operator==(const expected& a, const expected& b) {
    if (a.has_value() != b.has_value()) return false;
    // The states are equal by now, so two successes match at once and the errors are read only
    // when both exist.
    return a.has_value() || a.error() == b.error();
  }
  template <class G>
  friend constexpr bool operator==(const expected& a, const unexpected<G>& u) {
    return !a.has_value() && a.error() == u.error();
  }

 private:
  optional<E> e_;
};

}  // namespace std

#endif
