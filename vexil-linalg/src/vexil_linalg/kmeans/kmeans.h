// Nearest-centroid assignment and k-means training over flat vector buffers
// (vector p at values p*dim ... p*dim + dim - 1), for f16, f32 and f64 under
// the L2 and dot distances and for bytes (packed bits) under Hamming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pv/base/half.h"
#include "vexil_linalg/distance/distance_type.h"
#include "vexil_linalg/error.h"

namespace vexil_linalg::kmeans {

using distance::DistanceType;

// A borrowed flat buffer of one element type, or the name of a type that no
// operation here supports ("Int32", "UInt16", ...), for the messages.
struct UnsupportedType {
  std::string name;
  size_t length = 0;  // number of values
};
using FlatValues = std::variant<std::span<const pv::f16>, std::span<const float>, std::span<const double>,
                                std::span<const uint8_t>, UnsupportedType>;

// Columnar name of the element type: "Float16", "Float32", "Float64", "UInt8".
std::string element_type_name(const FlatValues& v);

// ---- assignment ----

struct MembershipAndLoss {
  std::vector<std::optional<uint32_t>> membership;  // per vector, absent when no centroid qualified
  double loss = 0;                                  // sum of the winning distances, in vector order
};

// The nearest centroid of every vector (L2 or dot; ties keep the lower id;
// NaN and +inf never win), computed on the data-parallel pool. Other
// distance types fail with "KMeans::find_partitions: <name> is not supported".
template <class T>
Result<MembershipAndLoss> compute_membership_and_loss(std::span<const T> centroids, std::span<const T> vectors,
                                                      size_t dim, DistanceType dt);
// Hamming over bytes; a distance equal to the largest finite float never wins.
Result<MembershipAndLoss> compute_membership_and_loss_hamming(std::span<const uint8_t> centroids,
                                                              std::span<const uint8_t> vectors, size_t dim,
                                                              DistanceType dt);
template <class T>
Result<std::vector<std::optional<uint32_t>>> compute_partition_ids(std::span<const T> centroids,
                                                                   std::span<const T> vectors, size_t dim,
                                                                   DistanceType dt);
// The nearest centroid of one vector (dimension = its length); fails with
// "KMeans::compute_partition: distance type <name> is not supported" for
// types other than L2 and dot.
template <class T>
Result<std::optional<uint32_t>> compute_partition(std::span<const T> centroids, std::span<const T> vector,
                                                  DistanceType dt);

// Membership of vectors against centroids of the same dimension and type.
Result<std::vector<std::optional<uint32_t>>> compute_partitions(const FlatValues& centroids, size_t centroid_dim,
                                                                const FlatValues& vectors, size_t vector_dim,
                                                                DistanceType dt);
// The `nprobes` centroid ids nearest to one query, nearest first (all ids
// when nprobes >= k).
Result<std::vector<uint32_t>> find_partitions(const FlatValues& centroids, size_t centroid_dim, const FlatValues& query,
                                              uint64_t nprobes, DistanceType dt);

// The listed rows (dim values each) copied in list order; a row past the
// buffer fails and nothing of it is copied.
template <class T>
Result<std::vector<T>> gather_rows(std::span<const T> values, size_t dim, std::span<const size_t> rows);

// ---- training ----

enum class KMeansInit : uint8_t {
  Random = 0,
  KMeansPlusPlus = 1,  // declared, not implemented
};

struct KMeansParams {
  KMeansInit init = KMeansInit::Random;
  uint32_t max_iters = 50;
  double tolerance = 1e-4;
  uint64_t redos = 1;
  DistanceType distance_type = DistanceType::L2;  // bytes always train with Hamming
};

// An owned flat buffer of centroids. For bytes, `valid` marks each value
// (empty: all valid); an empty cluster's centroid is null bytes.
struct Centroids {
  std::variant<std::vector<pv::f16>, std::vector<float>, std::vector<double>, std::vector<uint8_t>> values =
      std::vector<float>{};
  std::vector<bool> valid;
};

// The pseudo-random generator of a training call.
using Rng = std::mt19937_64;
// A generator seeded with 256 bits from the operating system's entropy.
Rng entropy_seeded_rng();
// k distinct positions of 0..m-1, uniform, without replacement, in the order
// drawn (k <= m).
std::vector<size_t> sample_without_replacement(size_t m, size_t k, Rng& rng);

// Hooks for reproducible runs; a normal call leaves them unset.
struct TrainOptions {
  std::optional<uint64_t> seed;            // instead of operating-system entropy
  std::vector<size_t> first_initial_rows;  // initial centroids of the first redo, instead of a draw
};

struct KMeans {
  Centroids centroids;
  uint64_t dimension = 0;
  DistanceType distance_type = DistanceType::L2;

  // Trains k centroids from `data` (num_vectors = values / dimension).
  // Errors are of the invalid-argument kind with the messages of training.
  static Result<KMeans> train(const FlatValues& data, uint64_t dimension, uint64_t k, const KMeansParams& params,
                              const TrainOptions& options = {});
};

// How evenly a membership spreads over k clusters: sqrt(sum((count - n/k)^2) / n)
// in single precision, absent entries counting in n only.
float cluster_size_deviation(std::span<const std::optional<uint32_t>> membership, uint64_t k);

// ---- the index layer's entry ----

// Errors of train_kmeans: `Index` for too few rows, `Arrow` (the display
// text of a training error) for everything else. The index layer turns them
// into the engine's error of the same kind.
struct TrainKMeansError {
  enum class Kind { Index, Arrow } kind;
  std::string message;
  friend bool operator==(const TrainKMeansError&, const TrainKMeansError&) = default;
};

// Samples at most k * sample_rate rows with `rng`, trains with tolerance 1e-4
// and random initialisation, and returns the centroids.
pv::Result<Centroids, TrainKMeansError> train_kmeans(const FlatValues& data, uint64_t dimension, uint64_t k,
                                                     uint32_t max_iters, uint64_t redos, Rng& rng,
                                                     DistanceType distance_type, uint64_t sample_rate,
                                                     const TrainOptions& options = {});

}  // namespace vexil_linalg::kmeans
