#include "vexil_index/vector/flat/search.h"

#include <algorithm>
#include <limits>

#include "vexil_index/vector/graph/graph.h"

namespace vexil_index::vector::flat::index {

col::SchemaRef flat_search_schema() {
  static const col::SchemaRef schema = col::Schema::make({col::Field::make("_distance", col::DataType::float32(), true),
                                                          col::Field::make("_rowid", col::DataType::uint64(), true)});
  return schema;
}

Result<col::RecordBatch> flat_search(const col::Array& query, size_t k, const storage::VectorStorage& storage,
                                     const prefilter::IndexPrefilter& prefilter, std::optional<float> cutoff) {
  auto calc = PV_TRY(storage.distance_calculator(query));
  return flat_search_with(*calc, k, storage, prefilter, cutoff);
}

Result<col::RecordBatch> flat_search_with(const storage::DistanceCalculator& calc, size_t k,
                                          const storage::VectorStorage& storage,
                                          const prefilter::IndexPrefilter& prefilter, std::optional<float> cutoff) {
  size_t n = storage.len();
  std::vector<graph::Neighbor> candidates;
  if (k == 0) return col::RecordBatch::new_empty(flat_search_schema());
  // Keys above this are farther than the cutoff.
  const int32_t last = cutoff ? graph::total_order_key(*cutoff) : std::numeric_limits<int32_t>::max();
  if (prefilter.filters_nothing()) {
    // The k nearest kept in a heap whose top is the farthest of them: once
    // it is full, most rows are turned away by one comparison with the
    // top's order key, nothing is copied per row. Until then the cutoff
    // turns rows away the same way.
    const std::vector<float> all = calc.distance_all();
    const size_t m = std::min(all.size(), n);
    candidates.reserve(std::min(k, m));
    int32_t bound = 0;
    for (size_t p = 0; p < m; ++p) {
      if (candidates.size() == k) {
        // The rows the bound turns away, in a loop of their own.
        const int32_t b = bound;
        while (p < m && !(graph::total_order_key(all[p]) < b)) ++p;
        if (p == m) break;
      } else if (cutoff) {
        while (p < m && graph::total_order_key(all[p]) > last) ++p;
        if (p == m) break;
      }
      const graph::Neighbor c{uint32_t(p), all[p]};
      if (candidates.size() < k) {
        candidates.push_back(c);
        std::push_heap(candidates.begin(), candidates.end());
      } else {
        std::pop_heap(candidates.begin(), candidates.end());
        candidates.back() = c;
        std::push_heap(candidates.begin(), candidates.end());
      }
      if (candidates.size() == k) bound = graph::total_order_key(candidates.front().dist);
    }
  } else {
    auto mask = prefilter.mask();
    if (!mask) return pv::Err(Error::internal("the prefilter has no mask"));
    for (size_t p = 0; p < n; ++p) {
      uint64_t id = PV_TRY(storage.row_id(uint32_t(p)));
      if (!vexil_core::utils::mask::row_id_mask_selected(*mask, id)) continue;
      const float d = PV_TRY(calc.distance(uint32_t(p)));
      if (graph::total_order_key(d) > last) continue;
      candidates.push_back({uint32_t(p), d});
    }
  }
  if (candidates.size() > k) {
    std::nth_element(candidates.begin(), candidates.begin() + std::ptrdiff_t(k), candidates.end());
    candidates.resize(k);
  }
  std::sort(candidates.begin(), candidates.end());
  std::vector<float> dists;
  std::vector<uint64_t> ids;
  dists.reserve(candidates.size());
  ids.reserve(candidates.size());
  for (const auto& c : candidates) {
    dists.push_back(c.dist);
    ids.push_back(PV_TRY(storage.row_id(c.id)));
  }
  return vexil_core::from_arrow(col::RecordBatch::try_new(
      flat_search_schema(),
      {array_from_vector<col::Float32Type>(std::move(dists)), array_from_vector<col::UInt64Type>(std::move(ids))}));
}

}  // namespace vexil_index::vector::flat::index
