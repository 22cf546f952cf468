/*
 * Builds record batches and derives new ones from them. try_new is the checked way in, and
 * from_struct_array and with_schema go through it because their schema and columns may disagree.
 * The other operations call the private constructor directly and rely on the batch they start from
 * being consistent. The row count is stored apart from the columns and passed along each time, so
 * a batch without columns still has a length.
 */
#include "pv/columnar/record_batch.h"

#include <fmt/format.h>

namespace pv::columnar {

Result<RecordBatch> RecordBatch::try_new(SchemaRef schema, std::vector<ArrayRef> columns,
                                         const RecordBatchOptions& options) {
  if (schema->num_fields() != columns.size())
    return pv::Err(Error::invalid_argument(fmt::format(
        "number of columns({}) must match number of fields({}) in schema", columns.size(), schema->num_fields())));
  int64_t rows;
  if (columns.empty()) {
    if (!options.row_count)
      return pv::Err(Error::invalid_argument("must either specify a row count or at least one column"));
    rows = *options.row_count;
  } else {
    // An explicit row count is not taken on trust: the loop below compares it with the length of
    // each column.
    rows = options.row_count.value_or(columns[0]->len());
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    const Field& f = schema->field(i);
    const auto& c = columns[i];
    // Must precede the other checks, which dereference the column.
    if (!c) return pv::Err(Error::invalid_argument(fmt::format("column {} is missing", i)));
    if (c->len() != rows)
      return pv::Err(Error::invalid_argument("all columns in a record batch must have the same length"));
    bool same = options.match_field_names ? c->type() == f.type() : c->type().equals_datatype(f.type());
    if (!same)
      return pv::Err(Error::invalid_argument(
          fmt::format("column types must match schema types, expected {} but found {} at column index {}",
                      f.type().to_string(), c->type().to_string(), i)));
    if (!f.nullable() && c->null_count() > 0)
      return pv::Err(Error::invalid_argument(
          fmt::format("Column '{}' is declared as non-nullable but contains null values", f.name())));
  }
  return RecordBatch(std::move(schema), std::move(columns), rows);
}

// Checks nothing: the caller must ensure that columns fit the schema and are num_rows long.
RecordBatch RecordBatch::new_unchecked(SchemaRef schema, std::vector<ArrayRef> columns, int64_t num_rows) {
  return RecordBatch(std::move(schema), std::move(columns), num_rows);
}

RecordBatch RecordBatch::new_empty(SchemaRef schema) {
  std::vector<ArrayRef> cols;
  // Built before the schema is moved into the result.
  for (const auto& f : schema->fields()) cols.push_back(new_empty_array(f->type()));
  return RecordBatch(std::move(schema), std::move(cols), 0);
}

Result<RecordBatch> RecordBatch::from_struct_array(const StructArray& s) {
  // A batch has nowhere to record that a whole row is null, so such a struct is refused instead of
  // losing that information.
  if (s.null_count() > 0)
    return pv::Err(
        Error::invalid_argument("Cannot convert nullable StructArray to RecordBatch, see StructArray documentation"));
  RecordBatchOptions opts;
  // Needed for a struct without fields, where try_new has no column to take the length from.
  opts.row_count = s.len();
  return try_new(Schema::make(s.fields()), s.columns(), opts);
}

ArrayRef RecordBatch::column_by_name(std::string_view name) const {
  auto i = schema_->index_of(name);
  return i ? columns_[*i] : nullptr;
}

// length becomes the new row count unchecked, also when there are no columns to slice.
RecordBatch RecordBatch::slice(int64_t offset, int64_t length) const {
  std::vector<ArrayRef> cols;
  cols.reserve(columns_.size());
  for (const auto& c : columns_) cols.push_back(c->slice(offset, length));
  return RecordBatch(schema_, std::move(cols), length);
}

Result<RecordBatch> RecordBatch::project(const std::vector<size_t>& indices) const {
  // Runs first because it reports out-of-range indices, which keeps the unchecked columns_[i]
  // below within bounds.
  auto schema = PV_TRY(schema_->project(indices));
  std::vector<ArrayRef> cols;
  for (size_t i : indices) cols.push_back(columns_[i]);
  // Keeping num_rows_ means that projecting to no columns still preserves the row count.
  return RecordBatch(std::make_shared<const Schema>(std::move(schema)), std::move(cols), num_rows_);
}

Result<RecordBatch> RecordBatch::with_schema(SchemaRef schema) const {
  RecordBatchOptions o;
  o.row_count = num_rows_;
  return try_new(std::move(schema), columns_, o);
}

// Creates a new schema object, so other holders of the old one see no change.
RecordBatch RecordBatch::with_schema_metadata(Metadata metadata) const {
  return RecordBatch(std::make_shared<const Schema>(schema_->with_metadata(std::move(metadata))), columns_, num_rows_);
}

RecordBatch RecordBatch::remove_column(size_t index) const {
  Fields fields = schema_->fields();
  std::vector<ArrayRef> cols = columns_;
  // Schema and columns are erased at the same position to stay paired. Both are copies, so this
  // batch is unchanged.
  fields.erase(fields.begin() + long(index));
  cols.erase(cols.begin() + long(index));
  return RecordBatch(std::make_shared<const Schema>(schema_->with_fields(std::move(fields))), std::move(cols),
                     num_rows_);
}

// No validity buffer is passed, so no row is null at struct level. Construction is unchecked and
// relies on each column having num_rows_ rows.
std::shared_ptr<StructArray> RecordBatch::to_struct_array() const {
  std::vector<ArrayData> children;
  for (const auto& c : columns_) children.push_back(c->data());
  return std::make_shared<StructArray>(
      ArrayData::new_unchecked(DataType::struct_(schema_->fields()), num_rows_, std::nullopt, {}, std::move(children)));
}

size_t RecordBatch::get_array_memory_size() const {
  size_t n = 0;
  // A plain sum, so an array used by two columns is counted twice.
  for (const auto& c : columns_) n += c->get_array_memory_size();
  return n;
}

bool operator==(const RecordBatch& a, const RecordBatch& b) {
  // Schemas are compared by content, not by pointer. The column count check also keeps the
  // b.columns_[i] access below in range.
  if (a.num_rows_ != b.num_rows_ || *a.schema_ != *b.schema_ || a.columns_.size() != b.columns_.size()) return false;
  for (size_t i = 0; i < a.columns_.size(); ++i)
    if (!array_equal(*a.columns_[i], *b.columns_[i])) return false;
  return true;
}

}  // namespace pv::columnar
