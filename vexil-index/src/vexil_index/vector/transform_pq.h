// The chain step that replaces a vector column by its product-quantization
// codes.
#pragma once

#include <memory>
#include <string>

#include "vexil_index/vector/pq/pq.h"
#include "vexil_index/vector/transform.h"

namespace vexil_index::vector::pq::transform {

class PQTransformer final : public vector::transform::VectorTransformer {
 public:
  PQTransformer(ProductQuantizer quantizer, std::string input_column, std::string output_column)
      : input_column_(std::move(input_column)),
        output_column_(std::move(output_column)),
        quantizer_(std::move(quantizer)) {}
  // "PQTransformer(input=<input>, output=<output>)".
  std::string debug_text() const override;
  // The batch without the vector column, the codes appended last.
  Result<col::RecordBatch> transform(const col::RecordBatch& batch) const override;

 private:
  std::string input_column_;
  std::string output_column_;
  ProductQuantizer quantizer_;
};

std::shared_ptr<PQTransformer> pq_transformer_new(ProductQuantizer quantizer, std::string_view input_column,
                                                  std::string_view output_column);

}  // namespace vexil_index::vector::pq::transform
