// What a caller asks for when it creates an index: the type and a parameter
// record whose family name picks the builder.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pv/base/debug.h"
#include "pv/objectstore/path.h"
#include "vexil_index/scalar/inverted/params.h"
#include "vexil_index/scalar/query.h"

namespace vexil::index {

using vexil_index::scalar::index_type_display_name;
using vexil_index::scalar::IndexType;
using vexil_index::scalar::scalar_index_kind_from_index_type;
using vexil_index::scalar::ScalarIndexKind;

// Views of string literals, so the `index_name()` overrides can return them without any lifetime
// concern.
inline constexpr std::string_view kScalarIndexFamily = "__vexil_scalar_index";
inline constexpr std::string_view kVectorIndexFamily = "__vexil_vector_index";
inline constexpr std::string_view kInvertedIndexFamily = "INVERTED";

// "Scalar", "BTree", ..., "IvfHnswPq".
inline std::string_view index_type_debug_name(IndexType t) { return vexil_index::scalar::index_type_variant_name(t); }

// Base of the parameter records, passed around by reference and told apart at run time. A new
// record must return its own `typeid` from `as_any()`, because `params_cast` relies on that answer
// alone.
class IndexParams {
 public:
  virtual ~IndexParams() = default;
  // The concrete record, for a downcast with `params_cast`.
  virtual const std::type_info& as_any() const = 0;
  virtual IndexType index_type() const = 0;
  // The parameter family name.
  virtual std::string_view index_name() const = 0;
};

// Matches the exact type, not a base of it: asking a ScalarIndexParams for VectorIndexParams gives
// null. The comparison is what makes the `static_cast` below valid. The result points into `p` and
// lives no longer than it does.
template <class P>
const P* params_cast(const IndexParams& p) {
  if (p.as_any() != typeid(P)) return nullptr;
  return static_cast<const P*>(&p);
}

struct ScalarIndexParams final : IndexParams {
  // Empty means the caller named no kind; `index_type()` then reports BTree.
  std::optional<ScalarIndexKind> forced_kind;

  ScalarIndexParams() = default;
  explicit ScalarIndexParams(std::optional<ScalarIndexKind> k) : forced_kind(k) {}
  const std::type_info& as_any() const override { return typeid(ScalarIndexParams); }
  IndexType index_type() const override;
  std::string_view index_name() const override { return kScalarIndexFamily; }
};

// Wraps the inverted index's own settings record of the same name from another namespace, so that
// it can travel as an IndexParams. The settings start from that namespace's defaults.
struct InvertedIndexParams final : IndexParams {
  vexil_index::scalar::inverted::InvertedIndexParams params =
      vexil_index::scalar::inverted::default_inverted_index_params();

  const std::type_info& as_any() const override { return typeid(InvertedIndexParams); }
  IndexType index_type() const override { return IndexType::Inverted; }
  std::string_view index_name() const override { return kInvertedIndexFamily; }
};

// A new metric also needs a case in `metric_name` in params.cc, or it would print as "L2".
enum class DistanceType : uint8_t { L2 = 0, Cosine = 1, Dot = 2, Hamming = 3 };
enum class IndexLayoutVersion : uint8_t { Legacy = 0, V3 = 1 };

struct IvfBuildParams {
  uint64_t num_partitions = 32;
  uint64_t max_iters = 50;
  // The element type is erased: a reader must already know what the pointer refers to. Ownership
  // is shared, so copying the record does not copy the data.
  std::optional<std::shared_ptr<const void>> centroids;
  uint64_t sample_rate = 256;
  std::optional<std::string> precomputed_partitions_file;
  // Spill files of an earlier shuffle: their directory and their names in it.
  std::optional<std::pair<pv::objectstore::Path, std::vector<std::string>>> precomputed_shuffle_buffers;
  uint64_t shuffle_partition_batches = 10240;
  uint64_t shuffle_partition_concurrency = 2;
  bool use_residual = true;
  // May hold credentials; `debug_fmt` masks the values of secret keys, so print the options
  // through it and not directly.
  std::optional<std::map<std::string, std::string>> storage_options;
  void debug_fmt(pv::DebugWriter& w) const;
};
struct HnswBuildParams {
  uint16_t max_level = 7;
  uint64_t m = 20;
  uint64_t ef_construction = 150;
  // Unset is a state of its own, distinct from 0; the default is set, to 2.
  std::optional<uint64_t> prefetch_distance = 2;
  void debug_fmt(pv::DebugWriter& w) const;
};
struct PQBuildParams {
  uint64_t num_sub_vectors = 16;
  uint64_t num_bits = 8;
  uint64_t max_iters = 50;
  uint64_t kmeans_redos = 1;
  // Type-erased and shared in the same way as the IVF centroids.
  std::optional<std::shared_ptr<const void>> codebook;
  uint64_t sample_rate = 256;
  void debug_fmt(pv::DebugWriter& w) const;
};
struct SQBuildParams {
  uint16_t num_bits = 8;
  uint64_t sample_rate = 256;
  void debug_fmt(pv::DebugWriter& w) const;
};

struct BuildStage {
  // The order of the alternatives is tied to the name table in `BuildStage::debug_fmt`; change
  // both together.
  std::variant<IvfBuildParams, HnswBuildParams, PQBuildParams, SQBuildParams> stage;
  // "Ivf(IvfBuildParams { .. })" and so on.
  void debug_fmt(pv::DebugWriter& w) const;
};

struct VectorIndexParams final : IndexParams {
  // Kept in build order. A default-constructed record has no stages, so whoever builds one by hand
  // must fill this in; the functions in `vector` below do so.
  std::vector<BuildStage> stages;
  DistanceType metric_type = DistanceType::L2;
  // Of the recipes below, `ivf_pq_params` alone changes this to Legacy.
  IndexLayoutVersion version = IndexLayoutVersion::V3;

  const std::type_info& as_any() const override { return typeid(VectorIndexParams); }
  IndexType index_type() const override { return IndexType::Vector; }
  std::string_view index_name() const override { return kVectorIndexFamily; }
  void debug_fmt(pv::DebugWriter& w) const;
};

namespace vector {
VectorIndexParams ivf_flat_params(uint64_t num_partitions, DistanceType distance_type);
VectorIndexParams ivf_pq_params(uint64_t num_partitions, uint8_t num_bits, uint64_t num_sub_vectors,
                                DistanceType distance_type, uint64_t max_iters);
// The stage records are taken by value and moved on, so a caller done with its own can pass them
// with `std::move`.
VectorIndexParams ivf_hnsw_pq_params(DistanceType distance_type, IvfBuildParams ivf, HnswBuildParams hnsw,
                                     PQBuildParams pq);
VectorIndexParams ivf_hnsw_sq_params(DistanceType distance_type, IvfBuildParams ivf, HnswBuildParams hnsw,
                                     SQBuildParams sq);
}  // namespace vector

}  // namespace vexil::index
