// Tables: the operations a caller can run on a table, their one
// implementation over a dataset, and the handle callers hold.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pv/base/debug.h"
#include "pv/columnar/record_batch.h"
#include "pv/columnar/types.h"
#include "pv/query/physical_expr.h"
#include "pv/query/plan.h"
#include "pv/query/stream.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/write/columns.h"
#include "vexildb/embeddings.h"
#include "vexildb/error.h"
#include "vexildb/index.h"
#include "vexildb/query.h"
#include "vexildb/write_params.h"

namespace vexil_io {
class StoreWrapper;
}
namespace vexil::dataset::optimize::remapping {
class IndexRemapperSource;
}

namespace vexildb {

class DatasetConsistencyWrapper;

template <class T>
using Task = pv::runtime::Task<T>;

// How long a read may trust the version it holds before looking for a
// newer one; none means it never looks.
using ConsistencyInterval = std::optional<std::chrono::nanoseconds>;

// "None", or the seconds in shortest form followed by "s" ("5s", "1.5s").
std::string interval_display(const ConsistencyInterval& interval);
// The debug form: None, or Some of the display text ("Some(1.5s)").
void interval_debug(pv::DebugWriter& w, const ConsistencyInterval& interval);

namespace table {

class NativeTable;

enum class AddDataMode : uint8_t { Append, Overwrite };

struct AddDataOptions {
  AddDataMode mode = AddDataMode::Append;
  // When given, the insert runs with these parameters, their mode included,
  // and `mode` is not looked at.
  std::optional<connection::WriteParams> write_params;
  // The registry whose functions compute the table's embedding columns;
  // without one the rows are written as they come.
  std::optional<EmbeddingRegistryRef> embedding_registry;
};

struct TableUpdate {
  std::optional<std::string> filter;
  // Pairs of column name and SQL expression of its new value.
  std::vector<std::pair<std::string, std::string>> columns;
};

// The values of new columns: computed by a function of the columns read or
// by SQL expressions over the existing columns, or given one row per live
// row, in table order, by a stream or a reader.
using NewColumnTransform = vexil::dataset::schema_evolution::NewColumnSource;

struct ColumnAlteration {
  std::string path;
  std::optional<std::string> rename;
  std::optional<bool> nullable;
  std::optional<pv::columnar::DataType> data_type;
};

struct MergeInsertRequest {
  std::vector<std::string> on_columns;
  bool update_matched = false;
  std::optional<std::string> update_condition;
  bool insert_unmatched = false;
  bool delete_unmatched_by_source = false;
  std::optional<std::string> delete_condition;
  std::shared_ptr<TableInterface> table;
};

struct CompactionOptions {
  uint64_t target_rows_per_fragment = 1024 * 1024;
  uint64_t max_rows_per_group = 1024;
  std::optional<uint64_t> max_bytes_per_file;
  bool materialize_deletions = true;
  float materialize_deletions_threshold = 0.1f;
  std::optional<uint32_t> num_threads;
  std::optional<uint64_t> batch_size;
};

struct CompactionMetrics {
  uint64_t fragments_removed = 0;
  uint64_t fragments_added = 0;
  uint64_t files_removed = 0;
  uint64_t files_added = 0;
};

struct RemovalStats {
  uint64_t bytes_removed = 0;
  uint64_t old_versions = 0;
};

// The options of bringing indexes up to the newest fragments, handed to
// the index optimisation as they are.
struct OptimizeOptions {
  // Vector indexes: how many of the newest segments to merge (0: none).
  uint32_t num_indices_to_merge = 1;
  // None: every index; a list (even an empty one): those indexes only.
  std::optional<std::vector<std::string>> index_names;
  void debug_fmt(pv::DebugWriter& w) const;
};

namespace optimize {
struct All {};
struct Compact {
  CompactionOptions options;
  // How the indexes over rewritten rows are rewritten; none: the engine's.
  std::shared_ptr<const vexil::dataset::optimize::remapping::IndexRemapperSource> remap_options;
};
struct PruneVersions {
  // Seconds and nanoseconds; none: seven days.
  std::optional<std::chrono::nanoseconds> age_limit;
  std::optional<bool> delete_unverified_files;
  std::optional<bool> error_if_tagged_old_versions;
};
struct OptimizeIndices {
  OptimizeOptions options;
};
}  // namespace optimize
using OptimizeRequest =
    std::variant<optimize::All, optimize::Compact, optimize::PruneVersions, optimize::OptimizeIndices>;

struct OptimizeResult {
  std::optional<CompactionMetrics> compaction_metrics;
  std::optional<RemovalStats> cleanup_stats;
};

struct VersionInfo {
  uint64_t version = 0;
  std::chrono::system_clock::time_point timestamp;
  std::map<std::string, std::string> metadata;
};

// Every operation a table offers, in a fixed order. The async operations
// do all their work when awaited.
class TableInterface : public std::enable_shared_from_this<TableInterface> {
 public:
  virtual ~TableInterface() = default;
  virtual std::string display() const = 0;
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;

  virtual std::any as_any() const = 0;
  virtual const NativeTable* as_native_table() const = 0;
  virtual const std::string& name() const = 0;
  virtual Task<Result<pv::columnar::SchemaRef>> schema() const = 0;
  virtual Task<Result<uint64_t>> count_rows(std::optional<std::string> filter) const = 0;
  virtual Task<Result<pv::query::ExecutionPlanRef>> plan_vector_query(VectorSearchQuery query,
                                                                      ExecutionOptions options) const = 0;
  virtual Task<Result<pv::query::SendableRecordBatchStream>> execute_plain_query(TableQuery query,
                                                                                 ExecutionOptions options) const = 0;
  // Builds the plan of the query and renders it; runs nothing.
  Task<Result<std::string>> explain_plan(VectorSearchQuery query, bool verbose) const;
  virtual Task<Result<void>> add(AddDataOptions options,
                                 std::unique_ptr<pv::columnar::RecordBatchReader> data) const = 0;
  virtual Task<Result<void>> delete_rows(std::string predicate) const = 0;
  virtual Task<Result<uint64_t>> update(TableUpdate request) const = 0;
  virtual Task<Result<void>> create_index(IndexRequest request) const = 0;
  virtual Task<Result<std::vector<IndexConfig>>> list_indices() const = 0;
  virtual Task<Result<std::optional<IndexStatistics>>> index_stats(std::string index_name) const = 0;
  virtual Task<Result<void>> merge_insert(MergeInsertRequest request,
                                          std::unique_ptr<pv::columnar::RecordBatchReader> data) const = 0;
  virtual Task<Result<OptimizeResult>> optimize(OptimizeRequest request) const = 0;
  virtual Task<Result<void>> add_columns(NewColumnTransform transform,
                                         std::optional<std::vector<std::string>> read_columns) const = 0;
  virtual Task<Result<void>> alter_columns(std::vector<ColumnAlteration> alterations) const = 0;
  virtual Task<Result<void>> drop_columns(std::vector<std::string> columns) const = 0;
  virtual Task<Result<uint64_t>> version() const = 0;
  virtual Task<Result<void>> checkout(uint64_t version) const = 0;
  virtual Task<Result<void>> checkout_latest() const = 0;
  virtual Task<Result<void>> restore() const = 0;
  virtual Task<Result<std::vector<VersionInfo>>> list_versions() const = 0;
  virtual Task<Result<TableSchemaDefinition>> schema_definition() const = 0;
  virtual const std::string& uri() const = 0;
};
using TableInterfaceRef = std::shared_ptr<const TableInterface>;

// A table stored as one dataset.
class NativeTable final : public TableInterface {
 public:
  NativeTable(std::string name, std::string uri, std::shared_ptr<DatasetConsistencyWrapper> dataset,
              ConsistencyInterval read_consistency_interval, std::optional<EmbeddingRegistryRef> registry,
              std::shared_ptr<const vexil_io::StoreWrapper> store_wrapper = nullptr);
  ~NativeTable() override;

  std::string display() const override;
  void debug_fmt(pv::DebugWriter& w) const override;
  std::any as_any() const override;
  const NativeTable* as_native_table() const override { return this; }
  const std::string& name() const override { return name_; }
  Task<Result<pv::columnar::SchemaRef>> schema() const override;
  Task<Result<uint64_t>> count_rows(std::optional<std::string> filter) const override;
  Task<Result<pv::query::ExecutionPlanRef>> plan_vector_query(VectorSearchQuery query,
                                                              ExecutionOptions options) const override;
  Task<Result<pv::query::SendableRecordBatchStream>> execute_plain_query(TableQuery query,
                                                                         ExecutionOptions options) const override;
  Task<Result<void>> add(AddDataOptions options, std::unique_ptr<pv::columnar::RecordBatchReader> data) const override;
  Task<Result<void>> delete_rows(std::string predicate) const override;
  Task<Result<uint64_t>> update(TableUpdate request) const override;
  Task<Result<void>> create_index(IndexRequest request) const override;
  Task<Result<std::vector<IndexConfig>>> list_indices() const override;
  Task<Result<std::optional<IndexStatistics>>> index_stats(std::string index_name) const override;
  Task<Result<void>> merge_insert(MergeInsertRequest request,
                                  std::unique_ptr<pv::columnar::RecordBatchReader> data) const override;
  Task<Result<OptimizeResult>> optimize(OptimizeRequest request) const override;
  Task<Result<void>> add_columns(NewColumnTransform transform,
                                 std::optional<std::vector<std::string>> read_columns) const override;
  Task<Result<void>> alter_columns(std::vector<ColumnAlteration> alterations) const override;
  Task<Result<void>> drop_columns(std::vector<std::string> columns) const override;
  Task<Result<uint64_t>> version() const override;
  Task<Result<void>> checkout(uint64_t version) const override;
  Task<Result<void>> checkout_latest() const override;
  Task<Result<void>> restore() const override;
  Task<Result<std::vector<VersionInfo>>> list_versions() const override;
  Task<Result<TableSchemaDefinition>> schema_definition() const override;
  const std::string& uri() const override { return uri_; }

  const std::shared_ptr<DatasetConsistencyWrapper>& dataset() const { return dataset_; }
  const ConsistencyInterval& read_consistency_interval() const { return read_consistency_interval_; }

 private:
  std::string name_;
  std::string uri_;
  std::shared_ptr<DatasetConsistencyWrapper> dataset_;
  ConsistencyInterval read_consistency_interval_;
  // The registry of the connection that opened or created the table; an
  // insert computes embeddings with the registry the insert brings.
  std::optional<EmbeddingRegistryRef> registry_;
  // The connection's store wrapper, set into the store parameters of writes.
  std::shared_ptr<const vexil_io::StoreWrapper> store_wrapper_;
};

// Infers the one vector column of a schema (of `dimension` when given).
Result<std::string> infer_vector_column(const pv::columnar::Schema& schema, std::optional<int32_t> dimension);

// The columns of `schema` projected as they stand: each the input column at
// its position, under its own name.
std::vector<std::pair<pv::query::PhysicalExprRef, std::string>> identity_projection(const pv::columnar::Schema& schema);

// The plan of one vector of a query of several: `query` is a copy of that
// query holding only this vector, planned by the table's own planner with
// the options the whole query was planned with.
Task<Result<pv::query::ExecutionPlanRef>> plan_query_for_vector(const TableInterface& table, VectorSearchQuery query,
                                                                ExecutionOptions options);

// The most vectors of one query whose plans are made at once.
inline constexpr size_t kVectorPlansInFlight = 16;

// The plan of a query of several vectors: each vector's query planned by
// `table` itself (at most kVectorPlansInFlight at once when a shared handle
// holds the table, else one after another), the plans joined by
// multi_vector_plan in the vectors' order. The first failure is returned.
Task<Result<pv::query::ExecutionPlanRef>> plan_multi_vector_query(const TableInterface& table, VectorSearchQuery query,
                                                                  ExecutionOptions options);

// Each plan under a projection of a leading "query_index" column (Int32,
// the plan's position counted from `position`) followed by `columns`, in
// the plans' order.
Result<std::vector<pv::query::ExecutionPlanRef>> add_query_index_column(
    std::vector<pv::query::ExecutionPlanRef> plans,
    const std::vector<std::pair<pv::query::PhysicalExprRef, std::string>>& columns, size_t position = 0);

// One plan over the plans of several query vectors: a leading "query_index"
// column (Int32) numbers the plan each row came from.
Result<pv::query::ExecutionPlanRef> multi_vector_plan(std::vector<pv::query::ExecutionPlanRef> plans);

}  // namespace table

// What callers hold: the table and the embedding registry its inserts use.
class Table {
 public:
  // A handle with a new, empty registry of its own.
  static Table make(std::shared_ptr<table::TableInterface> inner);
  Table(std::shared_ptr<table::TableInterface> inner, EmbeddingRegistryRef registry)
      : inner_(std::move(inner)), registry_(std::move(registry)) {}

  const std::shared_ptr<table::TableInterface>& inner() const { return inner_; }
  const EmbeddingRegistryRef& embedding_registry() const { return registry_; }
  const table::TableInterface* operator->() const { return inner_.get(); }
  const std::string& name() const { return inner_->name(); }
  std::string display() const { return inner_->display(); }

  Task<Result<pv::columnar::SchemaRef>> schema() const;
  Task<Result<void>> add(std::unique_ptr<pv::columnar::RecordBatchReader> data,
                         table::AddDataOptions options = {}) const;
  Task<Result<void>> delete_rows(std::string predicate) const;
  Task<Result<uint64_t>> count_rows(std::optional<std::string> filter = std::nullopt) const;
  Task<Result<pv::query::ExecutionPlanRef>> plan_vector_query(VectorSearchQuery query,
                                                              ExecutionOptions options = {}) const;
  // Plans and runs a vector query, gathering every batch.
  Task<Result<std::vector<pv::columnar::RecordBatch>>> vector_search(VectorSearchQuery query,
                                                                     ExecutionOptions options = {}) const;
  Task<Result<pv::query::SendableRecordBatchStream>> query(TableQuery query, ExecutionOptions options = {}) const;
  // A query of this table with the builder's defaults.
  query::Query query() const { return query::Query(inner_); }
  Task<Result<std::string>> explain_plan(VectorSearchQuery query, bool verbose) const;

 private:
  std::shared_ptr<table::TableInterface> inner_;
  EmbeddingRegistryRef registry_;
};

}  // namespace vexildb
