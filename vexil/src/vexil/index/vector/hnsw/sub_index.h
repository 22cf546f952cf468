// The HNSW graphs of a two-file IVF_HNSW index as the sub-index of the
// single-file IVF index: partitions load from the index file (graph rows)
// and the auxiliary file (quantized vectors).
#pragma once

#include <memory>

#include "vexil/index/vector/ivf/v1/interface.h"
#include "vexil_index/vector/hnsw/index.h"

namespace vexil::index::vector::hnsw {

namespace vv = ::vexil_index::vector;
using HnswIndexRef = std::shared_ptr<const vv::hnsw::index::HNSWIndex>;

class HnswSubIndex final : public ivf::v1::LegacyVectorIndex {
 public:
  // `index_file` reads the graph rows; the IVF index's object reader is
  // not used.
  HnswSubIndex(HnswIndexRef index, vv::StorageReaderRef index_file)
      : index_(std::move(index)), index_file_(std::move(index_file)) {}

  // The graph index's own text: its graph's, or "None" before a load.
  std::string debug_text() const override { return index_->debug(); }
  bool is_loadable() const override { return true; }
  bool use_residual() const override { return index_->use_residual(); }
  vexil_linalg::distance::DistanceType distance_type() const override { return index_->distance_type(); }
  pv::runtime::Task<vexil_core::Result<pv::columnar::RecordBatch>> search(
      ivf::v1::LegacyQuery query, ivf::v1::PrefilterRef prefilter) const override;
  // A graph search never waits: the partitions of one query are searched
  // in its own task.
  std::optional<vexil_core::Result<pv::columnar::RecordBatch>> search_in_task(
      const ivf::v1::LegacyQuery& query, const vexil_index::prefilter::RowPrefilter& prefilter) const override;
  size_t search_bytes() const override { return index_->search_bytes(); }
  // Partition 0 of the graph metadata.
  pv::runtime::Task<vexil_core::Result<ivf::v1::LegacyVectorIndexRef>> load(
      std::shared_ptr<const vexil_io::ObjectReader> reader, uint64_t offset, uint64_t length) const override;
  pv::runtime::Task<vexil_core::Result<ivf::v1::LegacyVectorIndexRef>> load_for_partition(
      std::shared_ptr<const vexil_io::ObjectReader> reader, uint64_t offset, uint64_t length,
      uint64_t partition) const override;
  size_t memory_size() const override { return index_->total_size(); }
  vexil_core::Result<pv::json::Value> statistics() const override;
  pv::runtime::Task<vexil_core::Result<vexil_core::utils::mask::Bitmap>> fragments() const override {
    co_return co_await index_->included_fragments();
  }
  vv::SubIndexPair sub_index_pair() const override { return index_->pair(); }

  const HnswIndexRef& index() const { return index_; }
  // The row ids of a loaded partition, in storage order.
  vexil_core::Result<std::vector<uint64_t>> row_ids() const { return index_->row_ids(); }

 private:
  HnswIndexRef index_;
  vv::StorageReaderRef index_file_;
};

}  // namespace vexil::index::vector::hnsw
