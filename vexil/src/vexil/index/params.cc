/*
 * Writes the parameter records as debug text and assembles the stage lists of four vector index
 * recipes. The text nests: a vector record lists its stages, each stage wraps the record it holds,
 * and bulky or secret values are reduced to a marker on the way. The recipes share one pattern: an
 * IVF stage first, any further stages after it in build order, then the metric and the layout
 * version.
 */
#include "vexil/index/params.h"

#include <fmt/format.h>

#include "vexil_io/object_store.h"

namespace vexil::index {

namespace {

// Tests only whether the optional is set, so the payload needs no printable form; centroids and
// codebooks are `shared_ptr<const void>` and have none. An optional that holds a null pointer
// still shows as "Some(..)".
template <class T>
void write_present(pv::DebugWriter& w, const std::optional<T>& v) {
  w.write(v ? "Some(..)" : "None");
}

// The options with their keys; a value whose key names a secret (a key,
// a token, a password) shows as "*****": the form reaches error texts and
// traces.
void write_storage_options(pv::DebugWriter& w, const std::optional<std::map<std::string, std::string>>& options) {
  if (!options) {
    w.write("None");
    return;
  }
  // The masking works on a copy, so the options used for the build keep their real values. Keys
  // stay readable; only values are replaced.
  std::map<std::string, std::string> shown;
  for (const auto& [key, value] : *options)
    shown.emplace(key, vexil_io::object_store::is_secret_key(key) ? std::string("*****") : value);
  w.value(std::optional<std::map<std::string, std::string>>(std::move(shown)));
}

// The switch names every enumerator; the return after it is reached only by a value cast from
// outside the enum, such as 7, which then reads as "L2".
std::string_view metric_name(DistanceType d) {
  switch (d) {
    case DistanceType::L2:
      return "L2";
    case DistanceType::Cosine:
      return "Cosine";
    case DistanceType::Dot:
      return "Dot";
    case DistanceType::Hamming:
      return "Hamming";
  }
  return "L2";
}

}  // namespace

// An unset kind and a forced BTree give the same answer. Code that must tell "no choice made" from
// "BTree chosen" has to read `forced_kind` itself.
IndexType ScalarIndexParams::index_type() const {
  if (!forced_kind) return IndexType::BTree;
  switch (*forced_kind) {
    case ScalarIndexKind::BTree:
      return IndexType::BTree;
    case ScalarIndexKind::Bitmap:
      return IndexType::Bitmap;
    case ScalarIndexKind::LabelList:
      return IndexType::LabelList;
    case ScalarIndexKind::Inverted:
      return IndexType::Inverted;
  }
  return IndexType::BTree;
}

// Fields are listed by hand, so a new member stays out of the text until it is added here. One
// that can carry credentials belongs behind a masking writer, as `storage_options` is.
void IvfBuildParams::debug_fmt(pv::DebugWriter& w) const {
  w.record("IvfBuildParams")
      .field("num_partitions", num_partitions)
      .field("max_iters", max_iters)
      .field_with("centroids", [&](pv::DebugWriter& ww) { write_present(ww, centroids); })
      .field("sample_rate", sample_rate)
      .field("precomputed_partitions_file", precomputed_partitions_file)
      .field_with("precomputed_shuffle_buffers",
                  [&](pv::DebugWriter& ww) { write_present(ww, precomputed_shuffle_buffers); })
      .field("shuffle_partition_batches", shuffle_partition_batches)
      .field("shuffle_partition_concurrency", shuffle_partition_concurrency)
      .field("use_residual", use_residual)
      .field_with("storage_options", [&](pv::DebugWriter& ww) { write_storage_options(ww, storage_options); })
      .finish();
}

void HnswBuildParams::debug_fmt(pv::DebugWriter& w) const {
  w.record("HnswBuildParams")
      .field("max_level", max_level)
      .field("m", m)
      .field("ef_construction", ef_construction)
      .field("prefetch_distance", prefetch_distance)
      .finish();
}

void PQBuildParams::debug_fmt(pv::DebugWriter& w) const {
  w.record("PQBuildParams")
      .field("num_sub_vectors", num_sub_vectors)
      .field("num_bits", num_bits)
      .field("max_iters", max_iters)
      .field("kmeans_redos", kmeans_redos)
      .field_with("codebook", [&](pv::DebugWriter& ww) { write_present(ww, codebook); })
      .field("sample_rate", sample_rate)
      .finish();
}

void SQBuildParams::debug_fmt(pv::DebugWriter& w) const {
  w.record("SQBuildParams").field("num_bits", num_bits).field("sample_rate", sample_rate).finish();
}

void BuildStage::debug_fmt(pv::DebugWriter& w) const {
  // Indexed by the variant's position, so the order must match the alternatives of
  // `BuildStage::stage`: a PQBuildParams is alternative 2 and prints as "PQ(...)". A new
  // alternative needs its name at the same place.
  static constexpr std::string_view names[] = {"Ivf", "Hnsw", "PQ", "SQ"};
  w.write(names[stage.index()]);
  w.write('(');
  // The generic lambda compiles only while every alternative has a `debug_fmt`.
  std::visit([&](const auto& p) { p.debug_fmt(w); }, stage);
  w.write(')');
}

void VectorIndexParams::debug_fmt(pv::DebugWriter& w) const {
  w.record("VectorIndexParams")
      .field("stages", stages)
      .field_with("metric_type", [&](pv::DebugWriter& ww) { ww.write(metric_name(metric_type)); })
      .field_with("version",
                  [&](pv::DebugWriter& ww) { ww.write(version == IndexLayoutVersion::V3 ? "V3" : "Legacy"); })
      .finish();
}

namespace vector {

namespace {
// Sets the partition count alone; iterations, sample rate and the rest keep the defaults of
// IvfBuildParams.
IvfBuildParams default_ivf(uint64_t num_partitions) {
  IvfBuildParams p;
  p.num_partitions = num_partitions;
  return p;
}
}  // namespace

// The only recipe with a single stage: no graph and no quantizer follows the partitions.
VectorIndexParams ivf_flat_params(uint64_t num_partitions, DistanceType distance_type) {
  VectorIndexParams p;
  p.stages.push_back(BuildStage{default_ivf(num_partitions)});
  p.metric_type = distance_type;
  p.version = IndexLayoutVersion::V3;
  return p;
}

// `max_iters` goes to the PQ stage only; the IVF stage keeps its own default of 50.
VectorIndexParams ivf_pq_params(uint64_t num_partitions, uint8_t num_bits, uint64_t num_sub_vectors,
                                DistanceType distance_type, uint64_t max_iters) {
  VectorIndexParams p;
  p.stages.push_back(BuildStage{default_ivf(num_partitions)});
  PQBuildParams pq;
  pq.num_sub_vectors = num_sub_vectors;
  pq.num_bits = num_bits;
  pq.max_iters = max_iters;
  // These two equal the current defaults of PQBuildParams; written out, they hold this recipe
  // steady if the defaults change.
  pq.kmeans_redos = 1;
  pq.sample_rate = 256;
  p.stages.push_back(BuildStage{std::move(pq)});
  p.metric_type = distance_type;
  // Must be set explicitly, since the member defaults to V3 and this is the one recipe that uses
  // the older layout.
  p.version = IndexLayoutVersion::Legacy;
  return p;
}

VectorIndexParams ivf_hnsw_pq_params(DistanceType distance_type, IvfBuildParams ivf, HnswBuildParams hnsw,
                                     PQBuildParams pq) {
  VectorIndexParams p;
  // The order is the stage order: partitions, graph, quantizer.
  p.stages = {BuildStage{std::move(ivf)}, BuildStage{std::move(hnsw)}, BuildStage{std::move(pq)}};
  p.metric_type = distance_type;
  p.version = IndexLayoutVersion::V3;
  return p;
}

// Differs from `ivf_hnsw_pq_params` only in its last stage, which is SQ in place of PQ.
VectorIndexParams ivf_hnsw_sq_params(DistanceType distance_type, IvfBuildParams ivf, HnswBuildParams hnsw,
                                     SQBuildParams sq) {
  VectorIndexParams p;
  p.stages = {BuildStage{std::move(ivf)}, BuildStage{std::move(hnsw)}, BuildStage{std::move(sq)}};
  p.metric_type = distance_type;
  p.version = IndexLayoutVersion::V3;
  return p;
}

}  // namespace vector
}  // namespace vexil::index
