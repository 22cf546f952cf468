/*
 * Divides vectors by their Euclidean norm, row by row or as a whole. The public overloads go
 * through one template that appends the quotients of one run to the output, with f16 taking a
 * separate path that rounds to half precision at each step.
 */
#include "vexil_linalg/kernels/normalize.h"

#include <cmath>

namespace vexil_linalg::kernels {

namespace {

template <class T>
T sequential_norm(const T* v, size_t n) {
  T s = -T(0);
  size_t i = 0;
  // Four values per step, the additions still strictly in index order.
  for (; i + 4 <= n; i += 4) {
    s = s + v[i] * v[i];
    // Adding four partial sums instead would change the rounding, and with it the last bits of the
    // norm.
    s = s + v[i + 1] * v[i + 1];
    s = s + v[i + 2] * v[i + 2];
    s = s + v[i + 3] * v[i + 3];
  }
  for (; i < n; ++i) s = s + v[i] * v[i];
  return std::sqrt(s);
}

pv::f16 half_quotient(pv::f16 v, pv::f16 norm) { return pv::f16(v.to_f32() / norm.to_f32()); }

template <class T>
void append_normalized(const T* v, size_t n, std::vector<T>& out) {
  // The pointer is taken after resize, which may move the storage. The input must not lie in
  // `out`, since both pointers are declared __restrict. A run of zeros has norm 0, and its
  // quotients are NaN.
  const size_t at = out.size();
  out.resize(at + n);
  // Written in place rather than pushed one by one: the quotients of a
  // query of a hundred values and more then run on whole vectors.
  T* __restrict o = out.data() + at;
  const T* __restrict in = v;
  if constexpr (std::is_same_v<T, pv::f16>) {
    const pv::f16 norm = half_norm({v, n});
    for (size_t i = 0; i < n; ++i) o[i] = half_quotient(in[i], norm);
  } else {
    const T norm = sequential_norm(v, n);
    for (size_t i = 0; i < n; ++i) o[i] = in[i] / norm;
  }
}

template <class T>
Result<std::vector<T>> rows(std::span<const T> values, size_t dim) {
  if (dim == 0) return pv::Err(Error::zero_chunk_size());
  std::vector<T> out;
  out.reserve(values.size());
  for (size_t start = 0; start < values.size(); start += dim) {
    // Ten values with dim 4 give runs of 4, 4 and 2.
    const size_t n = std::min(dim, values.size() - start);
    append_normalized(values.data() + start, n, out);
  }
  return out;
}

template <class T>
std::vector<T> whole(std::span<const T> values) {
  std::vector<T> out;
  out.reserve(values.size());
  append_normalized(values.data(), values.size(), out);
  return out;
}

}  // namespace

pv::f16 half_norm(std::span<const pv::f16> values) {
  float s = -0.0f;
  for (pv::f16 v : values) {
    const float x = v.to_f32();
    // Squares are rounded before they are summed, so 256 already gives 65536, which is infinity in
    // f16, and the norm is then infinite.
    s = s + pv::f16(x * x).to_f32();
  }
  const float sum = pv::f16(s).to_f32();
  return pv::f16(std::sqrt(sum));
}

Result<std::vector<pv::f16>> normalize_rows(std::span<const pv::f16> values, size_t dim) { return rows(values, dim); }
Result<std::vector<float>> normalize_rows(std::span<const float> values, size_t dim) { return rows(values, dim); }
Result<std::vector<double>> normalize_rows(std::span<const double> values, size_t dim) { return rows(values, dim); }

std::vector<pv::f16> divide_by_norm(std::span<const pv::f16> values, pv::f16 norm) {
  std::vector<pv::f16> out(values.size());
  // The norm comes from the caller and is not recomputed, so `values` may be a part of a longer
  // vector.
  for (size_t i = 0; i < values.size(); ++i) out[i] = half_quotient(values[i], norm);
  return out;
}

std::vector<pv::f16> normalize_vector(std::span<const pv::f16> values) { return whole(values); }
std::vector<float> normalize_vector(std::span<const float> values) { return whole(values); }
std::vector<double> normalize_vector(std::span<const double> values) { return whole(values); }

}  // namespace vexil_linalg::kernels
