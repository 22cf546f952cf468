// The sub-index and quantizer kinds of a second-generation IVF index, the
// five pairs the builder makes, and the operations the builder and the
// opened index ask of each kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/columnar/record_batch.h"
#include "vexil/index/params.h"
#include "vexil_core/error.h"
#include "vexil_index/vector/quantizer.h"
#include "vexil_index/vector/storage.h"

namespace vexil::index::vector {

namespace col = pv::columnar;
using vexil_core::Result;
using vexil_core::Status;
using Quantizer = vexil_index::vector::Quantizer;
using LDistance = vexil_linalg::distance::DistanceType;
using VectorStorageRef = std::shared_ptr<const vexil_index::vector::storage::VectorStorageInterface>;

enum class SubIndexKind : uint8_t { Flat = 0, Hnsw = 1 };
// What a remap does when none of the index's stored rows stays under its
// mapping: refuse, as the merge of no stored row does, or write nothing and
// say so (a compaction then leaves the rewritten fragments unindexed).
enum class EmptiedRemap : uint8_t { refuse, write_nothing };
enum class QuantizerKind : uint8_t { Flat = 0, FlatBin = 1, PQ = 2, SQ = 3 };

// "FLAT" or "HNSW".
std::string_view sub_index_kind_name(SubIndexKind k);
// "FLAT" (both flat quantizers), "PQ" or "SQ".
std::string_view quantizer_kind_name(QuantizerKind k);
// FLAT sub-index: "IVF_" + quantizer; equal names: "IVF_" + sub-index;
// else "IVF_" + sub-index + "_" + quantizer.
std::string format_ivf_index_type(std::string_view sub_index, std::string_view quantizer);

struct IndexPair {
  SubIndexKind sub_index = SubIndexKind::Flat;
  QuantizerKind quantizer = QuantizerKind::Flat;
  friend bool operator==(const IndexPair&, const IndexPair&) = default;
};

// The pairs an index can be built and opened as.
inline constexpr IndexPair kIndexPairs[] = {
    {SubIndexKind::Flat, QuantizerKind::Flat}, {SubIndexKind::Flat, QuantizerKind::FlatBin},
    {SubIndexKind::Flat, QuantizerKind::PQ},   {SubIndexKind::Hnsw, QuantizerKind::PQ},
    {SubIndexKind::Hnsw, QuantizerKind::SQ},
};
bool is_index_pair(IndexPair p);
// "IVF_FLAT", "IVF_PQ", "IVF_HNSW_PQ", "IVF_HNSW_SQ".
std::string index_type_name(IndexPair p);
IndexType index_type_of(IndexPair p);
// Only the FLAT sub-index follows new row ids.
inline bool pair_can_remap(IndexPair p) { return p.sub_index == SubIndexKind::Flat; }

// What the builder and the opened index ask of a quantizer kind. Stateless:
// the trained quantizer travels as a value beside it.
class QuantizerInterface {
 public:
  virtual ~QuantizerInterface() = default;
  virtual QuantizerKind kind() const = 0;
  // Rows of the training sample; 0 for the flat quantizers.
  virtual uint64_t training_sample_size() const = 0;
  // Product codes over residuals (L2, Cosine): the sample is turned into
  // residuals, and so are queries.
  virtual bool uses_residual(LDistance) const { return false; }
  // The quantizer from a prepared sample (`dim`: the column's list size).
  virtual Result<Quantizer> train(const std::shared_ptr<const col::FixedSizeListArray>& sample, int32_t dim) const = 0;
  // The batches one partition's storage gives for writing, built from the
  // partition's rows (`vectors`, already transformed for the index, the
  // column of that name in `rows`): the vector column replaced by the code
  // column (last), every other column and the rows' schema metadata kept,
  // the quantizer's record under "storage_metadata" (the product storage
  // keeps that entry alone).
  virtual Result<std::vector<col::RecordBatch>> build_storage(const Quantizer& q, std::string_view vectors,
                                                              const col::RecordBatch& rows,
                                                              LDistance distance) const = 0;
  // The compact metadata text every partition of the storage file shares.
  virtual Result<std::string> metadata_text(const Quantizer& q) const = 0;
  // A partition's storage from its stored rows (carrying "storage_metadata").
  virtual Result<VectorStorageRef> load_storage(const col::RecordBatch& batch, LDistance distance) const = 0;
  // The quantizer a storage file's metadata text describes.
  virtual Result<Quantizer> from_metadata(const std::string& text, LDistance distance) const = 0;
};

// What the builder and the opened index ask of a sub-index kind.
class SubIndexInterface {
 public:
  virtual ~SubIndexInterface() = default;
  virtual SubIndexKind kind() const = 0;
  // "vexil:flat" or "vexil:hnsw".
  virtual std::string_view metadata_key() const = 0;
  // The columns of the index file.
  virtual col::SchemaRef stored_schema() const = 0;
  // The rows and the metadata text of one partition's sub-index over its
  // (transformed) vectors; none for a kind that stores nothing.
  virtual Result<std::optional<std::pair<col::RecordBatch, std::string>>> build(
      const std::shared_ptr<const col::FixedSizeListArray>& vectors, LDistance distance) const = 0;
  // Carries a partition's sub-index over to moved row ids: nothing to do for
  // FLAT, which keeps no row of its own; refused for the HNSW graph.
  virtual Status remap() const = 0;
};

// The operations of a kind; `params` are the build parameters (absent when
// only opening). A kind outside the five pairs is refused.
Result<std::shared_ptr<const QuantizerInterface>> quantizer_interface(QuantizerKind kind,
                                                                      const std::optional<PQBuildParams>& pq = {},
                                                                      const std::optional<SQBuildParams>& sq = {},
                                                                      std::optional<uint64_t> seed = {});
std::shared_ptr<const SubIndexInterface> sub_index_interface(SubIndexKind kind,
                                                             const std::optional<HnswBuildParams>& hnsw = {},
                                                             std::optional<uint64_t> seed = {});

// The kind of a trained quantizer value.
QuantizerKind quantizer_kind_of(const Quantizer& q);

// Float16 and Float64 vectors (or query values) as Float32, which every
// float scoring kernel reads; Float32 and other types come back as given.
Result<std::shared_ptr<const col::FixedSizeListArray>> float32_vectors(
    const std::shared_ptr<const col::FixedSizeListArray>& vectors);
Result<col::ArrayRef> float32_values(const col::ArrayRef& values);

}  // namespace vexil::index::vector
