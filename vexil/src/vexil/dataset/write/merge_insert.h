// Merge-insert (upsert): a stream of new rows, the source, is matched with
// the rows of a dataset, the target, on key columns, and one new version
// says what happened to each pair:
//
//   auto builder = MergeInsertBuilder::try_new(dataset, {"id"});
//   builder.value().when_matched(WhenMatched::update_all()).when_not_matched_by_source(
//       WhenNotMatchedBySource::delete_all());
//   auto job = builder.value().try_build();
//   auto result = co_await std::move(job).value().execute(std::move(source));
//
// A source carrying exactly the dataset's columns replaces whole rows: the
// new rows go into new fragments and the old ones get deletion marks. A
// source carrying only some columns (same names and types) rewrites those
// columns of the touched fragments into one new data file each; it cannot
// delete rows.
//
// No source key may be null: that fails the job before anything is
// committed. Two source rows matching one target row both replace it.
// Target rows whose key is null match nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <roaring/roaring64map.hh>

#include "pv/columnar/record_batch.h"
#include "pv/query/expr.h"
#include "pv/query/physical_expr.h"
#include "pv/query/plan.h"
#include "pv/query/stream.h"
#include "pv/runtime/buffered.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/dataset.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil_core/error.h"
#include "vexil_table/format/index.h"
#include "vexil_table/format/table.h"
#include "vexil_table/io/deletion.h"

namespace vexil::dataset::write::merge_insert {

namespace col = pv::columnar;
using pv::runtime::Task;
using vexil_core::Result;
using vexil_table::format::Fragment;

// What happens to target rows that a source row matches.
// Also known as `MatchedRowAction`, whose `Skip`, `ReplaceAll` and
// `ReplaceIf` are `DoNothing`, `UpdateAll` and `UpdateIf`.
struct WhenMatched {
  enum class Kind { DoNothing, UpdateAll, UpdateIf, Skip = DoNothing, ReplaceAll = UpdateAll, ReplaceIf = UpdateIf };
  Kind kind = Kind::DoNothing;
  // UpdateIf: a condition over the columns "source" and "target", two
  // structs of the dataset's columns ("source.price > target.price").
  pv::query::ExprRef condition;

  static WhenMatched do_nothing() { return {}; }
  static WhenMatched update_all() { return {Kind::UpdateAll, nullptr}; }
  // The condition parsed and simplified; a text that does not parse or plan
  // is `InvalidInput`. Its type is checked when the job runs.
  static Result<WhenMatched> update_if(const Dataset& dataset, std::string_view condition);
};
using MatchedRowAction = WhenMatched;

// What happens to source rows that match no target row.
enum class WhenNotMatched { InsertAll, DoNothing };

// What happens to target rows that no source row matches. Also known as
// `UnmatchedTargetAction`, whose `Retain`, `Remove` and `RemoveIf` are
// `Keep`, `Delete` and `DeleteIf`.
struct WhenNotMatchedBySource {
  enum class Kind { Keep, Delete, DeleteIf, Retain = Keep, Remove = Delete, RemoveIf = DeleteIf };
  Kind kind = Kind::Keep;
  // DeleteIf: a condition over the dataset's own columns.
  pv::query::ExprRef condition;

  static WhenNotMatchedBySource keep() { return {}; }
  static WhenNotMatchedBySource delete_all() { return {Kind::Delete, nullptr}; }
  static Result<WhenNotMatchedBySource> delete_if(const Dataset& dataset, std::string_view condition);
};
using UnmatchedTargetAction = WhenNotMatchedBySource;

struct MergeInsertParams {
  std::vector<std::string> on;
  WhenMatched when_matched;
  bool insert_not_matched = true;
  WhenNotMatchedBySource when_not_matched_by_source;
};
using MergeInsertOptions = MergeInsertParams;

struct MergeRowCounts {
  uint64_t inserted_rows = 0;
  uint64_t updated_rows = 0;
  uint64_t deleted_rows = 0;
  friend bool operator==(const MergeRowCounts&, const MergeRowCounts&) = default;
};

struct MergeInsertResult {
  DatasetPtr dataset;
  MergeRowCounts stats;
};

class MergeInsertJob {
 public:
  MergeInsertJob(DatasetPtr dataset, MergeInsertParams params)
      : dataset_(std::move(dataset)), params_(std::move(params)) {}

  // Joins, writes and commits one `Update` (retried against concurrent
  // commits that do not conflict with it). On failure nothing is
  // committed; files written before it stay unreferenced.
  Task<Result<MergeInsertResult>> execute(pv::query::SendableRecordBatchStream source) &&;
  Task<Result<MergeInsertResult>> execute_reader(std::unique_ptr<col::RecordBatchReader> source) &&;
  // `execute` under the name the upsert callers use.
  Task<Result<MergeInsertResult>> run(pv::query::SendableRecordBatchStream source) && {
    return std::move(*this).execute(std::move(source));
  }

  const DatasetPtr& dataset() const { return dataset_; }
  const MergeInsertParams& params() const { return params_; }

 private:
  DatasetPtr dataset_;
  MergeInsertParams params_;
};
using UpsertJob = MergeInsertJob;

class MergeInsertBuilder {
 public:
  // `InvalidInput` "A merge insert operation must specify at least one on
  // key" for an empty list. Key names are checked when the job runs.
  static Result<MergeInsertBuilder> try_new(DatasetPtr dataset, std::vector<std::string> on);

  MergeInsertBuilder& when_matched(WhenMatched behaviour);
  MergeInsertBuilder& when_not_matched(WhenNotMatched behaviour);
  MergeInsertBuilder& when_not_matched_by_source(WhenNotMatchedBySource behaviour);
  // A job over copies of the settings; the builder stays usable.
  // `InvalidInput` "The merge insert job is not configured to change the
  // data in any way" when nothing would change.
  Result<MergeInsertJob> try_build() const;

  const MergeInsertParams& params() const { return params_; }

 private:
  MergeInsertBuilder(DatasetPtr dataset, MergeInsertParams params)
      : dataset_(std::move(dataset)), params_(std::move(params)) {}
  DatasetPtr dataset_;
  MergeInsertParams params_;
};

// Two non-nullable struct columns "source" and "target" of `fields`.
col::SchemaRef source_target_schema(const col::Fields& fields);
// The same schema over the fields of the merge's schema.
inline col::SchemaRef condition_schema(const col::Schema& merge_schema) {
  return source_target_schema(merge_schema.fields());
}

// False when the source has the dataset's columns (names, types,
// nullability, order; metadata aside); true when its columns are some of
// the dataset's with equal types; else the `SchemaMismatch` of the full
// comparison.
Result<bool> check_source_schema(const col::Schema& source, const Dataset& dataset);
// That check against the job's dataset.
inline Result<bool> check_source_columns(const MergeInsertJob& job, const col::Schema& source) {
  return check_source_schema(source, *job.dataset());
}

// Per row: whether any of the `count` columns from `first` is not null (a
// count of 0 reads column `first`).
Result<std::shared_ptr<col::BooleanArray>> side_present(const col::RecordBatch& batch, size_t first, size_t count);

// Per row: whether any of the columns at `positions` is not null (none for
// an empty list). A position past the batch's columns is `Internal`.
Result<std::shared_ptr<col::BooleanArray>> key_presence_mask(const col::RecordBatch& batch,
                                                             std::span<const size_t> positions);

struct JoinedRowSides {
  std::shared_ptr<col::BooleanArray> first_only;
  std::shared_ptr<col::BooleanArray> both;
  std::shared_ptr<col::BooleanArray> second_only;
};
// The sides of outer-joined rows by `side_present` over `count` columns of
// each side.
Result<JoinedRowSides> classify_joined_rows(const col::RecordBatch& batch, size_t second_start, size_t count);
// The sides of joined rows by their key columns alone: `key_positions`
// within the first half, the same positions from `target_offset` within
// the second. `first_only` is the source-only mask, `both` the matched
// one, `second_only` the target-only one.
Result<JoinedRowSides> split_join_sides(const col::RecordBatch& batch, size_t target_offset,
                                        std::span<const size_t> key_positions);

// Columns 0..n-1 as the struct "source" and n..2n-1 as "target" (the last
// column, the row id, is left out), both of `fields`.
Result<col::RecordBatch> make_source_target_batch(const col::RecordBatch& batch, const col::Fields& fields);
// The batch an update condition reads, from joined rows of a merge of
// `merge_schema`'s m columns: the two halves' m columns as "source" and
// "target", whatever follows them (`_rowid`, `_rowaddr`) left out.
Result<col::RecordBatch> build_condition_batch(const col::RecordBatch& batch, const col::Schema& merge_schema);

// The decisions of one run over the joined rows. A joined batch holds the
// source's m columns, the target's m columns of the same names, `_rowid`,
// and `_rowaddr` when `with_row_addr`. Each batch gives up to two batches
// of `output_schema` (replacement rows, then inserted rows) and adds the
// row ids of replaced and deleted target rows to `replaced_row_ids`.
class MergeInsertMerger {
 public:
  struct Shared {
    std::mutex mu;
    Roaring64Map replaced_row_ids;
    MergeRowCounts counts;
  };

  static Result<MergeInsertMerger> try_new(MergeInsertParams params, col::SchemaRef schema, bool with_row_addr);

  // Fails when a kernel or a condition fails; rows and counts added before
  // stay.
  Result<std::vector<col::RecordBatch>> classify_batch(const col::RecordBatch& batch) const;

  const col::SchemaRef& schema() const { return schema_; }
  const col::SchemaRef& output_schema() const { return output_schema_; }
  bool with_row_addr() const { return with_row_addr_; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  MergeInsertMerger() = default;
  MergeInsertParams params_;
  pv::query::PhysicalExprRef update_condition_;
  pv::query::PhysicalExprRef delete_condition_;
  col::SchemaRef schema_;
  col::SchemaRef output_schema_;
  bool with_row_addr_ = false;
  std::vector<size_t> key_positions_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};
using MergeRowClassifier = MergeInsertMerger;

// The merger's output over a joined stream: an input error passes
// unchanged; a classification error is an execution error of the query
// engine whose engine error is also kept in `error` (first one wins), so
// the job can return it as it was raised.
struct CarriedError {
  std::mutex mu;
  std::optional<vexil_core::Error> error;
  void keep(vexil_core::Error e);
  std::optional<vexil_core::Error> take();
};
pv::query::SendableRecordBatchStream classified_stream(std::shared_ptr<const MergeInsertMerger> merger,
                                                       pv::query::SendableRecordBatchStream joined,
                                                       std::shared_ptr<CarriedError> error);

// Where a group of the column rewrite goes, from its key values (one, the
// fragment id): that fragment for an unsigned 64-bit id, the inserted rows
// (none) for a null; any other value is an internal error.
Result<std::optional<uint64_t>> group_fragment_id(const std::vector<col::ScalarValue>& key);

// The joined rows of the whole target with the source, on the keys: a full
// outer join in full-row mode (`with_row_addr` false); in column-update
// mode only the source's columns of the target, with `_rowaddr`, in a left
// outer join (`insert` true) or an inner one. Target rows with a null key
// match nothing; a source row with a null key fails the stream.
Task<Result<pv::query::SendableRecordBatchStream>> join_full_table(DatasetPtr dataset,
                                                                   pv::query::SendableRecordBatchStream source,
                                                                   std::vector<std::string> on, bool with_row_addr,
                                                                   bool insert, std::shared_ptr<CarriedError> error);

// The joined rows of the source with the target, by the strategy the job
// allows: through the key's index (`join_through_key_index`) for one
// indexed key and no target row to remove, else the whole target
// (`join_full_table`). A job that removes unmatched target rows logs that
// it reads the whole target.
Task<Result<pv::query::SendableRecordBatchStream>> open_joined_stream(DatasetPtr dataset, MergeInsertParams params,
                                                                      pv::query::SendableRecordBatchStream source,
                                                                      bool with_row_addr,
                                                                      std::shared_ptr<CarriedError> error);

// The index the join can look the source's keys up in: with one key
// column, no target row to remove, and a B-tree or bitmap index whose only
// field is that column (the first such entry of the index list). Nothing
// otherwise; the whole target is joined then.
Task<Result<std::optional<vexil_table::format::IndexMetadata>>> find_key_index(DatasetPtr dataset,
                                                                               MergeInsertParams params);

// The plan of the join through that index: the source is read once and
// replayed to the key lookup and to the join's build side; the target rows
// the lookup finds are taken by row id, and fragments the index does not
// cover are scanned beside them. Full outer join on the key, in the layout
// of `join_full_table` (`_rowaddr` last when `with_row_addr`).
Task<Result<pv::query::ExecutionPlanRef>> plan_key_index_join(DatasetPtr dataset,
                                                              pv::query::SendableRecordBatchStream source,
                                                              std::string key, vexil_table::format::IndexMetadata index,
                                                              bool with_row_addr, std::shared_ptr<CarriedError> error);

// That plan run into one stream.
Task<Result<pv::query::SendableRecordBatchStream>> join_through_key_index(
    DatasetPtr dataset, pv::query::SendableRecordBatchStream source, std::string key,
    vexil_table::format::IndexMetadata index, bool with_row_addr, std::shared_ptr<CarriedError> error);

// The rows of a fragment rewritten with updated rows: for each existing row
// address, in order, (k, j) when row j of the k-th updated batch (counted
// from 1) carries that address in its `_rowaddr` column, else (0, i), the
// existing row itself. Both sides ascend by address and every updated
// address is an existing one. An updated batch without a UInt64 `_rowaddr`
// column is an `Internal` error.
Result<std::vector<std::pair<size_t, size_t>>> merge_selection(std::span<const uint64_t> existing,
                                                               const std::vector<col::RecordBatch>& updated);

// The target rows a merge-insert removes, by fragment id, and what their
// removal did to each fragment.
using RemovedRows = vexil_table::io::deletion::RemovedRows;
using RemovalOutcome = vexil_table::io::deletion::RemovalOutcome;

// Applies the removed rows fragment by fragment, up to `concurrency`
// fragments at once (0: all): a fragment the map does not name (its id cut
// to 32 bits) is left unchanged and nothing of it is read; the others get
// their offsets added in ascending order (`FileFragment::add_deletions`)
// and come out modified, or removed when no row is left. One outcome or
// error per fragment, in the order they finish.
pv::runtime::BufferUnordered<Result<RemovalOutcome>> remove_rows_from_fragments(
    std::vector<fragment::FileFragment> fragments, RemovedRows removed, size_t concurrency = 0);

}  // namespace vexil::dataset::write::merge_insert
