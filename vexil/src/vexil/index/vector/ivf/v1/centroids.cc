/*
 * Turns a fixed-size list of centroids into plain float rows, converting by the element type of
 * the list's flat value array.
 */
#include "vexil/index/vector/ivf/v1/centroids.h"

#include "vexil_index/vector/common.h"

namespace vexil::index::vector::ivf {

namespace col = pv::columnar;
namespace vv = ::vexil_index::vector;
using vexil_core::Error;

vexil_core::Result<std::vector<std::vector<float>>> centroids_as_float_rows(const col::FixedSizeListArray& centroids) {
  std::vector<std::vector<float>> out;
  // The flat array is indexed from the first visible row, so row r starts at r * dim: with dim 4,
  // row 2 reads values 8 to 11.
  const auto values = centroids.visible_values();
  const size_t dim = size_t(centroids.value_length());
  for (int64_t r = 0; r < centroids.len(); ++r) {
    // One null fails the whole call; skipping it would shift every later row away from its
    // partition number.
    if (centroids.is_null(r)) return pv::Err(Error::index("Invalid centroid"));
    std::vector<float> row(dim);
    const size_t at = size_t(r) * dim;
    switch (values->type().id()) {
      case col::TypeId::UInt8: {
        auto v = vv::typed_values<col::UInt8Type>(*values);
        for (size_t j = 0; j < dim; ++j) row[j] = float(v[at + j]);
        break;
      }
      case col::TypeId::Float16: {
        auto v = vv::typed_values<col::Float16Type>(*values);
        for (size_t j = 0; j < dim; ++j) row[j] = float(v[at + j]);
        break;
      }
      case col::TypeId::Float32: {
        auto v = vv::typed_values<col::Float32Type>(*values);
        for (size_t j = 0; j < dim; ++j) row[j] = v[at + j];
        break;
      }
      case col::TypeId::Float64: {
        auto v = vv::typed_values<col::Float64Type>(*values);
        for (size_t j = 0; j < dim; ++j) row[j] = float(v[at + j]);
        break;
      }
      // The element type is looked at per row, so a list without centroids returns an empty result
      // whatever its type.
      default:
        return pv::Err(Error::index("IVF centroids must be FixedSizeList of floating number, got: " +
                                    vv::type_name(values->type())));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace vexil::index::vector::ivf
