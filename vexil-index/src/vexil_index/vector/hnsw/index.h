// The HNSW sub-index of the two-file IVF indexes: opened without data, then
// loaded one partition at a time (its graph rows from the index file, its
// quantized vectors from the auxiliary file) and searched.
#pragma once

#include <optional>
#include <variant>

#include "pv/json/value.h"
#include "pv/runtime/runtime.h"
#include "vexil_index/vector/graph/graph.h"
#include "vexil_index/vector/storage_file.h"

namespace vexil_index::vector::hnsw::index {

inline constexpr std::string_view kPartitionMetadataKey = "vexil:ivf:partition";

// What a vector search asks of a sub-index.
struct VectorQuery {
  col::ArrayRef key;
  size_t k = 10;
  std::optional<size_t> ef;
  std::optional<uint32_t> refine_factor;
};

// k' = k × refine factor (1 when absent); ef = the query's, else k' + k' / 2.
struct SearchWidths {
  size_t k = 0;
  size_t ef = 0;
};
SearchWidths search_widths(const VectorQuery& q);

using QuantizerMetadata = std::variant<ProductQuantizationMetadata, ScalarQuantizationMetadata>;

// The quantized vectors of every partition, as the auxiliary file holds them.
struct IvfQuantizationStorageV1 {
  std::shared_ptr<const storage_file::QuantizedStorageReader> reader;
  QuantizerMetadata quantizer_metadata;
  ivf::IvfModel ivf;
  DistanceType distance_type = DistanceType::L2;

  // Partition p's rows of the file as the quantizer's storage.
  pv::runtime::Task<Result<std::shared_ptr<const storage::VectorStorage>>> load_partition(size_t p) const;
};

// The per-partition graph metadata stored under "vexil:ivf:partition" (absent
// when the key is).
Result<std::optional<std::vector<HnswMetadata>>> partition_graph_metadata_of(const col::Schema& schema);

class HNSWIndex {
 public:
  HNSWIndex(IvfQuantizationStorageV1 partitions, std::optional<std::vector<HnswMetadata>> partition_graph_metadata,
            bool use_residual)
      : partitions_(std::move(partitions)),
        partition_graph_metadata_(std::move(partition_graph_metadata)),
        use_residual_(use_residual) {}

  // The graph's debug text, "None" when not loaded.
  std::string debug_text() const;
  // {"index_type": "HNSW", "distance_type": "<name>"}.
  pv::json::Value statistics() const;
  bool is_loadable() const { return true; }
  bool use_residual() const { return use_residual_; }
  DistanceType distance_type() const { return partitions_.distance_type; }
  bool loaded() const { return graph_ && vectors_; }

  // At most k' rows ("_distance", "_rowid") of the loaded partition.
  Result<col::RecordBatch> search(const VectorQuery& query, const prefilter::IndexPrefilter& prefilter) const;

  // A new, loaded value for partition p: the rows [offset, offset + length)
  // of the index file with p's graph metadata, and p's quantized vectors.
  pv::runtime::Task<Result<HNSWIndex>> load_partition(
      std::shared_ptr<const storage_file::QuantizedStorageReader> index_file, uint64_t offset, uint64_t length,
      size_t partition) const;

  Result<HnswMetadata> first_partition_metadata() const;
  Result<std::vector<uint64_t>> row_ids() const;
  Status remap(const storage::RowIdMapping& mapping) const;
  // Only the second-generation layout rewrites a remapped index.
  Status remap_to() const;
  size_t size_of_children() const;

 private:
  IvfQuantizationStorageV1 partitions_;
  std::optional<std::vector<HnswMetadata>> partition_graph_metadata_;
  std::optional<graph::HnswGraph> graph_;
  std::shared_ptr<const storage::VectorStorage> vectors_;
  bool use_residual_ = false;
};

}  // namespace vexil_index::vector::hnsw::index
