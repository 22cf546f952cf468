/*
 * Produces the product quantizer for a vector column, either by wrapping a codebook the caller
 * supplies or by training one. The training path is a pipeline over one array: sample the column,
 * drop unusable vectors, normalise for Cosine, subtract centroids when an IVF model has them, then
 * run the trainer. Each stage replaces the array the next one reads, so their order decides what
 * the code words describe. The first failing stage ends the task with its error.
 */
#include "vexil/index/vector/pq/train.h"

#include <fmt/format.h>

#include <chrono>

#include "pv/tracing/tracing.h"
#include "vexil/index/vector/ivf/ivf.h"
#include "vexil/index/vector/pq/index.h"
#include "vexil/index/vector/utils.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_index/vector/residual.h"

namespace vexil::index::vector::pq {

namespace col = pv::columnar;
namespace vv = ::vexil_index::vector;
using pv::runtime::Task;
using vexil_core::Error;
using vexil_core::Result;

Task<Result<vv::pq::ProductQuantizer>> build_pq_model(vexil::dataset::Dataset dataset, std::string column, uint64_t dim,
                                                      DistanceType distance, PQBuildParams params,
                                                      std::optional<vv::ivf::IvfModel> residual_model,
                                                      std::optional<uint64_t> seed) {
  // Matters for a supplied codebook alone: the training path below passes L2 whatever the distance
  // is.
  const auto linalg = ivf::to_linalg_distance(distance);
  // A given codebook is used as it is; the trainer checks the sub-vectors
  // and the code width of a trained one.
  if (params.codebook) {
    // Cosine becomes L2 because on unit vectors the two rank alike: the squared L2 distance is 2 -
    // 2cos.
    const auto q_distance = distance == DistanceType::Cosine ? LinalgDistance::L2 : linalg;
    if (distance == DistanceType::Cosine) PV_INFO(kPqTarget, "Normalize training data for PQ training: Cosine");
    auto values = std::static_pointer_cast<const col::Array>(*params.codebook);
    const auto id = values->type().id();
    if (id != col::TypeId::Float16 && id != col::TypeId::Float32 && id != col::TypeId::Float64)
      co_return pv::Err(Error::index("Wrong codebook data type: " + vv::type_name(values->type())));
    // Every value of the given codebook is one of its rows: values left
    // over after the last whole row would be dropped without a word.
    if (dim == 0 ? values->len() != 0 : uint64_t(values->len()) % dim != 0) {
      // With dim 8, 2048 values make 256 rows and pass, while 2050 leave 2 over and are refused. A
      // dim of 0 is tested apart to avoid dividing by zero, and then passes only with an empty
      // codebook.
      co_return pv::Err(Error::arrow(
          col::Error::invalid_argument(
              fmt::format("the codebook's {} values do not divide into rows of {} values", values->len(), dim))
              .display()));
    }
    auto book = vexil_arrow::fixed_size_list_from_values(values, int32_t(dim));
    if (!book) co_return pv::Err(Error::arrow(book.error().display()));
    vv::pq::ProductQuantizer out{params.num_sub_vectors, uint32_t(params.num_bits), dim, std::move(book).value(),
                                 q_distance};
    co_return out;
  }
  PV_INFO(kPqTarget, "Start to train PQ code: PQ{}, bits={}", params.num_sub_vectors, params.num_bits);
  // 2^num_bits cannot be formed past 63 bits (the shift would be undefined).
  if (uint32_t(params.num_bits) >= 64)
    co_return pv::Err(Error::index(fmt::format("PQ builder: num_bits {} gives too many centroids", params.num_bits)));
  // With 8 bits and a sample_rate of 256 this asks for 256 x 256 = 65536 vectors. A smaller
  // dataset gives all its rows instead, which is why the row count is tested again further down.
  const uint64_t sample = (uint64_t(1) << uint32_t(params.num_bits)) * params.sample_rate;
  PV_INFO(kPqTarget, "Loading training data for PQ. Sample size: {}", sample);
  const auto start = std::chrono::steady_clock::now();
  auto ptr = std::make_shared<const vexil::dataset::Dataset>(dataset);
  auto loaded = co_await utils::sample_training_vectors(ptr, column, sample);
  if (!loaded) co_return pv::Err(std::move(loaded).error());
  PV_INFO(kPqTarget, "Finished loading training data in {} seconds", utils::seconds_since(start));
  PV_INFO(kPqTarget, "starting to compute partitions for PQ training, sample size: {}", loaded.value()->len());
  // Null and non-finite vectors would train code words of NaN, which every
  // distance then misses or always takes: they are left out, and the row
  // count below is of the vectors kept.
  auto usable = ivf::usable_training_vectors(loaded.value(), false);
  if (!usable) co_return pv::Err(std::move(usable).error());
  std::shared_ptr<const col::FixedSizeListArray> training = std::move(usable).value();
  if (distance == DistanceType::Cosine) {
    PV_INFO(kPqTarget, "Normalize training data for PQ training: Cosine");
    // Comes before the residual step: scaling residuals to unit length afterwards would lose how
    // far each vector lies from its centroid.
    auto normalized = ivf::normalize_vectors(*training);
    if (!normalized) co_return pv::Err(std::move(normalized).error());
    training = std::move(normalized).value();
  }
  // A model without centroids counts as no model, and the vectors themselves are then trained on.
  if (residual_model && residual_model->centroids) {
    auto span =
        pv::tracing::Span::make(pv::tracing::Level::info, std::string(kPqTarget), "compute residual for PQ training");
    const auto entered = span.enter();
    auto residual = vv::residual::compute_residual(*residual_model->centroids, *training, LinalgDistance::L2, nullptr);
    if (!residual) co_return pv::Err(std::move(residual).error());
    training = std::move(residual).value();
  }
  // Compared with what is left after filtering, not with the sample size. With 8 bits 256 vectors
  // are needed, so a sample of 300 with 50 null vectors leaves 250 and is refused.
  const uint64_t codes = uint64_t(1) << uint32_t(params.num_bits);
  if (uint64_t(training->len()) < codes) {
    co_return pv::Err(Error::index(
        fmt::format("Not enough rows to train PQ. Requires {} rows but only {} available", codes, training->len())));
  }
  // The trainer has its own parameter type of the same name, filled field by field. The seed comes
  // from the function's argument, not from `params`.
  vv::pq::PQBuildParams q;
  q.num_sub_vectors = params.num_sub_vectors;
  q.num_bits = params.num_bits;
  q.max_iters = params.max_iters;
  q.kmeans_redos = params.kmeans_redos;
  q.sample_rate = params.sample_rate;
  q.seed = seed;
  std::string shown;
  {
    // The inner scope ends the writer's life before `shown` is logged.
    pv::DebugWriter w(shown, true);
    params.debug_fmt(w);
  }
  PV_INFO(kPqTarget, "Start train PQ: params={}", shown);
  auto trained = vv::pq::build_pq_from_data(*training, LinalgDistance::L2, q);
  if (!trained) co_return pv::Err(std::move(trained).error());
  // `start` was taken before sampling, so this time covers loading and preparing the vectors as
  // well as the training itself.
  PV_INFO(kPqTarget, "Trained PQ in: {} seconds", utils::plain_seconds_since(start));
  co_return std::move(trained).value();
}

}  // namespace vexil::index::vector::pq
