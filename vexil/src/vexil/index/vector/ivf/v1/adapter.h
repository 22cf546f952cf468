// The single-file IVF index behind the engine's vector index interface, so
// that the opener, the scanner's ANN nodes and index management hold every
// vector index alike.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vexil/index/vector/ivf/v1/index.h"
#include "vexil_index/vector/index.h"

namespace vexil::index::vector::ivf::v1 {

using vexil_core::Status;

class IvfV1Interface final : public vv::VectorIndexInterface, public std::enable_shared_from_this<IvfV1Interface> {
 public:
  explicit IvfV1Interface(IVFIndexRef index) : index_(std::move(index)) {}
  const IVFIndexRef& index() const { return index_; }

  std::string debug() const override { return index_->debug_text(); }
  size_t total_size() const override;
  size_t size_of_children(vexil_index::scalar::SizeContext& ctx) const override {
    return index_->size_of_children(ctx);
  }
  Result<std::shared_ptr<const vexil_index::scalar::VectorIndex>> as_vector_index() const override;
  Result<pv::json::Value> statistics() const override { return index_->statistics(); }
  vexil_index::scalar::IndexType index_type() const override { return index_->index_type(); }
  pv::runtime::Task<Result<vexil_core::utils::mask::Bitmap>> included_fragments() const override;

  pv::runtime::Task<Result<col::RecordBatch>> search(vv::VectorQuery query, vv::PrefilterRef prefilter) const override;
  Result<std::shared_ptr<const col::UInt32Array>> find_partitions(const vv::VectorQuery& query) const override;
  pv::runtime::Task<Result<col::RecordBatch>> search_in_partition(uint64_t partition, vv::VectorQuery query,
                                                                  vv::PrefilterRef prefilter) const override;
  pv::runtime::Task<std::vector<Result<col::RecordBatch>>> search_partitions(std::vector<uint32_t> partitions,
                                                                             vv::VectorQuery query,
                                                                             vv::PrefilterRef prefilter) const override;
  bool is_loadable() const override { return false; }
  // The IVF level never measures residuals itself: its partitions do.
  bool use_residual() const override { return false; }
  Status check_can_remap() const override;
  pv::runtime::Task<Result<vv::VectorIndexRef>> load(vv::StorageReaderRef reader, uint64_t offset,
                                                     uint64_t length) const override;
  Result<std::vector<uint64_t>> row_ids() const override;
  pv::runtime::Task<Status> remap(vv::storage::RowIdMapping mapping) const override;
  LinalgDistance distance_type() const override { return index_->distance_type(); }
  Result<vv::ivf::IvfModel> ivf_model() const override { return index_->ivf_model(); }
  Result<vv::Quantizer> quantizer() const override;
  Result<vv::SubIndexPair> sub_index_type() const override;

 private:
  IVFIndexRef index_;
};

// The PQ index of a file whose only stage is a product quantizer, and the
// partitions loaded from it: searched over its own rows, with no IVF level.
class PqV1Interface final : public vv::VectorIndexInterface, public std::enable_shared_from_this<PqV1Interface> {
 public:
  // `reader` is the index file the rows are loaded from.
  PqV1Interface(std::shared_ptr<pq::PQIndex> index, std::shared_ptr<const vexil_io::ObjectReader> reader)
      : index_(std::move(index)), reader_(std::move(reader)) {}
  const std::shared_ptr<pq::PQIndex>& index() const { return index_; }

  std::string debug() const override { return index_->debug_text(); }
  // The record itself and what it holds: the codebook, codes and row ids.
  size_t total_size() const override { return index_->memory_size(); }
  size_t size_of_children(vexil_index::scalar::SizeContext&) const override {
    return index_->memory_size() - sizeof(pq::PQIndex);
  }
  Result<std::shared_ptr<const vexil_index::scalar::VectorIndex>> as_vector_index() const override;
  Result<pv::json::Value> statistics() const override { return index_->statistics(); }
  vexil_index::scalar::IndexType index_type() const override { return vexil_index::scalar::IndexType::Vector; }
  pv::runtime::Task<Result<vexil_core::utils::mask::Bitmap>> included_fragments() const override;

  pv::runtime::Task<Result<col::RecordBatch>> search(vv::VectorQuery query, vv::PrefilterRef prefilter) const override;
  Result<std::shared_ptr<const col::UInt32Array>> find_partitions(const vv::VectorQuery& query) const override;
  pv::runtime::Task<Result<col::RecordBatch>> search_in_partition(uint64_t partition, vv::VectorQuery query,
                                                                  vv::PrefilterRef prefilter) const override;
  bool is_loadable() const override { return true; }
  bool use_residual() const override { return index_->use_residual(); }
  Status check_can_remap() const override { return Status{}; }
  // The `length` rows stored at byte `offset` of the index file.
  pv::runtime::Task<Result<vv::VectorIndexRef>> load(vv::StorageReaderRef reader, uint64_t offset,
                                                     uint64_t length) const override;
  Result<std::vector<uint64_t>> row_ids() const override;
  // Rewrites the loaded rows' ids in place: the caller holds the index alone.
  pv::runtime::Task<Status> remap(vv::storage::RowIdMapping mapping) const override;
  LinalgDistance distance_type() const override { return index_->distance_type(); }
  Result<vv::ivf::IvfModel> ivf_model() const override;
  Result<vv::Quantizer> quantizer() const override;
  Result<vv::SubIndexPair> sub_index_type() const override {
    return vv::SubIndexPair{vv::SubIndexType::Flat, vv::QuantizationType::Product};
  }

 private:
  std::shared_ptr<pq::PQIndex> index_;
  std::shared_ptr<const vexil_io::ObjectReader> reader_;
};

// The opened index of a single-file index's stages: the IVF index, or the
// PQ index of a file without an IVF stage.
Result<vv::VectorIndexRef> as_vector_index_interface(LegacyVectorIndexRef index,
                                                     std::shared_ptr<const vexil_io::ObjectReader> reader);

// The query of the common interface in the single-file index's form.
LegacyQuery legacy_query(const vv::VectorQuery& q);

// The single-file index behind an opened vector index; none when it is of
// another generation.
IVFIndexRef as_ivf_v1(const vv::VectorIndexRef& index);

}  // namespace vexil::index::vector::ivf::v1

namespace vexil::index::vector::ivf {

// The opened indexes as first-generation IVF indexes, in their order; the
// first of another kind fails the whole list with `Index` "optimizing
// vector index: it is not a IVF index".
vexil_core::Result<std::vector<v1::IVFIndexRef>> downcast_to_ivf_index(
    std::span<const ::vexil_index::vector::VectorIndexRef> indexes);

}  // namespace vexil::index::vector::ivf
