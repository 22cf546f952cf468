// The HNSW sub-index of the two-file IVF indexes: opened without data, then
// loaded one partition at a time (its graph rows from the index file, its
// quantized vectors from the auxiliary file) and searched.
#pragma once

#include <optional>
#include <variant>

#include "pv/json/value.h"
#include "pv/runtime/runtime.h"
#include "vexil_file/reader.h"
#include "vexil_index/vector/graph/graph.h"
#include "vexil_index/vector/index.h"
#include "vexil_index/vector/storage_file.h"

namespace vexil_index::vector::hnsw::index {

inline constexpr std::string_view kPartitionMetadataKey = "vexil:ivf:partition";

using vector::search_widths;
using vector::SearchWidths;
using vector::VectorQuery;

using QuantizerMetadata = std::variant<ProductQuantizationMetadata, ScalarQuantizationMetadata>;

// The quantized vectors of every partition, as the auxiliary file holds them.
struct IvfQuantizationStorageV1 {
  std::shared_ptr<const storage_file::QuantizedStorageReader> reader;
  QuantizerMetadata quantizer_metadata;
  ivf::IvfModel ivf;
  DistanceType distance_type = DistanceType::L2;

  // Partition p's rows of the file as the quantizer's storage.
  pv::runtime::Task<Result<std::shared_ptr<const storage::VectorStorageInterface>>> load_partition(size_t p) const;
  // The quantizer of the metadata with the distance type.
  Result<Quantizer> quantizer() const;
};

inline constexpr std::string_view kIndexMetadataKey = "vexil:index";

// A first-format data file read as a storage file (rows by range).
StorageReaderRef first_format_storage_reader(std::shared_ptr<const vexil_file::reader::FileReader> reader);

}  // namespace vexil_index::vector::hnsw::index

namespace vexil_index::vector::quantizer {

// The quantized vectors of a first-format auxiliary file, its reader opened
// here on the object (with `cache` for its metadata, when given):
// "vexil:index" (its distance type), the IVF model, and the record of the
// quantizer the index kind names ("vexil:pq" with its codebook for product
// codes, "vexil:sq" for scalar codes). A file that lacks the record of that
// quantizer is refused, whatever other record it holds.
pv::runtime::Task<Result<hnsw::index::IvfQuantizationStorageV1>> open_ivf_quantization_storage(
    vexil_file::reader::ReaderRef auxiliary, QuantizationType quantization,
    const vexil_core::cache::FileMetadataCache* cache = nullptr);

}  // namespace vexil_index::vector::quantizer

namespace vexil_index::vector::hnsw::index {

// The per-partition graph metadata stored under "vexil:ivf:partition" (absent
// when the key is).
Result<std::optional<std::vector<HnswMetadata>>> partition_graph_metadata_of(const col::Schema& schema);

class HNSWIndex final : public VectorIndexInterface, public std::enable_shared_from_this<HNSWIndex> {
 public:
  HNSWIndex(IvfQuantizationStorageV1 partitions, std::optional<std::vector<HnswMetadata>> partition_graph_metadata,
            bool use_residual)
      : partitions_(std::move(partitions)),
        partition_graph_metadata_(std::move(partition_graph_metadata)),
        use_residual_(use_residual) {}
  HNSWIndex(const HNSWIndex& o)
      : VectorIndexInterface(),
        std::enable_shared_from_this<HNSWIndex>(),
        partitions_(o.partitions_),
        partition_graph_metadata_(o.partition_graph_metadata_),
        graph_(o.graph_),
        vectors_(o.vectors_),
        use_residual_(o.use_residual_) {}

  // The graph's debug text, "None" when not loaded.
  std::string debug() const override;
  std::string debug_text() const { return debug(); }
  size_t total_size() const override;
  size_t size_of_children(scalar::SizeContext& ctx) const override;
  size_t size_of_children() const {
    scalar::SizeContext ctx;
    return size_of_children(ctx);
  }
  // The value itself; it must be held by a shared pointer.
  Result<std::shared_ptr<const scalar::VectorIndex>> as_vector_index() const override;
  // {"index_type": "HNSW", "distance_type": "<name>"}.
  Result<pv::json::Value> statistics() const override;
  scalar::IndexType index_type() const override { return scalar::IndexType::Vector; }
  pv::runtime::Task<Result<Roaring>> included_fragments() const override;

  // Waits for the prefilter, then searches the loaded partition.
  pv::runtime::Task<Result<col::RecordBatch>> search(VectorQuery query, PrefilterRef prefilter) const override;
  Result<std::shared_ptr<const col::UInt32Array>> find_partitions(const VectorQuery& query) const override;
  pv::runtime::Task<Result<col::RecordBatch>> search_in_partition(uint64_t partition, VectorQuery query,
                                                                  PrefilterRef prefilter) const override;
  bool is_loadable() const override { return true; }
  bool use_residual() const override { return use_residual_; }
  Status check_can_remap() const override { return Status(); }
  // Loads the range as partition 0.
  pv::runtime::Task<Result<VectorIndexRef>> load(StorageReaderRef reader, uint64_t offset,
                                                 uint64_t length) const override;
  pv::runtime::Task<Result<VectorIndexRef>> load_partition(StorageReaderRef reader, uint64_t offset, uint64_t length,
                                                           uint64_t partition) const override;
  Result<std::vector<uint64_t>> row_ids() const override;
  pv::runtime::Task<Status> remap(storage::RowIdMapping mapping) const override;
  DistanceType distance_type() const override { return partitions_.distance_type; }
  Result<ivf::IvfModel> ivf_model() const override;
  Result<Quantizer> quantizer() const override { return partitions_.quantizer(); }
  Result<SubIndexPair> sub_index_type() const override;
  // The pair above (a graph always has one).
  SubIndexPair pair() const;

  bool loaded() const { return graph_ && vectors_; }

  // At most k' rows ("_distance", "_rowid") of the loaded partition; the
  // prefilter must be ready.
  Result<col::RecordBatch> search_loaded(const VectorQuery& query, const prefilter::IndexPrefilter& prefilter) const;

  // A new, loaded value for partition p: the rows [offset, offset + length)
  // of the index file with p's graph metadata, and p's quantized vectors.
  pv::runtime::Task<Result<HNSWIndex>> load_hnsw_partition(StorageReaderRef index_file, uint64_t offset,
                                                           uint64_t length, size_t partition) const;

  Result<HnswMetadata> first_partition_metadata() const;

  // Roughly the bytes one search of the loaded partition reads: a beam as
  // wide as the build's visits about ef_construction x 2 m nodes (at most
  // every node), each its code and its list. 0 when not loaded.
  size_t search_bytes() const;

 private:
  IvfQuantizationStorageV1 partitions_;
  std::optional<std::vector<HnswMetadata>> partition_graph_metadata_;
  std::optional<graph::HnswGraph> graph_;
  std::shared_ptr<const storage::VectorStorageInterface> vectors_;
  bool use_residual_ = false;
};

// The unloaded index over a graph file (its "vexil:ivf:partition" list) and
// a first-format auxiliary file, whose reader is opened after the graph
// file's list is read.
// `quantization` is the index kind's quantizer: Product or Scalar.
pv::runtime::Task<Result<std::shared_ptr<const HNSWIndex>>> open_hnsw_index(
    StorageReaderRef index_file, vexil_file::reader::ReaderRef auxiliary, bool use_residual,
    QuantizationType quantization, const vexil_core::cache::FileMetadataCache* cache = nullptr);

}  // namespace vexil_index::vector::hnsw::index
