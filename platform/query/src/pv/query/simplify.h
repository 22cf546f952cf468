// Rewrites of logical expressions that keep their meaning: constant
// folding, boolean algebra, canonical forms, and folding of predicates that
// known facts about columns decide.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "pv/query/error.h"
#include "pv/query/expr.h"

namespace pv::query {

// What is known of a column over the rows an expression will see.
struct ColumnGuarantee {
  enum class Nulls { Always, Never, Maybe };
  Nulls nulls = Nulls::Maybe;
  // Inclusive bounds of the non-null values, both or neither.
  std::optional<columnar::ScalarValue> min;
  std::optional<columnar::ScalarValue> max;
};

struct SimplifyOptions {
  std::map<std::string, ColumnGuarantee, std::less<>> guarantees;
  int max_cycles = 3;
};

// Rules, applied bottom-up until nothing changes (at most `max_cycles`
// passes):
// - a subtree without columns is evaluated to a literal (a subtree whose
//   evaluation fails is kept, so the error shows when it runs);
// - x AND true = x, x AND false = false, x OR true = true, x OR false = x,
//   x AND x = x OR x = x;
// - NOT NOT x = x, and NOT of a comparison, a null or truth test, LIKE,
//   IN or BETWEEN becomes its negated form;
// - literal op column becomes column op' literal;
// - with guarantees: IS [NOT] NULL of a column that is always or never null
//   folds; a comparison of a column that is always null with a literal
//   folds to a null boolean; a comparison of a ranged column with a literal
//   that the range decides folds to TRUE or FALSE when the column is never
//   null, and, when it may be null, to a form that is null exactly on the
//   null rows ("NULL AND c IS NULL" for false, "NULL OR c IS NOT NULL"
//   for true).
QResult<ExprRef> simplify(const ExprRef& e, const SimplifyOptions& options = {});

}  // namespace pv::query
