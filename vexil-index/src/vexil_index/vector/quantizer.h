// One value for any trained quantizer, with checked conversions to the kind
// a step needs.
#pragma once

#include <string_view>
#include <variant>

#include "vexil_index/vector/flat/index.h"
#include "vexil_index/vector/pq/pq.h"
#include "vexil_index/vector/sq/sq.h"

namespace vexil_index::vector {

using flat::index::FlatBinQuantizer;
using flat::index::FlatQuantizer;
using pq::ProductQuantizer;
using sq::ScalarQuantizer;

// The kinds of stored vectors, one per quantizer.
enum class QuantizationType { Flat, FlatBin, Scalar, Product };
// "FLAT" (both flat kinds), "PQ" or "SQ": the quantizer's part of index
// type names such as "IVF_PQ".
std::string_view quantization_type_name(QuantizationType type);

class Quantizer {
 public:
  using Variant = std::variant<FlatQuantizer, FlatBinQuantizer, ProductQuantizer, ScalarQuantizer>;

  Quantizer(FlatQuantizer q) : v_(std::move(q)) {}
  Quantizer(FlatBinQuantizer q) : v_(std::move(q)) {}
  Quantizer(ProductQuantizer q) : v_(std::move(q)) {}
  Quantizer(ScalarQuantizer q) : v_(std::move(q)) {}

  const Variant& value() const { return v_; }
  QuantizationType type() const {
    constexpr QuantizationType kinds[] = {QuantizationType::Flat, QuantizationType::FlatBin, QuantizationType::Product,
                                          QuantizationType::Scalar};
    return kinds[v_.index()];
  }

  // Each hands back the quantizer held, or refuses another kind.
  Result<FlatQuantizer> into_flat(Location loc = Location::current()) &&;
  Result<FlatBinQuantizer> into_flat_bin(Location loc = Location::current()) &&;
  Result<ProductQuantizer> into_product(Location loc = Location::current()) &&;
  Result<ScalarQuantizer> into_scalar(Location loc = Location::current()) &&;

 private:
  Variant v_;
};

namespace pq {

// The Product quantizer of a metadata record, with the caller's distance type.
Result<Quantizer> product_quantizer_from_metadata(const ProductQuantizationMetadata& metadata,
                                                  DistanceType distance_type);

}  // namespace pq

using pq::product_quantizer_from_metadata;

}  // namespace vexil_index::vector

namespace vexil_index::vector::sq {

// The scalar quantizer a quantizer value holds; any other kind is refused
// with an Index error "Expect to be a ScalarQuantizer".
Result<ScalarQuantizer> expect_scalar_quantizer(Quantizer quantizer, Location loc = Location::current());

}  // namespace vexil_index::vector::sq
