// The centroids of an IVF model as rows of 32-bit floats.
#pragma once

#include <vector>

#include "pv/columnar/array.h"
#include "vexil_core/error.h"

namespace vexil::index::vector::ivf {

// One row per centroid: bytes and half floats widened exactly, doubles
// rounded to the nearest float. A null centroid or another element type is
// refused.
vexil_core::Result<std::vector<std::vector<float>>> centroids_as_float_rows(
    const pv::columnar::FixedSizeListArray& centroids);

}  // namespace vexil::index::vector::ivf
