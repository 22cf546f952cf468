// Scaling vectors to unit Euclidean length. The norms here are plain
// sequential sums (no lanes), so their last bits can differ from l2_norm.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "pv/base/half.h"
#include "vexil_linalg/error.h"

namespace vexil_linalg::kernels {

// The f16 norm in half-precision steps: each square rounded to f16, the
// rounded squares summed in f32 from -0, the sum rounded to f16, its root
// taken in f32 and rounded to f16.
pv::f16 half_norm(std::span<const pv::f16> values);

// Every run of `dim` values divided by its own norm (a shorter last run by
// its own). f32 and f64: norm = sqrt of the sum of squares taken one value
// after another from -0 in the element width, then true division. f16: the
// norm is half_norm, each quotient taken in f32 and rounded to f16.
// dim == 0 fails with "chunk size must be non-zero".
Result<std::vector<pv::f16>> normalize_rows(std::span<const pv::f16> values, size_t dim);
Result<std::vector<float>> normalize_rows(std::span<const float> values, size_t dim);
Result<std::vector<double>> normalize_rows(std::span<const double> values, size_t dim);

// values[j] / norm, each quotient taken in f32 and rounded to f16.
std::vector<pv::f16> divide_by_norm(std::span<const pv::f16> values, pv::f16 norm);

// All the values as one vector, divided by their norm.
std::vector<pv::f16> normalize_vector(std::span<const pv::f16> values);
std::vector<float> normalize_vector(std::span<const float> values);
std::vector<double> normalize_vector(std::span<const double> values);

}  // namespace vexil_linalg::kernels
