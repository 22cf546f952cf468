// Index listing and statistics through the table. The version's index
// entries come from its manifest; their statistics texts come from the
// engine's index management, which this build does not have yet.
#include "vexildb/index.h"
#include "vexildb/table.h"
#include "vexildb/table/dataset.h"
#include "vexildb/table/engine.h"

namespace vexildb::table {

Task<Result<std::vector<IndexConfig>>> NativeTable::list_indices() const {
  auto guard = co_await dataset_->acquire_read();
  if (!guard) co_return pv::Err(std::move(guard).error());
  auto entries = co_await (*guard.value()).load_indices();
  if (!entries) co_return pv::Err(Error::vexil(std::move(entries).error()));
  std::vector<IndexConfig> out;
  if (!entries.value()->empty()) co_return pv::Err(engine_missing("index statistics (list_indices)"));
  co_return out;
}

Task<Result<std::optional<IndexStatistics>>> NativeTable::index_stats(std::string index_name) const {
  auto guard = co_await dataset_->acquire_read();
  if (!guard) co_return pv::Err(std::move(guard).error());
  auto entries = co_await (*guard.value()).load_indices();
  if (!entries) co_return pv::Err(Error::vexil(std::move(entries).error()));
  bool known = false;
  for (const auto& e : *entries.value()) known = known || e.name == index_name;
  // No index of that name: nothing, not an error.
  if (!known) co_return std::optional<IndexStatistics>();
  co_return pv::Err(engine_missing("index statistics (index_stats)"));
}

}  // namespace vexildb::table
