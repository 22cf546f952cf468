#include "vexil/dataset/scanner/index_access.h"

#include <fmt/format.h>

#include "vexil/index/dataset_prefilter.h"
#include "vexil/index/index.h"
#include "vexil/index/scalar/scalar.h"
#include "vexil/index/vector/open.h"
#include "vexil_table/format/flags.h"

namespace vexil::dataset::scanner {

namespace ex = vexil_index::scalar::expression;
using vexil_core::Error;
using vexil_core::Result;

pv::runtime::Task<Result<io::exec::IndexedColumnMapRef>> DatasetIndexAccess::scalar_index_info() const {
  auto info = co_await vexil::index::build_indexed_column_info(dataset_);
  if (!info.has_value()) co_return pv::Err(std::move(info).error());
  auto map = std::make_shared<ex::IndexedColumnMap>();
  for (auto& [column, c] : info.value()) {
    switch (c.kind) {
      case vexil::index::ScalarIndexKind::BTree:
      case vexil::index::ScalarIndexKind::Bitmap:
        map->insert(column, c.data_type, std::make_shared<const ex::SargableQueryParser>());
        break;
      case vexil::index::ScalarIndexKind::LabelList:
        map->insert(column, c.data_type, std::make_shared<const ex::LabelListQueryParser>());
        break;
      case vexil::index::ScalarIndexKind::Inverted:
        // Full-text indexes answer text searches, not filters.
        break;
    }
  }
  co_return io::exec::IndexedColumnMapRef(std::move(map));
}

pv::runtime::Task<Result<std::optional<io::exec::IndexMetadata>>> DatasetIndexAccess::index_for_column(
    std::string column) const {
  co_return co_await vexil::index::find_index_for_column(dataset_, std::move(column));
}

pv::runtime::Task<Result<vexil_index::scalar::ScalarIndexRef>> DatasetIndexAccess::open_index_for_column(
    std::string column) const {
  auto meta = co_await vexil::index::find_index_for_column(dataset_, column);
  if (!meta.has_value()) co_return pv::Err(std::move(meta).error());
  if (!meta.value()) {
    co_return pv::Err(Error::internal(
        fmt::format("Scanner created plan for index query on {} but no index on dataset for that column", column)));
  }
  auto opened = co_await vexil::index::open_scalar_index(dataset_, column,
                                                         vexil_table::format::uuid_to_string(meta.value()->uuid));
  if (!opened.has_value()) co_return pv::Err(std::move(opened).error());
  if (opened.value()->scalar) co_return opened.value()->scalar;
  co_return vexil_index::scalar::ScalarIndexRef(opened.value()->inverted);
}

pv::runtime::Task<Result<std::vector<io::exec::IndexMetadata>>> DatasetIndexAccess::index_deltas(
    std::string name) const {
  co_return co_await vexil::index::load_indices_by_name(dataset_, std::move(name));
}

pv::runtime::Task<Result<std::vector<io::exec::OpenedDelta>>> DatasetIndexAccess::open_index_deltas(
    std::string column, std::vector<io::exec::IndexMetadata> deltas) const {
  auto opened = co_await vexil::index::open_index_deltas(dataset_, std::move(column), std::move(deltas));
  if (!opened.has_value()) co_return pv::Err(std::move(opened).error());
  std::vector<io::exec::OpenedDelta> out;
  out.reserve(opened.value().size());
  for (auto& o : opened.value()) {
    io::exec::OpenedDelta d;
    if (o.scalar) {
      d.inverted = o.scalar->inverted;
      d.scalar = o.scalar->scalar ? o.scalar->scalar : vexil_index::scalar::ScalarIndexRef(o.scalar->inverted);
    }
    d.vector = std::move(o.vector);
    out.push_back(std::move(d));
  }
  co_return out;
}

pv::runtime::Task<Result<vexil_index::scalar::ScalarIndexKind>> DatasetIndexAccess::index_kind(
    io::exec::IndexMetadata index, std::string column) const {
  co_return co_await vexil::index::scalar::detect_scalar_index_type(dataset_, std::move(index), std::move(column));
}

std::optional<pv::runtime::Task<Result<io::exec::RowIdMaskPtr>>> DatasetIndexAccess::deletion_mask(
    std::vector<uint32_t> fragment_ids) const {
  vexil::index::prefilter::DatasetVersion version{
      rowids::DatasetContext{fragment_dataset_->base, *fragment_dataset_->object_store,
                             fragment_dataset_->metadata_cache},
      fragment_dataset_->manifest};
  return vexil::index::prefilter::deletion_mask_task(std::move(version), std::move(fragment_ids));
}

bool DatasetIndexAccess::stable_row_ids() const {
  return vexil_table::feature_flags::has_stable_row_ids(fragment_dataset_->manifest->reader_feature_flags);
}

pv::runtime::Task<Result<std::shared_ptr<const vexil_table::rowids::RowIdSequence>>>
DatasetIndexAccess::row_id_sequence(io::exec::Fragment fragment) const {
  auto seq = co_await fragment::load_row_id_sequence(fragment_dataset_, std::move(fragment));
  if (!seq.has_value()) co_return pv::Err(std::move(seq).error());
  co_return std::shared_ptr<const vexil_table::rowids::RowIdSequence>(std::move(seq).value());
}

pv::runtime::Task<Result<io::exec::InvertedIndexRef>> DatasetIndexAccess::open_inverted_index(std::string column,
                                                                                              std::string uuid) const {
  auto opened = co_await vexil::index::open_scalar_index(dataset_, std::move(column), uuid);
  if (!opened.has_value()) co_return pv::Err(std::move(opened).error());
  if (!opened.value()->inverted) {
    co_return pv::Err(Error::execution(fmt::format("Index {} is not an inverted index", uuid)));
  }
  co_return opened.value()->inverted;
}

pv::runtime::Task<Result<io::exec::VectorIndexRef>> DatasetIndexAccess::open_vector_index(std::string column,
                                                                                          std::string uuid) const {
  co_return co_await vexil::index::vector::open_vector_index(dataset_, std::move(column), std::move(uuid));
}

std::shared_ptr<vexil_index::prefilter::RowPrefilter> DatasetIndexAccess::make_prefilter(
    std::vector<io::exec::IndexMetadata> indices,
    std::unique_ptr<vexil::index::prefilter::PrefilterLoader> loader) const {
  return vexil::index::DatasetPrefilter::create(dataset_, indices, std::move(loader));
}

}  // namespace vexil::dataset::scanner

namespace vexil::index {

pv::runtime::Task<Result<std::vector<vector::OpenedIndex>>> open_index_deltas(
    dataset::Dataset ds, std::string column, std::vector<vexil_table::format::IndexMetadata> deltas) {
  std::vector<vector::OpenedIndex> out;
  out.reserve(deltas.size());
  for (const auto& d : deltas) {
    std::string uuid = vexil_table::format::uuid_to_string(d.uuid);
    auto opened = co_await vector::open_index_by_uuid(ds, column, std::move(uuid));
    if (!opened.has_value()) co_return pv::Err(std::move(opened).error());
    out.push_back(std::move(opened).value());
  }
  co_return out;
}

}  // namespace vexil::index
