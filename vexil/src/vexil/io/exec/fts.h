// Full-text search nodes: the indexed search of each queried column's
// inverted index under the search's prefilter, and the brute-force scoring
// of rows no index covers yet. Both yield `_rowid` and `_score`; merging
// columns, ordering and limits are left to the plan above them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pv/query/plan.h"
#include "vexil/io/exec/index_access.h"
#include "vexil/io/exec/source.h"
#include "vexil/io/exec/utils.h"
#include "vexil_index/scalar/inverted.h"

namespace vexil::io::exec::fts {

using vexil_index::scalar::inverted::FullTextSearchQuery;

// Column name and the entries of its inverted index (the first is searched).
using ColumnIndices = std::vector<std::pair<std::string, std::vector<IndexMetadata>>>;

struct FlatColumnInput {
  std::string column;
  std::vector<IndexMetadata> indices;
  pv::query::ExecutionPlanRef input;
};
using FlatColumnInputs = std::vector<FlatColumnInput>;

// {_rowid: UInt64, _score: Float32}.
col::SchemaRef fts_schema();

class FtsExec final : public pv::query::ExecutionPlan {
 public:
  FtsExec(DatasetSourceRef dataset, ColumnIndices indices, FullTextSearchQuery query,
          PrefilterPlanSource prefilter_source);

  const DatasetSourceRef& dataset() const noexcept { return dataset_; }
  const ColumnIndices& indices() const noexcept { return indices_; }
  // The uuid, as text, of the first entry of column `at` (empty without one).
  const std::string& first_uuid(size_t at) const { return first_uuids_.at(at); }
  const FullTextSearchQuery& query() const noexcept { return query_; }
  const PrefilterPlanSource& prefilter_source() const noexcept { return prefilter_source_; }
  std::string debug() const override;
  std::string display_line(pv::query::DisplayFormat) const override { return "Fts: query=" + query_.query; }
  std::string_view name() const override { return "FtsExec"; }
  const pv::query::PlanProperties& properties() const override { return props_; }
  std::vector<pv::query::ExecutionPlanRef> children() const override;
  pv::query::QResult<pv::query::ExecutionPlanRef> with_new_children(
      std::vector<pv::query::ExecutionPlanRef> children) const override;
  // One item per column, in order; a failed column is an error item and
  // the stream goes on with the next.
  pv::query::QResult<pv::query::SendableRecordBatchStream> execute(size_t partition,
                                                                   pv::query::TaskContextRef context) const override;
  pv::query::QResult<pv::query::Statistics> statistics() const override;

 private:
  DatasetSourceRef dataset_;
  ColumnIndices indices_;
  FullTextSearchQuery query_;
  PrefilterPlanSource prefilter_source_;
  pv::query::PlanProperties props_;
  std::vector<std::string> first_uuids_;
};

std::shared_ptr<const FtsExec> new_fts_exec(DatasetSourceRef dataset, ColumnIndices indices, FullTextSearchQuery query,
                                            PrefilterPlanSource prefilter_source);

// Scores each column's input rows by brute force with the statistics and
// tokenizer of the column's index. Only rows that match the query (a
// positive score) and carry a row id come out.
class FlatFtsExec final : public pv::query::ExecutionPlan {
 public:
  FlatFtsExec(DatasetSourceRef dataset, FlatColumnInputs column_inputs, FullTextSearchQuery query);

  const DatasetSourceRef& dataset() const noexcept { return dataset_; }
  const FlatColumnInputs& column_inputs() const noexcept { return column_inputs_; }
  const FullTextSearchQuery& query() const noexcept { return query_; }
  std::string debug() const override;
  std::string display_line(pv::query::DisplayFormat) const override { return "FlatFts: query=" + query_.query; }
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
  FullTextSearchQuery query_;
  pv::query::PlanProperties props_;
};

std::shared_ptr<const FlatFtsExec> new_flat_fts_exec(DatasetSourceRef dataset, FlatColumnInputs column_inputs,
                                                     FullTextSearchQuery query);

}  // namespace vexil::io::exec::fts
