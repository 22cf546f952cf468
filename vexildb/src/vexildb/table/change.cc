// Row deletion and column dropping through the table: both hold write
// access from their first check to the end of their commit.
#include "vexil/dataset/commit.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/transaction.h"
#include "vexil_core/datatypes/schema.h"
#include "vexildb/table.h"
#include "vexildb/table/dataset.h"

namespace vexildb::table {

namespace vs = vexil_core::datatypes::schema;

// The delete runs on a copy of the handle, which replaces the guarded one only on success. After
// any error the table keeps the handle it had, and the guard publishes that same handle as it
// ends.
Task<Result<void>> NativeTable::delete_rows(std::string predicate) const {
  auto guard = co_await dataset_->acquire_write();
  if (!guard) co_return pv::Err(std::move(guard).error());
  vexil::dataset::Dataset copy = *guard.value();
  auto deleted = co_await vexil::dataset::delete_rows(copy, std::move(predicate));
  // Every engine error, a predicate that does not plan among them, reaches
  // the caller as a Vexil error carrying it.
  if (!deleted) co_return pv::Err(Error::vexil(std::move(deleted).error()));
  *guard.value() = std::move(copy);
  co_return Result<void>{};
}

// Checks the names, works out the schema that stays, and commits that schema as a Project
// operation. Nothing is written before the commit, so a refused name leaves the table as it was.
Task<Result<void>> NativeTable::drop_columns(std::vector<std::string> columns) const {
  auto guard = co_await dataset_->acquire_write();
  if (!guard) co_return pv::Err(std::move(guard).error());
  // A reference into the guarded handle, as is the schema taken from it; both hold because the
  // handle is assigned only in the last step.
  const vexil::dataset::Dataset& current = *guard.value();
  const auto& schema = current.schema();
  // One bad name refuses the whole list, even when the names before it were good.
  for (const auto& name : columns) {
    const auto* field = vs::schema_field_by_path(schema, name);
    if (!field) {
      co_return pv::Err(Error::vexil(
          vexil_core::error::invalid_input_from_string("Column " + name + " does not exist in the dataset")));
    }
    if (field->storage_class != vexil_core::datatypes::StorageClass::Default) {
      co_return pv::Err(Error::vexil(vexil_core::error::not_supported_from_str(
          "Column \"" + name + "\" is not a default storage column and cannot yet be dropped")));
    }
  }
  auto dropped = vs::schema_project_strings(schema, columns, true);
  if (!dropped) co_return pv::Err(Error::vexil(std::move(dropped).error()));
  // The complement of the dropped fields: with top-level columns a, b and c and a request for b,
  // dropped holds b and kept holds a and c.
  auto kept = vs::schema_exclude(schema, dropped.value());
  if (!kept) co_return pv::Err(Error::vexil(std::move(kept).error()));
  if (kept->fields.empty()) {
    co_return pv::Err(
        Error::vexil(vexil_core::error::invalid_input_from_str("Cannot drop all columns from a dataset")));
  }
  vexil::dataset::Operation op{vexil::dataset::op::Project{std::move(kept).value()}};
  auto txn = vexil::dataset::new_transaction(current.version(), std::move(op));
  // The request gets its own copy of the handle, so a failed commit leaves the guarded one
  // unchanged.
  vexil::dataset::CommitRequest req(std::make_shared<const vexil::dataset::Dataset>(current));
  auto committed = co_await std::move(req).commit(std::move(txn));
  if (!committed) co_return pv::Err(Error::vexil(std::move(committed).error()));
  *guard.value() = std::move(committed).value();
  co_return Result<void>{};
}

}  // namespace vexildb::table
