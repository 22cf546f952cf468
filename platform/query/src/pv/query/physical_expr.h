// Physical expressions: logical expressions bound to a schema and evaluated
// over record batches with the columnar kernels. One compiled expression
// may run on many batches at once: what evaluation makes for later batches
// (an IN list's set) is made once, under a once-flag.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "pv/columnar/compute.h"
#include "pv/columnar/record_batch.h"
#include "pv/query/error.h"
#include "pv/query/expr.h"

namespace pv::query {

// An array, or one value standing for every row (held as a one-row array).
struct ColumnarValue {
  columnar::ArrayRef array;
  bool is_scalar = false;
  // The value as an array of `num_rows` rows.
  QResult<columnar::ArrayRef> into_array(int64_t num_rows) const;
};

class PhysicalExpr {
 public:
  virtual ~PhysicalExpr() = default;
  virtual QResult<ColumnarValue> evaluate(const columnar::RecordBatch& batch) const = 0;
  virtual const columnar::DataType& data_type() const = 0;
  virtual std::string to_string() const = 0;
  // Whether the value may be null over rows of `input` (the schema the
  // expression was bound to).
  virtual QResult<bool> nullable(const columnar::Schema& input) const { return true; }
  // A plain reference to an input column: its position and name.
  struct ColumnRef {
    size_t index;
    std::string_view name;
  };
  // The column referenced, for a plain column reference; nothing otherwise.
  virtual std::optional<ColumnRef> as_column() const { return std::nullopt; }
};
using PhysicalExprRef = std::shared_ptr<const PhysicalExpr>;

// Binds column names to positions in `schema` and checks operand types.
// Operands of comparisons and arithmetic of different types meet at one
// type: a literal that fits the other side's type exactly takes it;
// otherwise numbers widen (integers with floats compare as floats).
QResult<PhysicalExprRef> create_physical_expr(const Expr& expr, const columnar::Schema& schema);

// A plain reference to the column at `index` of `schema`, under that
// column's name: unlike a reference by name, it also tells apart columns
// that share one.
QResult<PhysicalExprRef> column_at(const columnar::Schema& schema, size_t index);

// The logical expression with the conversions that evaluation would apply
// made explicit: literals converted to their operand's type, casts around
// other operands (comparisons, arithmetic, BETWEEN, IN lists).
QResult<ExprRef> coerce_types(const ExprRef& expr, const columnar::Schema& schema);

// Evaluates a predicate to a boolean array over the batch's rows.
QResult<std::shared_ptr<const columnar::BooleanArray>> evaluate_predicate(const PhysicalExpr& expr,
                                                                          const columnar::RecordBatch& batch);

}  // namespace pv::query
