// Updating rows: the rows matching an optional condition are read, given
// new values for some columns by SQL expressions over the old row, written
// into new fragments, and marked deleted where they were; one commit of an
// `Update` publishes both.
//
//   auto job = UpdateBuilder(dataset).update_where("category = 'a'")
//                  .and_then([](UpdateBuilder b) { return std::move(b).set("price", "price * 2"); })
//                  .and_then([](UpdateBuilder b) { return std::move(b).build(); });
//   auto result = co_await std::move(job).value().execute();
//
// Every assignment is evaluated on the row as it was read: `SET a = b,
// b = a` swaps the two columns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pv/columnar/record_batch.h"
#include "pv/query/expr.h"
#include "pv/query/physical_expr.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/dataset.h"
#include "vexil/dataset/transaction.h"
#include "vexil_core/error.h"
#include "vexil_core/utils/mask.h"
#include "vexil_table/format/table.h"

namespace vexil::dataset::write::update {

using pv::runtime::Task;
using vexil_core::Result;
using vexil_table::format::Fragment;

using UpdateMap = std::map<std::string, pv::query::PhysicalExprRef>;
using UpdateMapRef = std::shared_ptr<const UpdateMap>;

struct UpdateResult {
  DatasetPtr new_dataset;
  uint64_t rows_updated = 0;
};

class UpdateJob {
 public:
  UpdateJob(DatasetPtr dataset, pv::query::ExprRef condition, UpdateMapRef updates)
      : dataset_(std::move(dataset)), condition_(std::move(condition)), updates_(std::move(updates)) {}

  // Scans the matching rows, rewrites them into new fragments, deletes the
  // old ones and commits. Nothing is published on failure; files written
  // before it stay unreferenced.
  Task<Result<UpdateResult>> execute() &&;

  const DatasetPtr& dataset() const { return dataset_; }
  const pv::query::ExprRef& condition() const { return condition_; }
  const UpdateMapRef& updates() const { return updates_; }

 private:
  DatasetPtr dataset_;
  pv::query::ExprRef condition_;
  UpdateMapRef updates_;
};

class UpdateBuilder {
 public:
  explicit UpdateBuilder(DatasetPtr dataset) : dataset_(std::move(dataset)) {}
  explicit UpdateBuilder(const Dataset& dataset) : dataset_(std::make_shared<const Dataset>(dataset)) {}

  // The row condition, as the body of a WHERE clause; replaces an earlier
  // one. A text that does not parse or plan is `InvalidInput`.
  Result<UpdateBuilder> update_where(std::string_view filter) &&;
  // The new value of a top-level column, as one SQL expression over the
  // row; cast to the column's type. Setting a column twice keeps the second.
  Result<UpdateBuilder> set(std::string column, std::string_view value) &&;
  Result<UpdateJob> build() &&;

  const pv::query::ExprRef& condition() const { return condition_; }
  const std::map<std::string, pv::query::ExprRef>& updates() const { return updates_; }

 private:
  DatasetPtr dataset_;
  pv::query::ExprRef condition_;
  std::map<std::string, pv::query::ExprRef> updates_;
};

// The job of `builder`, as `UpdateBuilder::build` makes it.
inline Result<UpdateJob> build_update_job(UpdateBuilder builder) { return std::move(builder).build(); }

// The batch with every assignment applied. All expressions are evaluated on
// the batch as given before any column is replaced.
pv::query::QResult<pv::columnar::RecordBatch> apply_updates(pv::query::QResult<pv::columnar::RecordBatch> batch,
                                                            const UpdateMap& updates);

// The rows an update wrote: the sum of its new fragments' physical row
// counts (the writer sets every one).
uint64_t rows_written(const std::vector<Fragment>& new_fragments);

// Commits `update` as the version after `dataset`'s (20 attempts, the
// dataset's commit handler and manifest naming, its stable row-id setting
// kept) through `store`, and gives the dataset at the new version.
// `files_complete` is awaited before the version is published; when it
// fails, the transaction file written beside the failed files is removed
// and its error is the answer.
Task<Result<DatasetPtr>> commit_update(DatasetPtr dataset, vexil_io::ObjectStorePtr store,
                                       vexil::dataset::op::Update update,
                                       std::function<Task<vexil_core::Status>()> files_complete);

// Row offsets to delete, by fragment id.
using RowAddressSet = std::map<uint32_t, vexil_core::utils::mask::Bitmap>;

struct MarkedDeletions {
  std::vector<Fragment> updated_fragments;
  std::vector<uint64_t> removed_fragment_ids;
};

// Adds the addresses to the deletion vectors of their fragments in the
// dataset's version: one new deletion file per touched fragment, none for a
// fragment left without live rows (listed as removed). Addresses of
// fragments the version lacks are ignored.
Task<Result<MarkedDeletions>> apply_deletions(DatasetPtr dataset, std::shared_ptr<const RowAddressSet> rows);

// The same step under the name the update's own code uses for it.
inline Task<Result<MarkedDeletions>> mark_old_rows_deleted(DatasetPtr dataset,
                                                           std::shared_ptr<const RowAddressSet> rows) {
  return apply_deletions(std::move(dataset), std::move(rows));
}

}  // namespace vexil::dataset::write::update
