// Rewriting scalar and full-text indexes after compaction moved their rows:
// the index of the old id is opened, its row addresses mapped, and the
// result written under the new id. Vector kinds register their own rewrite.
#include <fmt/format.h>

#include "vexil/dataset/optimize/remapping/remapping.h"
#include "vexil/index/index.h"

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

}  // namespace

void register_index_remaps() {
  for (std::string_view url : {kBTreeDetailsUrl, kBitmapDetailsUrl, kLabelListDetailsUrl, kInvertedDetailsUrl})
    remapping::register_index_remap(std::string(url), &remap_scalar_index);
}

}  // namespace vexil::index
