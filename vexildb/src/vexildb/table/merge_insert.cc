// Merge-insert through the table.
#include "vexil/dataset/write/merge_insert.h"
#include "vexildb/table.h"
#include "vexildb/table/dataset.h"
#include "vexildb/table/engine.h"

namespace vexildb::table {

namespace col = pv::columnar;

namespace {
namespace vm = vexil::dataset::write::merge_insert;

vexil_core::Result<vm::MergeInsertJob> build_merge_insert(std::shared_ptr<const vexil::dataset::Dataset> ds,
                                                          const MergeInsertRequest& request) {
  auto builder = PV_TRY(vm::MergeInsertBuilder::try_new(ds, request.on_columns));
  if (request.update_matched) {
    if (request.update_condition) {
      builder.when_matched(PV_TRY(vm::WhenMatched::update_if(*ds, *request.update_condition)));
    } else {
      builder.when_matched(vm::WhenMatched::update_all());
    }
  }
  builder.when_not_matched(request.insert_unmatched ? vm::WhenNotMatched::InsertAll : vm::WhenNotMatched::DoNothing);
  if (request.delete_unmatched_by_source) {
    if (request.delete_condition) {
      builder.when_not_matched_by_source(PV_TRY(vm::WhenNotMatchedBySource::delete_if(*ds, *request.delete_condition)));
    } else {
      builder.when_not_matched_by_source(vm::WhenNotMatchedBySource::delete_all());
    }
  }
  return builder.try_build();
}
}  // namespace

// The job runs on a copy of the handle without holding the table, so reads
// go on at the old version meanwhile; a concurrent writer is reconciled by
// the commit. A table checked out at a version refuses the change first.
Task<Result<void>> NativeTable::merge_insert(MergeInsertRequest request,
                                             std::unique_ptr<col::RecordBatchReader> reader) const {
  auto writable = co_await dataset_->ensure_writable();
  if (!writable) co_return pv::Err(std::move(writable).error());
  auto copy = co_await dataset_->snapshot();
  if (!copy) co_return pv::Err(std::move(copy).error());
  auto ds = std::make_shared<const vexil::dataset::Dataset>(std::move(copy).value());
  auto job = build_merge_insert(ds, request);
  if (!job) co_return pv::Err(Error::vexil(std::move(job).error()));
  auto done = co_await std::move(job).value().execute_reader(std::move(reader));
  if (!done) co_return pv::Err(Error::vexil(std::move(done).error()));
  co_return co_await dataset_->replace_latest(*done.value().dataset);
}

}  // namespace vexildb::table
