// Full-text search nodes: the indexed search of each queried column's
// inverted index under the search's prefilter, and the brute-force scoring
// of rows no index covers yet. Both yield `_rowid` and `_score`; merging
// columns, ordering and limits are left to the plan above them.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pv/base/debug.h"
#include "pv/query/plan.h"
#include "vexil/io/exec/index_access.h"
#include "vexil/io/exec/source.h"
#include "vexil/io/exec/utils.h"
#include "vexil_index/scalar/inverted.h"

namespace vexil::io::exec::fts {

using vexil_index::scalar::inverted::FullTextSearchQuery;

// The entries of one column's inverted index, held once and shared by
// every plan that searches them (a plan copies no entry).
class IndexEntries {
 public:
  IndexEntries() = default;
  IndexEntries(std::vector<IndexMetadata> entries);
  IndexEntries(std::initializer_list<IndexMetadata> entries) : IndexEntries(std::vector<IndexMetadata>(entries)) {}

  const std::vector<IndexMetadata>& get() const noexcept;
  // The uuid, as text, of the first entry (empty without one).
  const std::string& first_uuid() const noexcept;
  bool empty() const noexcept { return get().empty(); }
  size_t size() const noexcept { return get().size(); }
  const IndexMetadata& operator[](size_t i) const { return get()[i]; }

 private:
  struct Held;
  std::shared_ptr<const Held> held_;
};

// Column name and the entries of its inverted index (the first is searched).
using ColumnIndices = std::vector<std::pair<std::string, IndexEntries>>;

struct FlatColumnInput {
  std::string column;
  IndexEntries indices;
  pv::query::ExecutionPlanRef input;
};
using FlatColumnInputs = std::vector<FlatColumnInput>;
// A query shared by the nodes of one search.
using FullTextSearchQueryRef = std::shared_ptr<const FullTextSearchQuery>;

// {_rowid: UInt64, _score: Float32}.
col::SchemaRef fts_schema();

class FtsExec final : public pv::query::ExecutionPlan {
 public:
  FtsExec(DatasetSourceRef dataset, ColumnIndices indices, FullTextSearchQueryRef query,
          PrefilterPlanSource prefilter_source);

  const DatasetSourceRef& dataset() const noexcept { return dataset_; }
  const ColumnIndices& indices() const noexcept { return indices_; }
  // The uuid, as text, of the first entry of column `at` (empty without one).
  const std::string& first_uuid(size_t at) const { return indices_.at(at).second.first_uuid(); }
  const FullTextSearchQuery& query() const noexcept { return *query_; }
  const PrefilterPlanSource& prefilter_source() const noexcept { return prefilter_source_; }
  // The compact form of debug_fmt.
  std::string debug() const override;
  // The record in the compact or the multi-line form, as the writer asks.
  void debug_fmt(pv::DebugWriter& w) const;
  std::string display_line(pv::query::DisplayFormat) const override { return "Fts: query=" + query_->query; }
  std::string_view name() const override { return "FtsExec"; }
  const pv::query::PlanProperties& properties() const override;
  std::vector<pv::query::ExecutionPlanRef> children() const override;
  pv::query::QResult<pv::query::ExecutionPlanRef> with_new_children(
      std::vector<pv::query::ExecutionPlanRef> children) const override;
  // One item per column, in order, its rows in ascending row-id order; a failed
  // column is an error item and the stream goes on with the next.
  pv::query::QResult<pv::query::SendableRecordBatchStream> execute(size_t partition,
                                                                   pv::query::TaskContextRef context) const override;
  pv::query::QResult<pv::query::Statistics> statistics() const override;

 private:
  DatasetSourceRef dataset_;
  ColumnIndices indices_;
  FullTextSearchQueryRef query_;
  PrefilterPlanSource prefilter_source_;
};

std::shared_ptr<const FtsExec> new_fts_exec(DatasetSourceRef dataset, ColumnIndices indices, FullTextSearchQuery query,
                                            PrefilterPlanSource prefilter_source);
std::shared_ptr<const FtsExec> new_fts_exec(DatasetSourceRef dataset, ColumnIndices indices,
                                            FullTextSearchQueryRef query, PrefilterPlanSource prefilter_source);

// Scores each column's input rows by brute force with the statistics and
// tokenizer of the column's index. Only rows that match the query (a
// positive score) and carry a row id come out.
class FlatFtsExec final : public pv::query::ExecutionPlan {
 public:
  FlatFtsExec(DatasetSourceRef dataset, FlatColumnInputs column_inputs, FullTextSearchQueryRef query);

  const DatasetSourceRef& dataset() const noexcept { return dataset_; }
  const FlatColumnInputs& column_inputs() const noexcept { return column_inputs_; }
  const FullTextSearchQuery& query() const noexcept { return *query_; }
  // The compact form of debug_fmt.
  std::string debug() const override;
  // The record in the compact or the multi-line form, as the writer asks.
  void debug_fmt(pv::DebugWriter& w) const;
  std::string display_line(pv::query::DisplayFormat) const override { return "FlatFts: query=" + query_->query; }
  std::string_view name() const override { return "FlatFtsExec"; }
  const pv::query::PlanProperties& properties() const override { return props_; }
  std::vector<pv::query::ExecutionPlanRef> children() const override;
  pv::query::QResult<pv::query::ExecutionPlanRef> with_new_children(
      std::vector<pv::query::ExecutionPlanRef> children) const override;
  pv::query::QResult<pv::query::SendableRecordBatchStream> execute(size_t partition,
                                                                   pv::query::TaskContextRef context) const override;
  pv::query::QResult<pv::query::Statistics> statistics() const override;

 private:
  DatasetSourceRef dataset_;
  FlatColumnInputs column_inputs_;
  FullTextSearchQueryRef query_;
  pv::query::PlanProperties props_;
};

std::shared_ptr<const FlatFtsExec> new_flat_fts_exec(DatasetSourceRef dataset, FlatColumnInputs column_inputs,
                                                     FullTextSearchQuery query);
std::shared_ptr<const FlatFtsExec> new_flat_fts_exec(DatasetSourceRef dataset, FlatColumnInputs column_inputs,
                                                     FullTextSearchQueryRef query);

}  // namespace vexil::io::exec::fts
