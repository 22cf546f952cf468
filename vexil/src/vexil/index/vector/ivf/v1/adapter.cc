#include "vexil/index/vector/ivf/v1/adapter.h"

#include "vexil_index/prefilter.h"

namespace vexil::index::vector::ivf::v1 {

using pv::runtime::Task;
using vexil_core::Error;

LegacyQuery legacy_query(const vv::VectorQuery& q) {
  LegacyQuery out;
  out.key = q.key;
  out.k = q.k;
  out.nprobes = q.nprobes;
  out.ef = q.ef;
  out.refine_factor = q.refine_factor.value_or(1);
  return out;
}

namespace {

PrefilterRef or_pass_all(vv::PrefilterRef p) {
  if (p) return p;
  return std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
}

}  // namespace

Result<std::shared_ptr<const vexil_index::scalar::VectorIndex>> IvfV1Interface::as_vector_index() const {
  return std::shared_ptr<const vexil_index::scalar::VectorIndex>(shared_from_this());
}

Task<Result<vexil_core::utils::mask::Bitmap>> IvfV1Interface::included_fragments() const {
  co_return pv::Err(vv::not_implemented("not implemented: the fragments of an IVF index are recorded in the manifest"));
}

Task<Result<col::RecordBatch>> IvfV1Interface::search(vv::VectorQuery query, vv::PrefilterRef prefilter) const {
  co_return co_await index_->search(legacy_query(query), or_pass_all(std::move(prefilter)));
}

Result<std::shared_ptr<const col::UInt32Array>> IvfV1Interface::find_partitions(const vv::VectorQuery& query) const {
  return index_->find_partitions(legacy_query(query));
}

Task<Result<col::RecordBatch>> IvfV1Interface::search_in_partition(uint64_t partition, vv::VectorQuery query,
                                                                   vv::PrefilterRef prefilter) const {
  co_return co_await index_->search_in_partition(partition, legacy_query(query), or_pass_all(std::move(prefilter)));
}

Task<std::vector<Result<col::RecordBatch>>> IvfV1Interface::search_partitions(std::vector<uint32_t> partitions,
                                                                              vv::VectorQuery query,
                                                                              vv::PrefilterRef prefilter) const {
  co_return co_await index_->search_partitions(std::move(partitions), legacy_query(query),
                                               or_pass_all(std::move(prefilter)));
}

Status IvfV1Interface::check_can_remap() const {
  if (index_->sub_index()->sub_index_pair().sub_index == vv::SubIndexType::Flat) return Status{};
  return pv::Err(Error::not_supported(
      vexil_core::error::box_text("Remapping is not supported for index type " +
                                  std::string(vexil_index::scalar::index_type_display_name(index_->index_type())))));
}

Task<Result<vv::VectorIndexRef>> IvfV1Interface::load(vv::StorageReaderRef, uint64_t, uint64_t) const {
  co_return pv::Err(vv::not_implemented("not implemented: an IVF index is opened from its directory, not loaded"));
}

Result<std::vector<uint64_t>> IvfV1Interface::row_ids() const {
  return pv::Err(vv::not_implemented("not yet implemented: this method is for only IVF_HNSW_* index"));
}

Task<Status> IvfV1Interface::remap(vv::storage::RowIdMapping) const {
  co_return pv::Err(vv::not_implemented("Remapping IVF in this way not supported"));
}

Result<vv::Quantizer> IvfV1Interface::quantizer() const {
  return pv::Err(vv::not_implemented("not implemented: only for v2 IVFIndex"));
}

IVFIndexRef as_ivf_v1(const vv::VectorIndexRef& index) {
  if (auto* a = dynamic_cast<const IvfV1Interface*>(index.get())) return a->index();
  return nullptr;
}

}  // namespace vexil::index::vector::ivf::v1
