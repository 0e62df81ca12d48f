// Either a value or an error of a layer's own error type. Each layer names its result type
// from this one template, so no exception has to cross a layer's interface.
#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace halvesta {

// `no_error` is what err() gives for a held value (callers ask only after !ok()).
template <class T, class E, E no_error>
class [[nodiscard]] value_or_error {
public:
    value_or_error(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    value_or_error(E e) : v_(e) {}                     // NOLINT(google-explicit-constructor)

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    E err() const noexcept { return ok() ? no_error : std::get<1>(v_); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, E> v_;
};

// Success or an error, for operations without a value; `fallback` is the error reported when
// none was recorded.
template <class E, E fallback>
class [[nodiscard]] status_or_error {
public:
    status_or_error() noexcept = default;
    status_or_error(E e) noexcept : e_(e) {}  // NOLINT(google-explicit-constructor)
    bool ok() const noexcept { return !e_; }
    explicit operator bool() const noexcept { return ok(); }
    E err() const noexcept { return e_.value_or(fallback); }

private:
    std::optional<E> e_;
};

}  // namespace halvesta
