// Table changes whose engine part (merge-insert) is not in this build yet.
// Each takes write access first, so that a checked-out table refuses them
// as it refuses every writer, then reports which operation cannot run.
#include "vexildb/table.h"
#include "vexildb/table/dataset.h"
#include "vexildb/table/engine.h"

namespace vexildb::table {

namespace col = pv::columnar;

namespace {
Task<Result<void>> refuse_writer(std::shared_ptr<DatasetConsistencyWrapper> dataset, std::string operation) {
  auto guard = co_await dataset->acquire_write();
  if (!guard) co_return pv::Err(std::move(guard).error());
  co_return pv::Err(engine_missing(operation));
}
}  // namespace

Task<Result<void>> NativeTable::merge_insert(MergeInsertRequest, std::unique_ptr<col::RecordBatchReader>) const {
  co_return co_await refuse_writer(dataset_, "merge_insert");
}

}  // namespace vexildb::table
