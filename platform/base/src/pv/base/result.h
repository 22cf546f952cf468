// Result<T, E>: a value or an error, shaped like std::expected.
#pragma once

#include <cstdlib>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

namespace pv {

// The error side of a Result, as constructed by Err(e).
template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  // Lets a Result take the error out of a temporary by move.
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

// Decaying the type stores a plain copy of the argument: Err("x") holds a const char*, which then
// converts to an error type such as std::string.
template <class E>
Unexpected<std::decay_t<E>> Err(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// Called when value() or error() is asked of the wrong side: a programming
// error, never a recoverable condition.
[[noreturn]] void result_bad_access(const char* what) noexcept;

// Declared ahead of its definition so that is_result can be specialised on it.
template <class T, class E>
class [[nodiscard]] Result;

namespace detail {
// Matches the exact type only; a const or reference-qualified Result gives false, so strip those
// first.
template <class R>
struct is_result : std::false_type {};
template <class T, class E>
struct is_result<Result<T, E>> : std::true_type {};
}  // namespace detail

// Keeps the value at variant index 0 and the error at index 1. Access goes by index rather than by
// type, so T and E may be the same type. Moving a payload out does not change the side: a
// moved-from Result still reports what it held.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // A default-constructed Result is a success holding a value-initialised T, not an empty or
  // failed state.
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // Implicit, so a function can simply return its value. The default U = T lets a braced list
  // initialise T, and excluding Result itself leaves copies and moves to the ordinary
  // constructors.
  template <class U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result>) Result(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // Implicit, so that a returned Err(...) converts; G may differ from E as long as E can be built
  // from it.
  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  template <class... A>
  explicit Result(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // The check does not return on the wrong side, so the std::get after it finds its alternative.
  T& value() & {
    check_value();
    return std::get<0>(v_);
  }
  const T& value() const& {
    check_value();
    return std::get<0>(v_);
  }
  T&& value() && {
    check_value();
    return std::move(std::get<0>(v_));
  }
  E& error() & {
    check_error();
    return std::get<1>(v_);
  }
  const E& error() const& {
    check_error();
    return std::get<1>(v_);
  }
  E&& error() && {
    check_error();
    return std::move(std::get<1>(v_));
  }
  // Checked just like value(), unlike the dereference of std::expected, which is undefined on an
  // error.
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Copies the held value, so T must be copyable; the overload for temporaries below moves it out
  // instead. The fallback argument is evaluated by the caller even when it is not needed.
  template <class U>
  T value_or(U&& d) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(d));
  }
  template <class U>
  T value_or(U&& d) && {
    return has_value() ? std::move(std::get<0>(v_)) : static_cast<T>(std::forward<U>(d));
  }

  // f(T) -> Result<U, E>
  template <class F>
  auto and_then(F&& f) && {
    using R = std::invoke_result_t<F, T&&>;
    if (has_value()) return std::invoke(std::forward<F>(f), std::move(std::get<0>(v_)));
    // On an error f is not called and the error moves into the Result type that f returns, whose
    // error type must be constructible from E.
    return R(Err(std::move(std::get<1>(v_))));
  }
  template <class F>
  auto and_then(F&& f) const& {
    using R = std::invoke_result_t<F, const T&>;
    if (has_value()) return std::invoke(std::forward<F>(f), std::get<0>(v_));
    return R(Err(std::get<1>(v_)));
  }
  // f(T) -> U
  template <class F>
  auto transform(F&& f) && {
    using U = std::invoke_result_t<F, T&&>;
    // A callback returning void has no value to store, so success becomes an empty Result<void,
    // E>.
    if constexpr (std::is_void_v<U>) {
      if (!has_value()) return Result<void, E>(Err(std::move(std::get<1>(v_))));
      std::invoke(std::forward<F>(f), std::move(std::get<0>(v_)));
      return Result<void, E>();
    } else {
      if (!has_value()) return Result<U, E>(Err(std::move(std::get<1>(v_))));
      return Result<U, E>(std::invoke(std::forward<F>(f), std::move(std::get<0>(v_))));
    }
  }
  template <class F>
  auto transform(F&& f) const& {
    // Copies the whole Result and runs the overload for temporaries on the copy. T and E must both
    // be copyable, and f receives an rvalue of the copy, leaving this object unchanged.
    return Result(*this).transform(std::forward<F>(f));
  }
  // f(E) -> Result<T, G>
  template <class F>
  auto or_else(F&& f) && {
    using R = std::invoke_result_t<F, E&&>;
    // A success skips f and moves its value into the Result type that f returns, which must accept
    // a T.
    if (has_value()) return R(std::move(std::get<0>(v_)));
    return std::invoke(std::forward<F>(f), std::move(std::get<1>(v_)));
  }
  // f(E) -> G
  template <class F>
  auto transform_error(F&& f) && {
    using G = std::invoke_result_t<F, E&&>;
    if (has_value()) return Result<T, G>(std::move(std::get<0>(v_)));
    return Result<T, G>(Err(std::invoke(std::forward<F>(f), std::move(std::get<1>(v_)))));
  }

  // Compares the side first and then the payload, so a value and an error with equal contents
  // differ even when T and E are the same type.
  friend bool operator==(const Result& a, const Result& b) { return a.v_ == b.v_; }

 private:
  void check_value() const {
    if (!has_value()) result_bad_access("value() of an error Result");
  }
  void check_error() const {
    if (has_value()) result_bad_access("error() of a value Result");
  }
  std::variant<T, E> v_;
};

// Success without a value: std::monostate takes index 0, and the error stays at index 1. Callbacks
// for and_then and transform are called without arguments.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Unexpected<G> u) : e_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const noexcept { return e_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  // Returns nothing and serves only as the check, which also lets PV_TRY work on a Result<void,
  // E>.
  void value() const {
    if (!has_value()) result_bad_access("value() of an error Result");
  }
  E& error() & {
    check_error();
    return std::get<1>(e_);
  }
  const E& error() const& {
    check_error();
    return std::get<1>(e_);
  }
  E&& error() && {
    check_error();
    return std::move(std::get<1>(e_));
  }

  template <class F>
  auto and_then(F&& f) && {
    using R = std::invoke_result_t<F>;
    if (has_value()) return std::invoke(std::forward<F>(f));
    return R(Err(std::move(std::get<1>(e_))));
  }
  template <class F>
  auto transform(F&& f) && {
    using U = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<U>) {
      if (!has_value()) return Result<void, E>(Err(std::move(std::get<1>(e_))));
      std::invoke(std::forward<F>(f));
      return Result<void, E>();
    } else {
      if (!has_value()) return Result<U, E>(Err(std::move(std::get<1>(e_))));
      return Result<U, E>(std::invoke(std::forward<F>(f)));
    }
  }
  template <class F>
  auto or_else(F&& f) && {
    // Success carries no value to pass on, so the callback's Result type is default-constructed,
    // which for a Result<void, G> means success.
    if (has_value()) return std::invoke_result_t<F, E&&>();
    return std::invoke(std::forward<F>(f), std::move(std::get<1>(e_)));
  }
  template <class F>
  auto transform_error(F&& f) && {
    using G = std::invoke_result_t<F, E&&>;
    if (has_value()) return Result<void, G>();
    return Result<void, G>(Err(std::invoke(std::forward<F>(f), std::move(std::get<1>(e_)))));
  }

  friend bool operator==(const Result& a, const Result& b) { return a.e_ == b.e_; }

 private:
  void check_error() const {
    if (has_value()) result_bad_access("error() of a value Result");
  }
  std::variant<std::monostate, E> e_;
};

}  // namespace pv

// Propagation: `auto v = PV_TRY(f());` returns the error of f() from the
// enclosing function (converted to its error type), else yields the value.
// PV_CO_TRY is the same inside a coroutine.
#define PV_TRY(expr)                                                            \
  ({                                                                            \
    auto&& pv_try_r_ = (expr);                                                  \
    if (!pv_try_r_.has_value()) return ::pv::Err(std::move(pv_try_r_).error()); \
    std::move(pv_try_r_).value();                                               \
  })

// Separate from PV_TRY because a coroutine may not contain a plain return. Both rely on GNU
// statement expressions, whose last expression is the result, and both move from the Result, even
// from a named variable passed in.
#define PV_CO_TRY(expr)                                                            \
  ({                                                                               \
    auto&& pv_try_r_ = (expr);                                                     \
    if (!pv_try_r_.has_value()) co_return ::pv::Err(std::move(pv_try_r_).error()); \
    std::move(pv_try_r_).value();                                                  \
  })
