// The IVF index of the single-file IVF_PQ layout: the IVF model and one
// sub-index per partition, loaded from the file on first use and kept in
// the session's index cache under "<uuid>-ivf-<partition>". Loads of one
// partition are serialised by that partition's lock, so concurrent
// searches read a partition once.
#pragma once

#include <optional>
#include <span>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/index.pv.h"
#include "pv/runtime/sync.h"
#include "vexil/dataset/dataset.h"
#include "vexil/index/vector/ivf/v1/file.h"
#include "vexil/index/vector/ivf/v1/interface.h"
#include "vexil/index/vector/pq/index.h"
#include "vexil_index/vector/ivf_model.h"

namespace vexil::index::vector::ivf::v1 {

namespace col = pv::columnar;
namespace vv = ::vexil_index::vector;
using LinalgDistance = vexil_linalg::distance::DistanceType;
using vexil_core::Result;

inline constexpr std::string_view kIvfV1Target = "vexil::index::vector::ivf";

class IVFIndex final : public LegacyVectorIndex, public std::enable_shared_from_this<IVFIndex> {
 public:
  // Wraps a loadable sub-index; nothing is read. One lock per partition.
  static Result<std::shared_ptr<const IVFIndex>> new_over_sub_index(
      const vexil::dataset::SessionPtr& session, std::string uuid, vv::ivf::IvfModel ivf,
      std::shared_ptr<const vexil_io::ObjectReader> reader, LegacyVectorIndexRef sub_index, LinalgDistance metric);

  std::string debug_text() const override;
  bool is_loadable() const override { return false; }
  bool use_residual() const override { return sub_index_->use_residual(); }
  LinalgDistance distance_type() const override { return metric_; }
  pv::runtime::Task<Result<col::RecordBatch>> search(LegacyQuery query, PrefilterRef prefilter) const override;
  pv::runtime::Task<Result<LegacyVectorIndexRef>> load(std::shared_ptr<const vexil_io::ObjectReader>, uint64_t,
                                                       uint64_t) const override;
  size_t memory_size() const override;
  // What the index interface reports beyond the record itself: the uuid,
  // the reader and the sub-index (each shared object once per `ctx`). The
  // IVF model, the lock table and the session are not counted.
  size_t size_of_children(vexil_index::scalar::SizeContext& ctx) const;
  // index_type, uuid, uri, metric_type, num_partitions, sub_index,
  // partitions (their sizes) and centroids (rows of floats).
  Result<pv::json::Value> statistics() const override;
  // The union of the partitions' fragments; every partition is read, none
  // is cached.
  pv::runtime::Task<Result<vexil_core::utils::mask::Bitmap>> fragments() const override;

  const std::string& uuid() const { return uuid_; }
  const vv::ivf::IvfModel& ivf_model() const { return ivf_; }
  const LegacyVectorIndexRef& sub_index() const { return sub_index_; }
  size_t num_partitions() const { return partition_locks_.size(); }
  // IVF_PQ over PQ partitions, IVF_HNSW_PQ or IVF_HNSW_SQ over graphs.
  vexil_index::scalar::IndexType index_type() const;

  // The nprobes partitions nearest to the query, nearest first.
  Result<std::shared_ptr<const col::UInt32Array>> find_partitions(const LegacyQuery& query) const;
  // Partition p: from the session's cache, else read (and cached when
  // `write_cache`). An id past the model is refused before any lock.
  pv::runtime::Task<Result<LegacyVectorIndexRef>> load_partition(uint64_t p, bool write_cache) const;
  pv::runtime::Task<Result<col::RecordBatch>> search_in_partition(uint64_t p, LegacyQuery query,
                                                                  PrefilterRef prefilter) const;
  // The search of partition p once it is loaded.
  pv::runtime::Task<Result<col::RecordBatch>> search_loaded_partition(LegacyVectorIndexRef part, uint64_t p,
                                                                      LegacyQuery query, PrefilterRef prefilter) const;
  // search_in_partition of each listed partition, one result each in the
  // list's order: the prefilter awaited once, and sub-indexes that search
  // in place searched in the calling task while the work is small, in runs
  // of neighbouring partitions on the compute pool above it. Within a run a
  // partition leaves out the rows that those before it have beaten
  // k x refine_factor times over (they cannot be among the nearest).
  pv::runtime::Task<std::vector<Result<col::RecordBatch>>> search_partitions(std::vector<uint32_t> partitions,
                                                                             LegacyQuery query,
                                                                             PrefilterRef prefilter) const;
  // The key a search selects and searches by: of unit length under
  // Cosine (in its own element type; a key of no float values is refused
  // by the normalisation), the key itself otherwise.
  Result<col::ArrayRef> search_key(const col::ArrayRef& key) const;
  // The key as partition p reads it: the key as received, less the
  // partition's centroid when the sub-index measures residuals (a key the
  // element-wise subtraction refuses gets its Arrow error).
  Result<col::ArrayRef> partition_query_key(const col::ArrayRef& key, uint64_t p) const;
  // The query handed to partition p: `query` with its key replaced by
  // partition_query_key of that key.
  Result<LegacyQuery> partition_query(uint64_t p, LegacyQuery query) const;
  // The nprobes partitions nearest `key`, as given, against the centroids
  // as stored (L2 for a Cosine index): a key of another element type or
  // length is refused by the assignment.
  Result<std::shared_ptr<const col::UInt32Array>> select_partitions(const col::ArrayRef& key, uint64_t nprobes) const;
  // Cache key of partition p (made once, with the index).
  const std::string& partition_key(uint64_t p) const { return partition_keys_[p]; }
  // Partition reads done, for tests.
  uint64_t partition_reads() const { return reads_->load(); }

 private:
  // load_partition and search, in their spans.
  pv::runtime::Task<Result<LegacyVectorIndexRef>> load_partition_in_span(uint64_t p, bool write_cache) const;
  pv::runtime::Task<Result<col::RecordBatch>> search_in_span(LegacyQuery query, PrefilterRef prefilter) const;
  IVFIndex() = default;
  // The key as the partitions' residual terms read it: as 32-bit floats,
  // when it has the centroids' element type (so that its residual to them
  // can be taken); null otherwise.
  col::ArrayRef terms_key(const col::ArrayRef& key) const;
  // Sets the query's share of its partitions' residual tables from
  // terms_key of its key (none when the sub-index keeps no terms or the
  // key has none: null).
  void share_residual_terms(LegacyQuery& query, const col::ArrayRef& prepared) const;
  // The listed partitions from the session's cache (one hold of it) when
  // it holds every one of them; none at all otherwise.
  std::vector<std::optional<LegacyVectorIndexRef>> cached_partitions(std::span<const uint32_t> ids) const;
  // search_partitions once the partitions are loaded (or their loads failed).
  pv::runtime::Task<std::vector<Result<col::RecordBatch>>> search_loaded_partitions(
      std::vector<uint32_t> ids, std::vector<Result<LegacyVectorIndexRef>> parts, LegacyQuery query,
      PrefilterRef prefilter) const;

  std::string uuid_;
  vv::ivf::IvfModel ivf_;
  std::vector<std::shared_ptr<pv::runtime::Mutex<int>>> partition_locks_;
  std::vector<std::string> partition_keys_;
  std::shared_ptr<const vexil_io::ObjectReader> reader_;
  LegacyVectorIndexRef sub_index_;
  std::weak_ptr<vexil::dataset::Session> session_;
  LinalgDistance metric_ = LinalgDistance::L2;
  std::shared_ptr<std::atomic<uint64_t>> reads_ = std::make_shared<std::atomic<uint64_t>>(0);
};
using IVFIndexRef = std::shared_ptr<const IVFIndex>;

// Builds the index of the file's stages, last first: a Pq stage becomes the
// PQ index, an Ivf stage wraps what was built before it.
pv::runtime::Task<Result<LegacyVectorIndexRef>> open_vector_index(vexil::dataset::SessionPtr session,
                                                                  std::string column, std::string uuid,
                                                                  pb::VectorIndex message,
                                                                  std::shared_ptr<const vexil_io::ObjectReader> reader);

// The index of the stages of the single-file index held by `reader`: an
// IVF index, or a PQ index when the file has no IVF stage (no cache).
pv::runtime::Task<Result<LegacyVectorIndexRef>> open_single_file_index_from(
    vexil::dataset::Dataset ds, std::string column, std::string uuid,
    std::shared_ptr<const vexil_io::ObjectReader> reader);

// The single-file IVF index held by `reader` (no cache).
pv::runtime::Task<Result<IVFIndexRef>> open_ivf_pq_index_from(vexil::dataset::Dataset ds, std::string column,
                                                              std::string uuid,
                                                              std::shared_ptr<const vexil_io::ObjectReader> reader);

// The single-file index of `uuid` on `column`, from the session's vector
// index cache (the uuid, shared with every other opener) or read from
// "<base>/_indices/<uuid>/index.idx". A cached index of another generation
// is refused.
pv::runtime::Task<Result<IVFIndexRef>> open_ivf_pq_index(vexil::dataset::Dataset ds, std::string column,
                                                         std::string uuid);

}  // namespace vexil::index::vector::ivf::v1
