#pragma once
// A value or the error that stopped it, which the caller cannot ignore:
// std::expected with [[nodiscard]] on the type, so every function that
// returns one warns (and under -Werror fails to build) when its result is
// dropped. A result dropped on purpose is cast to void with a comment that
// says why.

#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

namespace pemu::platform {

template <class T, class E>
class Expected;

namespace expected_detail {

// std::expected for an Expected, anything else unchanged, so a chained
// function may return either form.
template <class X>
struct plain {
    using type = X;
};
template <class T, class E>
struct plain<Expected<T, E>> {
    using type = std::expected<T, E>;
};
template <class X>
using plain_t = typename plain<std::remove_cvref_t<X>>::type;

template <class X>
inline constexpr bool is_result_v = false;
template <class T, class E>
inline constexpr bool is_result_v<Expected<T, E>> = true;
template <class T, class E>
inline constexpr bool is_result_v<std::expected<T, E>> = true;
template <class E>
inline constexpr bool is_result_v<std::unexpected<E>> = true;

template <class X>
struct must_use;
template <class T, class E>
struct must_use<std::expected<T, E>> {
    using type = Expected<T, E>;
};
template <class X>
using must_use_t = typename must_use<std::remove_cvref_t<X>>::type;

}  // namespace expected_detail

template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
public:
    using base_type = std::expected<T, E>;
    using base_type::base_type;

    constexpr Expected() = default;
    constexpr Expected(const base_type& other) : base_type(other) {}  // NOLINT: widening
    constexpr Expected(base_type&& other) : base_type(std::move(other)) {}  // NOLINT: widening

    // Comparisons. The standard's own take a derived result for a value or
    // convert one side, which makes them ambiguous or recursive here; these
    // match exactly. Templates where a plain parameter would invite
    // conversions.
    template <class Other>
        requires std::is_same_v<Other, Expected>
    friend constexpr bool operator==(const Expected& a, const Other& b) {
        return static_cast<const base_type&>(a) == static_cast<const base_type&>(b);
    }
    friend constexpr bool operator==(const Expected& a, const base_type& b) {
        return static_cast<const base_type&>(a) == b;
    }
    template <class G>
    friend constexpr bool operator==(const Expected& a, const std::unexpected<G>& b) {
        return !a.has_value() && a.error() == b.error();
    }
    template <class U>
        requires(!expected_detail::is_result_v<U> && !std::is_void_v<T>)
    friend constexpr bool operator==(const Expected& a, const U& value) {
        return a.has_value() && *a == value;
    }

    // The monadic members of the newer standard library (this one has none),
    // taking functions that return either form and giving must-use results.
    template <class F>
    constexpr auto and_then(F&& f) & {
        return bind(static_cast<base_type&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto and_then(F&& f) const& {
        return bind(static_cast<const base_type&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto and_then(F&& f) && {
        return bind(static_cast<base_type&&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto or_else(F&& f) & {
        return recover(static_cast<base_type&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto or_else(F&& f) const& {
        return recover(static_cast<const base_type&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto or_else(F&& f) && {
        return recover(static_cast<base_type&&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto transform(F&& f) & {
        return map_value(static_cast<base_type&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto transform(F&& f) const& {
        return map_value(static_cast<const base_type&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto transform(F&& f) && {
        return map_value(static_cast<base_type&&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto transform_error(F&& f) & {
        return map_error(static_cast<base_type&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto transform_error(F&& f) const& {
        return map_error(static_cast<const base_type&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto transform_error(F&& f) && {
        return map_error(static_cast<base_type&&>(*this), std::forward<F>(f));
    }

private:
    // f applied to the value (nothing for a void value).
    template <class B, class F>
    static constexpr decltype(auto) on_value(B&& self, F&& f) {
        if constexpr (std::is_void_v<T>) {
            return std::invoke(std::forward<F>(f));
        } else {
            return std::invoke(std::forward<F>(f), *std::forward<B>(self));
        }
    }

    template <class B, class F>
    static constexpr auto bind(B&& self, F&& f) {
        using Out = expected_detail::must_use_t<expected_detail::plain_t<
            decltype(on_value(std::declval<B>(), std::declval<F>()))>>;
        if (self.has_value()) return Out(on_value(std::forward<B>(self), std::forward<F>(f)));
        return Out(std::unexpect, std::forward<B>(self).error());
    }

    template <class B, class F>
    static constexpr auto recover(B&& self, F&& f) {
        using Out = expected_detail::must_use_t<expected_detail::plain_t<
            std::invoke_result_t<F, decltype(std::declval<B>().error())>>>;
        if (!self.has_value()) {
            return Out(std::invoke(std::forward<F>(f), std::forward<B>(self).error()));
        }
        if constexpr (std::is_void_v<T>) {
            return Out();
        } else {
            return Out(std::in_place, *std::forward<B>(self));
        }
    }

    template <class B, class F>
    static constexpr auto map_value(B&& self, F&& f) {
        using U = std::remove_cvref_t<decltype(on_value(std::declval<B>(), std::declval<F>()))>;
        using Out = Expected<U, E>;
        if (!self.has_value()) return Out(std::unexpect, std::forward<B>(self).error());
        if constexpr (std::is_void_v<U>) {
            on_value(std::forward<B>(self), std::forward<F>(f));
            return Out();
        } else {
            return Out(std::in_place, on_value(std::forward<B>(self), std::forward<F>(f)));
        }
    }

    template <class B, class F>
    static constexpr auto map_error(B&& self, F&& f) {
        using G = std::remove_cvref_t<std::invoke_result_t<F, decltype(std::declval<B>().error())>>;
        using Out = Expected<T, G>;
        if (!self.has_value()) {
            return Out(std::unexpect, std::invoke(std::forward<F>(f), std::forward<B>(self).error()));
        }
        if constexpr (std::is_void_v<T>) {
            return Out();
        } else {
            return Out(std::in_place, *std::forward<B>(self));
        }
    }
};

}  // namespace pemu::platform
