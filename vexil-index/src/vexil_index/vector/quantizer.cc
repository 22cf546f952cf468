/*
 * Names the quantizer kinds and unwraps a Quantizer into the concrete type a step needs. Each
 * into_ method tests the variant, moves the held quantizer out on a match and otherwise returns an
 * error carrying the caller's location. The two functions at the end wrap and unwrap through that
 * same class.
 */
#include "vexil_index/vector/quantizer.h"

namespace vexil_index::vector {

std::string_view quantization_type_name(QuantizationType type) {
  switch (type) {
    case QuantizationType::Flat:
    case QuantizationType::FlatBin:
      return "FLAT";
    case QuantizationType::Product:
      return "PQ";
    case QuantizationType::Scalar:
      return "SQ";
  }
  // Reached just for a value outside the enumerators, which then also reads as FLAT.
  return "FLAT";
}

Result<FlatQuantizer> Quantizer::into_flat(Location loc) && {
  // get_if gives null for another kind. After the move the variant keeps its index, so type()
  // still answers Flat although the content is gone.
  if (auto* q = std::get_if<FlatQuantizer>(&v_)) return std::move(*q);
  return pv::Err(Error::invalid_input(pv::BoxError::msg("quantizer is not FlatQuantizer"), loc));
}

Result<FlatBinQuantizer> Quantizer::into_flat_bin(Location loc) && {
  if (auto* q = std::get_if<FlatBinQuantizer>(&v_)) return std::move(*q);
  return pv::Err(Error::invalid_input(pv::BoxError::msg("quantizer is not FlatBinQuantizer"), loc));
}

Result<ProductQuantizer> Quantizer::into_product(Location loc) && {
  if (auto* q = std::get_if<ProductQuantizer>(&v_)) return std::move(*q);
  // A mismatch here is an Index error, while the flat conversions report invalid input.
  return pv::Err(Error::index("Expect to be a ProductQuantizer", loc));
}

Result<ScalarQuantizer> Quantizer::into_scalar(Location loc) && {
  if (auto* q = std::get_if<ScalarQuantizer>(&v_)) return std::move(*q);
  return pv::Err(Error::index("Expect to be a ScalarQuantizer", loc));
}

namespace pq {

Result<Quantizer> product_quantizer_from_metadata(const ProductQuantizationMetadata& metadata,
                                                  DistanceType distance_type) {
  return Quantizer(PV_TRY(product_quantizer_from_metadata_record(metadata, distance_type)));
}

}  // namespace pq

}  // namespace vexil_index::vector

namespace vexil_index::vector::sq {

Result<ScalarQuantizer> expect_scalar_quantizer(Quantizer quantizer, Location loc) {
  return std::move(quantizer).into_scalar(loc);
}

}  // namespace vexil_index::vector::sq
