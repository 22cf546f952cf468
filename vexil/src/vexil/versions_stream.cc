/*
 * Each call awaits one path and then reads that one manifest, so nothing is read ahead of the
 * caller.
 */
#include "vexil/versions_stream.h"

#include "vexil_table/io/manifest.h"

namespace vexil::dataset {

pv::runtime::Task<std::optional<vexil_core::Result<DatasetVersion>>> VersionsStream::next() {
  using Item = std::optional<vexil_core::Result<DatasetVersion>>;
  auto path = co_await paths_->next();
  if (!path) co_return Item();
  if (!path->has_value()) co_return Item(pv::Err(std::move(*path).error()));
  auto m = co_await vexil_table::io::manifest::read_manifest(store_, std::move(*path).value(), std::nullopt);
  if (!m) co_return Item(pv::Err(std::move(m).error()));
  // The metadata map stays empty; only the version and the timestamp come from the manifest.
  co_return Item(DatasetVersion{m.value().version, vexil_table::format::manifest_timestamp(m.value()), {}});
}

}  // namespace vexil::dataset
