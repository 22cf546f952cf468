// The transformer chain every batch of an IVF build passes through before
// its rows are grouped by partition: drop unusable vectors, normalise for
// cosine, assign partitions, keep a partition range, take residuals and
// optionally product-quantization codes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pv/json/value.h"
#include "vexil_index/vector/pq/pq.h"
#include "vexil_index/vector/quantizer.h"
#include "vexil_index/vector/transform.h"

namespace vexil_index::vector::ivf {

inline constexpr std::string_view kPartIdColumn = "__ivf_part_id";

using transform::VectorTransformer;
using TransformerRef = std::shared_ptr<const VectorTransformer>;

// A half-open range [start, end) of partition ids.
struct PartitionRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

// Appends "__ivf_part_id" (UInt32, nullable): the nearest centroid of each
// row's vector, null where no centroid qualifies (a NaN vector).
class PartitionTransformer final : public VectorTransformer {
 public:
  PartitionTransformer(std::shared_ptr<const col::FixedSizeListArray> centroids, DistanceType distance_type,
                       std::string input_column)
      : input_column_(std::move(input_column)),
        output_column_(kPartIdColumn),
        centroids_(std::move(centroids)),
        distance_type_(distance_type) {}
  std::string debug_text() const override;
  // A batch that already has the output column comes back unchanged.
  Result<col::RecordBatch> transform(const col::RecordBatch& batch) const override;

 private:
  std::string input_column_;
  std::string output_column_;
  std::shared_ptr<const col::FixedSizeListArray> centroids_;
  DistanceType distance_type_;
};

// Keeps the rows whose partition id v has start <= v < end.
class PartitionFilter final : public VectorTransformer {
 public:
  PartitionFilter(std::string column, PartitionRange range) : column_(std::move(column)), range_(range) {}
  std::string debug_text() const override;
  Result<col::RecordBatch> transform(const col::RecordBatch& batch) const override;

 private:
  std::string column_;
  PartitionRange range_;
};

// Drops the rows whose partition id is null (their count is logged). A null
// id is the assignment of a vector nearest to no centroid (every distance
// NaN); shuffled by the value stored under it, the row would join partition
// 0 and a search there could return it at a meaningless distance.
class DropUnassignedRows final : public VectorTransformer {
 public:
  explicit DropUnassignedRows(std::string column) : column_(std::move(column)) {}
  std::string debug_text() const override;
  Result<col::RecordBatch> transform(const col::RecordBatch& batch) const override;

 private:
  std::string column_;
};

class IvfTransformer {
 public:
  IvfTransformer(std::vector<TransformerRef> transforms, std::shared_ptr<const col::FixedSizeListArray> centroids,
                 DistanceType distance_type)
      : transforms_(std::move(transforms)), centroids_(std::move(centroids)), distance_type_(distance_type) {}

  // The batch after every step, or the first error.
  Result<col::RecordBatch> transform(const col::RecordBatch& batch) const;

  const std::vector<TransformerRef>& transforms() const { return transforms_; }
  const std::shared_ptr<const col::FixedSizeListArray>& centroids() const { return centroids_; }
  DistanceType distance_type() const { return distance_type_; }
  // The debug texts of the steps, in order.
  std::vector<std::string> step_texts() const;

 private:
  std::vector<TransformerRef> transforms_;
  std::shared_ptr<const col::FixedSizeListArray> centroids_;
  DistanceType distance_type_;
};

IvfTransformer new_flat_ivf_transformer(std::shared_ptr<const col::FixedSizeListArray> centroids,
                                        DistanceType distance_type, std::string_view vector_column,
                                        std::optional<PartitionRange> range);
IvfTransformer new_pq_ivf_transformer(std::shared_ptr<const col::FixedSizeListArray> centroids,
                                      DistanceType distance_type, std::string_view vector_column, ProductQuantizer pq,
                                      std::optional<PartitionRange> range, bool with_codes);
// The chain for the quantizer's kind (a product quantizer's chain without
// the codes).
IvfTransformer new_ivf_transformer(std::shared_ptr<const col::FixedSizeListArray> centroids, DistanceType distance_type,
                                   std::string_view vector_column, Quantizer quantizer,
                                   std::optional<PartitionRange> range);

// The quantizer's metadata as JSON, by its kind.
Result<pv::json::Value> quantizer_metadata(const Quantizer& quantizer,
                                           const std::optional<pq::QuantizationMetadata>& args);

}  // namespace vexil_index::vector::ivf
