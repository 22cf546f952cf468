// Row updates and column changes through the table: each holds write
// access from the first check to the end of its commit, and the table moves
// to the new version only once it is published.
#include "vexil/dataset/write/columns.h"
#include "vexil/dataset/write/update.h"
#include "vexildb/table.h"
#include "vexildb/table/dataset.h"

namespace vexildb::table {

namespace ve = vexil::dataset::schema_evolution;
namespace vu = vexil::dataset::write::update;

namespace {

vexil_core::Result<vu::UpdateJob> build_update(const vexil::dataset::Dataset& ds, TableUpdate request) {
  vu::UpdateBuilder builder(ds);
  if (request.filter) builder = PV_TRY(std::move(builder).update_where(*request.filter));
  for (auto& [column, value] : request.columns) builder = PV_TRY(std::move(builder).set(std::move(column), value));
  return std::move(builder).build();
}

}  // namespace

Task<Result<uint64_t>> NativeTable::update(TableUpdate request) const {
  // Write access, not a read of the current handle: an update of a table
  // pinned to an old version would rewrite only the rows that version
  // matched and publish them over the newest one (rows added since keep
  // their old values), and an update racing another write of this table
  // could hand the table back an older version than the one it holds, so
  // that rows just written would not be seen.
  auto guard = co_await dataset_->acquire_write();
  if (!guard) co_return pv::Err(std::move(guard).error());
  // Every engine error, the caller's mistakes among them, reaches the
  // caller as a Vexil error carrying it.
  auto job = build_update(*guard.value(), std::move(request));
  if (!job) co_return pv::Err(Error::vexil(std::move(job).error()));
  auto done = co_await std::move(job).value().execute();
  if (!done) co_return pv::Err(Error::vexil(std::move(done).error()));
  *guard.value() = *done.value().new_dataset;
  co_return done.value().rows_updated;
}

Task<Result<void>> NativeTable::add_columns(NewColumnTransform transform,
                                            std::optional<std::vector<std::string>> read_columns) const {
  auto guard = co_await dataset_->acquire_write();
  if (!guard) co_return pv::Err(std::move(guard).error());
  vexil::dataset::Dataset copy = *guard.value();
  auto added = co_await ve::add_columns(copy, std::move(transform), std::move(read_columns));
  if (!added) co_return pv::Err(Error::vexil(std::move(added).error()));
  *guard.value() = std::move(copy);
  co_return Result<void>{};
}

Task<Result<void>> NativeTable::alter_columns(std::vector<ColumnAlteration> alterations) const {
  auto guard = co_await dataset_->acquire_write();
  if (!guard) co_return pv::Err(std::move(guard).error());
  std::vector<ve::ColumnAlteration> changes;
  for (auto& a : alterations)
    changes.push_back(ve::ColumnAlteration{std::move(a.path), std::move(a.rename), a.nullable, std::move(a.data_type)});
  vexil::dataset::Dataset copy = *guard.value();
  auto altered = co_await ve::alter_columns(copy, std::move(changes));
  if (!altered) co_return pv::Err(Error::vexil(std::move(altered).error()));
  *guard.value() = std::move(copy);
  co_return Result<void>{};
}

}  // namespace vexildb::table
