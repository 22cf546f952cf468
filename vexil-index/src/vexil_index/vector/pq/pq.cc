/*
 * Trains product-quantization codebooks, encodes float vectors into codes, measures a query
 * against stored codes, and converts quantizers to and from metadata records and messages.
 * Training cuts the rows into one sequence per sub-vector, runs k-means on them in parallel and
 * joins the centroids in sub-vector order; encoding and the distance tables rely on that order.
 * Untyped arrays pass through one dispatcher that picks the float type before a template runs, and
 * a codebook must hold the same element type as the vectors or query measured against it. Errors
 * raised inside a parallel loop are kept under a mutex and returned once the loop has ended.
 */
#include "vexil_index/vector/pq/pq.h"

#include <tbb/parallel_for.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>

#include "pv/tracing/tracing.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_index/vector/ivf_model.h"
#include "vexil_index/vector/pq/distance.h"
#include "vexil_linalg/internal/kernel_table.h"
#include "vexil_index/vector/kmeans.h"
#include "vexil_linalg/kmeans/kmeans.h"

namespace vexil_index::vector::pq {

namespace km = vexil_linalg::kmeans;

namespace {

constexpr std::string_view kTarget = "vexil_index::vector::pq";

// The primary template stays undefined, so using an element type other than these three fails to
// compile.
template <class T>
struct ArrowOf;
template <>
struct ArrowOf<pv::f16> {
  using type = col::Float16Type;
};
template <>
struct ArrowOf<float> {
  using type = col::Float32Type;
};
template <>
struct ArrowOf<double> {
  using type = col::Float64Type;
};

template <class T>
std::span<const T> values_of(const col::Array& a) {
  return typed_values<typename ArrowOf<T>::type>(a);
}

// Calls f(T{}) with the float type of `t`, or returns nullopt.
template <class F>
auto with_float_type(const col::DataType& t, F&& f) -> std::optional<decltype(f(float{}))> {
  switch (t.id()) {
    // The float case fixes the result type, so f must return that same type for all three; the
    // callers' lambdas spell theirs out. An empty optional means the type is not a float, which
    // callers report apart from an error that f itself returned.
    case col::TypeId::Float16:
      return f(pv::f16{});
    case col::TypeId::Float32:
      return f(float{});
    case col::TypeId::Float64:
      return f(double{});
    default:
      return std::nullopt;
  }
}

// The arithmetic wraps modulo 2^64, so any seed is accepted. Adding 1 to i matters for seed 0 and
// sub-vector 0: without it the mixer would start from 0, and these steps map 0 to 0.
uint64_t mix_seed(uint64_t seed, uint64_t i) {
  // splitmix64 of seed + i: distinct, well-spread streams per sub-vector.
  uint64_t z = seed + 0x9E3779B97F4A7C15ull * (i + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Writes k distances to out, one for each centroid of w values in block. The half-float kernels
// take raw 16-bit patterns, hence the casts. Whatever is not L2 is measured as a dot product, so
// the caller must have refused other distance types already, as encode_sub_vectors does.
template <class T>
void rows_distances(const vexil_linalg::internal::KernelTable& kt, const T* q, const T* block, size_t w, size_t k,
                    DistanceType dt, float* out) {
  if constexpr (std::is_same_v<T, pv::f16>) {
    auto qb = reinterpret_cast<const uint16_t*>(q);
    auto bb = reinterpret_cast<const uint16_t*>(block);
    if (dt == DistanceType::L2) {
      kt.l2_rows_f16(qb, bb, w, k, out);
    } else {
      kt.dot_rows_f16(qb, bb, w, k, out);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    if (dt == DistanceType::L2) {
      kt.l2_rows_f32(q, block, w, k, out);
    } else {
      kt.dot_rows_f32(q, block, w, k, out);
    }
  } else {
    if (dt == DistanceType::L2) {
      kt.l2_rows_f64(q, block, w, k, out);
    } else {
      kt.dot_rows_f64(q, block, w, k, out);
    }
  }
}

// Sizes a quantizer must satisfy before its codebook is read.
Status check_layout(const ProductQuantizer& pq, size_t k, size_t codebook_values) {
  // The zero tests come first because the remainder below divides by num_sub_vectors.
  if (pq.num_sub_vectors == 0) return pv::Err(Error::index("ProductQuantization: num_sub_vectors must be positive"));
  if (pq.dimension == 0) return pv::Err(Error::index("ProductQuantization: dimension must be positive"));
  if (pq.dimension % pq.num_sub_vectors != 0)
    return pv::Err(Error::index("ProductQuantization: num_sub_vectors " + std::to_string(pq.num_sub_vectors) +
                                " does not divide dimension " + std::to_string(pq.dimension)));
  // Dividing instead of multiplying k by the dimension keeps the test free of overflow; k must not
  // be 0. With k = 256 and dimension 128 the codebook needs 32768 values: 32767 / 256 is 127, so
  // one value too few is refused.
  if (codebook_values / k < pq.dimension)
    return pv::Err(Error::index("ProductQuantization: the codebook holds " + std::to_string(codebook_values) +
                                " values, fewer than " + std::to_string(k * pq.dimension)));
  return {};
}

}  // namespace

uint64_t pq_training_sample_size(const PQBuildParams& params) {
  const uint32_t bits = uint32_t(params.num_bits);
  // Shifting a 64-bit value by 64 or more is undefined, so such widths give k = 0 and a sample
  // size of 0. The defaults, 8 bits and 256 rows per centroid, give 65536 rows.
  const uint64_t k = bits >= 64 ? 0 : (uint64_t(1) << bits);
  return params.sample_rate * k;
}

// ---- splitting and training ----

namespace utils {

// Regroups row-major vectors so that each sub-vector position can be trained alone. With dim 4 and
// m 2, the rows 1 2 3 4 and 5 6 7 8 become 1 2 5 6 and 3 4 7 8.
template <class T>
Result<std::vector<std::vector<T>>> divide_to_subvectors(std::span<const T> values, size_t dim, size_t m) {
  if (m == 0) return pv::Err(Error::index("PQ builder: num_sub_vectors must be positive"));
  if (dim == 0) return pv::Err(Error::index("PQ builder: the vector dimension must be positive"));
  if (dim % m != 0) {
    return pv::Err(Error::invalid_input(pv::BoxError::msg("num_sub_vectors must divide vector dimension " +
                                                          std::to_string(dim) + ", but got " + std::to_string(m))));
  }
  const size_t w = dim / m;
  // Integer division ignores a trailing partial row, so the copy loop stays within the values.
  const size_t rows = values.size() / dim;
  std::vector<std::vector<T>> out(m);
  for (auto& s : out) s.reserve(rows * w);
  for (size_t r = 0; r < rows; ++r) {
    const T* row = values.data() + r * dim;
    for (size_t i = 0; i < m; ++i) out[i].insert(out[i].end(), row + i * w, row + (i + 1) * w);
  }
  return out;
}

// The header only declares the template, so the types that other translation units may link
// against are instantiated here.
template Result<std::vector<std::vector<pv::f16>>> divide_to_subvectors<pv::f16>(std::span<const pv::f16>, size_t,
                                                                                 size_t);
template Result<std::vector<std::vector<float>>> divide_to_subvectors<float>(std::span<const float>, size_t, size_t);
template Result<std::vector<std::vector<double>>> divide_to_subvectors<double>(std::span<const double>, size_t, size_t);

}  // namespace utils

namespace builder {

namespace {

// Runs one k-means per sub-vector position and concatenates the centroids into a single codebook.
// The result keeps the build parameters and the distance type that the training used.
template <class T>
Result<ProductQuantizer> train_typed(const PQBuildParams& params, const col::FixedSizeListArray& list,
                                     DistanceType distance_type) {
  const size_t dim = size_t(list.value_length());
  auto values = values_of<T>(*list.visible_values());
  auto subs = PV_TRY(utils::divide_to_subvectors<T>(values, dim, size_t(params.num_sub_vectors)));
  const uint32_t bits = uint32_t(params.num_bits);
  // Bounds k to 2^31 at most, and the shift below stays well inside 64 bits.
  if (bits >= 32)
    return pv::Err(Error::index("PQ builder: num_bits " + std::to_string(bits) + " gives too many centroids"));
  const uint64_t k = uint64_t(1) << bits;
  const size_t m = subs.size();
  const size_t w = dim / m;

  // One slot per sub-vector is laid out in advance, so each task writes its own element without a
  // lock and the codebook order does not depend on which task ends first.
  std::vector<std::optional<km::Centroids>> results(m);
  std::mutex failure_mutex;
  std::optional<Error> failure;
  tbb::parallel_for(size_t(0), m, [&](size_t i) {
    km::TrainOptions options;
    km::Rng rng;
    if (params.seed) {
      // The stream depends on the seed and the sub-vector index, not on the thread, so scheduling
      // does not change which random numbers a sub-vector gets.
      options.seed = mix_seed(*params.seed, i);
      rng.seed(*options.seed);
    } else {
      rng = km::entropy_seeded_rng();
    }
    // The task takes over its sub-vector's values. They must stay in scope until k-means returns,
    // because FlatValues is given a span over them.
    std::vector<T> data = std::move(subs[i]);
    auto r = vexil_index::vector::kmeans::train_kmeans(km::FlatValues(std::span<const T>(data)), w, k,
                                                       uint32_t(params.max_iters), params.kmeans_redos, rng,
                                                       distance_type, params.sample_rate, options);
    data = {};
    if (!r) {
      // The first task to get here decides the reported error. Later failures are dropped, and the
      // remaining sub-vectors still run.
      std::lock_guard lock(failure_mutex);
      if (!failure) {
        failure = r.error().kind == km::TrainKMeansError::Kind::Index ? Error::index(r.error().message)
                                                                      : Error::arrow(r.error().message);
      }
      return;
    }
    results[i] = std::move(r).value();
  });
  // A failed task leaves its slot empty, so this return has to come before the loop that
  // dereferences every slot.
  if (failure) return pv::Err(std::move(*failure));

  std::vector<T> codebook;
  codebook.reserve(k * dim);
  for (auto& c : results) {
    // The pointer is null if k-means returned values of another type. The exact size matters too:
    // a short block would shift the centroids of all later sub-vectors.
    const auto* vals = std::get_if<std::vector<T>>(&c->values);
    if (!vals || vals->size() != k * w)
      return pv::Err(Error::index("PQ builder: k-means returned " + std::to_string(vals ? vals->size() : 0) +
                                  " centroid values, expected " + std::to_string(k * w)));
    // Appending in index order gives the layout that encoding expects. With dim 8, m 2 and 16
    // centroids, each block holds 16 * 4 = 64 values, so the centroids of sub-vector 1 start at
    // value 64.
    codebook.insert(codebook.end(), vals->begin(), vals->end());
  }
  auto flat = array_from_vector<typename ArrowOf<T>::type>(std::move(codebook));
  // A list of this array is not a centroid or a vector, just dim consecutive values. In the
  // example above, the first 8 of the 16 lists hold the centroids of sub-vector 0.
  auto list_cb = VEXIL_TRY_ARROW(vexil_arrow::fixed_size_list_from_values(flat, int32_t(dim)));
  return ProductQuantizer{params.num_sub_vectors, bits, dim, std::move(list_cb), distance_type};
}

}  // namespace

Result<ProductQuantizer> train_product_quantizer(const PQBuildParams& params, const col::Array& vectors,
                                                 DistanceType distance_type) {
  // Training reads the flat values without looking at validity, so a null row would be trained on
  // as if it held data.
  if (vectors.null_count() != 0)
    return pv::Err(Error::index("PQ builder: the training vectors hold " + std::to_string(vectors.null_count()) +
                                " null vectors"));
  auto* list = col::as_fixed_size_list(vectors);
  if (!list) return pv::Err(Error::index("PQ builder: input is not a FixedSizeList: " + type_name(vectors.type())));
  const auto& et = list->item_field()->type();
  // The element type is settled first: the cosine refusal belongs to the
  // training of a float type.
  auto r = with_float_type(et, [&](auto t) -> Result<ProductQuantizer> {
    if (distance_type == DistanceType::Cosine) return pv::Err(Error::index("PQ code does not support cosine"));
    return train_typed<decltype(t)>(params, *list, distance_type);
  });
  if (!r) return pv::Err(Error::index("PQ builder: unsupported data type: " + type_name(et)));
  return std::move(*r);
}

}  // namespace builder

Result<ProductQuantizer> build_pq_from_data(const col::Array& vectors, DistanceType distance_type,
                                            const PQBuildParams& params) {
  if (vectors.null_count() != 0)
    return pv::Err(Error::index("PQ builder: the training vectors hold " + std::to_string(vectors.null_count()) +
                                " null vectors"));
  auto* list = col::as_fixed_size_list(vectors);
  if (!list) return pv::Err(Error::index("PQ builder: input is not a FixedSizeList: " + type_name(vectors.type())));
  // With a ready-made codebook the vectors only supply the dimension and their values are not
  // read. The codebook's size is compared with num_sub_vectors and num_bits later, when
  // quantize_vectors calls check_layout.
  if (params.codebook) {
    auto cb = VEXIL_TRY_ARROW(vexil_arrow::fixed_size_list_from_values(params.codebook, list->value_length()));
    return ProductQuantizer{params.num_sub_vectors, uint32_t(params.num_bits), uint64_t(list->value_length()),
                            std::move(cb), distance_type};
  }
  return builder::train_product_quantizer(params, vectors, distance_type);
}

// ---- encoding ----

template <class T>
Status encode_sub_vectors(std::span<const T> vector, size_t w, std::span<const T> codebook, size_t dimension, size_t m,
                          size_t k, DistanceType dt, std::vector<uint8_t>& out) {
  // rows_distances treats everything but L2 as a dot product, so other types have to stop here.
  if (dt != DistanceType::L2 && dt != DistanceType::Dot) {
    return pv::Err(Error::index(fmt::format("KMeans::compute_partition: distance type {} is not supported", dt)));
  }
  if (w == 0 || m == 0) return pv::Err(Error::index("ProductQuantization: empty sub-vectors"));
  // Number of codebook values belonging to one sub-vector position. Dimension 8, m 2 and k 256
  // give 4 * 256 = 1024, so the centroids of sub-vector j start at j * 1024.
  const size_t block = (dimension / m) * k;
  const auto& kt = vexil_linalg::internal::kernels();
  // There is room for 256 distances, so k must not exceed 256. quantize_vectors accepts only 4 or
  // 8 bits and so passes 16 or 256, which also lets a code fit in one byte.
  float dist[256];
  const size_t subs = vector.size() / w;
  // The first test makes sure that k centroids of w values fit in a block. It also fails when
  // block is 0, and the second test, which divides by block, is then skipped.
  if (block / w < k || codebook.size() / block < subs)
    return pv::Err(
        Error::index("ProductQuantization: the codebook is too short for " + std::to_string(subs) + " sub-vectors"));
  for (size_t j = 0; j < subs; ++j) {
    rows_distances<T>(kt, vector.data() + j * w, codebook.data() + j * block, w, k, dt, dist);
    // Starting from infinity with a strict comparison gives ties to the lowest centroid: distances
    // 3, 1, 1 yield code 1. Infinite and NaN distances never win, so code stays -1 when nothing
    // finite was found.
    float best = std::numeric_limits<float>::infinity();
    int code = -1;
    for (size_t c = 0; c < k; ++c) {
      if (dist[c] < best) {
        best = dist[c];
        code = int(c);
      }
    }
    if (code < 0)
      return pv::Err(Error::index("ProductQuantization: sub-vector " + std::to_string(j) +
                                  " has no finite distance to any centroid"));
    out.push_back(uint8_t(code));
  }
  return {};
}

#define VEXIL_PQ_ENCODE(T)                                                                                      \
  template Status encode_sub_vectors<T>(std::span<const T>, size_t, std::span<const T>, size_t, size_t, size_t, \
                                        DistanceType, std::vector<uint8_t>&);
VEXIL_PQ_ENCODE(pv::f16)
VEXIL_PQ_ENCODE(float)
VEXIL_PQ_ENCODE(double)
#undef VEXIL_PQ_ENCODE

namespace {

// Encodes the rows in parallel into one preallocated buffer. Each row owns the per_vector bytes at
// r * per_vector, so tasks never write the same byte. The widths and the layout must have been
// checked by the caller, because this divides by the dimension and by m.
template <class T>
Result<std::vector<uint8_t>> code_bytes(const ProductQuantizer& pq, std::span<const T> values, std::span<const T> cb) {
  const size_t d = size_t(pq.dimension);
  const size_t m = size_t(pq.num_sub_vectors);
  const size_t w = d / m;
  const size_t k = size_t(1) << pq.num_bits;
  const bool four = pq.num_bits == 4;
  const size_t per_vector = four ? m / 2 : m;
  const size_t rows = values.size() / d;
  std::vector<uint8_t> out(rows * per_vector);
  std::mutex failure_mutex;
  std::optional<Error> failure;
  std::atomic<bool> failed{false};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows, 1024), [&](const tbb::blocked_range<size_t>& range) {
    std::vector<uint8_t> codes;
    codes.reserve(m);
    // The flag is only a hint to stop early, so relaxed ordering is enough. The error itself is
    // written under the mutex and read after the loop has joined its tasks.
    for (size_t r = range.begin(); r < range.end() && !failed.load(std::memory_order_relaxed); ++r) {
      // The buffer is reused within a range and encode_sub_vectors appends, so codes of the
      // previous row must be cleared first.
      codes.clear();
      auto st = encode_sub_vectors<T>(values.subspan(r * d, d), w, cb, d, m, k, pq.distance_type, codes);
      if (!st) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::move(st).error();
        failed = true;
        return;
      }
      uint8_t* dst = out.data() + r * per_vector;
      if (four) {
        // Codes 3 and 10 pack into 3 + 10 * 16 = 163. An odd m would lose its last code here,
        // which is why quantize_vectors refuses it for 4 bits.
        for (size_t t = 0; t < m / 2; ++t) dst[t] = uint8_t(codes[2 * t] | (codes[2 * t + 1] << 4));
      } else {
        std::memcpy(dst, codes.data(), m);
      }
    }
  });
  if (failure) return pv::Err(std::move(*failure));
  return out;
}

}  // namespace

// Every check on the quantizer is made before a row is encoded, so a failure gives an error and no
// partial code column.
Result<col::ArrayRef> quantize_vectors(const ProductQuantizer& pq, const col::Array& vectors) {
  auto* list = col::as_fixed_size_list(vectors);
  if (!list)
    return pv::Err(
        Error::index("Expect to be a FixedSizeList<float> vector array, got: " + type_name(vectors.type()) + " array"));
  const auto& et = list->item_field()->type();
  auto r = with_float_type(et, [&](auto t) -> Result<col::ArrayRef> {
    using T = decltype(t);
    auto span = pv::tracing::Span::make(pv::tracing::Level::debug, std::string(kTarget), "ProductQuantizer::transform");
    auto guard = span.enter();
    if (pq.num_bits != 4 && pq.num_bits != 8)
      return pv::Err(Error::index("ProductQuantization: num_bits " + std::to_string(pq.num_bits) + " not supported"));
    if (pq.num_bits == 4 && pq.num_sub_vectors % 2 != 0)
      return pv::Err(Error::index("PQ: num_sub_vectors must be divisible by 2 for num_bits=4, but got " +
                                  std::to_string(pq.num_sub_vectors)));
    // The codebook is read as the vectors' type T just below, so the two types must match exactly;
    // nothing is converted.
    if (!pq.codebook || pq.codebook->item_field()->type() != et)
      return pv::Err(
          Error::index("ProductQuantization: the codebook's values are not of the vectors' type " + type_name(et)));
    auto cb = values_of<T>(*pq.codebook->visible_values());
    const size_t k = size_t(1) << pq.num_bits;
    // Besides the codebook length, this rules out the zero sizes that code_bytes would divide by.
    PV_TRY(check_layout(pq, k, cb.size()));
    auto bytes = PV_TRY(code_bytes<T>(pq, values_of<T>(*list->visible_values()), cb));
    // List size of the code column: 16 sub-vectors take 8 bytes at 4 bits and 16 bytes at 8 bits.
    const int32_t size = int32_t(pq.num_bits == 4 ? pq.num_sub_vectors / 2 : pq.num_sub_vectors);
    auto flat = array_from_vector<col::UInt8Type>(std::move(bytes));
    auto codes = VEXIL_TRY_ARROW(vexil_arrow::fixed_size_list_from_values(flat, size));
    return col::ArrayRef(std::move(codes));
  });
  if (!r) return pv::Err(Error::index("unsupported data type: " + type_name(et)));
  return std::move(*r);
}

std::shared_ptr<const col::Float32Array> halve_distances(std::span<const float> distances) {
  std::vector<float> out(distances.size());
  for (size_t i = 0; i < distances.size(); ++i) out[i] = distances[i] * 0.5f;
  // The length is taken before the vector is moved into the buffer. The array is built unchecked,
  // so this length, the validity bits and the values must agree.
  const int64_t n = int64_t(out.size());
  auto nulls = col::NullBuffer(col::BooleanBuffer::new_set(distances.size()), 0);
  auto values = buffer_from_vector(std::move(out));
  return std::make_shared<col::Float32Array>(
      col::ArrayData::new_unchecked(col::DataType::float32(), n, std::move(nulls), {std::move(values)}, {}));
}

// ---- distances to codes ----

Error unsupported_distance(DistanceType distance_type) {
  return Error::not_supported(pv::BoxError::msg("ProductQuantization: distance type " +
                                                std::string(display_name(distance_type)) + " not supported"));
}

Result<std::shared_ptr<const col::Float32Array>> ProductQuantizer::distances_to_codes(
    const col::Array& query, const col::UInt8Array& codes) const {
  // No codes give an empty result before the distance type, the codebook or the query is looked
  // at.
  if (codes.len() == 0) return std::shared_ptr<const col::Float32Array>(col::Float32Array::from_values({}));
  DistanceType path = distance_type;
  if (path == DistanceType::Hamming) return pv::Err(unsupported_distance(distance_type));
  // After Hamming is refused, everything but Dot goes through the L2 table, Cosine included.
  const bool dot = path == DistanceType::Dot;
  if (!codebook) return pv::Err(Error::index("ProductQuantization: no codebook"));
  auto r = with_float_type(query.type(), [&](auto t) -> Result<std::vector<float>> {
    using T = decltype(t);
    if (codebook->item_field()->type() != query.type())
      return pv::Err(Error::index("ProductQuantization: the query is " + type_name(query.type()) +
                                  " but the codebook holds " + type_name(codebook->item_field()->type())));
    auto cb = values_of<T>(*codebook->visible_values());
    auto q = values_of<T>(query);
    // The table holds the query's distance to each centroid of each sub-vector, so a stored
    // vector's distance is a sum of lookups and the codebook is not read again.
    auto table = PV_TRY(dot ? distance::build_dot_distance_table<T>(cb, num_bits, size_t(num_sub_vectors), q)
                            : distance::build_l2_distance_table<T>(cb, num_bits, size_t(num_sub_vectors), q));
    return distance::distances_from_table(table, num_bits, size_t(num_sub_vectors), codes.values());
  });
  if (!r) return pv::Err(Error::index("unsupported data type: " + type_name(query.type())));
  // Two layers are unwrapped in turn: the optional says whether the query type is a float, the
  // Result whether the computation succeeded.
  auto d = PV_TRY(std::move(*r));
  // For unit-length vectors the squared L2 distance equals 2 - 2cos, so half of it is the cosine
  // distance 1 - cos. Orthogonal unit vectors have 2 and report 1.
  if (distance_type == DistanceType::Cosine) return halve_distances(d);
  return std::shared_ptr<const col::Float32Array>(array_from_vector<col::Float32Type>(std::move(d)));
}

// ---- metadata ----

Result<ProductQuantizationMetadata> product_quantizer_metadata(const ProductQuantizer& pq,
                                                               const std::optional<QuantizationMetadata>& args) {
  uint64_t position = 0;
  if (args) {
    // A caller that passes args must give a position. Without args the record gets position 0 and
    // is marked as not transposed.
    if (!args->codebook_position) return pv::Err(Error::index("codebook_position not found"));
    position = *args->codebook_position;
  }
  if (!pq.codebook) return pv::Err(Error::index("ProductQuantization: no codebook"));
  auto tensor = PV_TRY(ivf::fixed_size_list_to_tensor(*pq.codebook));
  ProductQuantizationMetadata md;
  md.codebook_position = position;
  md.num_bits = pq.num_bits;
  md.num_sub_vectors = pq.num_sub_vectors;
  md.dimension = pq.dimension;
  md.codebook_tensor = tensor.encode();
  md.transposed = args ? args->transposed : false;
  return md;
}

Result<pv::json::Value> product_quantizer_metadata_json(const ProductQuantizer& pq,
                                                        const std::optional<QuantizationMetadata>& args) {
  auto md = PV_TRY(product_quantizer_metadata(pq, args));
  return record_to_value(md);
}

Result<ProductQuantizer> product_quantizer_from_metadata_record(const ProductQuantizationMetadata& metadata,
                                                                DistanceType distance_type) {
  // A codebook already attached to the record wins; the tensor bytes are decoded only when there
  // is none.
  std::shared_ptr<const col::FixedSizeListArray> codebook = metadata.codebook;
  if (!codebook) {
    auto tensor = pb::Tensor::decode(std::span<const uint8_t>(metadata.codebook_tensor));
    if (!tensor) return pv::Err(vexil_core::error_from_protobuf_decode_error(pv::BoxError::from(tensor.error())));
    codebook = PV_TRY(vector::utils::tensor_to_fixed_size_list(*tensor));
  }
  return ProductQuantizer{metadata.num_sub_vectors, metadata.num_bits, metadata.dimension, std::move(codebook),
                          distance_type};
}

Result<ProductQuantizer> product_quantizer_from_proto(const pb::Pq& message, DistanceType distance_type) {
  std::shared_ptr<const col::FixedSizeListArray> codebook;
  // The tensor takes precedence because it carries its own element type. The flat field is read as
  // 32-bit floats and cut into lists of the message's dimension.
  if (message.codebook_tensor) {
    codebook = PV_TRY(vector::utils::tensor_to_fixed_size_list(*message.codebook_tensor));
  } else {
    auto values = array_from_vector<col::Float32Type>(message.codebook);
    codebook = VEXIL_TRY_ARROW(vexil_arrow::fixed_size_list_from_values(values, int32_t(message.dimension)));
  }
  // The returned quantizer then reports plain L2 values, since distances_to_codes halves them only
  // when its own type is Cosine.
  if (distance_type == DistanceType::Cosine) distance_type = DistanceType::L2;
  return ProductQuantizer{message.num_sub_vectors, message.num_bits, message.dimension, std::move(codebook),
                          distance_type};
}

Result<pb::Pq> product_quantizer_to_pb(const ProductQuantizer& pq) {
  if (!pq.codebook) return pv::Err(Error::index("ProductQuantization: no codebook"));
  return ivf::product_quantizer_to_pb(pq.num_bits, pq.num_sub_vectors, pq.dimension, *pq.codebook);
}

}  // namespace vexil_index::vector::pq
