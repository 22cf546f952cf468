// A visitor made of several lambdas, for std::visit over a variant:
//   std::visit(pv::Overload{[](const A&) { ... }, [](const B&) { ... }}, v);
#pragma once

namespace pv {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace pv
