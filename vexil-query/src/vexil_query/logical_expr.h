// Rewrites of logical expressions against the engine schema: literals
// compared with fields take the fields' types, and a bare regular-expression
// match used as a filter becomes a boolean condition.
#pragma once

#include <optional>

#include "pv/columnar/scalar.h"
#include "pv/columnar/types.h"
#include "pv/query/expr.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"

namespace vexil_query::logical_expr {

using pv::columnar::DataType;
using pv::columnar::ScalarValue;
using pv::query::ExprRef;

// `value` expressed in `target`, or nothing when the pairing is not one of
// the allowed conversions (exact integer ranges, integers to floats, float
// widths, the two string widths, date/time/timestamp units by exact
// factors, list casts in tolerant mode).
std::optional<ScalarValue> scalar_to_type(const ScalarValue& value, const DataType& target);

// The data type of the field that `e` refers to (a column, or a chain of
// "get_field" calls over one), or nothing. `arrow`, when given, is `schema`
// in the engine's terms: a top-level column's type is read from it as it
// stands instead of being worked out from the field.
std::optional<DataType> referenced_field_type(const pv::query::Expr& e, const vexil_core::datatypes::Schema& schema,
                                              const pv::columnar::Schema* arrow = nullptr);

// The literal `e` converted to `type`; InvalidInput when it does not convert.
vexil_core::Result<ExprRef> literal_as_type(const ExprRef& e, const DataType& type);

// Every literal of an operand tree (literals and binary expressions over
// them) converted to `type`; other nodes stay as they are. An operand of
// arithmetic that `type` cannot hold keeps its own type.
vexil_core::Result<ExprRef> coerce_operand_literals(const ExprRef& e, const DataType& type);

// Comparisons between a field and literals, and IN lists over a column, get
// their literals converted to the field's type; AND and OR are descended.
// Arithmetic between a field and a literal converts the literal when the
// field's type holds it (id + 1 stays in id's type) and otherwise leaves it
// to the query engine's coercion, which widens (id * 0.25 is a float), the
// same in filters, updates and new columns.
// `arrow` as for `referenced_field_type`.
vexil_core::Result<ExprRef> align_literal_types(const ExprRef& e, const vexil_core::datatypes::Schema& schema,
                                                const pv::columnar::Schema* arrow = nullptr);

// A filter whose top node is a "regexp_match" call becomes IS NOT NULL of it.
ExprRef regex_filter_to_boolean(const ExprRef& e);

}  // namespace vexil_query::logical_expr
