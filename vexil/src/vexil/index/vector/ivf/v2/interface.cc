/*
 * Adapts an opened IVF index to the engine's vector index interface by forwarding calls to index_.
 * The search calls first go through two helpers: own_query rebuilds the engine's query as this
 * namespace's VectorQuery, and or_pass_all makes sure there is a prefilter object. Operations that
 * do not apply to this layout return an error value, so callers must check the Result or Status.
 */
#include "vexil/index/vector/ivf/v2/interface.h"

#include <fmt/format.h>

#include "pv/json/reader.h"
#include "vexil_core/unsupported.h"

namespace vexil::index::vector::ivf::v2 {

using vexil_core::Error;

namespace {

// Copies the fields the index reads directly and settles the optional one: a query without a
// refine factor gets 1, and one that asks for 5 keeps 5.
VectorQuery own_query(const vv::VectorQuery& q) {
  VectorQuery out;
  out.key = q.key;
  out.k = q.k;
  out.nprobes = q.nprobes;
  out.ef = q.ef;
  out.refine_factor = q.refine_factor.value_or(1);
  // A full copy of the engine's query travels along, so nothing left out above is lost. An absent
  // refine factor can still be told from an explicit 1 here.
  out.asked = std::make_shared<const vv::VectorQuery>(q);
  return out;
}

// A null prefilter means no filtering, so it is replaced by one that passes every row. The
// searches below hand the index a non-null pointer because of this.
vv::PrefilterRef or_pass_all(vv::PrefilterRef p) {
  if (p) return p;
  return std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
}

}  // namespace

std::string IvfIndexInterface::debug() const { return pv::debug_string(*index_); }

// The index record's own size (not this thin view's) and what it holds.
size_t IvfIndexInterface::total_size() const {
  vexil_index::scalar::SizeContext ctx;
  return sizeof(IVFIndex) + size_of_children(ctx);
}

// The uuid and the storage: its metadata texts and their list, and its IVF
// model. The partition cache, the index file's model and the sub-index
// metadata are left out.
size_t IvfIndexInterface::size_of_children(vexil_index::scalar::SizeContext&) const {
  // Sizes count capacity, not length, because reserved room is held too. A list with room for 4
  // texts that holds 3 adds four string objects plus the three texts' own capacities.
  const auto& storage = index_->storage();
  size_t n = index_->uuid().capacity() + storage.metadata.capacity() * sizeof(std::string);
  for (const auto& text : storage.metadata) n += text.capacity();
  return n + storage.ivf.size_of_children();
}

Result<std::shared_ptr<const vexil_index::scalar::VectorIndex>> IvfIndexInterface::as_vector_index() const {
  // shared_from_this needs an object already owned by a shared_ptr. The returned pointer shares
  // that ownership, so no second adapter is made.
  return std::shared_ptr<const vexil_index::scalar::VectorIndex>(shared_from_this());
}

Result<pv::json::Value> IvfIndexInterface::statistics() const { return index_->statistics(); }

// The manifest records the fragments of these indexes.
Task<Result<vexil_core::utils::mask::Bitmap>> IvfIndexInterface::included_fragments() const {
  co_return pv::Err(vv::not_implemented(
      "not implemented: this method is only needed for migrating older manifests, not for this new index"));
}

Task<Result<col::RecordBatch>> IvfIndexInterface::search(vv::VectorQuery query, vv::PrefilterRef prefilter) const {
  // The arguments are taken by value and live in the coroutine frame, but index_ is reached
  // through this object, which must outlive the task.
  co_return co_await index_->search(own_query(query), or_pass_all(std::move(prefilter)));
}

Result<std::shared_ptr<const col::UInt32Array>> IvfIndexInterface::find_partitions(const vv::VectorQuery& query) const {
  return index_->find_partitions(own_query(query));
}

Task<Result<col::RecordBatch>> IvfIndexInterface::search_in_partition(uint64_t partition, vv::VectorQuery query,
                                                                      vv::PrefilterRef prefilter) const {
  co_return co_await index_->search_in_partition(partition, own_query(query), or_pass_all(std::move(prefilter)));
}

Task<std::vector<Result<col::RecordBatch>>> IvfIndexInterface::search_partitions(std::vector<uint32_t> partitions,
                                                                                 vv::VectorQuery query,
                                                                                 vv::PrefilterRef prefilter) const {
  // Errors come back per element of the vector, so one failed Result does not by itself replace
  // the others.
  co_return co_await index_->search_partitions(std::move(partitions), own_query(query),
                                               or_pass_all(std::move(prefilter)));
}

Task<std::vector<Result<col::RecordBatch>>> IvfIndexInterface::search_partitions_joined(
    std::vector<uint32_t> partitions, vv::VectorQuery query, vv::PrefilterRef prefilter) const {
  // The trailing true is the only difference from search_partitions.
  co_return co_await index_->search_partitions(std::move(partitions), own_query(query),
                                               or_pass_all(std::move(prefilter)), true);
}

// Every pair answers; remap_to refuses the graph pairs.
Status IvfIndexInterface::check_can_remap() const { return Status{}; }

Task<Result<vv::VectorIndexRef>> IvfIndexInterface::load(vv::StorageReaderRef, uint64_t, uint64_t) const {
  // Opened from its directory, never loaded as a sub-index.
  co_return pv::Err(Error::index("Flat index does not support load"));
}

Result<std::vector<uint64_t>> IvfIndexInterface::row_ids() const {
  return pv::Err(vv::not_implemented(vexil_core::unsupported::kOnlyForIvfHnsw));
}

Task<Status> IvfIndexInterface::remap(vv::storage::RowIdMapping) const {
  // Rewritten into a new directory through `remap_to` only.
  co_return pv::Err(Error::index("Remapping IVF in this way not supported"));
}

Task<Status> IvfIndexInterface::remap_to(std::shared_ptr<const vexil_io::ObjectStore> store,
                                         vv::storage::RowIdMapping mapping, std::string,
                                         pv::objectstore::Path index_dir) const {
  // The column name is ignored, and store is dereferenced without a check, so it must not be null.
  // Only success or the error is passed on; the value of a successful rewrite is dropped.
  auto written = co_await index_->remap_to(*store, mapping, std::move(index_dir));
  if (!written) co_return pv::Err(std::move(written).error());
  co_return Status{};
}

Result<vv::SubIndexPair> IvfIndexInterface::sub_index_type() const {
  vv::SubIndexPair p;
  p.sub_index = index_->pair().sub_index == SubIndexKind::Hnsw ? vv::SubIndexType::Hnsw : vv::SubIndexType::Flat;
  // There is no default case: a new QuantizerKind needs its own case here, or p keeps its initial
  // quantization. For example, Hnsw with SQ gives (Hnsw, Scalar).
  switch (index_->pair().quantizer) {
    case QuantizerKind::Flat:
    case QuantizerKind::FlatBin:
      // Both flat quantizers report Flat.
      p.quantization = vv::QuantizationType::Flat;
      break;
    case QuantizerKind::PQ:
      p.quantization = vv::QuantizationType::Product;
      break;
    case QuantizerKind::SQ:
      p.quantization = vv::QuantizationType::Scalar;
      break;
  }
  return p;
}

// Building through make_shared is what makes as_vector_index work on the result.
std::shared_ptr<const IvfIndexInterface> as_vector_index_interface(IVFIndexRef index) {
  return std::make_shared<const IvfIndexInterface>(std::move(index));
}

}  // namespace vexil::index::vector::ivf::v2
