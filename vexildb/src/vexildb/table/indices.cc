// Index listing and statistics through the table: the version's index
// entries from index management, each described by the kind its
// statistics text names and the names of its fields.
#include <fmt/format.h>

#include "vexil/index/index.h"
#include "vexil_core/datatypes/schema_lookup.h"
#include "vexil_table/format/index.h"
#include "vexildb/index.h"
#include "vexildb/table.h"
#include "vexildb/table/dataset.h"
#include "vexildb/table/engine.h"

namespace vexildb::table {

Task<Result<IndexConfig>> index_config_of(vexil::dataset::Dataset ds, vexil_table::format::IndexMetadata entry) {
  auto stats = co_await vexil::index::index_statistics_boxed(ds, entry.name);
  if (!stats) co_return pv::Err(Error::vexil(std::move(stats).error()));
  auto kind = index_type_of_statistics(stats.value());
  if (!kind) co_return pv::Err(std::move(kind).error());
  IndexConfig out;
  out.name = entry.name;
  out.index_type = kind.value();
  for (int32_t id : entry.fields) {
    const auto* field = vexil_core::datatypes::schema::schema_field_by_id(ds.schema(), id);
    if (!field) {
      co_return pv::Err(Error::runtime(
          fmt::format("The index with name {} and uuid {} referenced a field with id {} which does not exist in the "
                      "schema",
                      entry.name, vexil_table::format::uuid_to_string(entry.uuid), id)));
    }
    // The field's own name, also for a child of a struct.
    out.columns.push_back(field->name);
  }
  co_return out;
}

Task<Result<std::vector<IndexConfig>>> NativeTable::list_indices() const {
  auto guard = co_await dataset_->acquire_read();
  if (!guard) co_return pv::Err(std::move(guard).error());
  const vexil::dataset::Dataset ds = *guard.value();
  auto entries = co_await vexil::index::load_indices(ds);
  if (!entries) co_return pv::Err(Error::vexil(std::move(entries).error()));
  std::vector<IndexConfig> out;
  // One after another, under the read access for the whole listing.
  for (const auto& entry : *entries.value()) {
    auto config = co_await index_config_of(ds, entry);
    if (!config) co_return pv::Err(std::move(config).error());
    out.push_back(std::move(config).value());
  }
  co_return out;
}

Task<Result<std::optional<IndexStatistics>>> NativeTable::index_stats(std::string index_name) const {
  std::string text;
  {
    auto guard = co_await dataset_->acquire_read();
    if (!guard) co_return pv::Err(std::move(guard).error());
    const vexil::dataset::Dataset ds = *guard.value();
    auto stats = co_await vexil::index::index_statistics_boxed(ds, index_name);
    if (!stats) {
      // No index of that name: nothing, not an error.
      if (stats.error().kind() == vexil_core::ErrorKind::IndexNotFound) co_return std::optional<IndexStatistics>();
      co_return pv::Err(Error::vexil(std::move(stats).error()));
    }
    text = std::move(stats).value();
  }
  auto parsed = index_statistics_from_text(text);
  if (!parsed) co_return pv::Err(std::move(parsed).error());
  co_return std::optional<IndexStatistics>(std::move(parsed).value());
}

}  // namespace vexildb::table
