// Changing a dataset's columns: adding columns (computed from the rows by a
// function or by SQL expressions, or given by a stream of values) and
// altering columns (renaming, nullability, a new type). Existing data files
// are never rewritten in place: added and re-typed columns go into one new
// data file per fragment; the version is published by one commit.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pv/columnar/record_batch.h"
#include "pv/query/expr.h"
#include "pv/query/physical_expr.h"
#include "pv/query/stream.h"
#include "vexil/dataset/dataset.h"
#include "vexil/dataset/fragment/updater.h"

namespace vexil::dataset::schema_evolution {

namespace col = pv::columnar;
using pv::runtime::Task;
using vexil_core::Result;
using vexil_core::Status;

// Where a function's computation keeps its finished batches and fragments.
using ColumnCheckpointStore = fragment::UpdateCheckpointStore;

struct FromFunction {
  fragment::BatchMapper mapper;
  col::SchemaRef output_schema;
  // With a store, a later run of the same computation over the same
  // fragments skips what an interrupted run finished.
  fragment::UpdateCheckpointStorePtr checkpoint;
};
// (new column name, SQL expression over the existing columns), in order.
struct FromSql {
  std::vector<std::pair<std::string, std::string>> columns;
};
// One row per live row of the dataset, in dataset order: fragment after
// fragment, physical order within a fragment, deleted rows skipped.
struct FromStream {
  pv::query::SendableRecordBatchStream stream;
};
// The same from a synchronous reader, read on the blocking pool one batch
// at a time.
struct FromReader {
  std::unique_ptr<col::RecordBatchReader> reader;
};
using NewColumnSource = std::variant<FromFunction, FromSql, FromStream, FromReader>;

// A new column computed by an expression over the existing columns.
using ExpressionColumn = std::pair<std::string, pv::query::PhysicalExprRef>;

// The existing columns the new columns' expressions refer to, each once.
std::set<std::string> expression_input_columns(const std::vector<std::pair<std::string, pv::query::ExprRef>>& columns);
// One field per new column, in order: its name, the expression's type and
// its nullability over `input`; the first failure ends the step.
Result<col::Fields> expression_fields(const std::vector<ExpressionColumn>& columns, const col::Schema& input);
// One array per new column, in order, each as long as `batch` (a single
// value is repeated); the first failure ends the step.
Result<std::vector<col::ArrayRef>> evaluate_expression_columns(const std::vector<ExpressionColumn>& columns,
                                                               const col::RecordBatch& batch);
// Per field of `schema`, its ancestors' names and its own joined with ".".
std::vector<std::string> field_path_names(const vexil_core::datatypes::Schema& schema,
                                          const std::vector<const vexil_core::datatypes::Field*>& fields);

// Adds the columns to every row and commits a `Merge`. `read_columns`
// chooses what a function reads (absent: every column). On failure the
// handle is unchanged and no version is published.
Task<Status> add_columns(Dataset& dataset, NewColumnSource source,
                         std::optional<std::vector<std::string>> read_columns = std::nullopt,
                         std::optional<uint32_t> batch_size = std::nullopt);

// "Column {} already exists in the dataset" for the first clash.
Status check_new_column_names(const Dataset& dataset, const col::Schema& new_columns);

// The mapper of SQL columns: each expression evaluated over the batch.
fragment::BatchMapper sql_expression_batch_mapper(std::vector<std::pair<std::string, pv::query::PhysicalExprRef>> exprs,
                                                  col::SchemaRef output_schema);

// The mapper of type changes: for each (current, altered) pair, in order,
// the batch's column named like the current field cast to the altered
// field's type, under the altered field; a value that does not fit fails
// the batch. The result holds the altered columns only, in pair order.
fragment::BatchMapper cast_altered_columns(
    std::vector<std::pair<vexil_core::datatypes::Field, vexil_core::datatypes::Field>> columns);

struct ColumnChange {
  // Dotted path of the column.
  std::string path;
  std::optional<std::string> new_name;
  std::optional<bool> nullable;
  std::optional<col::DataType> data_type;
};
using ColumnAlteration = ColumnChange;

// Renames and nullability changes commit a `Project` and write no data; a
// new type rewrites the column into a new data file per fragment (the old
// one keeps its bytes, no longer referenced by the schema) and commits a
// `Merge`.
Task<Status> alter_columns(Dataset& dataset, std::vector<ColumnChange> changes);

}  // namespace vexil::dataset::schema_evolution

namespace vexil::dataset {

// Adding columns to the dataset a handle describes (the handle then shows
// the new version).
inline pv::runtime::Task<vexil_core::Status> add_dataset_columns(
    Dataset& dataset, schema_evolution::NewColumnSource source,
    std::optional<std::vector<std::string>> read_columns = std::nullopt,
    std::optional<uint32_t> batch_size = std::nullopt) {
  return schema_evolution::add_columns(dataset, std::move(source), std::move(read_columns), batch_size);
}

}  // namespace vexil::dataset
