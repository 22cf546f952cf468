#pragma once

// The index layer's door to k-means training: the IVF model's training and
// the product quantizer's sub-vector training call it under this name. The
// training itself (sampling, fixed parameters, the log target
// "vexil_index::vector::kmeans") lives with the vector math.

#include "vexil_linalg/kmeans/kmeans.h"

namespace vexil_index::vector::kmeans {

using vexil_linalg::kmeans::FlatValues;
using vexil_linalg::kmeans::train_kmeans;

}  // namespace vexil_index::vector::kmeans
