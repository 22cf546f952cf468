/*
 * Produces the centroids of an IVF index, either from ones the caller supplies or by k-means over
 * a sample of the column. build_ivf_model wraps build_ivf_model_in_span in a tracing span, and the
 * inner coroutine does the work. For training it loads a sample, drops unusable rows, scales the
 * rest to unit length when the metric is cosine, and passes them to train_ivf_centroids, which
 * picks the k-means instance for the element type. The order matters: filtering has to come before
 * normalising, and normalising before training. The two distance converters translate between the
 * index parameters' enum and the linear algebra library's.
 */
#include "vexil/index/vector/ivf/ivf.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "pv/columnar/compute.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil/index/vector/utils.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_index/vector/kmeans.h"
#include "vexil_linalg/arrow/batch.h"
#include "vexil_linalg/kernels/normalize.h"
#include "vexil_linalg/kmeans/kmeans.h"

namespace vexil::index::vector::ivf {

namespace col = pv::columnar;
namespace km = vexil_linalg::kmeans;
using vexil_core::Error;
using vexil_core::Result;

// The return after the switch is reached only by a value that none of the cases names, and falls
// back to L2.
LinalgDistance to_linalg_distance(DistanceType d) {
  switch (d) {
    case DistanceType::L2:
      return LinalgDistance::L2;
    case DistanceType::Cosine:
      return LinalgDistance::Cosine;
    case DistanceType::Dot:
      return LinalgDistance::Dot;
    case DistanceType::Hamming:
      return LinalgDistance::Hamming;
  }
  return LinalgDistance::L2;
}

// The inverse of to_linalg_distance for the four named metrics, so converting there and back gives
// the same value. The two switches have to be changed together.
DistanceType from_linalg_distance(LinalgDistance d) {
  switch (d) {
    case LinalgDistance::L2:
      return DistanceType::L2;
    case LinalgDistance::Cosine:
      return DistanceType::Cosine;
    case LinalgDistance::Dot:
      return DistanceType::Dot;
    case LinalgDistance::Hamming:
      return DistanceType::Hamming;
  }
  return DistanceType::L2;
}

namespace {

// Half floats are a class type without a plain cast, so they go through to_f32. Widening to double
// is exact for all three float types.
template <class T>
double as_double(T v) {
  if constexpr (std::is_same_v<T, pv::f16>) {
    return double(v.to_f32());
  } else {
    return double(v);
  }
}

// Appends the usable row numbers to `keep` in ascending order, counted from the start of the
// list's slice. `child` has to be the list's whole value array, because the list offset is added
// when indexing.
template <class ArrowType>
void usable_rows(const col::FixedSizeListArray& list, const col::Array& child, bool cosine,
                 std::vector<uint32_t>& keep) {
  auto values = col::as_primitive<ArrowType>(child)->values();
  const size_t dim = size_t(list.value_length());
  for (int64_t r = 0; r < list.len(); ++r) {
    if (list.is_null(r)) continue;
    bool finite = true;
    double norm = 0;
    for (size_t j = 0; j < dim; ++j) {
      // With offset 2, row 1 and dimension 4, the row starts at value (2 + 1) * 4 = 12.
      double v = as_double(values[(size_t(list.offset()) + size_t(r)) * dim + j]);
      if (!std::isfinite(v)) {
        finite = false;
        break;
      }
      // The sum is kept in double so that small float32 values do not vanish: 1e-30 squared is
      // 1e-60, which a float would round to zero, making the vector look like a zero one.
      norm += v * v;
    }
    // A zero vector has no direction, so it is dropped for cosine only; for the other metrics it
    // is an ordinary point. The squared length is enough for this test, so no root is taken.
    if (!finite || (cosine && norm == 0)) continue;
    keep.push_back(uint32_t(r));
  }
}

// Runs k-means for one element type and turns the flat result back into a list array with one
// centroid per entry. `distance` is passed on as given, so the caller has to have settled the
// metric and prepared the vectors.
template <class ArrowType>
Result<std::shared_ptr<const col::FixedSizeListArray>> trained(const col::FixedSizeListArray& list, uint64_t k,
                                                               uint64_t max_iters, uint64_t sample_rate,
                                                               LinalgDistance distance,
                                                               const TrainingOptions& options) {
  // Takes the visible values, not the whole child array, because k-means gets a flat run of
  // numbers and knows nothing of the list's offset.
  auto child = list.visible_values();
  km::FlatValues values = col::as_primitive<ArrowType>(*child)->values();
  // A given seed sets both the generator and the training options, which makes a run repeatable.
  // Without one, the generator is seeded from entropy and the option stays empty.
  km::Rng rng = options.seed ? km::Rng(*options.seed) : km::entropy_seeded_rng();
  km::TrainOptions topts;
  topts.seed = options.seed;
  auto c = vexil_index::vector::kmeans::train_kmeans(values, uint64_t(list.value_length()), k, uint32_t(max_iters), 1,
                                                     rng, distance, sample_rate, topts);
  if (!c) {
    // Index errors from the trainer keep their kind; every other kind is reported as an Arrow
    // error.
    if (c.error().kind == km::TrainKMeansError::Kind::Index) return pv::Err(Error::index(c.error().message));
    return pv::Err(Error::arrow(c.error().message));
  }
  using Native = typename ArrowType::Native;
  // The trainer returns a variant over element types. The centroids must come back in the type
  // that went in, or the result is refused.
  auto* flat_values = std::get_if<std::vector<Native>>(&c.value().values);
  if (!flat_values) return pv::Err(Error::index("Unsupported data type"));
  auto flat = col::PrimitiveArray<ArrowType>::from_values(std::move(*flat_values));
  // Cuts the flat values into centroids: 32768 values at dimension 128 make 256 lists.
  auto out = vexil_arrow::fixed_size_list_from_values(flat, list.value_length());
  if (!out) return pv::Err(Error::arrow(out.error().display()));
  return std::shared_ptr<const col::FixedSizeListArray>(std::move(out).value());
}

}  // namespace

// Filters rows without changing any values. If every row is dropped the result is an empty list
// and not an error, so the number of vectors left has to be judged later, in training.
Result<std::shared_ptr<const col::FixedSizeListArray>> usable_training_vectors(
    const std::shared_ptr<const col::FixedSizeListArray>& vectors, bool cosine) {
  if (vectors->value_length() <= 0) return pv::Err(Error::index("training vectors must have a non-zero dimension"));
  auto child = vectors->values();
  std::vector<uint32_t> keep;
  keep.reserve(size_t(vectors->len()));
  switch (child->type().id()) {
    case col::TypeId::Float16:
      usable_rows<col::Float16Type>(*vectors, *child, cosine, keep);
      break;
    case col::TypeId::Float32:
      usable_rows<col::Float32Type>(*vectors, *child, cosine, keep);
      break;
    case col::TypeId::Float64:
      usable_rows<col::Float64Type>(*vectors, *child, cosine, keep);
      break;
    // Other element types are not examined value by value, so `cosine` has no effect on them.
    default:
      for (int64_t r = 0; r < vectors->len(); ++r)
        if (!vectors->is_null(r)) keep.push_back(uint32_t(r));
  }
  // When nothing was dropped the input array itself is returned, which saves a copy. The result
  // may therefore share its data with the argument.
  if (int64_t(keep.size()) == vectors->len() && vectors->null_count() == 0) return vectors;
  auto taken = col::take_u32(*vectors, keep);
  if (!taken) return pv::Err(Error::arrow(taken.error().display()));
  auto out = col::downcast<col::FixedSizeListArray>(std::move(taken).value());
  if (!out) return pv::Err(Error::internal("take of a fixed-size list gave another type"));
  return std::shared_ptr<const col::FixedSizeListArray>(std::move(out));
}

// Zero vectors must be gone before this call, because dividing by a length of zero gives no usable
// direction. build_ivf_model_in_span filters them out first.
Result<std::shared_ptr<const col::FixedSizeListArray>> normalize_vectors(const col::FixedSizeListArray& vectors) {
  auto unit = vexil_core::from_arrow(vexil_linalg::kernels::normalize_fsl(vectors));
  if (!unit) return pv::Err(std::move(unit).error());
  return std::shared_ptr<const col::FixedSizeListArray>(std::move(unit).value());
}

Result<std::shared_ptr<const col::FixedSizeListArray>> train_ivf_centroids(const col::FixedSizeListArray& vectors,
                                                                           uint64_t num_partitions, uint64_t max_iters,
                                                                           uint64_t sample_rate, DistanceType distance,
                                                                           const TrainingOptions& options) {
  // Cosine is refused so that a caller who forgot to normalise gets an error instead of centroids
  // trained on raw lengths.
  if (distance == DistanceType::Cosine)
    return pv::Err(Error::internal("Cosine metric should be done by normalized L2 distance"));
  const LinalgDistance d = to_linalg_distance(distance);
  switch (vectors.values()->type().id()) {
    case col::TypeId::Float16:
      return trained<col::Float16Type>(vectors, num_partitions, max_iters, sample_rate, d, options);
    case col::TypeId::Float32:
      return trained<col::Float32Type>(vectors, num_partitions, max_iters, sample_rate, d, options);
    case col::TypeId::Float64:
      return trained<col::Float64Type>(vectors, num_partitions, max_iters, sample_rate, d, options);
    case col::TypeId::UInt8:
      // Byte vectors are accepted for Hamming distance only; any other metric on them is reported
      // as an unsupported type.
      if (distance != DistanceType::Hamming) return pv::Err(Error::index("Unsupported data type"));
      return trained<col::UInt8Type>(vectors, num_partitions, max_iters, sample_rate, d, options);
    default:
      return pv::Err(Error::index("Unsupported data type"));
  }
}

namespace {

// Declared ahead so that the public function can come first. The body is in the second unnamed
// namespace below, which is the same namespace within this source file.
pv::runtime::Task<Result<IvfModel>> build_ivf_model_in_span(dataset::Dataset dataset, std::string column, uint64_t dim,
                                                            DistanceType distance, IvfBuildParams params,
                                                            TrainingOptions options);

}  // namespace

// Arguments are taken by value and moved into the inner coroutine, so its frame owns them across
// every suspension and nothing depends on the caller keeping them alive.
pv::runtime::Task<Result<IvfModel>> build_ivf_model(dataset::Dataset dataset, std::string column, uint64_t dim,
                                                    DistanceType distance, IvfBuildParams params,
                                                    TrainingOptions options) {
  auto span = pv::tracing::Span::make(pv::tracing::Level::debug, std::string(kIvfTarget), "build_ivf_model");
  // The training's log lines are written in the span.
  co_return co_await pv::tracing::in_span(
      std::move(span), build_ivf_model_in_span(std::move(dataset), std::move(column), dim, distance, std::move(params),
                                               std::move(options)));
}

namespace {

// The check for zero partitions comes first and so applies to supplied centroids too. Supplied
// centroids return early, without reading the dataset or using the seed.
pv::runtime::Task<Result<IvfModel>> build_ivf_model_in_span(dataset::Dataset dataset, std::string column, uint64_t dim,
                                                            DistanceType distance, IvfBuildParams params,
                                                            TrainingOptions options) {
  // Every vector needs a partition to go to.
  if (params.num_partitions == 0) {
    co_return pv::Err(vexil_core::error::invalid_input_from_str(
        "An IVF index needs at least 1 partition: num_partitions must be 1 or more, got 0"));
  }
  if (params.centroids) {
    PV_INFO(kIvfTarget, "Pre-computed IVF centroids is provided, skip IVF training");
    auto centroids = std::static_pointer_cast<const col::FixedSizeListArray>(*params.centroids);
    if (!centroids) co_return pv::Err(Error::index("IVF centroids must be a fixed-size list"));
    const uint64_t values = uint64_t(centroids->len()) * uint64_t(centroids->value_length());
    // For 256 partitions of dimension 128 the centroids must hold 32768 values; 255 centroids hold
    // 32640 and are refused.
    if (values != params.num_partitions * dim) {
      co_return pv::Err(
          Error::index(fmt::format("IVF centroids length mismatch: {} != {}", values, params.num_partitions * dim)));
    }
    IvfModel model;
    model.centroids = std::move(centroids);
    co_return model;
  }
  // The sample grows with the number of partitions: 256 partitions at a rate of 256 ask for 65536
  // vectors.
  const uint64_t sample_size = params.num_partitions * params.sample_rate;
  auto start = std::chrono::steady_clock::now();
  PV_INFO(kIvfTarget, "Loading training data for IVF. Sample size: {}", sample_size);
  auto ptr = std::make_shared<const dataset::Dataset>(dataset);
  auto sample = co_await utils::sample_training_vectors(ptr, column, sample_size);
  if (!sample) co_return pv::Err(std::move(sample).error());
  PV_INFO(kIvfTarget, "Finished loading training data in {} seconds", utils::seconds_since(start));
  // Null, non-finite and (Cosine) zero vectors would train NaN or
  // meaningless centroids: they are left out, and k-means counts the
  // vectors kept.
  auto usable = usable_training_vectors(sample.value(), distance == DistanceType::Cosine);
  if (!usable) co_return pv::Err(std::move(usable).error());
  std::shared_ptr<const col::FixedSizeListArray> training = std::move(usable).value();
  // Kept apart from `distance` because only the training switches metric.
  DistanceType train_distance = distance;
  // For unit vectors the squared L2 distance is 2 - 2 * cosine similarity, so both metrics rank
  // neighbours alike: similarity 0.9 gives 0.2 and 0.5 gives 1.0. That is why L2 can stand in for
  // cosine once the vectors are normalised.
  if (distance == DistanceType::Cosine) {
    auto n = normalize_vectors(*training);
    if (!n) co_return pv::Err(std::move(n).error());
    training = std::move(n).value();
    train_distance = DistanceType::L2;
  }
  PV_INFO(kIvfTarget, "Start to train IVF model");
  // A second clock, so that the time logged for training leaves out loading and filtering the
  // sample.
  auto train_start = std::chrono::steady_clock::now();
  auto centroids = train_ivf_centroids(*training, params.num_partitions, params.max_iters, params.sample_rate,
                                       train_distance, options);
  if (!centroids) co_return pv::Err(std::move(centroids).error());
  PV_INFO(kIvfTarget, "Trained IVF model in {} seconds", utils::seconds_since(train_start));
  IvfModel model;
  model.centroids = std::move(centroids).value();
  co_return model;
}

}  // namespace

}  // namespace vexil::index::vector::ivf
