// An opened second-generation IVF index: the IVF model with its centroids,
// the stored vectors of every partition ("auxiliary.idx") and every
// partition's sub-index ("index.idx"). Partitions load on first use into
// the index's own cache (counted in entries). Searches probe the nearest
// partitions of a query under a prefilter.
//
// Entry points of the plan nodes: find_partitions, search_in_partition and
// search, with a VectorQuery.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pv/base/debug.h"
#include "pv/columnar/array.h"
#include "pv/columnar/record_batch.h"
#include "pv/objectstore/path.h"
#include "pv/runtime/runtime.h"
#include "vexil/index/vector/builder/pairs.h"
#include "vexil_core/cache.h"
#include "vexil_core/utils/loading_cache.h"
#include "vexil_file/v2/reader.h"
#include "vexil_index/prefilter.h"
#include "vexil_index/vector/flat/search.h"
#include "vexil_index/vector/graph/graph.h"
#include "vexil_index/vector/index.h"
#include "vexil_index/vector/ivf/quantization_storage.h"
#include "vexil_index/vector/ivf_model.h"
#include "vexil_index/vector/pq/storage.h"
#include "vexil_io/object_store.h"
#include "vexil_io/scheduler.h"

namespace vexil::index::vector::ivf::v2 {

namespace col = pv::columnar;
namespace vv = vexil_index::vector;
using pv::runtime::Task;
using vexil_core::Result;
using vexil_core::Status;
using PrefilterRef = std::shared_ptr<vexil_index::prefilter::RowPrefilter>;

inline constexpr size_t kDefaultPartitionCacheEntries = 256;

struct VectorQuery {
  // The query vector: its values (Float32, or UInt8 for binary vectors).
  col::ArrayRef key;
  size_t k = 10;
  uint64_t nprobes = 1;
  // Graph search width; absent: k' + k' / 2.
  std::optional<size_t> ef;
  // Each partition returns k x refine_factor rows.
  uint32_t refine_factor = 1;
  // The query's share of the residual tables of product-quantized
  // partitions: made from the key by the index that searches them, once
  // for all the partitions of one call (a value given by the caller is
  // replaced).
  std::shared_ptr<const vv::pq::distance::ResidualQuery> residual;
  // Rows farther than this cannot be among the answers: partitions searched
  // before in the same call gave k x refine_factor rows no farther (IEEE
  // total order, as the results are merged), so a flat partition search
  // leaves them out. Set by the index as it searches partitions in turn.
  std::optional<float> cutoff;  // The query as its caller gave it (column, refine factor as asked, metric
  // type, use_index), which the partition spans name; absent for a query
  // made here, which they name by the fields above.
  std::shared_ptr<const vv::VectorQuery> asked;
};

// The query as the engine's vector indexes read it (the fields above; no
// column, the default metric type and use_index).
vv::VectorQuery index_query_of(const VectorQuery& query);

// The k nearest distances the partition searches of one call have given so
// far, under the IEEE total order their results are merged by: once k are
// known, a later partition's rows farther than all of them cannot be among
// the answers.
class NearestSoFar {
 public:
  explicit NearestSoFar(size_t k) : k_(k) {}
  // Takes in the distances of one partition's result (a failure adds none).
  void add(const Result<col::RecordBatch>& found);
  // The same for distances none of which is null.
  void add(std::span<const float> distances);
  // The farthest of the k nearest; none while fewer than k are known.
  std::optional<float> cutoff() const;

 private:
  size_t k_;
  void offer(float distance, size_t rows);
  // Total-order keys of the nearest, farthest on top.
  std::vector<int32_t> keys_;
};

// One loaded partition: its storage and, for HNSW, its graph. A partition
// without rows holds neither.
struct Partition {
  VectorStorageRef storage;
  std::optional<vv::graph::HnswGraph> graph;
  // Product-quantized residuals measured by L2 without a graph: the
  // partition's centroid and its terms of every residual table
  // (vv::pq::distance::residual_centroid_terms); empty otherwise.
  std::vector<float> centroid;
  std::vector<float> residual_terms;
  // The storage's size in memory, taken once at load: every search weighs
  // its work by it.
  uint64_t stored_bytes = 0;
  // Of those, the bytes a flat scan reads once the nearest rows of the
  // partitions before it are known (the first values of most rows), taken
  // at load too; stored_bytes where the storage keeps no such values.
  uint64_t bounded_bytes = 0;
  // A flat scan's partition: the first values of its rows that bound their
  // distances, one row after another (flat::storage::bounded_heads), which
  // its searches read as one run; empty otherwise.
  std::vector<float> heads;
  size_t rows() const { return storage ? storage->len() : 0; }
};
using PartitionRef = std::shared_ptr<const Partition>;

// Searches whose partitions hold fewer bytes of stored vectors (or, in a
// graph, of the vectors a search visits) than kInTaskSearchBytes run one
// after another in the calling task: a shorter search is over before
// compute threads woken for it would pay for their wake and for the caches
// they come to cold. A larger one is cut into runs of about kSearchRunBytes
// that the task and the idle compute threads take one by one
// (search_runs_on_pool): the task never waits for a thread to wake, and a
// thread that comes late holds it up by one short run at most.
// Measured through the table layer on 200,000 x 128 floats in 256 flat
// partitions, 15 shared cores: one caller's p50 at 16 probes (13 MB) 277 us
// against 639 us with every search in its task, at 32 probes 492 against
// 1,415 us, eight callers' rate unchanged. Below 8 MiB the jobs cost eight
// callers more than they gave one (8 probes, runs from 4 MiB on: CPU a query
// 675 us against 358 us at eight callers).
inline constexpr uint64_t kInTaskSearchBytes = uint64_t(8) << 20;
inline constexpr uint64_t kSearchRunBytes = uint64_t(1) << 20;

// A file of an index directory (index.idx, auxiliary.idx) opened through
// `scheduler` as a second-format file.
Task<Result<std::shared_ptr<const vexil_file::v2::reader::FileReader>>> open_index_dir_file(
    vexil_io::scheduler::ScanSchedulerPtr scheduler, pv::objectstore::Path path,
    vexil_core::cache::FileMetadataCache cache);

class IVFIndex : public std::enable_shared_from_this<IVFIndex> {
 public:
  // Opens both files of the index directory, through one scheduler with
  // the store's default I/O buffer size: index.idx (its metadata and IVF
  // model read) before auxiliary.idx. `element_type` (the indexed column's
  // list element type) tells the two flat quantizers apart;
  // `partition_cache_entries` bounds the cache of loaded partitions.
  static Task<Result<std::shared_ptr<const IVFIndex>>> open(
      std::shared_ptr<const vexil_io::ObjectStore> store, pv::objectstore::Path index_dir, std::string uuid,
      vexil_core::cache::FileMetadataCache metadata_cache, std::optional<col::DataType> element_type,
      size_t partition_cache_entries = kDefaultPartitionCacheEntries);
  // open, with index.idx of `index_dir` already opened through `scheduler`.
  static Task<Result<std::shared_ptr<const IVFIndex>>> open_with(
      vexil_io::scheduler::ScanSchedulerPtr scheduler, std::shared_ptr<const vexil_file::v2::reader::FileReader> index_file,
      pv::objectstore::Path index_dir, std::string uuid, vexil_core::cache::FileMetadataCache metadata_cache,
      std::optional<col::DataType> element_type, size_t partition_cache_entries);

  const std::string& uuid() const { return uuid_; }
  IndexPair pair() const { return pair_; }
  std::string index_type() const { return index_type_name(pair_); }
  LDistance distance_type() const { return distance_; }
  const vv::ivf::IvfModel& ivf_model() const { return ivf_; }
  // The quantizer of the storage's first metadata text; refused when the
  // storage holds none, or one that does not parse (each caller meets the
  // refusal as reading the text raises it).
  Result<Quantizer> quantizer() const {
    if (!quantizer_) return read_quantizer();
    return *quantizer_;
  }
  SubIndexKind sub_index_type() const { return pair_.sub_index; }
  size_t num_partitions() const { return ivf_.num_partitions(); }
  // Rows of partition p in the storage file.
  Result<uint64_t> partition_size(uint64_t p) const;

  // The ids of the `nprobes` partitions nearest to the query, nearest first.
  // The query's key is taken as it is (a cosine search normalises it first).
  Result<std::shared_ptr<const col::UInt32Array>> find_partitions(const VectorQuery& query) const;
  // The `nprobes` partitions nearest to a key, nearest first.
  Result<std::shared_ptr<const col::UInt32Array>> select_partitions(col::ArrayRef key, uint64_t nprobes) const;
  // At most k x refine_factor rows ("_distance", "_rowid") of partition p,
  // nearest first, none the prefilter rejects.
  Task<Result<col::RecordBatch>> search_in_partition(uint64_t p, VectorQuery query, PrefilterRef prefilter) const;
  // search_in_partition of each listed partition, one result per partition
  // in the list's order. The partitions are loaded (through the cache) and
  // the prefilter awaited once; while the work is small the partitions are
  // searched one after another in the calling task, else in runs of
  // neighbouring partitions, one compute-pool job a run. Within a run a
  // flat partition leaves out the rows that those before it have beaten
  // k x refine_factor times over (they cannot be among the nearest).
  // `joined`: the rows of flat partitions searched one after another leave
  // in one batch (the same rows in the same order), for a caller that only
  // reads the rows.
  Task<std::vector<Result<col::RecordBatch>>> search_partitions(std::vector<uint32_t> partitions, VectorQuery query,
                                                                PrefilterRef prefilter, bool joined = false) const;
  // The k nearest rows over the nprobes nearest partitions (an empty batch
  // for nprobes 0).
  Task<Result<col::RecordBatch>> search(VectorQuery query, PrefilterRef prefilter) const;

  // The work below which search_partitions stays in the calling task
  // (kInTaskSearchBytes unless set: a test spreads small data this way).
  void set_in_task_search_bytes(uint64_t bytes) const { in_task_bytes_.store(bytes); }

  // Partition p, from the cache or read (and kept when `write_cache`).
  Task<Result<PartitionRef>> load_partition(uint64_t p, bool write_cache) const;
  // Cache counters, for tests.
  uint64_t partition_loads() const { return cache_.loads(); }
  uint64_t partition_hits() const { return cache_.hits(); }
  size_t cached_partitions() const { return cache_.size(); }

  // "IVFIndex { uuid: .., ivf: .., reader: .., sub_index_metadata: ..,
  // storage: .., partition_cache: .., partition_locks: .., distance_type: ..,
  // session: .., _marker: .. }".
  void debug_fmt(pv::DebugWriter& w) const;
  // The JSON statistics of the index.
  Result<pv::json::Value> statistics() const;
  // Every row id the index holds.
  Task<Result<std::vector<uint64_t>>> row_ids() const;

  // The storage rows of partition p as stored (carrying "storage_metadata").
  Task<Result<col::RecordBatch>> storage_rows(uint64_t p) const;
  const std::shared_ptr<const QuantizerInterface>& quantizer_ops() const { return quantizer_ops_; }
  // The columns of the storage file, without its metadata.
  col::SchemaRef storage_schema() const;
  const vv::storage::IvfQuantizationStorage& storage() const { return *storage_; }
  // Partition p's sub-index metadata text ("" for none).
  const std::string& sub_index_metadata(uint64_t p) const { return sub_index_metadata_.at(p); }
  // The graph parameters of the first partition that has a graph.
  std::optional<vv::HnswBuildParams> hnsw_params() const;

  // Writes a copy of the index with its row ids rewritten under `mapping`
  // (rows mapped to nothing leave) into `index_dir`: same model, same
  // quantizer, no vector quantized again. Only FLAT sub-indexes follow new
  // row ids; HNSW is refused before anything is read or written. True when
  // the copy is written; false, with nothing written, when no stored row
  // stays and `emptied` is write_nothing.
  Task<Result<bool>> remap_to(vexil_io::ObjectStore store, const vv::storage::RowIdMapping& mapping,
                              pv::objectstore::Path index_dir, EmptiedRemap emptied = EmptiedRemap::refuse) const;
  const std::shared_ptr<const SubIndexInterface>& sub_index_ops() const { return sub_index_ops_; }

  // Callers that waited for a partition's load that failed read it again
  // themselves, one at a time: a load's failure (a store that did not
  // answer, a cancelled search) is its own, not theirs.
  IVFIndex(size_t partition_cache_entries)
      : cache_(
            partition_cache_entries == 0 ? kDefaultPartitionCacheEntries : partition_cache_entries,
            [](const PartitionRef&) { return uint64_t{1}; }, vexil_core::utils::cache::Waiters::load_again) {}

 private:
  Task<Result<PartitionRef>> read_partition(uint64_t p) const;
  // load_partition and search_in_partition, in their spans.
  Task<Result<PartitionRef>> load_partition_in_span(uint64_t p, bool write_cache) const;
  Task<Result<col::RecordBatch>> search_in_partition_in_span(uint64_t p, VectorQuery query,
                                                             PrefilterRef prefilter) const;
  Result<col::ArrayRef> prepare_query(const col::ArrayRef& key, std::optional<uint64_t> partition) const;
  // The residual of a prepared key to partition p's centroid.
  Result<col::ArrayRef> residual_query(const col::ArrayRef& prepared, uint64_t p) const;
  // The sub-index search of a loaded partition, in the calling thread, for
  // a key prepared by prepare_query without a partition.
  // `residual` is the query's share of the residual tables when the
  // partitions keep their terms (made here when absent).
  Result<col::RecordBatch> search_loaded(const Partition& part, uint64_t p, const col::ArrayRef& prepared,
                                         const VectorQuery& query,
                                         const vexil_index::prefilter::RowPrefilter& prefilter,
                                         const vv::pq::distance::ResidualQuery* residual = nullptr) const;
  // search_loaded of a partition without a graph, its rows appended to `into`.
  vexil_core::Status search_loaded_into(const Partition& part, uint64_t p, const col::ArrayRef& prepared,
                                        const VectorQuery& query, const vexil_index::prefilter::RowPrefilter& prefilter,
                                        const vv::pq::distance::ResidualQuery* residual,
                                        vv::flat::index::JoinedNearest& into) const;
  // Their steps, the rows made by `sink` (index.cc).
  template <class Out, class Sink>
  Out search_loaded_by(const Partition& part, uint64_t p, const col::ArrayRef& prepared, const VectorQuery& query,
                       const vexil_index::prefilter::RowPrefilter& prefilter,
                       const vv::pq::distance::ResidualQuery* residual, const Sink& sink) const;
  // Whether the key keeps its own element type (a product quantizer whose
  // codebook holds Float16 or Float64 values) rather than becoming Float32.
  bool measures_key_as_given() const;
  // Whether loaded partitions keep the terms of the residual tables.
  bool keeps_residual_terms() const;
  // The query's share of the residual tables, for a prepared key.
  Result<vv::pq::distance::ResidualQuery> residual_query_terms(const col::ArrayRef& prepared) const;
  // search_loaded of each partition in turn (a failed load keeps its error),
  // each leaving out the rows that `nearest` (the nearest found so far,
  // which the run goes on adding to; a run's own when null) beats. With
  // `joined` (no graph in the index) the rows go there instead, and what
  // came before a failure leaves as one batch ahead of it.
  void search_run(std::span<const uint32_t> ids, std::span<const Result<PartitionRef>> parts,
                  const col::ArrayRef& prepared, const VectorQuery& query,
                  const vexil_index::prefilter::RowPrefilter& prefilter, std::vector<Result<col::RecordBatch>>& into,
                  NearestSoFar* nearest = nullptr, vv::flat::index::JoinedNearest* joined = nullptr) const;

  std::string uuid_;
  IndexPair pair_;
  LDistance distance_ = LDistance::L2;
  vv::ivf::IvfModel ivf_;
  // The quantizer read from the storage's metadata, or the refusal of
  // reading it.
  Result<Quantizer> read_quantizer() const;
  Result<Quantizer> quantizer_{vv::FlatQuantizer{}};
  std::shared_ptr<const vexil_file::v2::reader::FileReader> index_reader_;
  vv::storage::IvfQuantizationStorageRef storage_;
  std::vector<std::string> sub_index_metadata_;
  std::shared_ptr<const QuantizerInterface> quantizer_ops_;
  std::shared_ptr<const SubIndexInterface> sub_index_ops_;
  // The product quantizer's codebook, decoded once for every partition.
  std::shared_ptr<const vv::pq::storage::SharedCodebook> pq_codebook_;
  mutable vexil_core::utils::cache::LoadingCache<uint64_t, PartitionRef> cache_;
  mutable std::atomic<uint64_t> in_task_bytes_{kInTaskSearchBytes};
};

using IVFIndexRef = std::shared_ptr<const IVFIndex>;

// How search_partitions cuts a list of partitions of the given work (bytes)
// into runs of neighbours of about equal work: a single run up to
// `in_task_bytes` of work in all, past it one run per `run_bytes`, at most
// `max_runs` and at most one per partition. Gives the end of each run; a
// single run is searched in the calling task.
std::vector<size_t> search_runs(std::span<const uint64_t> work, uint64_t max_runs, uint64_t in_task_bytes,
                                uint64_t run_bytes);

// Searches partitions [begin, end) of a list, one result each, in order.
using RunSearch = std::function<void(size_t begin, size_t end, std::vector<Result<col::RecordBatch>>& into)>;

// The runs (ends as search_runs gives them) searched by `search`, one
// compute-pool job a run, their results in the list's order; a job that
// fails as a whole fails each partition of its run.
Task<std::vector<Result<col::RecordBatch>>> search_runs_on_pool(std::vector<size_t> runs, RunSearch search);

}  // namespace vexil::index::vector::ivf::v2
