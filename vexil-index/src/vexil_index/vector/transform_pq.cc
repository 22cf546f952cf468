/*
 * Swaps a batch's vector column for its product-quantization codes. The column is found by name,
 * checked to be a fixed-size list, coded by the quantizer the step owns, and the codes are
 * appended before the vectors are dropped.
 */
#include "vexil_index/vector/transform_pq.h"

#include "pv/tracing/tracing.h"
#include "vexil_arrow/vexil_arrow.h"

namespace vexil_index::vector::pq::transform {

std::string PQTransformer::debug_text() const {
  return "PQTransformer(input=" + input_column_ + ", output=" + output_column_ + ")";
}

Result<col::RecordBatch> PQTransformer::transform(const col::RecordBatch& batch) const {
  auto span = pv::tracing::Span::make(pv::tracing::Level::debug, "vexil_index::vector::pq::transform",
                                      "PQTransformer::transform");
  auto guard = span.enter();
  auto column = batch.column_by_name(input_column_);
  if (!column) return pv::Err(Error::index("PQ Transform: column " + input_column_ + " not found in batch"));
  // Checked before quantizing, so that the error can name the column and its actual type.
  if (!col::as_fixed_size_list(*column))
    return pv::Err(Error::index("PQ Transform: column " + input_column_ + " is not a fixed size list, got " +
                                type_name(column->type())));
  auto codes = PV_TRY(quantize_vectors(quantizer_, *column));
  auto field = col::Field::make(output_column_, codes->type(), false);
  auto with_codes = VEXIL_TRY_ARROW(vexil_arrow::record_batch_try_with_column(batch, field, codes));
  // Dropping comes last so that a batch of the vector column alone never passes through a state
  // without columns, which could not keep its row count.
  return VEXIL_TRY_ARROW(vexil_arrow::record_batch_drop_column(with_codes, input_column_));
}

std::shared_ptr<PQTransformer> pq_transformer_new(ProductQuantizer quantizer, std::string_view input_column,
                                                  std::string_view output_column) {
  return std::make_shared<PQTransformer>(std::move(quantizer), std::string(input_column), std::string(output_column));
}

}  // namespace vexil_index::vector::pq::transform
