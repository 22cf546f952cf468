// Steps of the transformer chain that prepares vector batches for an index:
// the finite-vector filter and the normalisation to unit length.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vexil_index/vector/common.h"

namespace vexil_index::vector::transform {

// One step of a chain: a debug text, and batch in, batch out.
class VectorTransformer {
 public:
  virtual ~VectorTransformer() = default;
  virtual std::string debug_text() const = 0;
  virtual Result<col::RecordBatch> transform(const col::RecordBatch& batch) const = 0;
};

// Whether a row is kept (its vector present and every value finite), and its
// number.
std::pair<bool, uint32_t> keep_finite_row(uint32_t row, const col::ArrayRef& vector);

// Drops the rows whose vector in `column` is null, not finite or not of a
// float type; a batch that loses no row comes back unchanged.
class KeepFiniteVectors final : public VectorTransformer {
 public:
  explicit KeepFiniteVectors(std::string column) : column_(std::move(column)) {}
  std::string debug_text() const override;
  Result<col::RecordBatch> transform(const col::RecordBatch& batch) const override;

 private:
  std::string column_;
};

// Scales every vector of `input_column` to unit L2 length, in place or into
// a new column appended at the end.
class NormalizeTransformer final : public VectorTransformer {
 public:
  explicit NormalizeTransformer(std::string input_column, std::optional<std::string> output_column = std::nullopt)
      : input_column_(std::move(input_column)), output_column_(std::move(output_column)) {}
  std::string debug_text() const override;
  Result<col::RecordBatch> transform(const col::RecordBatch& batch) const override;

 private:
  std::string input_column_;
  std::optional<std::string> output_column_;
};

}  // namespace vexil_index::vector::transform
