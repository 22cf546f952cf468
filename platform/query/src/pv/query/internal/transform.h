// The bottom-up rewrite of a logical expression tree, for the library's
// own passes (library-internal): the rewrite is called directly, not
// through a std::function a node.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "pv/query/expr.h"

namespace pv::query::internal {

// As `transform_up`: children first, then `f` on the node with its new
// children; a subtree `f` keeps is shared, not copied.
template <class F>
ExprRef transform_up(const ExprRef& e, F& f) {
  if (!e) return e;
  // The operands are copied only from the first one that changed: a tree
  // the function keeps is walked without building a list a node.
  std::vector<ExprRef> args;
  for (size_t i = 0; i < e->args.size(); ++i) {
    ExprRef a = internal::transform_up(e->args[i], f);
    if (args.empty()) {
      if (a == e->args[i]) continue;
      args.reserve(e->args.size());
      args.assign(e->args.begin(), e->args.begin() + ptrdiff_t(i));
    }
    args.push_back(std::move(a));
  }
  if (args.empty()) return f(e);
  auto copy = std::make_shared<Expr>(*e);
  copy->args = std::move(args);
  return f(copy);
}

// The same walk for a rewrite that answers null to keep a node: a subtree
// kept whole comes back null too, so a walk over a tree the rewrite keeps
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

}  // namespace pv::query::internal
