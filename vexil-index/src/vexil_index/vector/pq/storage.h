// The product-quantized vectors of one partition: row ids, codes held
// sub-vector-major (one row of N bytes per sub-vector, or per pair of
// sub-vectors for 4-bit codes) and the codebook. Stored as a batch of
// "_rowid" and "__pq_code" whose schema metadata "storage_metadata" holds
// the quantizer's record.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "pv/runtime/runtime.h"
#include "vexil_file/reader.h"

#include "vexil_index/vector/pq/distance.h"
#include "vexil_index/vector/pq/pq.h"
#include "vexil_index/vector/storage.h"
#include "vexil_index/vector/utils.h"

namespace vexil_index::vector::pq::storage {

using vector::storage::DistanceCalculatorInterface;
using vector::storage::VectorStorageInterface;
// A stored partition's sub-vector-major codes turned row-major, and back.
using vector::utils::transpose_codes;

// A codebook and the forms derived from it, made once and shared by the
// storages of every partition of an index.
struct SharedCodebook {
  std::shared_ptr<const col::FixedSizeListArray> codebook;
  // distance::codebook_by_columns of a codebook of 32-bit floats under L2
  // (the query tables are built from it); empty otherwise.
  std::vector<float> columns;
  static std::shared_ptr<const SharedCodebook> make(std::shared_ptr<const col::FixedSizeListArray> codebook,
                                                    uint32_t num_bits, uint64_t num_sub_vectors, uint64_t dimension,
                                                    DistanceType distance_type);
};

class ProductQuantizationStorage final : public VectorStorageInterface {
 public:
  // Codes not yet transposed are transposed once here; a Cosine distance
  // type is kept as L2.
  static Result<std::shared_ptr<const ProductQuantizationStorage>> make(
      std::shared_ptr<const col::FixedSizeListArray> codebook, const col::RecordBatch& batch, uint32_t num_bits,
      uint64_t num_sub_vectors, uint64_t dimension, DistanceType distance_type, bool transposed);
  // The same over a shared codebook (the batch's own metadata is not read).
  static Result<std::shared_ptr<const ProductQuantizationStorage>> make(std::shared_ptr<const SharedCodebook> shared,
                                                                        const col::RecordBatch& batch,
                                                                        uint32_t num_bits, uint64_t num_sub_vectors,
                                                                        uint64_t dimension, DistanceType distance_type,
                                                                        bool transposed);

  // The stored batch with its metadata, and back.
  Result<col::RecordBatch> to_batch() const;

  col::SchemaRef schema() const override { return batch_.schema(); }
  Result<std::vector<col::RecordBatch>> to_batches() const override;
  Result<std::shared_ptr<const VectorStorageInterface>> from_batch_like(const col::RecordBatch& batch,
                                                                        DistanceType distance_type) const override;
  // Rows are gathered from the transposed codes straight into a new
  // transposed run (taking list rows of a transposed column would mix
  // vectors).
  Result<std::shared_ptr<const VectorStorageInterface>> remap(
      const vector::storage::RowIdMapping& mapping) const override;
  size_t len() const override { return size_t(row_ids_->len()); }
  DistanceType distance_type() const override { return distance_type_; }
  Result<uint64_t> row_id(uint32_t position) const override;
  std::vector<uint64_t> row_ids() const override;
  Result<std::unique_ptr<DistanceCalculatorInterface>> distance_calculator(const col::Array& query) const override;
  // A calculator over a table the caller wrote (m x 2^num_bits entries, as
  // distance_calculator would build it, `len` of them), e.g. a residual
  // table; the calculator keeps it.
  Result<std::unique_ptr<DistanceCalculatorInterface>> distance_calculator_from_table(std::unique_ptr<float[]> table,
                                                                                      size_t len) const;
  size_t memory_size() const override;

  uint32_t num_bits() const { return num_bits_; }
  uint64_t num_sub_vectors() const { return num_sub_vectors_; }
  uint64_t dimension() const { return dimension_; }
  const std::shared_ptr<const col::FixedSizeListArray>& codebook() const { return codebook_; }
  // The transposed code bytes.
  std::span<const uint8_t> pq_code() const { return pq_code_->values(); }
  const col::RecordBatch& batch() const { return batch_; }
  ProductQuantizer quantizer() const {
    return ProductQuantizer{num_sub_vectors_, num_bits_, dimension_, codebook_, distance_type_};
  }

 private:
  ProductQuantizationStorage() = default;

  col::RecordBatch batch_;
  std::shared_ptr<const col::FixedSizeListArray> codebook_;
  std::shared_ptr<const col::UInt8Array> pq_code_;
  std::shared_ptr<const col::UInt64Array> row_ids_;
  std::shared_ptr<const SharedCodebook> shared_;
  // The codes vector by vector (the stored ones are sub-vector-major), for
  // measuring one vector at a time: its bytes side by side.
  std::vector<uint8_t> row_codes_;
  uint64_t num_sub_vectors_ = 0;
  uint64_t dimension_ = 0;
  uint32_t num_bits_ = 8;
  DistanceType distance_type_ = DistanceType::L2;
};

// One query against one storage. One vector is measured by the exact float
// sum of its table entries, 4-bit codes included; all vectors at once by
// distances_from_table, whose 4-bit sums go through the table's byte form
// (the offset m * qmin keeps distances of different tables comparable).
class ProductQuantizationDistanceCalculator final : public DistanceCalculatorInterface {
 public:
  // `row_codes` (the codes vector by vector, or empty) must outlive the
  // calculator, as its storage does.
  ProductQuantizationDistanceCalculator(std::vector<float> table, std::shared_ptr<const col::UInt8Array> codes,
                                        size_t num_sub_vectors, uint32_t num_bits, DistanceType distance_type,
                                        std::span<const uint8_t> row_codes = {});
  // Over a table of `len` entries written in place by the caller.
  ProductQuantizationDistanceCalculator(std::unique_ptr<float[]> table, size_t len,
                                        std::shared_ptr<const col::UInt8Array> codes, size_t num_sub_vectors,
                                        uint32_t num_bits, DistanceType distance_type,
                                        std::span<const uint8_t> row_codes = {});

  Result<float> distance_of_row(uint32_t position) const;
  std::vector<float> distances_of_all_rows() const;

  Result<float> distance(uint32_t position) const override { return distance_of_row(position); }
  std::vector<float> distance_all() const override { return distances_of_all_rows(); }
  void prefetch(uint32_t position) const override {
    if (!row_codes_.empty() && position < n_)
      __builtin_prefetch(row_codes_.data() + size_t(position) * code_len_, 0, 3);
  }

  std::span<const float> table() const { return table_; }

  // The 8-bit codes vector by vector with the query's table, for measuring
  // the vectors a graph walk reaches several in one call. Each distance is
  // distance_of_row's sum, in the same order.
  struct Rows {
    const float* table = nullptr;    // num_sub_vectors x 256 entries
    const uint8_t* codes = nullptr;  // num_sub_vectors bytes a vector
    size_t num_sub_vectors = 0;
    size_t rows = 0;
    float distance(uint32_t p) const {
      const uint8_t* c = codes + size_t(p) * num_sub_vectors;
      float acc = 0;
      for (size_t i = 0; i < num_sub_vectors; ++i) acc += table[i * 256 + c[i]];
      return acc;
    }
    // distance(ps[i]) into out[i] for n positions, each below `rows`.
    void distances(const uint32_t* ps, size_t n, float* out) const;
    void prefetch(uint32_t p) const { __builtin_prefetch(codes + size_t(p) * num_sub_vectors, 0, 3); }
  };
  // None for 4-bit codes and for a calculator without the codes vector by
  // vector.
  std::optional<Rows> rows() const;

 private:
  ProductQuantizationDistanceCalculator(std::span<const float> table, std::shared_ptr<const col::UInt8Array> codes,
                                        size_t num_sub_vectors, uint32_t num_bits, DistanceType distance_type,
                                        std::span<const uint8_t> row_codes);

  // The table is one of these two, as it was handed over.
  std::vector<float> built_;
  std::unique_ptr<float[]> written_;
  std::span<const float> table_;
  std::span<const uint8_t> row_codes_;
  size_t code_len_ = 0;
  distance::QuantizedTable quantized_;
  std::shared_ptr<const col::UInt8Array> codes_;
  size_t num_sub_vectors_;
  uint32_t num_bits_;
  DistanceType distance_type_;
  size_t n_ = 0;
};

// The storage of a batch carrying "storage_metadata".
Result<std::shared_ptr<const ProductQuantizationStorage>> pq_storage_from_batch(const col::RecordBatch& batch,
                                                                                DistanceType distance_type);
// The same with the index's codebook, decoded once for all its partitions,
// in place of the copy in the batch's metadata.
Result<std::shared_ptr<const ProductQuantizationStorage>> pq_storage_from_batch(
    const col::RecordBatch& batch, DistanceType distance_type, std::shared_ptr<const SharedCodebook> shared);
// The batches to write for the storage: exactly one, the storage's batch with
// "storage_metadata" as its only schema metadata.
Result<std::vector<col::RecordBatch>> pq_storage_to_batches(const ProductQuantizationStorage& storage);

inline constexpr std::string_view kPqFileMetadataKey = "vexil:pq";

// The record under "vexil:pq" of a first-format index file, with `codebook`
// read from the length-prefixed tensor at its "codebook_position".
pv::runtime::Task<Result<ProductQuantizationMetadata>> load_pq_metadata(
    std::shared_ptr<const vexil_file::reader::FileReader> reader);

// The codebook a partition load builds its storage with: the record's
// in-memory codebook (filled in by the caller, as load_pq_metadata does),
// its values taken as 32-bit floats in rows of `dimension` values. A record
// without one is refused ("Codebook not found in PQ metadata"), as are other
// value types and a dimension that cannot be a list size.
Result<std::shared_ptr<const col::FixedSizeListArray>> pq_partition_codebook(
    const ProductQuantizationMetadata& metadata);

// The rows [range.first, range.second) of a first-format storage file with
// the record's in-memory codebook (32-bit floats, rows of `dimension`
// values). A missing or non-float codebook is refused before any read; an
// empty range reads nothing.
pv::runtime::Task<Result<std::shared_ptr<const ProductQuantizationStorage>>> pq_storage_load_partition(
    std::shared_ptr<const vexil_file::reader::FileReader> reader, std::pair<uint64_t, uint64_t> range,
    DistanceType distance_type, ProductQuantizationMetadata metadata);

}  // namespace vexil_index::vector::pq::storage
