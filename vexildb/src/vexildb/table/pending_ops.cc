// Table operations whose engine part (writes, scans, indexes, compaction)
// is not in this build yet: each reports which operation cannot run.
#include "vexildb/connection.h"
#include "vexildb/table.h"
#include "vexildb/table/dataset.h"
#include "vexildb/table/engine.h"

namespace vexildb {

namespace col = pv::columnar;
namespace q = pv::query;

namespace table {

Task<Result<uint64_t>> NativeTable::update(UpdateRequest) const { co_return pv::Err(engine_missing("update")); }
Task<Result<void>> NativeTable::merge_insert(MergeInsertRequest, std::unique_ptr<col::RecordBatchReader>) const {
  co_return pv::Err(engine_missing("merge_insert"));
}
Task<Result<OptimizeResult>> NativeTable::optimize(OptimizeRequest) const {
  co_return pv::Err(engine_missing("optimize"));
}
Task<Result<void>> NativeTable::add_columns(NewColumnTransform, std::optional<std::vector<std::string>>) const {
  co_return pv::Err(engine_missing("add_columns"));
}
Task<Result<void>> NativeTable::alter_columns(std::vector<ColumnAlteration>) const {
  co_return pv::Err(engine_missing("alter_columns"));
}

}  // namespace table

namespace connection {}  // namespace connection

}  // namespace vexildb
