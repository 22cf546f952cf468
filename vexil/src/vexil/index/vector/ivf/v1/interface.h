// What the indexes of the single-file IVF_PQ layout share: the IVF index
// over partitions and the PQ sub-index of one partition.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pv/columnar/record_batch.h"
#include "pv/json/value.h"
#include "pv/runtime/runtime.h"
#include "vexil/index/vector/ivf/v2/index.h"
#include "vexil_core/error.h"
#include "vexil_core/utils/mask.h"
#include "vexil_index/prefilter.h"
#include "vexil_index/vector/index.h"
#include "vexil_io/object_reader.h"

namespace vexil::index::vector::ivf::v1 {

using LegacyQuery = ivf::v2::VectorQuery;
using PrefilterRef = std::shared_ptr<vexil_index::prefilter::RowPrefilter>;

class LegacyVectorIndex {
 public:
  virtual ~LegacyVectorIndex() = default;
  virtual std::string debug_text() const = 0;
  // Whether an IVF index may hold it as the sub-index of its partitions.
  virtual bool is_loadable() const = 0;
  // Whether its partitions hold residuals (vector minus centroid).
  virtual bool use_residual() const = 0;
  virtual vexil_linalg::distance::DistanceType distance_type() const = 0;
  // The rows ("_distance", "_rowid") nearest to the query.
  virtual pv::runtime::Task<vexil_core::Result<pv::columnar::RecordBatch>> search(LegacyQuery query,
                                                                                  PrefilterRef prefilter) const = 0;
  // The same search done in the calling thread, with a ready prefilter;
  // none for a kind that searches only as a task.
  virtual std::optional<vexil_core::Result<pv::columnar::RecordBatch>> search_in_task(
      const LegacyQuery& query, const vexil_index::prefilter::RowPrefilter& prefilter) const {
    (void)query;
    (void)prefilter;
    return std::nullopt;
  }
  // Whether its search of `query` measures from the query's share of the
  // residual tables (query.residual) and its own terms, reading of the key
  // only its length: the key need not be the residual of its partition.
  virtual bool measures_residual_terms(const LegacyQuery& query) const {
    (void)query;
    return false;
  }
  // Roughly the bytes a search reads (what decides whether the searches of
  // one query stay in its task); 0 for a kind that searches only as a task.
  virtual size_t search_bytes() const { return 0; }
  // The partition of `length` rows stored at byte `offset` of the file.
  virtual pv::runtime::Task<vexil_core::Result<std::shared_ptr<const LegacyVectorIndex>>> load(
      std::shared_ptr<const vexil_io::ObjectReader> reader, uint64_t offset, uint64_t length) const = 0;
  // The same for partition `partition`; by default `load`. Sub-indexes
  // whose partitions carry their own metadata (graphs) use the id.
  virtual pv::runtime::Task<vexil_core::Result<std::shared_ptr<const LegacyVectorIndex>>> load_for_partition(
      std::shared_ptr<const vexil_io::ObjectReader> reader, uint64_t offset, uint64_t length, uint64_t partition) const;
  // Its kind and the kind of vectors it stores: product-quantized flat
  // partitions unless it says otherwise.
  virtual ::vexil_index::vector::SubIndexPair sub_index_pair() const {
    return {::vexil_index::vector::SubIndexType::Flat, ::vexil_index::vector::QuantizationType::Product};
  }
  // Bytes held in memory.
  virtual size_t memory_size() const = 0;
  // The JSON statistics object.
  virtual vexil_core::Result<pv::json::Value> statistics() const = 0;
  // The fragments holding its rows.
  virtual pv::runtime::Task<vexil_core::Result<vexil_core::utils::mask::Bitmap>> fragments() const = 0;
};
using LegacyVectorIndexRef = std::shared_ptr<const LegacyVectorIndex>;

}  // namespace vexil::index::vector::ivf::v1
