// Dataset-backed operations, until the dataset engine is merged in: each
// one reports which operation cannot run yet.
#include "vexildb/connection.h"
#include "vexildb/table.h"

namespace vexildb {

namespace {
Error pending(std::string_view op) {
  return Error::not_supported(std::string(op) + " needs the dataset engine, which this build does not include yet");
}
}  // namespace

namespace connection {
Task<Result<Table>> Database::create_table(TableCreateOptions, std::unique_ptr<pv::columnar::RecordBatchReader>) const {
  co_return pv::Err(pending("create_table"));
}
Task<Result<Table>> Database::open_table(TableOpenOptions) const { co_return pv::Err(pending("open_table")); }
Task<Result<Table>> Database::open_table(std::string name) const {
  TableOpenOptions o;
  o.name = std::move(name);
  co_return co_await open_table(std::move(o));
}
Task<Result<Table>> Database::create_empty_table(std::string, pv::columnar::SchemaRef, CreateMode) const {
  co_return pv::Err(pending("create_table"));
}
}  // namespace connection

}  // namespace vexildb
