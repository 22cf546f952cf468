// What every opened vector index answers, whatever its layout and kinds:
// searches under a prefilter, partition loads, remapping and its parts (IVF
// model, quantizer, sub-index kind). The operations a kind does not have
// end with a NotSupported error naming what supports them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pv/base/debug.h"
#include "pv/objectstore/path.h"
#include "vexil_index/prefilter.h"
#include "vexil_index/scalar/query.h"
#include "vexil_index/vector/flat/index.h"
#include "vexil_index/vector/ivf_model.h"
#include "vexil_index/vector/quantizer.h"
#include "vexil_index/vector/storage.h"
#include "vexil_index/vector/storage_file.h"
#include "vexil_io/object_store.h"

namespace vexil_index::vector {

// A nearest-neighbour query as the indexes read it.
struct VectorQuery {
  // The query vector's values.
  col::ArrayRef key;
  size_t k = 10;
  std::optional<size_t> ef;
  std::optional<uint32_t> refine_factor;
  // IVF partitions to probe.
  uint64_t nprobes = 1;
  // The searched column, the distance the caller asked for and whether it
  // asked for an index: carried for the traces that name the query.
  std::string column;
  DistanceType metric_type = DistanceType::L2;
  bool use_index = true;
  // "Query { column: .., key: .., k: .., nprobes: .., ef: .., refine_factor:
  // .., metric_type: .., use_index: .. }".
  void debug_fmt(pv::DebugWriter& w) const;
};

// k' = k × refine factor (1 when absent); ef = the query's, else k' + k' / 2.
struct SearchWidths {
  size_t k = 0;
  size_t ef = 0;
};
SearchWidths search_widths(const VectorQuery& q);

// The searches of several partitions, at most the compute thread count at
// once, one result each in the list's order.
pv::runtime::Task<std::vector<Result<col::RecordBatch>>> run_partition_searches(
    std::vector<pv::runtime::Task<Result<col::RecordBatch>>> searches);

using v3::subindex::SubIndexType;

// The sub-index kind and the kind of stored vectors of an index.
struct SubIndexPair {
  SubIndexType sub_index = SubIndexType::Flat;
  QuantizationType quantization = QuantizationType::Flat;
  friend bool operator==(const SubIndexPair&, const SubIndexPair&) = default;
};

class VectorIndexInterface;
using VectorIndexRef = std::shared_ptr<const VectorIndexInterface>;
using PrefilterRef = std::shared_ptr<prefilter::RowPrefilter>;
using StorageReaderRef = std::shared_ptr<const storage_file::QuantizedStorageReader>;

class VectorIndexInterface : public scalar::IndexInterface {
 public:
  // Rows ("_distance", "_rowid") nearest to the query; a null prefilter
  // lets every row through.
  virtual pv::runtime::Task<Result<col::RecordBatch>> search(VectorQuery query, PrefilterRef prefilter) const = 0;
  // The partitions to probe, nearest first.
  virtual Result<std::shared_ptr<const col::UInt32Array>> find_partitions(const VectorQuery& query) const = 0;
  virtual pv::runtime::Task<Result<col::RecordBatch>> search_in_partition(uint64_t partition, VectorQuery query,
                                                                          PrefilterRef prefilter) const = 0;
  // search_in_partition of each listed partition: one result per partition,
  // in the list's order. By default the searches run side by side, at most
  // the compute thread count at once; an index may run small work in the
  // calling task instead.
  virtual pv::runtime::Task<std::vector<Result<col::RecordBatch>>> search_partitions(
      std::vector<uint32_t> partitions, VectorQuery query, PrefilterRef prefilter) const;
  // The rows of search_partitions in the same order, for a caller that
  // only reads the rows: an index may hand out the rows of several
  // partitions in one batch (an error keeps its place after the rows before
  // it). By default search_partitions.
  virtual pv::runtime::Task<std::vector<Result<col::RecordBatch>>> search_partitions_joined(
      std::vector<uint32_t> partitions, VectorQuery query, PrefilterRef prefilter) const {
    return search_partitions(std::move(partitions), std::move(query), std::move(prefilter));
  }
  virtual bool is_loadable() const = 0;
  // Whether a query is replaced by its residual to the partition's centroid.
  virtual bool use_residual() const = 0;
  virtual Status check_can_remap() const = 0;
  // The index held by rows [offset, offset + length) of `reader`.
  virtual pv::runtime::Task<Result<VectorIndexRef>> load(StorageReaderRef reader, uint64_t offset,
                                                         uint64_t length) const = 0;
  // By default the same as load; the partition is not used.
  virtual pv::runtime::Task<Result<VectorIndexRef>> load_partition(StorageReaderRef reader, uint64_t offset,
                                                                   uint64_t length, uint64_t partition) const;
  virtual Result<std::vector<uint64_t>> row_ids() const = 0;
  virtual pv::runtime::Task<Status> remap(storage::RowIdMapping mapping) const = 0;
  // By default unsupported: "not implemented: only for v3 index".
  virtual pv::runtime::Task<Status> remap_to(std::shared_ptr<const vexil_io::ObjectStore> store,
                                             storage::RowIdMapping mapping, std::string column,
                                             pv::objectstore::Path index_dir) const;
  virtual DistanceType distance_type() const = 0;
  virtual Result<ivf::IvfModel> ivf_model() const = 0;
  virtual Result<Quantizer> quantizer() const = 0;
  virtual Result<SubIndexPair> sub_index_type() const = 0;
};

// The NotSupported error of an operation an index kind does not have.
Error not_implemented(std::string_view message, Location loc = Location::current());

}  // namespace vexil_index::vector
