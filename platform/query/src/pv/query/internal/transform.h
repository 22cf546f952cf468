// The bottom-up rewrite of a logical expression tree, for the library's
// own passes (library-internal): the rewrite is called directly, not
// through a std::function a node.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "pv/query/expr.h"

namespace pv::query::internal {

// Children first, then `f` on the node with its new children, for a
// rewrite that answers null to keep a node: a subtree kept whole comes back
// null too, so a walk over a tree the rewrite keeps
// copies no reference and builds nothing. Null when nothing changed, else
// the new tree.
template <class F>
ExprRef rewrite_up(const ExprRef& e, F& f) {
  if (!e) return nullptr;
  std::vector<ExprRef> args;
  for (size_t i = 0; i < e->args.size(); ++i) {
    ExprRef a = internal::rewrite_up(e->args[i], f);
    if (args.empty()) {
      if (!a) continue;
      args.reserve(e->args.size());
      args.assign(e->args.begin(), e->args.begin() + ptrdiff_t(i));
    }
    args.push_back(a ? std::move(a) : e->args[i]);
  }
  if (args.empty()) return f(e);
  auto copy = std::make_shared<Expr>(*e);
  copy->args = std::move(args);
  ExprRef out = f(copy);
  return out ? out : ExprRef(std::move(copy));
}

// As `transform_up`: children first, then `f` on the node with its new
// children; a subtree `f` keeps is shared, not copied.
template <class F>
ExprRef transform_up(const ExprRef& e, F& f) {
  auto changed = [&f](const ExprRef& n) -> ExprRef {
    ExprRef r = f(n);
    return r == n ? nullptr : r;
  };
  ExprRef out = internal::rewrite_up(e, changed);
  return out ? out : e;
}

}  // namespace pv::query::internal
