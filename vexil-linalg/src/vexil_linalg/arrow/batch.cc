/*
 * Connects columnar arrays to the distance, normalisation and k-means kernels, which work on flat
 * runs of values: it checks types and list sizes, passes the raw values down, and wraps the
 * numbers that come back as a new array. Float distances share one path, where checked() must
 * succeed before run() reads anything, because those reads test no types. Hamming distance works
 * on bytes and makes its own checks. A list array may be a slice, so its offset and length are
 * applied before its items are used. Errors from the distance and k-means kernels are translated
 * to columnar ones on the way out.
 */
#include "vexil_linalg/arrow/batch.h"

#include <algorithm>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "vexil_linalg/distance/kernels.h"
#include "vexil_linalg/kernels/normalize.h"

namespace vexil_linalg {

namespace col = pv::columnar;

col::Error to_columnar_error(const Error& e) {
  switch (e.kind) {
    case ErrorKind::InvalidArgument:
      return col::Error::invalid_argument(e.message);
    case ErrorKind::Compute:
      return col::Error::compute(e.message);
    case ErrorKind::Schema:
      return col::Error::schema(e.message);
    case ErrorKind::NotYetImplemented:
      return col::Error::not_yet_implemented(e.message);
  }
  // Reached only for a kind outside the enumerators above; it keeps the message and reports an
  // invalid argument.
  return col::Error::invalid_argument(e.message);
}

namespace distance {

namespace {

enum class Float { F16, F32, F64 };

// An empty result means the type is not a float one; the caller picks the error, since its kind
// and text depend on the measure.
std::optional<Float> float_kind(const col::DataType& t) {
  switch (t.id()) {
    case col::TypeId::Float16:
      return Float::F16;
    case col::TypeId::Float32:
      return Float::F32;
    case col::TypeId::Float64:
      return Float::F64;
    default:
      return std::nullopt;
  }
}

const char* element_name(Float f) {
  switch (f) {
    case Float::F16:
      return "float16";
    case Float::F32:
      return "float32";
    case Float::F64:
      return "float64";
  }
  return "";
}

// The cast result is dereferenced untested, so the caller must already have matched the array's
// type to T. The span owns nothing and is valid only while the array's values are.
template <class T>
std::span<const typename T::Native> values_of(const col::Array& a) {
  return col::as_primitive<T>(a)->values();
}

// A Float32 array of the distances, sharing the candidates' validity.
col::Result<col::ArrayRef> result_array(std::vector<float> d, const col::FixedSizeListArray& candidates) {
  // Construction is checked here, and a refusal is passed on as the error.
  auto r = col::Float32Array::try_new(col::Buffer::from_vector(d), candidates.nulls());
  if (!r) return pv::Err(std::move(r).error());
  return col::ArrayRef(std::move(*r));
}

enum class Measure { L2, Dot, Cosine };

// The distances of `values` (rows of `dim`) to `query`, written to `out`.
template <class T>
Status run_into(Measure m, std::span<const T> q, std::span<const T> v, size_t dim, float* out) {
  // dim is at least 1 here because checked() refuses smaller list sizes. With 12 values and dim 4
  // there are 3 rows.
  const size_t rows = v.size() / dim;
  // For f32, L2 and dot write straight into the result's memory. Cosine, and the other element
  // types, get a vector from the kernel that is then copied into `out`.
  if constexpr (std::is_same_v<T, float>) {
    if (m == Measure::L2) return l2_distances_into(q, v, dim, {out, rows});
    if (m == Measure::Dot) return dot_distances_into(q, v, dim, {out, rows});
  }
  // This error survives only if `m` matches no case below; otherwise the kernel's own result
  // replaces it.
  Result<std::vector<float>> d = pv::Err(Error::invalid_argument("unknown measure"));
  switch (m) {
    case Measure::L2:
      d = l2_distances(q, v, dim);
      break;
    case Measure::Dot:
      d = dot_distances(q, v, dim);
      break;
    case Measure::Cosine:
      d = cosine_distances(q, v, dim);
      break;
  }
  if (!d) return pv::Err(std::move(d).error());
  // The smaller count bounds the copy, so it can neither overrun `out` nor read past the kernel's
  // vector.
  std::copy_n(d->data(), std::min(rows, d->size()), out);
  return {};
}

// The child array is taken whole and cut by hand: with offset 2, length 3 and dim 4, the span
// starts at value 8 and holds 12 values. T must be the element type of both the query and the
// candidates.
template <class T>
Status run(Measure m, const col::Array& query, const col::FixedSizeListArray& candidates, size_t dim, float* out) {
  // The visible lists' items, read in place.
  const auto v = values_of<T>(*candidates.values())
                     .subspan(size_t(candidates.offset()) * dim, size_t(candidates.len()) * dim);
  return run_into<typename T::Native>(m, values_of<T>(query), v, dim, out);
}

// The query's element kind and the candidates' dimension, or the error
// batch() refuses the pair with.
col::Result<std::pair<Float, size_t>> checked(Measure m, const col::Array& query,
                                              const col::FixedSizeListArray& candidates) {
  // The query's type is tested first, then the candidates' item type, then the list size, so the
  // first failure decides the message. L2 reports type errors as compute errors, dot and cosine as
  // invalid arguments. The query's length is not compared with the dimension here.
  const auto qk = float_kind(query.type());
  if (!qk) {
    const std::string t = query.type().to_string();
    switch (m) {
      case Measure::L2:
        return pv::Err(col::Error::compute("Unsupported data type: " + t));
      case Measure::Dot:
        return pv::Err(col::Error::invalid_argument("Unsupported data type: " + t));
      case Measure::Cosine:
        return pv::Err(col::Error::invalid_argument("Unsupported data type " + t));
    }
  }
  const col::ArrayRef& values = candidates.values();
  // Both sides must have the same float type; an f32 query against f64 candidates is refused, not
  // converted.
  if (values->type() != query.type()) {
    const std::string got = values->type().to_string();
    switch (m) {
      case Measure::L2:
        return pv::Err(
            col::Error::compute(fmt::format("Cannot downcast to the same type: {} != {}", element_name(*qk), got)));
      case Measure::Dot:
        return pv::Err(
            col::Error::invalid_argument(fmt::format("Invalid type: expect {} got {}", query.type().to_string(), got)));
      case Measure::Cosine:
        return pv::Err(col::Error::invalid_argument("Unsupported data type " + got));
    }
  }
  const int32_t size = candidates.value_length();
  // Keeps zero out of the division in run_into() and a negative size out of the cast to size_t
  // below.
  if (size <= 0) return pv::Err(col::Error::invalid_argument("chunk size must be non-zero"));
  return std::pair<Float, size_t>(*qk, static_cast<size_t>(size));
}

// Room for one distance per candidate, written where the result array keeps
// them.
col::MutableBuffer distance_buffer(const col::FixedSizeListArray& candidates) {
  // Null candidates are counted too, so row i of the result lines up with bit i of the shared
  // validity. Three candidates need 12 bytes.
  const size_t rows = size_t(candidates.len());
  col::MutableBuffer out(rows * sizeof(float));
  out.resize(rows * sizeof(float));
  return out;
}

// The array data is built through the unchecked constructor, so `out` must already hold one float
// per candidate, as distance_buffer() sizes it. The buffer is moved in, not copied.
col::Result<col::ArrayRef> distances_array(col::MutableBuffer out, const col::FixedSizeListArray& candidates) {
  return col::make_array(col::ArrayData::new_unchecked(col::DataType::float32(), candidates.len(), candidates.nulls(),
                                                       {out.into_buffer()}, {}));
}

// The f32 values under the candidates' visible lists.
std::span<const float> visible_f32(const col::FixedSizeListArray& candidates, size_t dim) {
  // Same cut as in run(). Its address and size also serve batch_l2_distances() as the identity of
  // the rows.
  return values_of<col::Float32Type>(*candidates.values())
      .subspan(size_t(candidates.offset()) * dim, size_t(candidates.len()) * dim);
}

col::Result<col::ArrayRef> batch(Measure m, const col::Array& query, const col::FixedSizeListArray& candidates) {
  // A refused pair returns here, before any buffer is allocated or value read.
  const auto [kind, dim] = PV_TRY(checked(m, query, candidates));
  col::MutableBuffer out = distance_buffer(candidates);
  float* d = out.typed_data<float>();
  Status st;
  switch (kind) {
    case Float::F16:
      st = run<col::Float16Type>(m, query, candidates, dim, d);
      break;
    case Float::F32:
      st = run<col::Float32Type>(m, query, candidates, dim, d);
      break;
    case Float::F64:
      st = run<col::Float64Type>(m, query, candidates, dim, d);
      break;
  }
  if (!st) return pv::Err(to_columnar_error(st.error()));
  return distances_array(std::move(out), candidates);
}

}  // namespace

namespace l2 {
col::Result<col::ArrayRef> batch_l2_distance(const col::Array& query, const col::FixedSizeListArray& candidates) {
  return batch(Measure::L2, query, candidates);
}

// The first loop either puts a pair in `together` or measures it at once; the grouped pairs are
// then measured in one call. Only one group is formed: for pairs over values A, B, A, B, pairs 0
// and 2 are grouped while 1 and 3 are measured singly.
std::vector<col::Result<col::ArrayRef>> batch_l2_distances(std::span<const QueryAndCandidates> pairs) {
  // Slots are filled out of order, so they start empty. Each index is filled exactly once, which
  // is what lets the last loop dereference them without a test.
  std::vector<std::optional<col::Result<col::ArrayRef>>> done(pairs.size());
  // The f32 pairs whose visible values are those of the first such pair are
  // measured together; every other pair as batch_l2_distance measures it.
  std::vector<size_t> together;
  std::span<const float> shared;
  size_t shared_dim = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& [query, candidates] = pairs[i];
    // Used only to decide on grouping. If it fails, its error is dropped and batch() below
    // produces it again as the pair's result.
    auto c = checked(Measure::L2, *query, *candidates);
    if (c && c->first == Float::F32) {
      const auto v = visible_f32(*candidates, c->second);
      if (together.empty()) {
        shared = v;
        shared_dim = c->second;
      }
      // Sameness is judged by address, not by content, so equal values in another buffer do not
      // join. The dimension must match as well: the same 12 values are 4 rows at dim 3 but 3 rows
      // at dim 4. The first f32 pair matches itself and so opens the group.
      if (c->second == shared_dim && v.data() == shared.data() && v.size() == shared.size()) {
        together.push_back(i);
        continue;
      }
    }
    done[i].emplace(batch(Measure::L2, *query, *candidates));
  }
  if (!together.empty()) {
    // These three lists run parallel to `together`: entry j of each belongs to pair together[j].
    std::vector<col::MutableBuffer> buffers;
    std::vector<std::span<const float>> queries;
    std::vector<std::span<float>> outs;
    for (size_t i : together) {
      buffers.push_back(distance_buffer(*pairs[i].candidates));
      queries.push_back(values_of<col::Float32Type>(*pairs[i].query));
      outs.emplace_back(buffers.back().typed_data<float>(), size_t(pairs[i].candidates->len()));
    }
    // One failing query fails the whole call. The buffers are then abandoned and the group is
    // measured pair by pair, so good queries still get distances and the bad one gets its own
    // error.
    if (l2_distances_of_queries_into(queries, shared, shared_dim, outs)) {
      // Validity comes from each pair's own candidates, because arrays over the same values may
      // have different nulls.
      for (size_t j = 0; j < together.size(); ++j)
        done[together[j]].emplace(distances_array(std::move(buffers[j]), *pairs[together[j]].candidates));
    } else {
      // A query of the wrong length: each is refused (or measured) alone.
      for (size_t i : together) done[i].emplace(batch(Measure::L2, *pairs[i].query, *pairs[i].candidates));
    }
  }
  std::vector<col::Result<col::ArrayRef>> out;
  out.reserve(pairs.size());
  for (auto& d : done) out.push_back(std::move(*d));
  return out;
}
}  // namespace l2

namespace dot {
col::Result<col::ArrayRef> batch_dot_distance(const col::Array& query, const col::FixedSizeListArray& candidates) {
  return batch(Measure::Dot, query, candidates);
}
}  // namespace dot

namespace cosine {
col::Result<col::ArrayRef> batch_cosine_distance(const col::Array& query, const col::FixedSizeListArray& candidates) {
  return batch(Measure::Cosine, query, candidates);
}
}  // namespace cosine

namespace hamming {
col::Result<col::ArrayRef> batch_hamming_distance(const col::Array& query, const col::FixedSizeListArray& candidates) {
  // The cast gives null for another type, and that is the type test here; float_kind() would
  // refuse bytes.
  const auto* q = col::as_primitive<col::UInt8Type>(query);
  if (!q) return pv::Err(col::Error::invalid_argument("Unsupported data type: " + query.type().to_string()));
  // Kept in a local because `v` points into this array and is used until the distances are
  // computed.
  const col::ArrayRef values = candidates.visible_values();
  const auto* v = col::as_primitive<col::UInt8Type>(*values);
  if (!v) return pv::Err(col::Error::invalid_argument("Unsupported data type: " + values->type().to_string()));
  // Tested before the lengths are compared, so an empty query gets this message whatever the list
  // size. Past both tests the list size equals the query length and is above zero.
  if (q->len() == 0) return pv::Err(col::Error::invalid_argument("chunk size must be non-zero"));
  if (q->len() != candidates.value_length()) {
    return pv::Err(col::Error::invalid_argument(
        fmt::format("query has {} values, expected {}", q->len(), candidates.value_length())));
  }
  auto d = hamming_distances(q->values(), v->values());
  if (!d) return pv::Err(to_columnar_error(d.error()));
  return result_array(std::move(*d), candidates);
}
}  // namespace hamming

BatchFunction batch_function(DistanceType t) {
  switch (t) {
    case DistanceType::L2:
      return &l2::batch_l2_distance;
    case DistanceType::Cosine:
      return &cosine::batch_cosine_distance;
    case DistanceType::Dot:
      return &dot::batch_dot_distance;
    case DistanceType::Hamming:
      return &hamming::batch_hamming_distance;
  }
  // A value outside the enumerators falls back to L2, so the returned pointer is never null.
  return &l2::batch_l2_distance;
}

}  // namespace distance

namespace kernels {

namespace {

col::Error not_float(const col::DataType& t) {
  return col::Error::schema("Normalize only supports float array, got: " + t.to_string());
}

template <class T>
col::ArrayRef wrap(std::vector<typename T::Native> v) {
  return col::PrimitiveArray<T>::from_values(std::move(v));
}

}  // namespace

col::Result<std::shared_ptr<col::FixedSizeListArray>> normalize_fsl(const col::FixedSizeListArray& vectors) {
  const col::ArrayRef values = vectors.visible_values();
  const auto& t = vectors.item_field()->type();
  const int32_t size = vectors.value_length();
  col::ArrayRef out;
  // This first switch only filters types. It runs before the size test, so a non-float array
  // reports its type even when its list size is also invalid, and it lets the second switch treat
  // its default as Float64.
  switch (t.id()) {
    case col::TypeId::Float16:
    case col::TypeId::Float32:
    case col::TypeId::Float64:
      break;
    default:
      return pv::Err(not_float(t));
  }
  if (size <= 0) return pv::Err(col::Error::invalid_argument("chunk size must be non-zero"));
  const size_t dim = static_cast<size_t>(size);
  switch (t.id()) {
    case col::TypeId::Float16: {
      auto r = normalize_rows(col::as_primitive<col::Float16Type>(*values)->values(), dim);
      out = wrap<col::Float16Type>(std::move(*r));
      break;
    }
    case col::TypeId::Float32: {
      auto r = normalize_rows(col::as_primitive<col::Float32Type>(*values)->values(), dim);
      out = wrap<col::Float32Type>(std::move(*r));
      break;
    }
    default: {
      auto r = normalize_rows(col::as_primitive<col::Float64Type>(*values)->values(), dim);
      out = wrap<col::Float64Type>(std::move(*r));
      break;
    }
  }
  return col::FixedSizeListArray::from_values(out, size);
}

// Here the array is one vector however long it is, so there is no list size to check;
// normalize_fsl() handles rows separately.
col::Result<col::ArrayRef> normalize_array(const col::Array& values) {
  switch (values.type().id()) {
    case col::TypeId::Float16:
      return wrap<col::Float16Type>(normalize_vector(col::as_primitive<col::Float16Type>(values)->values()));
    case col::TypeId::Float32:
      return wrap<col::Float32Type>(normalize_vector(col::as_primitive<col::Float32Type>(values)->values()));
    case col::TypeId::Float64:
      return wrap<col::Float64Type>(normalize_vector(col::as_primitive<col::Float64Type>(values)->values()));
    default:
      return pv::Err(not_float(values.type()));
  }
}

}  // namespace kernels

namespace kmeans {

// An unsupported type is no failure at this point: its name and length travel on as a value, and
// the k-means call that receives it answers for it. Bytes are accepted besides the three float
// types.
FlatValues flat_values(const col::Array& values) {
  switch (values.type().id()) {
    case col::TypeId::Float16:
      return col::as_primitive<col::Float16Type>(values)->values();
    case col::TypeId::Float32:
      return col::as_primitive<col::Float32Type>(values)->values();
    case col::TypeId::Float64:
      return col::as_primitive<col::Float64Type>(values)->values();
    case col::TypeId::UInt8:
      return col::as_primitive<col::UInt8Type>(values)->values();
    default:
      return UnsupportedType{values.type().to_string(), static_cast<size_t>(values.len())};
  }
}

col::ArrayRef centroids_array(const Centroids& c) {
  return std::visit(
      [&](const auto& v) -> col::ArrayRef {
        using V = std::decay_t<decltype(v)>;
        using N = typename V::value_type;
        if constexpr (std::is_same_v<N, pv::f16>) {
          return col::Float16Array::from_values(v);
        } else if constexpr (std::is_same_v<N, float>) {
          return col::Float32Array::from_values(v);
        } else if constexpr (std::is_same_v<N, double>) {
          return col::Float64Array::from_values(v);
        } else {
          // An empty `valid` means no value is null. Otherwise it is read once per value, not per
          // centroid, and must be as long as `v`: values 5, 7, 9 with valid true, false, true
          // become 5, null, 9. The float branches above do not consult it.
          if (c.valid.empty()) return col::UInt8Array::from_values(v);
          std::vector<std::optional<uint8_t>> opt(v.size());
          for (size_t i = 0; i < v.size(); ++i) {
            if (c.valid[i]) opt[i] = v[i];
          }
          return col::UInt8Array::from(opt);
        }
      },
      c.values);
}

col::Result<KMeans> train_fsl(const col::FixedSizeListArray& data, uint64_t k, const KMeansParams& params) {
  const col::ArrayRef values = data.visible_values();
  const int32_t size = data.value_length();
  // Must come before the cast to uint64_t, which would turn -1 into 18446744073709551615.
  if (size <= 0) return pv::Err(col::Error::invalid_argument("chunk size must be non-zero"));
  auto r = KMeans::train(flat_values(*values), static_cast<uint64_t>(size), k, params);
  if (!r) return pv::Err(to_columnar_error(r.error()));
  // `r` carries the library's own error type, so the value is moved out and rewrapped in a
  // columnar result.
  return std::move(*r);
}

col::Result<std::vector<std::optional<uint32_t>>> compute_partitions(const col::FixedSizeListArray& centroids,
                                                                     const col::FixedSizeListArray& vectors,
                                                                     DistanceType dt) {
  // Both locals hold the visible items for the whole call below, which resolves to the overload
  // taking flat values. Each side's list size is passed along, and any mismatch is left to that
  // overload.
  const col::ArrayRef c = centroids.visible_values();
  const col::ArrayRef v = vectors.visible_values();
  auto r = compute_partitions(flat_values(*c), static_cast<size_t>(centroids.value_length()), flat_values(*v),
                              static_cast<size_t>(vectors.value_length()), dt);
  if (!r) return pv::Err(to_columnar_error(r.error()));
  return std::move(*r);
}

col::Result<col::ArrayRef> find_partitions(const col::FixedSizeListArray& centroids, const col::Array& query,
                                           uint64_t nprobes, DistanceType dt) {
  // Every query reads the centroids: when all of the items are visible
  // they are read where they lie, with no view made of them.
  const int64_t visible = centroids.len() * centroids.value_length();
  // Both tests are needed. With 100 centroids of dimension 8, a slice of the first 50 has offset
  // 0, but its child still holds 800 items while only 400 are visible.
  const bool whole = centroids.offset() == 0 && centroids.values()->len() == visible;
  // Stays null when the child is read directly. Otherwise it owns the view that `c` refers to, so
  // it has to live until the search returns.
  const col::ArrayRef sliced = whole ? nullptr : centroids.visible_values();
  const col::Array& c = whole ? *centroids.values() : *sliced;
  auto r =
      find_partitions(flat_values(c), static_cast<size_t>(centroids.value_length()), flat_values(query), nprobes, dt);
  if (!r) return pv::Err(to_columnar_error(r.error()));
  return col::ArrayRef(col::UInt32Array::from_values(std::move(*r)));
}

}  // namespace kmeans

}  // namespace vexil_linalg
