// UniqueFunction: a move-only std::function, for callables that own
// move-only state (coroutines, completion handlers, channel ends).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace pv::runtime {

// Hides a callable of arbitrary type behind a virtual call: the constructor moves or copies it
// into a heap-allocated Impl, and operator() reaches it through Base. Sole ownership by unique_ptr
// is what lets the callable be move-only.
template <class Sig>
class UniqueFunction;

template <class R, class... A>
class UniqueFunction<R(A...)> {
 public:
  UniqueFunction() = default;
  UniqueFunction(std::nullptr_t) {}
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, UniqueFunction> && std::is_invocable_r_v<R, std::decay_t<F>&, A...>)
      UniqueFunction(F&& f)
      : p_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Requires a non-empty function: after default construction, nullptr or a move, p_ is null.
  R operator()(A... a) { return p_->call(std::forward<A>(a)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(A... a) = 0;
  };
  template <class F>
  struct Impl final : Base {
    template <class G>
    explicit Impl(G&& g) : f(std::forward<G>(g)) {}
    // Calls f as an lvalue, so the callable is kept and can be called again.
    R call(A... a) override { return f(std::forward<A>(a)...); }
    F f;
  };
  std::unique_ptr<Base> p_;
};

}  // namespace pv::runtime
