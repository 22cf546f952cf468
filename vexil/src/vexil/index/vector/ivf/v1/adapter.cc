/*
 * Two adapters answer the engine's common vector index interface by forwarding to the single-file
 * index they hold, one with an IVF level and one that is a bare product quantizer. Searches first
 * turn the query into its legacy form and put a pass-all filter in place of a null prefilter.
 * Operations that a kind does not offer return an error. as_vector_index_interface chooses the
 * adapter from the index's dynamic type, while as_ivf_v1 and downcast_to_ivf_index go back from
 * the interface to the wrapped IVF index.
 */
#include "vexil/index/vector/ivf/v1/adapter.h"

#include "vexil_core/unsupported.h"
#include "vexil_index/prefilter.h"

namespace vexil::index::vector::ivf::v1 {

using pv::runtime::Task;
using vexil_core::Error;

// These five fields are what reaches the wrapped index; a setting held elsewhere in the common
// query has no effect there. An absent refine factor becomes 1, so k = 10 with none set arrives as
// k = 10, refine_factor = 1.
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

// A null prefilter means no row is filtered out, so callers here can hand the wrapped index a
// non-null filter in both cases.
PrefilterRef or_pass_all(vv::PrefilterRef p) {
  if (p) return p;
  return std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
}

}  // namespace

// Counts the wrapped IVFIndex record and its children, not the adapter object. The size context is
// new on each call, so nothing carries over from an earlier measurement.
size_t IvfV1Interface::total_size() const {
  vexil_index::scalar::SizeContext ctx;
  return sizeof(IVFIndex) + size_of_children(ctx);
}

Result<std::shared_ptr<const vexil_index::scalar::VectorIndex>> IvfV1Interface::as_vector_index() const {
  // shared_from_this needs the adapter to be owned by a shared_ptr already; one built on the stack
  // would throw here. The result shares that ownership.
  return std::shared_ptr<const vexil_index::scalar::VectorIndex>(shared_from_this());
}

Task<Result<vexil_core::utils::mask::Bitmap>> IvfV1Interface::included_fragments() const {
  co_return co_await index_->fragments();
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
  // One converted query and one filter serve the whole partition list.
  co_return co_await index_->search_partitions(std::move(partitions), legacy_query(query),
                                               or_pass_all(std::move(prefilter)));
}

// The remap itself refuses what the partitions cannot follow.
Status IvfV1Interface::check_can_remap() const { return Status{}; }

Task<Result<vv::VectorIndexRef>> IvfV1Interface::load(vv::StorageReaderRef, uint64_t, uint64_t) const {
  // Agrees with is_loadable(), which is false for this adapter.
  co_return pv::Err(Error::index("Flat index does not support load"));
}

Result<std::vector<uint64_t>> IvfV1Interface::row_ids() const {
  return pv::Err(vv::not_implemented(vexil_core::unsupported::kOnlyForIvfHnsw));
}

Task<Status> IvfV1Interface::remap(vv::storage::RowIdMapping) const {
  co_return pv::Err(Error::index("Remapping IVF in this way not supported"));
}

Result<vv::Quantizer> IvfV1Interface::quantizer() const {
  return pv::Err(vv::not_implemented(vexil_core::unsupported::kOnlyForV2Ivf));
}

Result<vv::SubIndexPair> IvfV1Interface::sub_index_type() const {
  return pv::Err(vv::not_implemented(vexil_core::unsupported::kOnlyForV2Ivf));
}

Result<std::shared_ptr<const vexil_index::scalar::VectorIndex>> PqV1Interface::as_vector_index() const {
  return std::shared_ptr<const vexil_index::scalar::VectorIndex>(shared_from_this());
}

Task<Result<vexil_core::utils::mask::Bitmap>> PqV1Interface::included_fragments() const {
  co_return index_->included_fragments();
}

Task<Result<col::RecordBatch>> PqV1Interface::search(vv::VectorQuery query, vv::PrefilterRef prefilter) const {
  co_return co_await index_->search(legacy_query(query), or_pass_all(std::move(prefilter)));
}

Result<std::shared_ptr<const col::UInt32Array>> PqV1Interface::find_partitions(const vv::VectorQuery&) const {
  // Without an IVF level there are no partitions to choose; search() covers the rows directly.
  return pv::Err(vv::not_implemented(vexil_core::unsupported::kOnlyForIvf));
}

Task<Result<col::RecordBatch>> PqV1Interface::search_in_partition(uint64_t, vv::VectorQuery, vv::PrefilterRef) const {
  co_return pv::Err(vv::not_implemented(vexil_core::unsupported::kOnlyForIvf));
}

Task<Result<vv::VectorIndexRef>> PqV1Interface::load(vv::StorageReaderRef, uint64_t offset, uint64_t length) const {
  // The reader argument is unnamed and unused: offset and length apply to reader_, the file given
  // at construction. The loaded index is wrapped with that same reader, so it can load again.
  auto loaded = co_await index_->load(reader_, offset, length);
  if (!loaded) co_return pv::Err(std::move(loaded).error());
  co_return as_vector_index_interface(std::move(loaded).value(), reader_);
}

Result<std::vector<uint64_t>> PqV1Interface::row_ids() const {
  return pv::Err(vv::not_implemented(vexil_core::unsupported::kOnlyForIvfHnsw));
}

Task<Status> PqV1Interface::remap(vv::storage::RowIdMapping mapping) const {
  // Constness stops at the pointer: the PQIndex behind it changes, and whoever shares index() sees
  // the new row ids.
  index_->remap(mapping);
  co_return Status{};
}

Result<vv::ivf::IvfModel> PqV1Interface::ivf_model() const {
  return pv::Err(vv::not_implemented(vexil_core::unsupported::kOnlyForIvf));
}

Result<vv::Quantizer> PqV1Interface::quantizer() const {
  return pv::Err(vv::not_implemented(vexil_core::unsupported::kOnlyForIvf));
}

// The index must not be null, since the last branch reads its debug text. An IVF index is shared
// with its adapter, and the reader is then dropped.
Result<vv::VectorIndexRef> as_vector_index_interface(LegacyVectorIndexRef index,
                                                     std::shared_ptr<const vexil_io::ObjectReader> reader) {
  if (auto ivf = std::dynamic_pointer_cast<const IVFIndex>(index))
    return vv::VectorIndexRef(std::make_shared<const IvfV1Interface>(std::move(ivf)));
  if (auto pq = std::dynamic_pointer_cast<const pq::PQIndex>(index)) {
    // Its own copy: a remap rewrites the rows in place.
    return vv::VectorIndexRef(
        std::make_shared<const PqV1Interface>(std::make_shared<pq::PQIndex>(*pq), std::move(reader)));
  }
  return pv::Err(Error::index("Invalid index stages: " + index->debug_text()));
}

IVFIndexRef as_ivf_v1(const vv::VectorIndexRef& index) {
  // The returned pointer shares ownership of the inner index, so it outlives the adapter if need
  // be. A null reference and a PQ adapter both give null.
  if (auto* a = dynamic_cast<const IvfV1Interface*>(index.get())) return a->index();
  return nullptr;
}

}  // namespace vexil::index::vector::ivf::v1

namespace vexil::index::vector::ivf {

vexil_core::Result<std::vector<v1::IVFIndexRef>> downcast_to_ivf_index(
    std::span<const ::vexil_index::vector::VectorIndexRef> indexes) {
  std::vector<v1::IVFIndexRef> out;
  out.reserve(indexes.size());
  // With an IVF, a PQ and another IVF index, the second one ends the loop with the error and the
  // third is not looked at. An empty list succeeds with an empty result.
  for (const auto& index : indexes) {
    auto ivf = v1::as_ivf_v1(index);
    if (!ivf) return pv::Err(vexil_core::Error::index("optimizing vector index: it is not a IVF index"));
    out.push_back(std::move(ivf));
  }
  return out;
}

}  // namespace vexil::index::vector::ivf
