// Rewriting scalar and full-text indexes after compaction moved their rows:
// the index of the old id is opened, its row addresses mapped, and the
// result written under the new id. Vector indexes are rewritten by the
// index itself into the new id's directory; one whose graphs cannot follow
// new row ids refuses, and the compaction fails with that refusal; one none
// of whose rows stays writes nothing.
#include <fmt/format.h>

#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/optimize/remapping/remapping.h"
#include "vexil/index/index.h"
#include "vexil/index/vector/ivf/v1/adapter.h"
#include "vexil/index/vector/ivf/v1/remap.h"
#include "vexil/index/vector/ivf/v2/index.h"
#include "vexil/index/vector/open.h"

namespace vexil::index {

namespace remapping = vexil::dataset::optimize::remapping;
using vexil_core::Error;

namespace {

Task<vexil_core::Status> write_remapped_scalar_index(Dataset ds, IndexMetadata index, remapping::Uuid new_id,
                                                     std::shared_ptr<const remapping::AddressMap> map) {
  const std::string old_text = vexil_table::format::uuid_to_string(index.uuid);
  if (index.fields.empty()) co_return pv::Err(Error::index(fmt::format("Index {} records no indexed field", old_text)));
  if (!map) co_return pv::Err(Error::internal(fmt::format("Remapping index {} without an address map", old_text)));
  auto column = field_path_of_id(ds.schema(), index.fields.front());
  if (!column) {
    co_return pv::Err(Error::index(
        fmt::format("Index {} refers to field id {} which is not in the schema", old_text, index.fields.front())));
  }
  auto opened = co_await open_scalar_index(ds, *column, old_text);
  if (!opened) co_return pv::Err(std::move(opened).error());
  auto dest = index_store_for(ds, vexil_table::format::uuid_to_string(new_id));
  if (!dest) co_return pv::Err(std::move(dest).error());
  vexil_index::scalar::IndexFileStoreRef store = dest.value();
  const auto& o = *opened.value();
  if (o.scalar) co_return co_await o.scalar->remap(*map, store);
  if (o.inverted) co_return co_await o.inverted->remap(*map, store);
  co_return pv::Err(Error::internal(fmt::format("Index {} opened as no known kind", old_text)));
}

// A rewrite that always writes its copy.
Task<Result<remapping::IndexRemapped>> always_written(Task<vexil_core::Status> rewrite) {
  auto st = co_await std::move(rewrite);
  if (!st) co_return pv::Err(std::move(st).error());
  co_return remapping::IndexRemapped::written;
}

Task<Result<remapping::IndexRemapped>> remap_scalar_index(Dataset ds, IndexMetadata index, remapping::Uuid new_id,
                                                          std::shared_ptr<const remapping::AddressMap> map) {
  co_return co_await always_written(
      write_remapped_scalar_index(std::move(ds), std::move(index), new_id, std::move(map)));
}

// The column path of the field the record indexes.
Result<std::string> recorded_column(const Dataset& ds, const IndexMetadata& index) {
  const std::string text = vexil_table::format::uuid_to_string(index.uuid);
  if (index.fields.empty()) return pv::Err(Error::index(fmt::format("Index {} records no indexed field", text)));
  auto column = field_path_of_id(ds.schema(), index.fields.front());
  if (!column) {
    return pv::Err(Error::index(
        fmt::format("Index {} refers to field id {} which is not in the schema", text, index.fields.front())));
  }
  return std::move(*column);
}

// The opened vector index of the record, on the field it names.
Task<Result<vector::VectorIndexRef>> open_recorded_vector_index(Dataset ds, IndexMetadata index) {
  auto column = recorded_column(ds, index);
  if (!column) co_return pv::Err(std::move(column).error());
  co_return co_await vector::open_vector_index(std::move(ds), std::move(column).value(),
                                               vexil_table::format::uuid_to_string(index.uuid));
}

Task<Result<remapping::IndexRemapped>> remap_vector_index_in_span(Dataset ds, IndexMetadata index,
                                                                  std::string old_text, std::string new_text,
                                                                  std::shared_ptr<const remapping::AddressMap> map);

Task<Result<remapping::IndexRemapped>> remap_vector_index(Dataset ds, IndexMetadata index, remapping::Uuid new_id,
                                                          std::shared_ptr<const remapping::AddressMap> map) {
  std::string old_text = vexil_table::format::uuid_to_string(index.uuid);
  std::string new_text = vexil_table::format::uuid_to_string(new_id);
  if (!map) co_return pv::Err(Error::internal(fmt::format("Remapping index {} without an address map", old_text)));
  auto span = pv::tracing::Span::make(pv::tracing::Level::debug, "vexil::index::vector", "remap_vector_index",
                                      {pv::tracing::field("old_uuid", old_text), pv::tracing::field("new_uuid", new_text),
                                       pv::tracing::field("num_rows", map->size())});
  // The opening of the old index and the writing of the new one run in the
  // span.
  co_return co_await pv::tracing::in_span(
      std::move(span), remap_vector_index_in_span(std::move(ds), std::move(index), std::move(old_text),
                                                  std::move(new_text), std::move(map)));
}

Task<Result<remapping::IndexRemapped>> remap_vector_index_in_span(Dataset ds, IndexMetadata index,
                                                                  std::string old_text, std::string new_text,
                                                                  std::shared_ptr<const remapping::AddressMap> map) {
  const std::string name = index.name;
  const uint64_t dataset_version = index.dataset_version;
  auto column = index.fields.empty() ? std::nullopt : field_path_of_id(ds.schema(), index.fields.front());
  auto opened = co_await open_recorded_vector_index(ds, std::move(index));
  if (!opened) co_return pv::Err(std::move(opened).error());
  auto can = opened.value()->check_can_remap();
  if (!can) co_return pv::Err(std::move(can).error());
  if (auto single = vector::ivf::v1::as_ivf_v1(opened.value())) {
    // A single file: rewritten partition by partition into the new uuid.
    co_return co_await always_written(vector::ivf::v1::remap_ivf_pq_index(ds, *column, old_text, new_text, name,
                                                                          dataset_version, std::move(single), *map));
  }
  auto dir = index_dir_for_uuid(ds, new_text);
  if (!dir) co_return pv::Err(std::move(dir).error());
  std::shared_ptr<const vexil_io::ObjectStore> store = ds.object_store();
  if (auto two_file = vector::as_ivf_v2(opened.value())) {
    // Its files take their columns from the stored rows: when the map
    // deletes every one, no copy can be written (and none is needed).
    auto written = co_await two_file->remap_to(*store, *map, std::move(dir).value(),
                                               vector::EmptiedRemap::write_nothing);
    if (!written) co_return pv::Err(std::move(written).error());
    co_return written.value() ? remapping::IndexRemapped::written : remapping::IndexRemapped::no_rows_left;
  }
  co_return co_await always_written(
      opened.value()->remap_to(std::move(store), *map, *column, std::move(dir).value()));
}

// An entry that records no details (an old writer's), or details under a
// type URL the remap table does not name: its kind is learnt by opening the
// index, a vector index when its "index.idx" exists and a scalar or
// full-text index otherwise (whose opening refuses details of no known
// kind).
Task<Result<remapping::IndexRemapped>> remap_undetailed_index(Dataset ds, IndexMetadata index, remapping::Uuid new_id,
                                                              std::shared_ptr<const remapping::AddressMap> map) {
  auto column = recorded_column(ds, index);
  if (!column) co_return pv::Err(std::move(column).error());
  auto opened = co_await vector::open_index_by_uuid(ds, column.value(), vexil_table::format::uuid_to_string(index.uuid));
  if (!opened) co_return pv::Err(std::move(opened).error());
  if (opened.value().vector)
    co_return co_await remap_vector_index(std::move(ds), std::move(index), new_id, std::move(map));
  co_return co_await remap_scalar_index(std::move(ds), std::move(index), new_id, std::move(map));
}

}  // namespace

void register_index_remaps() {
  for (std::string_view url : {kBTreeDetailsUrl, kBitmapDetailsUrl, kLabelListDetailsUrl, kInvertedDetailsUrl})
    remapping::register_index_remap(std::string(url), &remap_scalar_index);
  remapping::register_index_remap(std::string(kVectorDetailsUrl), &remap_vector_index);
  remapping::register_index_remap(std::string(), &remap_undetailed_index);
}

}  // namespace vexil::index
