// The PQ sub-index of a single-file IVF_PQ index. The index-level object
// holds only the quantizer; load() gives the object of one partition, which
// holds its row ids and its codes sub-vector-major (byte j * N + i is the
// code of row i for sub-vector j).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexil/index/vector/ivf/v1/interface.h"
#include "vexil_core/utils/mask.h"
#include "vexil_index/vector/pq/pq.h"
#include "vexil_index/vector/pq/storage.h"

namespace vexil::index::vector::pq {

namespace col = pv::columnar;

namespace vv = ::vexil_index::vector;
using ivf::v1::LegacyQuery;
using ivf::v1::LegacyVectorIndex;
using ivf::v1::LegacyVectorIndexRef;
using ivf::v1::PrefilterRef;
using LinalgDistance = vexil_linalg::distance::DistanceType;

inline constexpr std::string_view kPqTarget = "vexil::index::vector::pq";

// The product-quantization storage of one partition: `row_ids` and the code
// arrays (m bytes a row, row-major, their rows in the order of the ids)
// joined into the batch of `_rowid` and `__pq_code`, whose codes the storage
// transposes. A failed join or batch is an Arrow error.
vexil_core::Result<std::shared_ptr<const vv::pq::storage::ProductQuantizationStorage>> build_pq_storage(
    LinalgDistance distance_type, std::shared_ptr<const col::UInt64Array> row_ids,
    std::vector<col::ArrayRef> code_arrays, const vv::pq::ProductQuantizer& pq);

class PQIndex final : public LegacyVectorIndex {
 public:
  // The index-level object. The quantizer must have a codebook of 2^num_bits
  // rows of `dimension` Float16, Float32 or Float64 values, dimension a
  // multiple of m. Keys are measured as 32-bit floats.
  static vexil_core::Result<std::shared_ptr<const PQIndex>> make(vv::pq::ProductQuantizer pq, LinalgDistance metric);
  // A loaded partition from row-major codes (rows x m bytes).
  static vexil_core::Result<std::shared_ptr<PQIndex>> with_rows(vv::pq::ProductQuantizer pq, LinalgDistance metric,
                                                                std::vector<uint8_t> row_major_codes,
                                                                std::vector<uint64_t> row_ids);

  // "PQ(m=.., nbits=.., l2)".
  std::string debug_text() const override;
  bool is_loadable() const override { return true; }
  bool use_residual() const override { return metric_ == LinalgDistance::L2 || metric_ == LinalgDistance::Cosine; }
  LinalgDistance distance_type() const override { return metric_; }
  pv::runtime::Task<vexil_core::Result<pv::columnar::RecordBatch>> search(LegacyQuery query,
                                                                          PrefilterRef prefilter) const override;
  // The same search, in the calling thread (the prefilter must be ready).
  std::optional<vexil_core::Result<pv::columnar::RecordBatch>> search_in_task(
      const LegacyQuery& query, const vexil_index::prefilter::RowPrefilter& prefilter) const override;
  bool measures_residual_terms(const LegacyQuery& query) const override { return residual_ && query.residual; }
  size_t search_bytes() const override;
  pv::runtime::Task<vexil_core::Result<LegacyVectorIndexRef>> load(std::shared_ptr<const vexil_io::ObjectReader> reader,
                                                                   uint64_t offset, uint64_t length) const override;
  // A partition of an IVF index whose centroids the quantizer knows (see
  // with_centroids) keeps its centroid and its terms of the residual tables.
  pv::runtime::Task<vexil_core::Result<LegacyVectorIndexRef>> load_for_partition(
      std::shared_ptr<const vexil_io::ObjectReader> reader, uint64_t offset, uint64_t length,
      uint64_t partition) const override;
  // The index-level object for an IVF index of these centroids (L2 and
  // cosine residuals with a Float32 codebook; otherwise the same object).
  std::shared_ptr<const PQIndex> with_centroids(std::shared_ptr<const col::FixedSizeListArray> centroids) const;
  // The query's share of the residual tables of the partitions, for the
  // query as the IVF index prepares it; none when partitions keep no terms.
  vexil_core::Result<std::shared_ptr<const vv::pq::distance::ResidualQuery>> residual_query(
      const col::Array& prepared) const;
  size_t memory_size() const override;
  vexil_core::Result<pv::json::Value> statistics() const override;
  pv::runtime::Task<vexil_core::Result<vexil_core::utils::mask::Bitmap>> fragments() const override;

  // Rewrites the row ids of a loaded partition: rows mapped to nothing
  // leave, rows not in the mapping keep their id.
  void remap(const std::unordered_map<uint64_t, std::optional<uint64_t>>& mapping);
  // The fragments holding the partition's rows.
  vexil_core::Result<vexil_core::utils::mask::Bitmap> included_fragments() const;

  const vv::pq::ProductQuantizer& quantizer() const { return pq_; }
  bool loaded() const { return code_ != nullptr; }
  size_t num_rows() const { return row_ids_ ? row_ids_->size() : 0; }
  // The codes sub-vector-major, and back in file order.
  const std::vector<uint8_t>& codes() const { return *code_; }
  std::vector<uint8_t> row_major_codes() const;
  const std::vector<uint64_t>& row_ids() const { return *row_ids_; }

 private:
  PQIndex() = default;
  // search's steps, run inside its span.
  pv::runtime::Task<vexil_core::Result<pv::columnar::RecordBatch>> search_steps(LegacyQuery query,
                                                                                PrefilterRef prefilter) const;
  // Loaded rows (row-major codes, rows x m bytes) into `out`.
  static vexil_core::Status fill_rows(PQIndex& out, std::vector<uint8_t> row_major_codes,
                                      std::vector<uint64_t> row_ids);
  vv::pq::ProductQuantizer pq_;
  // The codebook's forms for the query tables, made once by the index and
  // shared by its partitions.
  std::shared_ptr<const vv::pq::storage::SharedCodebook> book_;
  LinalgDistance metric_ = LinalgDistance::L2;
  std::shared_ptr<const std::vector<uint8_t>> code_;
  std::shared_ptr<const std::vector<uint64_t>> row_ids_;
  // The IVF centroids (index level) whose residuals the codes hold.
  std::shared_ptr<const col::FixedSizeListArray> centroids_;
  // A loaded partition's centroid and residual-table terms, or none.
  struct ResidualTerms {
    std::vector<float> centroid;
    std::vector<float> terms;
    bool finite = false;  // every term is finite
  };
  std::shared_ptr<const ResidualTerms> residual_;
};

}  // namespace vexil::index::vector::pq
