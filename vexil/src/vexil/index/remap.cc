// Rewriting scalar and full-text indexes after compaction moved their rows:
// the index of the old id is opened, its row addresses mapped, and the
// result written under the new id. Vector indexes are rewritten by the
// index itself into the new id's directory; those whose sub-index cannot
// follow new row ids (HNSW) say so before anything is written.
#include <fmt/format.h>

#include "pv/tracing/tracing.h"
#include "vexil/dataset/optimize/remapping/remapping.h"
#include "vexil/index/index.h"
#include "vexil/index/vector/builder/pairs.h"
#include "vexil/index/vector/ivf/v1/adapter.h"
#include "vexil/index/vector/ivf/v1/remap.h"
#include "vexil/index/vector/ivf/v2/index.h"
#include "vexil/index/vector/open.h"

namespace vexil::index {

namespace remapping = vexil::dataset::optimize::remapping;
using vexil_core::Error;

namespace {

Task<vexil_core::Status> remap_scalar_index(Dataset ds, IndexMetadata index, remapping::Uuid new_id,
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
  auto dest = index_store_for_uuid(ds, vexil_table::format::uuid_to_string(new_id));
  if (!dest) co_return pv::Err(std::move(dest).error());
  vexil_index::scalar::IndexFileStoreRef store = dest.value();
  const auto& o = *opened.value();
  if (o.scalar) co_return co_await o.scalar->remap(*map, store);
  if (o.inverted) co_return co_await o.inverted->remap(*map, store);
  co_return pv::Err(Error::internal(fmt::format("Index {} opened as no known kind", old_text)));
}

// The opened vector index of the record, on the field it names.
Task<Result<vector::VectorIndexRef>> open_recorded_vector_index(Dataset ds, IndexMetadata index) {
  const std::string text = vexil_table::format::uuid_to_string(index.uuid);
  if (index.fields.empty()) co_return pv::Err(Error::index(fmt::format("Index {} records no indexed field", text)));
  auto column = field_path_of_id(ds.schema(), index.fields.front());
  if (!column) {
    co_return pv::Err(Error::index(
        fmt::format("Index {} refers to field id {} which is not in the schema", text, index.fields.front())));
  }
  co_return co_await vector::open_vector_index(std::move(ds), std::move(*column), text);
}

// Graph partitions cannot follow new row ids: NotSupported before any
// I/O, so that compaction leaves the fragments such an index covers alone.
vexil_core::Status refuse_graph_remap(const vector::VectorIndexRef& index) {
  vexil_index::scalar::IndexType type = index->index_type();
  bool graphs = false;
  if (auto v1 = vector::ivf::v1::as_ivf_v1(index)) {
    graphs = v1->sub_index()->sub_index_pair().sub_index != vexil_index::vector::SubIndexType::Flat;
  } else if (auto v2 = vector::as_ivf_v2(index)) {
    graphs = !vector::pair_can_remap(v2->pair());
  }
  if (!graphs) return vexil_core::Status{};
  return pv::Err(Error::not_supported(vexil_core::error::box_text(
      "Remapping is not supported for index type " + std::string(vexil_index::scalar::index_type_display_name(type)))));
}

Task<vexil_core::Status> check_vector_remap(Dataset ds, IndexMetadata index) {
  auto opened = co_await open_recorded_vector_index(std::move(ds), std::move(index));
  if (!opened) co_return pv::Err(std::move(opened).error());
  auto can = opened.value()->check_can_remap();
  if (!can) co_return can;
  co_return refuse_graph_remap(opened.value());
}

Task<vexil_core::Status> remap_vector_index(Dataset ds, IndexMetadata index, remapping::Uuid new_id,
                                            std::shared_ptr<const remapping::AddressMap> map) {
  const std::string old_text = vexil_table::format::uuid_to_string(index.uuid);
  const std::string new_text = vexil_table::format::uuid_to_string(new_id);
  if (!map) co_return pv::Err(Error::internal(fmt::format("Remapping index {} without an address map", old_text)));
  PV_DEBUG("vexil::index::vector", "remap_vector_index old_uuid={} new_uuid={} num_rows={}", old_text, new_text,
           map->size());
  const std::string name = index.name;
  auto column = index.fields.empty() ? std::nullopt : field_path_of_id(ds.schema(), index.fields.front());
  auto opened = co_await open_recorded_vector_index(ds, std::move(index));
  if (!opened) co_return pv::Err(std::move(opened).error());
  // Both roads refuse graph partitions before anything is written.
  auto can = opened.value()->check_can_remap();
  if (!can) co_return can;
  if (vector::ivf::v1::as_ivf_v1(opened.value())) {
    // A single file: rewritten partition by partition into the new uuid.
    co_return co_await vector::ivf::v1::remap_ivf_pq_index(ds, *column, old_text, new_text, name, ds.version(), *map);
  }
  auto dir = index_dir_for_uuid(ds, new_text);
  if (!dir) co_return pv::Err(std::move(dir).error());
  std::shared_ptr<const vexil_io::ObjectStore> store = ds.object_store();
  co_return co_await opened.value()->remap_to(std::move(store), *map, *column, std::move(dir).value());
}

}  // namespace

void register_index_remaps() {
  for (std::string_view url : {kBTreeDetailsUrl, kBitmapDetailsUrl, kLabelListDetailsUrl, kInvertedDetailsUrl})
    remapping::register_index_remap(std::string(url), &remap_scalar_index);
  remapping::register_index_remap(std::string(kVectorDetailsUrl), &remap_vector_index, &check_vector_remap);
}

}  // namespace vexil::index
