// The queries a table answers: a plain query (projection, filter, limit,
// offset, full-text search) and its vector form, and the table layer's own
// execution options.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/columnar/record_batch.h"
#include "pv/query/plan.h"
#include "pv/query/stream.h"
#include "pv/runtime/runtime.h"
#include "vexil_index/scalar/inverted.h"
#include "vexil_linalg/distance/distance_type.h"
#include "vexildb/error.h"

namespace vexildb {

namespace table {
class TableInterface;
}

using DistanceType = vexil_linalg::distance::DistanceType;

// A full-text search: the query text over some columns (all indexed text
// columns when empty). The scan's limit bounds the rows, not the query's.
using FullTextSearchQuery = vexil_index::scalar::inverted::FullTextSearchQuery;

namespace select {
struct All {};
struct Columns {
  std::vector<std::string> names;
};
// Pairs of output name and SQL expression.
struct Expressions {
  std::vector<std::pair<std::string, std::string>> exprs;
};
}  // namespace select
using SelectColumns = std::variant<select::All, select::Columns, select::Expressions>;

struct TableQuery {
  // A query is handed down by value through the table's layers; its moves
  // and its destruction are defined once, beside the table, rather than
  // spelled out at every layer it passes.
  TableQuery();
  TableQuery(const TableQuery&);
  TableQuery(TableQuery&&) noexcept;
  TableQuery& operator=(const TableQuery&);
  TableQuery& operator=(TableQuery&&) noexcept;
  ~TableQuery();

  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  std::optional<FullTextSearchQuery> full_text_search;
  SelectColumns select = select::All{};
  std::optional<std::string> filter;
  std::shared_ptr<table::TableInterface> table;
  bool fast_search = false;
  bool with_row_id = false;
  bool prefilter = false;
};

struct VectorSearchQuery {
  TableQuery base;
  std::optional<uint64_t> ef;
  std::vector<pv::columnar::ArrayRef> query_vectors;
  std::optional<std::string> column;
  std::optional<uint32_t> refine_factor;
  uint64_t nprobes = 20;
  bool use_index = true;
  std::optional<DistanceType> distance_type;

  // A vector query over `base` with the defaults above and no vector.
  static VectorSearchQuery from_query(TableQuery base);
  // A query for the nearest `k` rows to one 32-bit float vector.
  static VectorSearchQuery nearest_to(std::vector<float> vector, std::optional<uint64_t> k);
};

// Rows per batch the table asks its scans to produce.
struct ExecutionOptions {
  uint32_t max_batch_rows = 1024;
};

namespace query {

// A vector query made by the query builder: its nearest-neighbour request
// and the table it was made from.
class VectorQuery {
 public:
  explicit VectorQuery(VectorSearchQuery request) : request_(std::move(request)) {}

  // The most rows the search returns (its number of neighbours).
  VectorQuery& limit(uint64_t rows) {
    request_.base.limit = rows;
    return *this;
  }
  const VectorSearchQuery& request() const { return request_; }

  // Plans the query on its table with batches of 1,024 rows and runs the
  // plan: the nearest rows first, with the table's columns and `_distance`.
  pv::runtime::Task<Result<pv::query::SendableRecordBatchStream>> execute() const;

 private:
  VectorSearchQuery request_;
};

// A query of a table with the builder's defaults: 10 rows, no filter, every
// column.
class Query {
 public:
  explicit Query(std::shared_ptr<table::TableInterface> table);

  // The nearest-neighbour form of the query for one vector: the table
  // picks the vector column and the distance, nprobes 20, a vector index
  // may be used.
  Result<VectorQuery> nearest_to(std::span<const float> vector) const;
  const TableQuery& request() const { return request_; }

 private:
  TableQuery request_;
};

}  // namespace query

// Runs a plan from the table (partition 0 of a single-partition plan, or
// every partition one after the other) with the query engine's default
// options.
Result<pv::query::SendableRecordBatchStream> execute_plan(const pv::query::ExecutionPlanRef& plan);

// Runs a plan and gathers every batch it yields.
pv::runtime::Task<Result<std::vector<pv::columnar::RecordBatch>>> collect_plan(pv::query::ExecutionPlanRef plan);

}  // namespace vexildb
