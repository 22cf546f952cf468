// The flat index: one batch of (value, row address) pairs searched by
// evaluating the query against every row. It is the stored form of a B-tree
// page, and `FlatIndexMetadata` is the page codec the B-tree holds.
#pragma once

#include <memory>

#include "vexil_index/scalar/query.h"
#include "vexil_index/scalar/vexil_format.h"

namespace vexil_index::scalar::flat {

inline constexpr std::string_view kFlatDataFile = "data.vexil";

// The page codec of a B-tree index.
class SubIndexInterface {
 public:
  virtual ~SubIndexInterface() = default;
  virtual std::string debug() const = 0;
  // A chunk's columns 0 and 1 (by position) as a page.
  virtual Result<RecordBatch> encode_page(const RecordBatch& chunk) const = 0;
  virtual std::shared_ptr<const ScalarIndexInterface> open_page(RecordBatch page) const = 0;
  // The rows a page was built from.
  virtual RecordBatch page_rows(RecordBatch page) const = 0;
  virtual SchemaRef page_schema() const = 0;
  virtual Result<RecordBatch> remap_page(const RecordBatch& page, const RowAddrMapping& mapping) const = 0;
  virtual size_t size_of_children(SizeContext& ctx) const = 0;
};

class FlatIndexMetadata final : public SubIndexInterface {
 public:
  explicit FlatIndexMetadata(SchemaRef schema) : schema_(std::move(schema)) {}
  std::string debug() const override;
  Result<RecordBatch> encode_page(const RecordBatch& chunk) const override;
  std::shared_ptr<const ScalarIndexInterface> open_page(RecordBatch page) const override;
  RecordBatch page_rows(RecordBatch page) const override { return page; }
  SchemaRef page_schema() const override { return schema_; }
  Result<RecordBatch> remap_page(const RecordBatch& page, const RowAddrMapping& mapping) const override;
  size_t size_of_children(SizeContext& ctx) const override;

 private:
  SchemaRef schema_;
};

// {"values": value_type, nullable; "row_ids": UInt64, nullable}.
std::shared_ptr<const FlatIndexMetadata> flat_index_metadata_new(const DataType& value_type);

class FlatIndex final : public ScalarIndexInterface {
 public:
  explicit FlatIndex(RecordBatch data) : data_(std::move(data)), has_nulls_(data_.column(0)->null_count() > 0) {}
  const RecordBatch& data() const { return data_; }
  bool has_nulls() const { return has_nulls_; }

  std::string debug() const override;
  size_t total_size() const override;
  size_t size_of_children(SizeContext& ctx) const override;
  Result<std::shared_ptr<const VectorIndex>> as_vector_index() const override;
  Result<pv::json::Value> statistics() const override;
  IndexType index_type() const override { return IndexType::Scalar; }
  Task<Result<Roaring>> included_fragments() const override;
  Task<Result<RowIdTreeMap>> search(ScalarQueryRef query) const override;
  Task<Status> remap(const RowAddrMapping& mapping, std::shared_ptr<const IndexFileStore> dest) const override;
  Task<Status> update(SendableRecordBatchStream new_data, std::shared_ptr<const IndexFileStore> dest) const override;

 private:
  RecordBatch data_;
  bool has_nulls_;
};

// The search itself, synchronous.
Result<RowIdTreeMap> flat_index_search(const RecordBatch& data, bool has_nulls, const ScalarQueryInterface& query);
// A sargable query made ready, once, for the search of pages whose values
// ascend (nulls first), as a B-tree keeps them: the matching rows are found
// by binary search instead of a test of every row. `make` gives none when it
// does not apply (values other than plain numbers, bounds or items of
// another type, a query of another kind); `search` gives none for a page of
// another type or one that turns out not to ascend. The caller then searches
// row by row.
struct SortedPageQuery {
  enum class Kind { Lookup, Range };
  DataType type;
  Kind kind = Kind::Lookup;
  // Lookup: the items' keys, ascending, each once; whether null rows match.
  std::vector<uint64_t> keys;
  bool with_nulls = false;
  // Range: the bounds' keys.
  std::optional<uint64_t> lower, upper;
  bool lower_included = false, upper_included = false;

  static std::shared_ptr<const SortedPageQuery> make(const ScalarQueryInterface& query, const DataType& type);
  // The same made in `out` (a fresh one), for a caller that needs it only
  // while it looks: false where `make` gives none.
  static bool make_in(const SargableQuery& query, const DataType& type, SortedPageQuery& out);
  std::optional<Result<RowIdTreeMap>> search(const RecordBatch& page) const;
  // The key of a value of the page's type; none for a null or another type.
  std::optional<uint64_t> key_of(const ScalarValue& v) const;
  // The keys of a column of the page's type, in row order; none when a
  // value is null or the column has another type.
  std::optional<std::vector<uint64_t>> keys_of(const pv::columnar::Array& values) const;
  // Whether key `a` orders before key `b`.
  bool less(uint64_t a, uint64_t b) const;
  // The key as bits that order as plain unsigned numbers do (`less(a, b)`
  // exactly when `ordered(a) < ordered(b)`), and back.
  uint64_t ordered(uint64_t key) const;
  uint64_t from_ordered(uint64_t bits) const;
  // `keys_of`, each key `ordered`.
  std::optional<std::vector<uint64_t>> ordered_keys_of(const pv::columnar::Array& values) const;
  // The key as a number of the same order, to guess where a key lies
  // between two others.
  long double rank(uint64_t key) const;
};

// `SortedPageQuery` made for the page's values and run on it.
std::optional<Result<RowIdTreeMap>> sorted_page_search(const RecordBatch& page, const ScalarQueryInterface& query);
// Rows kept under the mapping, ids replaced.
Result<RecordBatch> remap_page_batch(const RecordBatch& page, const RowAddrMapping& mapping);
// The fragment id of every row address, in row order.
std::vector<uint32_t> collect_fragment_ids(const pv::columnar::UInt64Array& row_ids);
// Fragments holding at least one row of the batch (column 1).
Result<Roaring> flat_included_fragments(const RecordBatch& data);

}  // namespace vexil_index::scalar::flat
