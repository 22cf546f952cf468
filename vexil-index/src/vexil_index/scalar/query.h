// The vocabulary shared by every scalar index and its users: index types,
// the two query types (sargable and label-list), and the interfaces of
// opened indexes and of training input.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <roaring/roaring.hh>

#include "pv/columnar/compute.h"
#include "pv/columnar/scalar.h"
#include "pv/json/value.h"
#include "pv/query/expr.h"
#include "pv/query/stream.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_core/utils/mask.h"
#include "vexil_index/scalar/inverted.h"

namespace vexil_index::scalar {

template <class T = void>
using Task = pv::runtime::Task<T>;
using pv::columnar::DataType;
using pv::columnar::RecordBatch;
using pv::columnar::ScalarValue;
using pv::columnar::SchemaRef;
using pv::query::ExprRef;
using pv::query::SendableRecordBatchStream;
using vexil_core::Result;
using vexil_core::Status;
using vexil_core::utils::mask::RowIdMask;
using vexil_core::utils::mask::RowIdTreeMap;

// ---------------------------------------------------------------------------
// Index types

enum class IndexType : uint8_t {
  Scalar = 0,
  BTree = 1,
  Bitmap = 2,
  LabelList = 3,
  Inverted = 4,
  Vector = 100,
  IvfFlat = 101,
  IvfSq = 102,
  IvfPq = 103,
  IvfHnswSq = 104,
  IvfHnswPq = 105,
};

// "BTree", "Bitmap", "LabelList", "Inverted", "IVF_PQ", "IVF_FLAT", ...
std::string_view index_type_display_name(IndexType t);
// "Scalar", "BTree", ..., "IvfHnswPq".
std::string_view index_type_variant_name(IndexType t);
// The type of a discriminant, when it names one.
std::optional<IndexType> index_type_from_u8(uint8_t v);

enum class ScalarIndexKind : uint8_t { BTree = 0, Bitmap = 1, LabelList = 2, Inverted = 3 };

// Scalar and BTree open as a B-tree; vector types are refused with
// "Index type <variant> is not a scalar index".
Result<ScalarIndexKind> scalar_index_kind_from_index_type(IndexType t);

// ---------------------------------------------------------------------------
// Queries

struct Included {
  ScalarValue value;
};
struct Excluded {
  ScalarValue value;
};
struct Unbounded {};
using Bound = std::variant<Included, Excluded, Unbounded>;

// The value of a bounded end, or nothing for Unbounded.
const ScalarValue* bound_value(const Bound& b);

// The interface of a query whose type its holder does not know.
class ScalarQueryInterface {
 public:
  virtual ~ScalarQueryInterface() = default;
  // Variant name and payload.
  virtual std::string debug() const = 0;
  // The query written against `column`.
  virtual std::string format(std::string_view column) const = 0;
  // The query as a filter expression over the unqualified column.
  virtual ExprRef to_expression(std::string column) const = 0;
  // True only for a query of the same type that is equal to this one.
  virtual bool equals(const ScalarQueryInterface& other) const = 0;
};
using ScalarQueryRef = std::shared_ptr<const ScalarQueryInterface>;

// Downcast of a query held through the interface.
template <class Q>
const Q* query_cast(const ScalarQueryInterface& q) {
  return dynamic_cast<const Q*>(&q);
}

// The query answered by the B-tree, bitmap and flat indexes.
class SargableQuery final : public ScalarQueryInterface {
 public:
  struct Range {
    Bound lower;
    Bound upper;
  };
  struct IsIn {
    std::vector<ScalarValue> values;
    // The values made ready to test index pages against, made by the first
    // search that tests a page and shared by copies of the query; null when
    // they do not form one list of one type. Searches that find the values
    // by their order never make it.
    const pv::columnar::InListSet* set() const;
    struct Made;
    std::shared_ptr<Made> made;
  };
  struct Equals {
    ScalarValue value;
  };
  struct FullTextSearch {
    inverted::FullTextSearchQuery query;
  };
  struct IsNull {};
  using Variant = std::variant<Range, IsIn, Equals, FullTextSearch, IsNull>;

  explicit SargableQuery(Variant v) : v_(std::move(v)) {}
  static ScalarQueryRef range(Bound lower, Bound upper) {
    return std::make_shared<SargableQuery>(Range{std::move(lower), std::move(upper)});
  }
  static ScalarQueryRef is_in(std::vector<ScalarValue> values);
  static ScalarQueryRef equals_value(ScalarValue v) { return std::make_shared<SargableQuery>(Equals{std::move(v)}); }
  static ScalarQueryRef is_null() { return std::make_shared<SargableQuery>(IsNull{}); }
  static ScalarQueryRef full_text(inverted::FullTextSearchQuery q) {
    return std::make_shared<SargableQuery>(FullTextSearch{std::move(q)});
  }

  const Variant& variant() const noexcept { return v_; }

  std::string debug() const override;
  std::string format(std::string_view column) const override;
  // A full-text query has no expression form: it becomes `column LIKE text`
  // here, which callers must not use as a filter (see the expression layer,
  // which refuses it).
  ExprRef to_expression(std::string column) const override;
  bool equals(const ScalarQueryInterface& other) const override;

 private:
  Variant v_;
};

// The query answered by the label-list index.
class LabelListQuery final : public ScalarQueryInterface {
 public:
  struct HasAllLabels {
    std::vector<ScalarValue> labels;
  };
  struct HasAnyLabel {
    std::vector<ScalarValue> labels;
  };
  using Variant = std::variant<HasAllLabels, HasAnyLabel>;

  explicit LabelListQuery(Variant v) : v_(std::move(v)) {}
  static ScalarQueryRef has_all(std::vector<ScalarValue> labels) {
    return std::make_shared<LabelListQuery>(HasAllLabels{std::move(labels)});
  }
  static ScalarQueryRef has_any(std::vector<ScalarValue> labels) {
    return std::make_shared<LabelListQuery>(HasAnyLabel{std::move(labels)});
  }

  const Variant& variant() const noexcept { return v_; }
  const std::vector<ScalarValue>& labels() const;

  std::string debug() const override;
  std::string format(std::string_view column) const override;
  ExprRef to_expression(std::string column) const override;
  bool equals(const ScalarQueryInterface& other) const override;

 private:
  Variant v_;
};

// Values of one type as one array, in order; an empty list cannot be
// turned into an array ("Empty iterator passed to ScalarValue::iter_to_array").
Result<pv::columnar::ArrayRef> scalars_to_array(const std::vector<ScalarValue>& values);

// ---------------------------------------------------------------------------
// Indexes

// Remembers which shared blocks a measurement already counted.
class SizeContext {
 public:
  // True the first time `p` is offered.
  bool first_visit(const void* p) { return p != nullptr && seen_.insert(p).second; }

 private:
  std::unordered_set<const void*> seen_;
};

class IndexFileStore;
}  // namespace vexil_index::scalar

namespace vexil_index::vector {
class VectorIndexInterface;
}  // namespace vexil_index::vector

namespace vexil_index::scalar {
using VectorIndex = vector::VectorIndexInterface;

class IndexInterface {
 public:
  virtual ~IndexInterface() = default;
  virtual std::string debug() const = 0;
  // Own record plus size_of_children of a fresh measurement.
  virtual size_t total_size() const = 0;
  virtual size_t size_of_children(SizeContext& ctx) const = 0;
  // Every scalar kind refuses.
  virtual Result<std::shared_ptr<const VectorIndex>> as_vector_index() const = 0;
  virtual Result<pv::json::Value> statistics() const = 0;
  virtual IndexType index_type() const = 0;
  virtual Task<Result<Roaring>> included_fragments() const = 0;
};

// Old row address -> new address (moved) or nothing (deleted); addresses
// that are absent did not change.
using RowAddrMapping = std::unordered_map<uint64_t, std::optional<uint64_t>>;

class ScalarIndexInterface : public IndexInterface {
 public:
  // The exact set of row addresses whose value satisfies the query.
  virtual Task<Result<RowIdTreeMap>> search(ScalarQueryRef query) const = 0;
  // The row addresses `search` gives, ascending and each once, listed
  // without the set made; none when the index cannot list them so (the
  // caller then lists what `search` gives).
  virtual Task<Result<std::optional<std::vector<uint64_t>>>> search_addresses(ScalarQueryRef query) const;
  // The row addresses `search_addresses` lists, found here when everything
  // the search reads is already in memory; none when it must wait or cannot
  // list them so (the caller then asks `search_addresses`). None by default.
  virtual std::optional<Result<std::vector<uint64_t>>> search_addresses_at_once(
      const ScalarQueryInterface& query) const {
    (void)query;
    return std::nullopt;
  }
  // An estimate of the rows the query selects, worked out from what the
  // index keeps in memory (no page is read); none when it cannot tell.
  virtual std::optional<uint64_t> estimated_rows(const ScalarQueryInterface& query) const {
    (void)query;
    return std::nullopt;
  }
  // Where a count is asked: the fragments counted (ascending ids), the rows
  // left out (deleted rows, rows of fragments gone from the version; null
  // when there are none), and whether every fragment the index covers is
  // among those counted.
  struct CountScope {
    std::span<const uint32_t> fragments;
    const RowIdTreeMap* blocked = nullptr;
    bool covers_index = false;
  };
  // The number of rows the query selects within `scope`, counted without
  // building the set of rows; none when the index cannot count so (the
  // caller then counts what `search` gives). The caller awaits at once, so
  // the scope's views outlive the task.
  virtual Task<Result<std::optional<uint64_t>>> count_rows(ScalarQueryRef query, CountScope scope) const;
  // Writes the index under the mapping into `dest`.
  virtual Task<Status> remap(const RowAddrMapping& mapping, std::shared_ptr<const IndexFileStore> dest) const = 0;
  // Writes the index over its rows and `new_data` (values, then row
  // addresses) into `dest`.
  virtual Task<Status> update(SendableRecordBatchStream new_data, std::shared_ptr<const IndexFileStore> dest) const = 0;
};
using ScalarIndexRef = std::shared_ptr<const ScalarIndexInterface>;

// The input of training: batches with the values first and the row
// addresses (UInt64) second, in chunks of at most `chunk_size` rows.
class TrainingFeed {
 public:
  virtual ~TrainingFeed() = default;
  // Ascending by value, nulls first.
  virtual Task<Result<SendableRecordBatchStream>> sorted_chunks(uint32_t chunk_size) = 0;
  // In no particular order.
  virtual Task<Result<SendableRecordBatchStream>> unsorted_chunks(uint32_t chunk_size) = 0;
};

// A feed over batches held in memory; `sorted_chunks` sorts them unless
// they are `already_sorted`.
std::unique_ptr<TrainingFeed> batches_training_feed(SchemaRef schema, std::vector<RecordBatch> batches,
                                                    bool already_sorted = false);

// Errors of the kinds the indexes raise, with a text message.
vexil_core::Error not_supported(std::string_view message, vexil_core::Location loc = vexil_core::Location::current());
vexil_core::Error invalid_input(std::string_view message, vexil_core::Location loc = vexil_core::Location::current());

}  // namespace vexil_index::scalar
