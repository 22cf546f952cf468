// Generated vectors, brute-force answers and prefilters for the graph tests.
#pragma once

#include <algorithm>
#include <set>

#include "support.h"
#include "vexil_core/utils/mask.h"
#include "vexil_index/prefilter.h"
#include "vexil_index/vector/flat/storage.h"
#include "vexil_index/vector/graph/graph.h"
#include "vexil_index/vector/hnsw/builder.h"

namespace vexil_index::vector::testing {

using flat::storage::FlatFloatStorage;
using graph::HnswGraph;

// Rows lie back to back: row i runs from values[i * dim] up to, but not including, values[(i + 1)
// * dim]. len() divides by dim, so dim must be set even when there are no rows: Points{{}, 4} has
// length 0.
struct Points {
  std::vector<float> values;
  size_t dim = 0;
  size_t len() const { return values.size() / dim; }
  std::shared_ptr<const FlatFloatStorage> storage(DistanceType dt = DistanceType::L2) const {
    return FlatFloatStorage::from_vectors(f32_vectors(values, int32_t(dim)), dt);
  }
  // A view into values, valid only while this object lives and values is unchanged; query() copies
  // the row instead.
  std::span<const float> values_of(size_t i) const { return std::span<const float>(values).subspan(i * dim, dim); }
  col::ArrayRef query(size_t i) const {
    return col::Float32Array::from_values(
        std::vector<float>(values.begin() + std::ptrdiff_t(i * dim), values.begin() + std::ptrdiff_t((i + 1) * dim)));
  }
};

inline Points random_points(size_t n, size_t dim, uint64_t seed) { return Points{gaussian(n * dim, seed), dim}; }

// Squared distance with no root taken, which leaves the order of the neighbours the same. b must
// hold at least as many values as a.
inline float l2(std::span<const float> a, std::span<const float> b) {
  float s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s;
}

// The k nearest positions to the query values among those allowed.
inline std::vector<uint32_t> brute_force(const Points& p, std::span<const float> q, size_t k,
                                         const std::function<bool(uint32_t)>& allowed = nullptr) {
  // The distance comes first in the pair, so sorting goes by distance and breaks ties by the lower
  // position.
  std::vector<std::pair<float, uint32_t>> all;
  for (uint32_t i = 0; i < p.len(); ++i) {
    if (allowed && !allowed(i)) continue;
    all.push_back({l2(q, std::span<const float>(p.values).subspan(i * p.dim, p.dim)), i});
  }
  // With fewer than k candidates the answer is just shorter; without this clamp the middle
  // iterator of partial_sort would run past the end.
  size_t m = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + std::ptrdiff_t(m), all.end());
  std::vector<uint32_t> out;
  for (size_t i = 0; i < m; ++i) out.push_back(all[i].second);
  return out;
}

inline std::vector<uint64_t> row_ids_of(const col::RecordBatch& b) {
  auto* p = col::as_primitive<col::UInt64Type>(*b.column(1));
  return {p->values().begin(), p->values().end()};
}
inline std::vector<float> distances_of(const col::RecordBatch& b) {
  auto* p = col::as_primitive<col::Float32Type>(*b.column(0));
  return {p->values().begin(), p->values().end()};
}

// A prefilter admitting exactly these row ids.
inline prefilter::MaskPrefilter allow_only(const std::vector<uint64_t>& ids) {
  // An empty id list still sets an allow list, which admits no row; std::nullopt in that place
  // means there is no allow list.
  vexil_core::utils::mask::RowIdTreeMap m;
  for (uint64_t id : ids) vexil_core::utils::mask::row_id_tree_map_insert(m, id);
  return prefilter::MaskPrefilter(vexil_core::utils::mask::RowIdMask{m, std::nullopt});
}
inline prefilter::MaskPrefilter block(const std::vector<uint64_t>& ids) {
  vexil_core::utils::mask::RowIdTreeMap m;
  for (uint64_t id : ids) vexil_core::utils::mask::row_id_tree_map_insert(m, id);
  return prefilter::MaskPrefilter(vexil_core::utils::mask::RowIdMask{std::nullopt, m});
}

inline HnswBuildParams params_with(size_t m, size_t ef_construction, uint16_t max_level = 7) {
  HnswBuildParams p = graph::default_build_params();
  p.m = m;
  p.ef_construction = ef_construction;
  p.max_level = max_level;
  return p;
}

// Mean recall@k of the graph over `queries` held-out query vectors.
inline double recall_at(const HnswGraph& g, const FlatFloatStorage& s, const Points& data, const Points& queries,
                        size_t k, size_t ef) {
  prefilter::PassThroughPrefilter none;
  size_t hits = 0;
  for (size_t q = 0; q < queries.len(); ++q) {
    auto qa = queries.query(q);
    auto r = g.search(*qa, k, {ef}, s, none);
    // A failed search yields -1, which is below the recall a test asks for, so the caller's check
    // fails too.
    if (!r) return -1;
    // The truth is made of positions in data by squared L2, so s must be an L2 storage of the same
    // rows in the same order, with positions as row ids.
    auto truth = brute_force(data, std::span<const float>(queries.values).subspan(q * queries.dim, queries.dim), k);
    std::set<uint64_t> want(truth.begin(), truth.end());
    for (uint64_t id : row_ids_of(*r)) hits += want.count(id);
  }
  // Each query counts for k hits: 100 queries at k = 10 need 950 hits for 0.95. With fewer than k
  // rows in data the result cannot reach 1.
  return double(hits) / double(queries.len() * k);
}

}  // namespace vexil_index::vector::testing
