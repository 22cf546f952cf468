// Checks that a text given as one SQL expression (an assignment value or a
// new column) is exactly one expression. The expression parser reads the
// text as the select item of a generated statement and stops after one
// statement, so "1 FROM other WHERE …" or "a, b" would otherwise be taken
// in part and the rest silently dropped.
#pragma once

#include <string_view>

#include "vexil_core/error.h"

namespace vexil::dataset::write {

// `InvalidInput` "Expression is not a single expression: {}" when the text
// holds, outside parentheses and brackets, a comma, a semicolon or a clause
// keyword, or when its brackets do not balance. Parsing such a text would
// silently drop what follows the first expression, and compute other
// values than the ones asked for.
vexil_core::Status check_single_expression(std::string_view text);

// The refusal of a condition or value text the planner refused: an
// `InvalidInput` whose source is the planner's error as it came, an
// `InvalidInput` of the planner's own included, so that a caller walking
// the sources meets the planner's error whatever its kind.
vexil_core::Error planner_refusal(vexil_core::Error planner_error,
                                  vexil_core::Location loc = vexil_core::Location::current());

}  // namespace vexil::dataset::write
