// The opened second-generation IVF index behind the engine's vector index
// interface, for callers that hold any vector index alike.
#pragma once

#include <memory>

#include "vexil/index/vector/ivf/v2/index.h"
#include "vexil_index/vector/index.h"

namespace vexil::index::vector::ivf::v2 {

// A thin view that shares ownership of one index and answers from it. It has two base classes, so
// a pointer to it and a pointer to one of its bases need not hold the same address; convert
// between them with typed casts, not through void. Instances must be owned by a shared_ptr, since
// as_vector_index calls shared_from_this.
class IvfIndexInterface final : public vexil_index::vector::VectorIndexInterface,
                                public std::enable_shared_from_this<IvfIndexInterface> {
 public:
  // The index must not be null: it is stored unchecked, and the methods dereference it.
  explicit IvfIndexInterface(IVFIndexRef index) : index_(std::move(index)) {}
  // The way back from the engine's interface to the concrete index; as_ivf_v2 uses it after its
  // dynamic_cast.
  const IVFIndexRef& index() const { return index_; }

  std::string debug() const override;
  size_t total_size() const override;
  size_t size_of_children(vexil_index::scalar::SizeContext& ctx) const override;
  Result<std::shared_ptr<const vexil_index::scalar::VectorIndex>> as_vector_index() const override;
  Result<pv::json::Value> statistics() const override;
  // Derived on each call from the same pair that sub_index_type reads, so the two answers stay in
  // step.
  IndexType index_type() const override { return index_type_of(index_->pair()); }
  Task<Result<vexil_core::utils::mask::Bitmap>> included_fragments() const override;

  Task<Result<col::RecordBatch>> search(vv::VectorQuery query, vv::PrefilterRef prefilter) const override;
  Result<std::shared_ptr<const col::UInt32Array>> find_partitions(const vv::VectorQuery& query) const override;
  Task<Result<col::RecordBatch>> search_in_partition(uint64_t partition, vv::VectorQuery query,
                                                     vv::PrefilterRef prefilter) const override;
  Task<std::vector<Result<col::RecordBatch>>> search_partitions(std::vector<uint32_t> partitions,
                                                                vv::VectorQuery query,
                                                                vv::PrefilterRef prefilter) const override;
  // Flat partitions searched in the calling task give one batch.
  Task<std::vector<Result<col::RecordBatch>>> search_partitions_joined(std::vector<uint32_t> partitions,
                                                                       vv::VectorQuery query,
                                                                       vv::PrefilterRef prefilter) const override;
  // Agrees with load, which returns an error whatever it is given.
  bool is_loadable() const override { return false; }
  // The index takes the centroid off the query itself, per partition.
  bool use_residual() const override { return false; }
  Status check_can_remap() const override;
  Task<Result<vv::VectorIndexRef>> load(vv::StorageReaderRef reader, uint64_t offset, uint64_t length) const override;
  Result<std::vector<uint64_t>> row_ids() const override;
  Task<Status> remap(vv::storage::RowIdMapping mapping) const override;
  // The column argument is there for the interface; the implementation does not read it.
  Task<Status> remap_to(std::shared_ptr<const vexil_io::ObjectStore> store, vv::storage::RowIdMapping mapping,
                        std::string column, pv::objectstore::Path index_dir) const override;
  LDistance distance_type() const override { return index_->distance_type(); }
  Result<vv::ivf::IvfModel> ivf_model() const override { return index_->ivf_model(); }
  Result<Quantizer> quantizer() const override { return index_->quantizer(); }
  Result<vv::SubIndexPair> sub_index_type() const override;

 private:
  // Shared ownership: as_ivf_v2 gives out copies of this reference, so the index can outlive the
  // view.
  IVFIndexRef index_;
};

// The index as the engine's vector index.
std::shared_ptr<const IvfIndexInterface> as_vector_index_interface(IVFIndexRef index);

}  // namespace vexil::index::vector::ivf::v2
