/*
 * Trains k-means models and assigns vectors to their nearest centroids, for float vectors under L2
 * or dot distance and for byte vectors under Hamming distance. Training alternates between
 * assigning the vectors and rebuilding the centroids from that assignment, and of several restarts
 * it keeps the one with the most even cluster sizes. Assignment runs in parallel through the
 * kernel table, each task writing its own slots, while the loss and the float centroid sums are
 * added on one thread in vector order. Dimension and distance are checked before the assignment
 * helpers run, because these divide by the dimension and take any float distance other than L2 as
 * dot.
 */
#include "vexil_linalg/kmeans/kmeans.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "pv/base/float_format.h"
#include "vexil_linalg/distance/kernels.h"
#include "vexil_linalg/internal/kernel_table.h"
#include "vexil_linalg/log.h"

namespace vexil_linalg::kmeans {

namespace {

constexpr std::string_view kTarget = "vexil_linalg::kmeans";
constexpr std::string_view kIndexTarget = "vexil_index::vector::kmeans";

// The kernel table takes half-precision values as 16-bit words, so the array is viewed that way
// without a copy.
const uint16_t* bits(const pv::f16* p) { return reinterpret_cast<const uint16_t*>(p); }

// Distances from one vector to each of k centroids, with the row kernels.
template <class T>
void distances_to_centroids(const internal::KernelTable& kt, const T* centroids, size_t k, const T* v, size_t dim,
                            DistanceType dt, float* out) {
  // Any distance but L2 ends in the dot kernels, and for bytes dt is not read at all. Callers must
  // refuse unsupported distances first, or they would silently get the wrong measure. `out` needs
  // room for k floats.
  if constexpr (std::is_same_v<T, pv::f16>) {
    if (dt == DistanceType::L2) {
      kt.l2_rows_f16(bits(v), bits(centroids), dim, k, out);
    } else {
      kt.dot_rows_f16(bits(v), bits(centroids), dim, k, out);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    if (dt == DistanceType::L2) {
      kt.l2_rows_f32(v, centroids, dim, k, out);
    } else {
      kt.dot_rows_f32(v, centroids, dim, k, out);
    }
  } else if constexpr (std::is_same_v<T, double>) {
    if (dt == DistanceType::L2) {
      kt.l2_rows_f64(v, centroids, dim, k, out);
    } else {
      kt.dot_rows_f64(v, centroids, dim, k, out);
    }
  } else {
    kt.hamming_rows(v, centroids, dim, k, out);
  }
}

// Vectors per task of the blocked assignment.
constexpr size_t kAssignBlock = 64;

struct Nearest {
  uint32_t id;
  float distance;
};

// Strictly smaller wins; NaN and values not below `start` never do.
std::optional<Nearest> pick_nearest(const float* d, size_t k, float start) {
  // `start` is an exclusive bound. With start at infinity, distances {inf, NaN, 2, 2} give
  // centroid 2: the first two never compare smaller, and the later tie does not replace the
  // winner. With no winner, k == 0 included, the result is empty.
  float best = start;
  std::optional<uint32_t> winner;
  for (size_t c = 0; c < k; ++c) {
    if (d[c] < best) {
      best = d[c];
      winner = static_cast<uint32_t>(c);
    }
  }
  if (!winner) return std::nullopt;
  return Nearest{*winner, best};
}

template <class T>
MembershipAndLoss assign(std::span<const T> centroids, std::span<const T> vectors, size_t dim, DistanceType dt,
                         float start) {
  // Both divisions round down, so values past the last whole vector are ignored. dim must not be
  // zero here.
  const size_t k = centroids.size() / dim;
  const size_t n = vectors.size() / dim;
  std::vector<std::optional<Nearest>> nearest(n);
  const auto& kt = internal::kernels();
  if constexpr (std::is_same_v<T, float>) {
    // Blocks of vectors against blocks of centroids through the matrix
    // kernels (same bits as the row kernels); centroid blocks are taken in
    // id order and only a strictly smaller distance replaces the best, so
    // the winner is the one a scan of every centroid would pick.
    const size_t cblock = std::clamp<size_t>((size_t(64) << 10) / (dim * sizeof(float)), 16, 256);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kAssignBlock), [&](const tbb::blocked_range<size_t>& r) {
      const size_t nv = r.size();
      const float* v = vectors.data() + r.begin() * dim;
      std::vector<float> d(nv * std::min(cblock, k));
      std::vector<float> best(nv, start);
      std::vector<std::optional<uint32_t>> winner(nv);
      // A block holds the centroids that fill 64 KiB, kept between 16 and 256. Dimension 128 gives
      // 65536 / 512 = 128 centroids, dimension 8 gives 2048, cut to 256, and dimension 2048 gives
      // 8, raised to 16.
      for (size_t c0 = 0; c0 < k; c0 += cblock) {
        const size_t nc = std::min(cblock, k - c0);
        const float* c = centroids.data() + c0 * dim;
        if (dt == DistanceType::L2) {
          kt.l2_matrix_f32(v, nv, c, nc, dim, d.data());
        } else {
          kt.dot_matrix_f32(v, nv, c, nc, dim, d.data());
        }
        for (size_t i = 0; i < nv; ++i) {
          // Rows lie nc apart, not cblock, because the last block may be narrower: 300 centroids
          // in blocks of 128 end with a block of 44.
          const float* row = d.data() + i * nc;
          for (size_t j = 0; j < nc; ++j) {
            if (row[j] < best[i]) {
              best[i] = row[j];
              winner[i] = static_cast<uint32_t>(c0 + j);
            }
          }
        }
      }
      for (size_t i = 0; i < nv; ++i) {
        if (winner[i]) nearest[r.begin() + i] = Nearest{*winner[i], best[i]};
      }
    });
  } else {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 64), [&](const tbb::blocked_range<size_t>& r) {
      std::vector<float> d(k);
      for (size_t p = r.begin(); p != r.end(); ++p) {
        distances_to_centroids(kt, centroids.data(), k, vectors.data() + p * dim, dim, dt, d.data());
        nearest[p] = pick_nearest(d.data(), k, start);
      }
    });
  }
  // The loss is summed after the parallel loop, in vector order, so the rounding of the total does
  // not depend on how tasks were scheduled. A vector without a winner keeps an empty membership
  // and adds nothing.
  MembershipAndLoss out;
  out.membership.resize(n);
  for (size_t p = 0; p < n; ++p) {
    if (nearest[p]) {
      out.membership[p] = nearest[p]->id;
      out.loss += static_cast<double>(nearest[p]->distance);
    }
  }
  return out;
}

Status check_float_distance(DistanceType dt) {
  if (dt == DistanceType::L2 || dt == DistanceType::Dot) return {};
  return pv::Err(Error::invalid_argument(fmt::format("KMeans::find_partitions: {} is not supported", dt)));
}

// Arithmetic of the centroid update in the element type; f16 steps are taken
// in f32 and rounded back after each operation.
template <class T>
struct Arith {
  static T add(T a, T b) { return a + b; }
  static T mul(T a, T b) { return a * b; }
  static T div(T a, T b) { return a / b; }
  static T from_count(uint64_t c) { return static_cast<T>(c); }
  static T nan() { return std::numeric_limits<T>::quiet_NaN(); }
  static T factor() { return T(1) + std::numeric_limits<T>::epsilon(); }
};
template <>
struct Arith<pv::f16> {
  using H = pv::f16;
  static H add(H a, H b) { return H(a.to_f32() + b.to_f32()); }
  static H mul(H a, H b) { return H(a.to_f32() * b.to_f32()); }
  static H div(H a, H b) { return H(a.to_f32() / b.to_f32()); }
  static H from_count(uint64_t c) { return H(static_cast<float>(c)); }
  static H nan() { return H::from_bits(0x7E00); }
  static H factor() { return H::from_bits(0x3C01); }  // 1 + 2^-10
};

// Makes each centroid the mean of its members in three passes: sums and counts, then the division,
// then a refill of empty clusters by splitting the largest ones. The sums are taken in T on one
// thread, so the same membership gives the same bits on every run.
template <class T>
Result<std::vector<T>> float_update(std::span<const T> data, size_t dim, uint64_t k,
                                    const std::vector<std::optional<uint32_t>>& membership) {
  using A = Arith<T>;
  std::vector<uint64_t> counts(k, 0);
  std::vector<T> sums(k * dim, T(0.0f));
  const size_t n = std::min(membership.size(), data.size() / dim);
  for (size_t p = 0; p < n; ++p) {
    if (!membership[p]) continue;
    const size_t c = *membership[p];
    ++counts[c];
    T* s = sums.data() + c * dim;
    const T* v = data.data() + p * dim;
    for (size_t j = 0; j < dim; ++j) s[j] = A::add(s[j], v[j]);
  }
  uint32_t empty = 0;
  for (size_t c = 0; c < k; ++c) {
    T* s = sums.data() + c * dim;
    if (counts[c] > 0) {
      const T count = A::from_count(counts[c]);
      for (size_t j = 0; j < dim; ++j) s[j] = A::div(s[j], count);
    } else {
      ++empty;
      // NaN is a placeholder: the split below overwrites it, or the call fails.
      for (size_t j = 0; j < dim; ++j) s[j] = A::nan();
    }
  }
  // Strictly more than a tenth: 1 empty cluster of 10 stays quiet, 2 of 10 are reported. Training
  // goes on either way.
  if (static_cast<float>(empty) / static_cast<float>(k) > 0.1f) {
    log(LogLevel::Warn, kTarget,
        fmt::format("KMeans: more than 10% of clusters are empty: {} of {}.\nHelp: this could mean your dataset is too "
                    "small to have a meaningful index (less than 5000 vectors) or has many duplicate vectors.",
                    empty, k));
  }
  const T factor = A::factor();
  for (size_t c = 0; c < k; ++c) {
    // Each empty cluster takes half of the one that is largest at that moment, the lowest id among
    // equals. Counts {10, 0, 4, 0} become {5, 5, 4, 0} when cluster 1 is filled and {2, 5, 4, 2}
    // when cluster 3 is. The halved counts only steer later splits; no vector is reassigned here.
    if (counts[c] != 0) continue;
    size_t j = 0;
    for (size_t i = 1; i < k; ++i) {
      if (counts[i] > counts[j]) j = i;
    }
    // With no filled cluster to copy from, as when every distance was NaN, the update fails
    // instead of returning NaN centroids.
    if (counts[j] == 0) {
      return pv::Err(Error::invalid_argument("KMeans: no vector could be assigned to any centroid"));
    }
    counts[c] = counts[j] / 2;
    counts[j] = counts[j] / 2;
    T* dst = sums.data() + c * dim;
    T* src = sums.data() + j * dim;
    for (size_t d = 0; d < dim; ++d) {
      // The two copies are pushed apart by a factor of 1 + epsilon each way. Identical copies
      // would tie for every vector, and since the lower id wins ties, the other would be empty
      // again in the next round. dst is computed first because the next line changes src.
      dst[d] = A::mul(src[d], factor);
      src[d] = A::div(src[d], factor);
    }
  }
  return sums;
}

// Rebuilds byte centroids by a majority vote on each bit. The member lists are built on one thread
// first, so that each parallel task then reads and writes its own clusters alone.
Centroids hamming_update(std::span<const uint8_t> data, size_t dim, uint64_t k,
                         const std::vector<std::optional<uint32_t>>& membership) {
  std::vector<std::vector<size_t>> members(k);
  const size_t n = std::min(membership.size(), data.size() / dim);
  for (size_t p = 0; p < n; ++p) {
    if (membership[p]) members[*membership[p]].push_back(p);
  }
  std::vector<uint8_t> out(k * dim, 0);
  std::vector<bool> valid(k * dim, true);
  // Chars, not vector<bool>: tasks set different entries at the same time, and vector<bool> packs
  // neighbours into one word, so those writes would race. `valid` can be a vector<bool> because it
  // is changed only after the parallel loop.
  std::vector<char> empty(k, 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, k, 8), [&](const tbb::blocked_range<size_t>& r) {
    std::vector<uint64_t> ones(dim * 8);
    for (size_t c = r.begin(); c != r.end(); ++c) {
      if (members[c].empty()) {
        empty[c] = 1;
        continue;
      }
      std::fill(ones.begin(), ones.end(), 0);
      for (size_t p : members[c]) {
        const uint8_t* v = data.data() + p * dim;
        for (size_t b = 0; b < dim * 8; ++b) ones[b] += (v[b / 8] >> (b % 8)) & 1;
      }
      const uint64_t m = members[c].size();
      uint8_t* dst = out.data() + c * dim;
      for (size_t b = 0; b < dim * 8; ++b) {
        // A tie leaves the bit clear: of 4 members, 2 ones give 4 > 4, which is false, while 3
        // ones give 6 > 4 and set it. Bits are numbered from the low end of a byte, and the
        // counting loop above must use the same numbering.
        if (2 * ones[b] > m) dst[b / 8] = static_cast<uint8_t>(dst[b / 8] | (1u << (b % 8)));
      }
    }
  });
  bool any_empty = false;
  for (size_t c = 0; c < k; ++c) {
    if (!empty[c]) continue;
    any_empty = true;
    // Validity is kept per value, so an empty cluster marks all dim of its entries. If no cluster
    // is empty, the mask is not handed over at all.
    for (size_t j = 0; j < dim; ++j) valid[c * dim + j] = false;
  }
  Centroids result;
  result.values = std::move(out);
  if (any_empty) result.valid = std::move(valid);
  return result;
}

template <class T>
std::span<const T> as_span(const Centroids& c) {
  // std::get throws if the centroids hold another element type. The span points into c and dies
  // with its storage, so it must not be used once the centroids are replaced; the validity mask is
  // not consulted.
  const auto& v = std::get<std::vector<T>>(c.values);
  return {v.data(), v.size()};
}

std::string plain(double v) { return pv::format_f64(v, pv::FloatStyle::Display); }

template <class T>
Result<KMeans> train_typed(std::span<const T> data, uint64_t dim, uint64_t k, const KMeansParams& params,
                           DistanceType dt, const TrainOptions& options) {
  KMeans best;
  best.dimension = dim;
  best.distance_type = dt;
  float best_deviation = std::numeric_limits<float>::max();
  // One generator serves all restarts, so a seed fixes the whole series of starting rows and not
  // just the first. Starting rows given by the caller replace the first draw only and consume
  // nothing from the generator.
  Rng rng = options.seed ? Rng(*options.seed) : entropy_seeded_rng();
  const size_t m = data.size() / dim;
  for (uint64_t redo = 1; redo <= params.redos; ++redo) {
    if (params.init != KMeansInit::Random) return pv::Err(Error::invalid_argument("not implemented"));
    std::vector<size_t> rows = (redo == 1 && !options.first_initial_rows.empty())
                                   ? options.first_initial_rows
                                   : sample_without_replacement(m, k, rng);
    KMeans model;
    model.dimension = dim;
    model.distance_type = dt;
    model.centroids.values = PV_TRY(gather_rows<T>(data, dim, rows));
    double prev_loss = std::numeric_limits<double>::max();
    std::optional<std::vector<std::optional<uint32_t>>> last;
    for (uint32_t i = 1; i <= params.max_iters; ++i) {
      if (i % 10 == 0) {
        log(LogLevel::Info, kTarget,
            fmt::format("KMeans training: iteration {} / {}, redo={}", i, params.max_iters, redo));
      }
      MembershipAndLoss ml;
      if constexpr (std::is_same_v<T, uint8_t>) {
        ml = PV_TRY(compute_membership_and_loss_hamming(as_span<T>(model.centroids), data, dim, dt));
        // The membership was computed for the centroids that entered this iteration, and the
        // update then moves them. On leaving the loop the model is therefore one update ahead of
        // `last`, whose cluster sizes rank the restart.
        model.centroids = hamming_update(data, dim, k, ml.membership);
      } else {
        ml = PV_TRY(compute_membership_and_loss<T>(as_span<T>(model.centroids), data, dim, dt));
        model.centroids.values = PV_TRY(float_update<T>(data, dim, k, ml.membership));
      }
      const double loss = ml.loss;
      last = std::move(ml.membership);
      // The change is relative to the new loss. In the first iteration prev_loss is the largest
      // double, so an ordinary positive loss cannot stop the loop there. Later, a fall from 1000
      // to 999.95 gives about 0.00005, which is under a tolerance of 1e-4 and ends it.
      const double diff = std::fabs(prev_loss - loss) / loss;
      if (params.tolerance > diff) {
        log(LogLevel::Info, kTarget,
            fmt::format("KMeans training: converged at iteration {} / {}, redo={}, loss={}, last_loss={}, loss_diff={}",
                        i, params.max_iters, redo, plain(prev_loss), plain(loss), plain(diff)));
        break;
      }
      prev_loss = loss;
    }
    // `last` is unset only when max_iters is 0, since every iteration either sets it or returns an
    // error.
    if (!last) return pv::Err(Error::invalid_argument("Last membership should already set"));
    const float deviation = cluster_size_deviation(*last, k);
    // Restarts compete on how even their cluster sizes are, not on loss, and the earlier one wins
    // a tie. With redos == 0 no model is trained and `best` carries just its dimension and
    // distance.
    if (deviation < best_deviation) {
      best = std::move(model);
      best_deviation = deviation;
    }
  }
  return best;
}

template <class T>
std::optional<std::span<const T>> get_span(const FlatValues& v) {
  if (auto* s = std::get_if<std::span<const T>>(&v)) return *s;
  return std::nullopt;
}

size_t value_count(const FlatValues& v) {
  return std::visit(
      [](const auto& x) -> size_t {
        // An unsupported type has no span to measure, so it brings its own length; this lets
        // callers report a size mismatch before a type mismatch.
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, UnsupportedType>) {
          return x.length;
        } else {
          return x.size();
        }
      },
      v);
}

// Total order of floats: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
int32_t total_order_key(float f) {
  // For a negative float the shifts give 0x7FFFFFFF, and the xor flips every bit but the sign, so
  // larger magnitudes get lower keys. Positive floats are unchanged. Thus -0.0 (0x80000000)
  // becomes -1 and +0.0 stays 0.
  int32_t i = std::bit_cast<int32_t>(f);
  return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}

}  // namespace

std::string element_type_name(const FlatValues& v) {
  // The case numbers are positions in the FlatValues variant, so reordering its alternatives means
  // changing them here. Any index past 3 must be UnsupportedType, or std::get throws.
  switch (v.index()) {
    case 0:
      return "Float16";
    case 1:
      return "Float32";
    case 2:
      return "Float64";
    case 3:
      return "UInt8";
    default:
      return std::get<UnsupportedType>(v).name;
  }
}

template <class T>
Result<MembershipAndLoss> compute_membership_and_loss(std::span<const T> centroids, std::span<const T> vectors,
                                                      size_t dim, DistanceType dt) {
  PV_TRY(check_float_distance(dt));
  if (dim == 0) return pv::Err(Error::zero_chunk_size());
  // Infinity as the exclusive start lets any finite distance win; a vector whose distances are all
  // infinite or NaN ends up without a partition.
  return assign<T>(centroids, vectors, dim, dt, std::numeric_limits<float>::infinity());
}

Result<MembershipAndLoss> compute_membership_and_loss_hamming(std::span<const uint8_t> centroids,
                                                              std::span<const uint8_t> vectors, size_t dim,
                                                              DistanceType dt) {
  if (dt != DistanceType::Hamming) {
    return pv::Err(Error::invalid_argument(fmt::format("KMeans: byte vectors need the hamming distance, got {}", dt)));
  }
  if (dim == 0) return pv::Err(Error::zero_chunk_size());
  return assign<uint8_t>(centroids, vectors, dim, dt, std::numeric_limits<float>::max());
}

template <class T>
Result<std::vector<std::optional<uint32_t>>> compute_partition_ids(std::span<const T> centroids,
                                                                   std::span<const T> vectors, size_t dim,
                                                                   DistanceType dt) {
  auto r = PV_TRY(compute_membership_and_loss<T>(centroids, vectors, dim, dt));
  return std::move(r.membership);
}

template <class T>
Result<std::optional<uint32_t>> compute_partition(std::span<const T> centroids, std::span<const T> vector,
                                                  DistanceType dt) {
  if (dt != DistanceType::L2 && dt != DistanceType::Dot) {
    return pv::Err(
        Error::invalid_argument(fmt::format("KMeans::compute_partition: distance type {} is not supported", dt)));
  }
  // The vector's own length serves as the dimension, and the number of centroids follows from it.
  // The scan runs on the calling thread.
  const size_t dim = vector.size();
  if (dim == 0) return pv::Err(Error::zero_chunk_size());
  const size_t k = centroids.size() / dim;
  std::vector<float> d(k);
  distances_to_centroids(internal::kernels(), centroids.data(), k, vector.data(), dim, dt, d.data());
  auto n = pick_nearest(d.data(), k, std::numeric_limits<float>::infinity());
  if (!n) return std::optional<uint32_t>();
  return std::optional<uint32_t>(n->id);
}

Result<std::vector<std::optional<uint32_t>>> compute_partitions(const FlatValues& centroids, size_t centroid_dim,
                                                                const FlatValues& vectors, size_t vector_dim,
                                                                DistanceType dt) {
  if (centroid_dim != vector_dim) {
    return pv::Err(Error::invalid_argument("Centroids and vectors have different dimensions"));
  }
  if (centroids.index() != vectors.index() || std::holds_alternative<UnsupportedType>(centroids)) {
    return pv::Err(Error::invalid_argument("Centroids and vectors have different types"));
  }
  // The index check above ensures that `vectors` holds the same alternative, so reading it with
  // the type of `centroids` cannot fail. Bytes are handled before the visit because they need the
  // Hamming path.
  if (auto c = get_span<uint8_t>(centroids)) {
    auto r = PV_TRY(compute_membership_and_loss_hamming(*c, *get_span<uint8_t>(vectors), vector_dim, dt));
    return std::move(r.membership);
  }
  return std::visit(
      [&](const auto& c) -> Result<std::vector<std::optional<uint32_t>>> {
        using S = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<S, UnsupportedType> || std::is_same_v<S, std::span<const uint8_t>>) {
          return pv::Err(Error::invalid_argument("Centroids and vectors have different types"));
        } else {
          using T = typename S::element_type;
          return compute_partition_ids<std::remove_const_t<T>>(c, std::get<S>(vectors), vector_dim, dt);
        }
      },
      centroids);
}

Result<std::vector<uint32_t>> find_partitions(const FlatValues& centroids, size_t centroid_dim, const FlatValues& query,
                                              uint64_t nprobes, DistanceType dt) {
  const size_t qlen = value_count(query);
  if (centroid_dim != qlen) {
    return pv::Err(Error::invalid_argument(
        fmt::format("Centroids and vectors have different dimensions: {} != {}", centroid_dim, qlen)));
  }
  if (centroids.index() != query.index() || std::holds_alternative<UnsupportedType>(centroids)) {
    return pv::Err(Error::invalid_argument(fmt::format("Centroids and vectors have different types: {} != {}",
                                                       element_type_name(centroids), element_type_name(query))));
  }
  if (std::holds_alternative<std::span<const uint8_t>>(centroids)) {
    if (dt != DistanceType::Hamming) {
      return pv::Err(Error::invalid_argument(fmt::format("KMeans::find_partitions: {} is not supported", dt)));
    }
  } else {
    PV_TRY(check_float_distance(dt));
  }
  if (centroid_dim == 0) return pv::Err(Error::zero_chunk_size());
  std::vector<float> d;
  std::visit(
      [&](const auto& c) {
        using S = std::decay_t<decltype(c)>;
        if constexpr (!std::is_same_v<S, UnsupportedType>) {
          const size_t k = c.size() / centroid_dim;
          d.resize(k);
          distances_to_centroids(internal::kernels(), c.data(), k, std::get<S>(query).data(), centroid_dim, dt,
                                 d.data());
        }
      },
      centroids);
  // The nearest nprobes only, equal distances in centroid order: a heap of
  // the nearest so far, the farthest on top. A later centroid enters only
  // when it is nearer than the top (a tie stays behind the earlier one), and
  // those farther than the top's distance are passed over in blocks.
  const size_t n = d.size();
  const size_t keep = nprobes < n ? static_cast<size_t>(nprobes) : n;
  // Keys give NaN a fixed place, where a plain < would break the strict ordering the heap
  // algorithms rely on. The id decides between equal keys, so the result is fully determined.
  auto before = [&](uint32_t a, uint32_t b) {
    const auto ka = total_order_key(d[a]), kb = total_order_key(d[b]);
    return ka < kb || (ka == kb && a < b);
  };
  std::vector<uint32_t> ids(keep);
  for (size_t i = 0; i < keep; ++i) ids[i] = static_cast<uint32_t>(i);
  std::make_heap(ids.begin(), ids.end(), before);
  // The test on keep protects front() when nprobes or the number of centroids is 0. With distances
  // {5, 1, 3, 1} and nprobes 2, the heap starts as {0, 1}; centroid 2 displaces 0, then centroid 3
  // displaces 2, and sorting gives 1, 3.
  for (size_t i = keep; keep != 0; ++i) {
    const float top = d[ids.front()];
    const auto top_key = total_order_key(top);
    i = distance::first_entering(d, i, top, [&](float x) { return total_order_key(x) < top_key; });
    if (i == n) break;
    std::pop_heap(ids.begin(), ids.end(), before);
    ids.back() = static_cast<uint32_t>(i);
    std::push_heap(ids.begin(), ids.end(), before);
  }
  std::sort_heap(ids.begin(), ids.end(), before);
  return ids;
}

template <class T>
Result<std::vector<T>> gather_rows(std::span<const T> values, size_t dim, std::span<const size_t> rows) {
  std::vector<T> out;
  out.reserve(rows.size() * dim);
  for (size_t r : rows) {
    // Ten values of dimension 4 hold two whole rows, so row 2 is refused. The test on dim avoids a
    // division by zero; with dim 0 each row adds nothing. Rows are copied in the order given,
    // repeats included.
    if (dim != 0 && (r >= values.size() / dim)) {
      return pv::Err(Error::invalid_argument(
          fmt::format("row {} lies past the end of a buffer of {} values of dimension {}", r, values.size(), dim)));
    }
    out.insert(out.end(), values.begin() + r * dim, values.begin() + (r + 1) * dim);
  }
  return out;
}

Rng entropy_seeded_rng() {
  std::random_device rd;
  std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
  return Rng(seq);
}

std::vector<size_t> sample_without_replacement(size_t m, size_t k, Rng& rng) {
  std::vector<size_t> out;
  if (k > m) k = m;
  out.reserve(k);
  // A large share of m is drawn by shuffling the front of a full index list: each step swaps a
  // random remaining entry into place i, so nothing repeats. m == 0 also lands here, with k cut to
  // 0, which keeps m - 1 below from wrapping.
  if (k * 4 >= m) {
    std::vector<size_t> pool(m);
    for (size_t i = 0; i < m; ++i) pool[i] = i;
    for (size_t i = 0; i < k; ++i) {
      std::uniform_int_distribution<size_t> pick(i, m - 1);
      std::swap(pool[i], pool[pick(rng)]);
      out.push_back(pool[i]);
    }
    return out;
  }
  std::unordered_set<size_t> seen;
  std::uniform_int_distribution<size_t> pick(0, m - 1);
  // Here k is under a quarter of m, so a draw hits a taken index less than one time in four and
  // few are repeated. This avoids building a list of all m indices.
  while (out.size() < k) {
    const size_t r = pick(rng);
    if (seen.insert(r).second) out.push_back(r);
  }
  return out;
}

float cluster_size_deviation(std::span<const std::optional<uint32_t>> membership, uint64_t k) {
  std::vector<uint64_t> counts(k, 0);
  for (const auto& m : membership) {
    // Entries without a cluster are not counted but still belong to membership.size(), so they
    // raise the mean.
    if (m && *m < k) ++counts[*m];
  }
  const float n = static_cast<float>(membership.size());
  const float mean = n / static_cast<float>(k);
  float sum = 0.0f;
  for (uint64_t c : counts) {
    const float d = static_cast<float>(c) - mean;
    sum += d * d;
  }
  // The divisor is the number of vectors: sizes 3 and 1 have mean 2 and squared deviations summing
  // to 2, giving sqrt(2 / 4), about 0.71. Equal sizes give 0.
  return std::sqrt(sum / n);
}

Result<KMeans> KMeans::train(const FlatValues& data, uint64_t dimension, uint64_t k, const KMeansParams& params,
                             const TrainOptions& options) {
  if (dimension == 0) return pv::Err(Error::zero_chunk_size());
  const uint64_t n = value_count(data) / dimension;
  if (n < k) {
    return pv::Err(Error::invalid_argument(
        fmt::format("KMeans: training does not have sufficient data points: n({}) is smaller than k({})", n, k)));
  }
  auto refuse = [&] {
    return pv::Err(Error::invalid_argument(fmt::format("KMeans: can not train data type {} with distance type: {}",
                                                       element_type_name(data), params.distance_type)));
  };
  return std::visit(
      [&](const auto& v) -> Result<KMeans> {
        using S = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<S, UnsupportedType>) {
          return refuse();
        } else if constexpr (std::is_same_v<S, std::span<const uint8_t>>) {
          // Bytes train under Hamming alone. Float types pass with any distance at this point; an
          // unsupported one is refused by the first assignment.
          if (params.distance_type != DistanceType::Hamming) return refuse();
          return train_typed<uint8_t>(v, dimension, k, params, DistanceType::Hamming, options);
        } else {
          using T = std::remove_const_t<typename S::element_type>;
          return train_typed<T>(v, dimension, k, params, params.distance_type, options);
        }
      },
      data);
}

pv::Result<Centroids, TrainKMeansError> train_kmeans(const FlatValues& data, uint64_t dimension, uint64_t k,
                                                     uint32_t max_iters, uint64_t redos, Rng& rng,
                                                     DistanceType distance_type, uint64_t sample_rate,
                                                     const TrainOptions& options) {
  using E = TrainKMeansError;
  if (dimension == 0) return pv::Err(E{E::Kind::Arrow, Error::zero_chunk_size().display()});
  const uint64_t num_rows = value_count(data) / dimension;
  if (num_rows < k) {
    return pv::Err(
        E{E::Kind::Index,
          fmt::format("KMeans: can not train {} centroids with {} vectors, choose a smaller K (< {}) instead", k,
                      num_rows, num_rows)});
  }
  uint64_t sample_size;
  // A product past 64 bits is taken as the largest value, so no sampling takes place; a wrapped
  // product could have asked for a tiny sample.
  if (__builtin_mul_overflow(k, sample_rate, &sample_size)) sample_size = std::numeric_limits<uint64_t>::max();
  std::optional<std::vector<size_t>> rows;
  if (num_rows > sample_size) {
    log(LogLevel::Info, kIndexTarget,
        fmt::format("Sample {} out of {} to train kmeans of {} dim, {} clusters", sample_size, num_rows, dimension, k));
    // `rng` picks this sample only. The starting centroids come from the generator that training
    // makes from options.seed.
    rows = sample_without_replacement(num_rows, sample_size, rng);
  }
  const KMeansParams params{KMeansInit::Random, max_iters, 1e-4, redos, distance_type};
  auto train_on = [&](const auto& span) -> pv::Result<Centroids, TrainKMeansError> {
    using S = std::decay_t<decltype(span)>;
    using T = std::remove_const_t<typename S::element_type>;
    std::vector<T> sample;
    if (rows) {
      auto g = gather_rows<T>(span, dimension, *rows);
      if (!g) return pv::Err(E{E::Kind::Arrow, g.error().display()});
      sample = std::move(*g);
    } else {
      // num_rows was rounded down, so a trailing partial row is left out of the copy.
      sample.assign(span.begin(), span.begin() + num_rows * dimension);
    }
    // Training sees the sample, so any starting rows in `options` are indices into the sample, not
    // into `data`.
    auto model = KMeans::train(std::span<const T>(sample), dimension, k, params, options);
    if (!model) return pv::Err(E{E::Kind::Arrow, model.error().display()});
    return std::move(model->centroids);
  };
  return std::visit(
      [&](const auto& v) -> pv::Result<Centroids, TrainKMeansError> {
        using S = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<S, UnsupportedType>) {
          // Called for its error text: training refuses this type, and the message is passed on.
          auto r = KMeans::train(v, dimension, k, params, options);
          return pv::Err(E{E::Kind::Arrow, r ? std::string("unsupported data") : r.error().display()});
        } else {
          return train_on(v);
        }
      },
      data);
}

// The templates are defined in this source file, so other files can link only to the element types
// instantiated here. gather_rows is listed separately because it also serves bytes.
#define PV_INSTANTIATE(T)                                                                                           \
  template Result<MembershipAndLoss> compute_membership_and_loss<T>(std::span<const T>, std::span<const T>, size_t, \
                                                                    DistanceType);                                  \
  template Result<std::vector<std::optional<uint32_t>>> compute_partition_ids<T>(                                   \
      std::span<const T>, std::span<const T>, size_t, DistanceType);                                                \
  template Result<std::optional<uint32_t>> compute_partition<T>(std::span<const T>, std::span<const T>, DistanceType);
PV_INSTANTIATE(pv::f16)
PV_INSTANTIATE(float)
PV_INSTANTIATE(double)
#undef PV_INSTANTIATE
template Result<std::vector<pv::f16>> gather_rows<pv::f16>(std::span<const pv::f16>, size_t, std::span<const size_t>);
template Result<std::vector<float>> gather_rows<float>(std::span<const float>, size_t, std::span<const size_t>);
template Result<std::vector<double>> gather_rows<double>(std::span<const double>, size_t, std::span<const size_t>);
template Result<std::vector<uint8_t>> gather_rows<uint8_t>(std::span<const uint8_t>, size_t, std::span<const size_t>);

}  // namespace vexil_linalg::kmeans
