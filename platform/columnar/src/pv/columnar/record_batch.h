// Record batches: a schema and one column per field, all of one length.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "pv/columnar/array.h"

namespace pv::columnar {

struct RecordBatchOptions {
  // Checks that each column's type equals its field's (names and
  // metadata of nested fields included); off compares data types only.
  bool match_field_names = true;
  // Row count for a batch without columns (required then).
  std::optional<int64_t> row_count;
};

class RecordBatch {
 public:
  RecordBatch() : schema_(Schema::empty()) {}

  // Validates: one column per field ("number of columns(2) must match
  // number of fields(1) in schema"), equal lengths ("all columns in a record
  // batch must have the same length"), column types equal to field types
  // ("column types must match schema types, expected Int32 but found Utf8 at
  // column index 0"), and no null in a non-nullable field ("Column 'x' is
  // declared as non-nullable but contains null values"). All are
  // "Invalid argument error: ..." texts.
  static Result<RecordBatch> try_new(SchemaRef schema, std::vector<ArrayRef> columns,
                                     const RecordBatchOptions& options = {});
  static RecordBatch new_unchecked(SchemaRef schema, std::vector<ArrayRef> columns, int64_t num_rows);
  // A batch of no rows of the schema.
  static RecordBatch new_empty(SchemaRef schema);
  // The children of a struct array as columns (the struct's own nulls must
  // be absent).
  static Result<RecordBatch> from_struct_array(const StructArray& s);

  const SchemaRef& schema() const noexcept { return schema_; }
  int64_t num_rows() const noexcept { return num_rows_; }
  size_t num_columns() const noexcept { return columns_.size(); }
  const ArrayRef& column(size_t i) const { return columns_.at(i); }
  const std::vector<ArrayRef>& columns() const noexcept { return columns_; }
  // Null when no column has that name.
  ArrayRef column_by_name(std::string_view name) const;

  // Zero-copy [offset, offset + length); clamps nothing: the range must lie
  // in the batch.
  RecordBatch slice(int64_t offset, int64_t length) const;
  // Columns at the given positions (metadata kept); an out-of-range index is
  // "Schema error: project index 3 out of bounds, max field 2".
  Result<RecordBatch> project(const std::vector<size_t>& indices) const;
  // Same columns under another schema (validated).
  Result<RecordBatch> with_schema(SchemaRef schema) const;
  RecordBatch with_schema_metadata(Metadata metadata) const;
  // Removes the column at `index` (must exist).
  RecordBatch remove_column(size_t index) const;

  // The batch as a struct array (no struct-level nulls).
  std::shared_ptr<StructArray> to_struct_array() const;

  size_t get_array_memory_size() const;

  // Schema and column values.
  friend bool operator==(const RecordBatch& a, const RecordBatch& b);

 private:
  RecordBatch(SchemaRef s, std::vector<ArrayRef> c, int64_t n)
      : schema_(std::move(s)), columns_(std::move(c)), num_rows_(n) {}
  SchemaRef schema_;
  std::vector<ArrayRef> columns_;
  int64_t num_rows_ = 0;
};

// A source of record batches of one schema, read one after the other.
class RecordBatchReader {
 public:
  virtual ~RecordBatchReader() = default;
  virtual SchemaRef schema() const = 0;
  // The next batch, or nothing at the end.
  virtual Result<std::optional<RecordBatch>> next() = 0;
};

// Batches held in memory.
class VectorRecordBatchReader final : public RecordBatchReader {
 public:
  VectorRecordBatchReader(SchemaRef schema, std::vector<RecordBatch> batches)
      : schema_(std::move(schema)), batches_(std::move(batches)) {}
  SchemaRef schema() const override { return schema_; }
  Result<std::optional<RecordBatch>> next() override {
    if (pos_ >= batches_.size()) return std::optional<RecordBatch>();
    return std::optional<RecordBatch>(batches_[pos_++]);
  }

 private:
  SchemaRef schema_;
  std::vector<RecordBatch> batches_;
  size_t pos_ = 0;
};

}  // namespace pv::columnar
