#include "vexil_index/vector/flat/search.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "pv/columnar/lasting_schema.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_index/vector/flat/storage.h"
#include "vexil_index/vector/graph/graph.h"
#include "vexil_linalg/distance/kernels.h"

namespace vexil_index::vector::flat {

const col::FieldRef& distance_field() {
  // Held without a count, as the schema over it: every search copies it.
  static const col::FieldRef field = pv::lasting(new const col::Field("_distance", col::DataType::float32(), true));
  return field;
}

col::SchemaRef distance_schema() {
  static const col::SchemaRef schema = col::make_lasting_schema({distance_field(), vexil_core::row_id_field()});
  return schema;
}

}  // namespace vexil_index::vector::flat

namespace vexil_index::vector::flat::index {

JoinedNearest::JoinedNearest(size_t rows)
    : block_(std::make_shared_for_overwrite<uint64_t[]>(rows + (rows + 1) / 2)), room_(rows) {}

Status JoinedNearest::append(std::vector<graph::Neighbor>& candidates, size_t k,
                             const storage::VectorStorageInterface& storage) {
  if (candidates.size() > k) {
    std::nth_element(candidates.begin(), candidates.begin() + std::ptrdiff_t(k), candidates.end());
    candidates.resize(k);
  }
  std::sort(candidates.begin(), candidates.end());
  const size_t n = candidates.size();
  if (len_ + n > room_) {
    // A larger block; batches taken before keep the old one.
    const size_t room = std::max(len_ + n, 2 * room_);
    auto block = std::make_shared_for_overwrite<uint64_t[]>(room + (room + 1) / 2);
    std::memcpy(block.get(), block_.get(), len_ * sizeof(uint64_t));
    std::memcpy(reinterpret_cast<float*>(block.get() + room), distances(), len_ * sizeof(float));
    block_ = std::move(block);
    room_ = room;
  }
  uint64_t* ids = block_.get() + len_;
  float* dists = distances() + len_;
  for (size_t i = 0; i < n; ++i) {
    ids[i] = PV_TRY(storage.row_id(candidates[i].id));
    dists[i] = candidates[i].dist;
  }
  len_ += n;
  return {};
}

col::RecordBatch JoinedNearest::take_batch() {
  const size_t first = taken_, n = len_ - taken_;
  taken_ = len_;
  auto column = [&]<class Type>(const void* data, size_t width) {
    return std::make_shared<col::PrimitiveArray<Type>>(
        col::ArrayData::of_values(Type::default_type(), int64_t(n), std::nullopt,
                                  col::Buffer(pv::Bytes::with_owner(std::shared_ptr<const void>(block_),
                                                                    static_cast<const uint8_t*>(data), n * width))));
  };
  const col::ArrayRef distance = column.template operator()<col::Float32Type>(distances() + first, sizeof(float));
  const col::ArrayRef row_id = column.template operator()<col::UInt64Type>(block_.get() + first, sizeof(uint64_t));
  return col::RecordBatch::new_unchecked(flat::distance_schema(), {distance, row_id}, int64_t(n));
}

namespace {

// The k nearest of rows offered in position order, kept in a heap whose top
// is the farthest of them: once it is full, most rows are turned away by one
// comparison with the top's order key, nothing is copied per row. Until
// then the cutoff turns rows away the same way.
class Nearest {
 public:
  Nearest(size_t k, std::optional<float> cutoff)
      : k_(k),
        cutoff_(cutoff.has_value()),
        cutoff_value_(cutoff.value_or(0.0f)),
        last_(cutoff ? graph::total_order_key(*cutoff) : std::numeric_limits<int32_t>::max()) {}

  void reserve(size_t rows) { candidates_.reserve(std::min(k_, rows)); }

  // The distances of rows first .. first + count.
  void offer(const float* d, size_t first, size_t count) {
    namespace ld = vexil_linalg::distance;
    auto& candidates = candidates_;
    const size_t k = k_;
    int32_t bound = bound_;
    const std::span<const float> offered(d, count);
    for (size_t p = 0; p < count; ++p) {
      if (candidates.size() == k) {
        // The rows the bound turns away, in blocks of their own (a distance
        // greater than the farthest kept is after it in the total order).
        const int32_t b = bound;
        p = ld::first_entering(offered, p, candidates.front().dist,
                               [b](float x) { return graph::total_order_key(x) < b; });
        if (p == count) break;
      } else if (cutoff_) {
        const int32_t last = last_;
        p = ld::first_entering(offered, p, cutoff_value_,
                               [last](float x) { return graph::total_order_key(x) <= last; });
        if (p == count) break;
      }
      const graph::Neighbor c{uint32_t(first + p), d[p]};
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
    bound_ = bound;
  }

  std::vector<graph::Neighbor>& candidates() { return candidates_; }

  // A distance greater than this is turned away (none: every row may enter).
  std::optional<float> limit() const {
    if (k_ > 0 && candidates_.size() == k_) {
      if (std::isnan(candidates_.front().dist)) return std::nullopt;
      return candidates_.front().dist;
    }
    if (cutoff_) return cutoff_value_;
    return std::nullopt;
  }

 private:
  size_t k_;
  bool cutoff_;
  float cutoff_value_;
  int32_t last_;
  int32_t bound_ = 0;
  std::vector<graph::Neighbor> candidates_;
};

// The k nearest of `candidates` in ascending distance, as the result batch.
Result<col::RecordBatch> nearest_batch(std::vector<graph::Neighbor>& candidates, size_t k,
                                       const storage::VectorStorageInterface& storage) {
  JoinedNearest rows(std::min(candidates.size(), k));
  PV_TRY(rows.append(candidates, k, storage));
  return rows.take_batch();
}

// What a search makes of its candidates: a batch of its own (none given:
// the empty batch of a search for no rows), or rows appended to others.
struct BatchOf {
  size_t k;
  const storage::VectorStorageInterface& storage;
  Result<col::RecordBatch> operator()(std::vector<graph::Neighbor>& candidates) const {
    return nearest_batch(candidates, k, storage);
  }
  Result<col::RecordBatch> operator()(std::nullopt_t) const {
    return col::RecordBatch::new_empty(flat::distance_schema());
  }
};
struct AppendTo {
  size_t k;
  const storage::VectorStorageInterface& storage;
  JoinedNearest& into;
  Status operator()(std::vector<graph::Neighbor>& candidates) const { return into.append(candidates, k, storage); }
  Status operator()(std::nullopt_t) const { return {}; }
};

// The stored Float32 rows under L2 or Dot and a query of their width: the
// row kernel measures them where they lie against the query's own values,
// a block at a time into a buffer that stays in the core's cache.
std::optional<storage::FloatRows> rows_for(const col::Array& query, const storage::VectorStorageInterface& storage) {
  const auto* flat = dynamic_cast<const storage::FlatFloatStorage*>(&storage);
  if (!flat) return std::nullopt;
  auto rows = flat->float_rows();
  const auto* q = col::as_primitive<col::Float32Type>(query);
  if (!rows || !q || size_t(q->len()) != rows->dim) return std::nullopt;
  rows->query = q->values().data();
  return rows;
}

// The k nearest of `rows` rows that `measure(first, count, out, limit)`
// measures a block at a time (`limit`: a distance greater than it is turned
// away, if there is one yet), handed to `done`. A multiple of the kernels'
// eight rows: every row is measured by the same steps as in one pass over
// the partition.
template <class Measure, class Done>
auto nearest_of_blocks(size_t rows, size_t k, std::optional<float> cutoff,
                       const storage::VectorStorageInterface& storage, Measure measure, Done done) {
  constexpr size_t kBlock = 1024;
  float d[kBlock];
  const size_t m = std::min(rows, storage.len());
  Nearest nearest(k, cutoff);
  nearest.reserve(m);
  for (size_t first = 0; first < m; first += kBlock) {
    const size_t count = std::min(kBlock, m - first);
    measure(first, count, d, nearest.limit());
    nearest.offer(d, first, count);
  }
  return done(nearest.candidates());
}

// flat_search_with's steps for k > 0, the candidates handed to `done`.
template <class Done>
auto search_with(const storage::DistanceCalculatorInterface& calc, size_t k,
                 const storage::VectorStorageInterface& storage, const prefilter::IndexPrefilter& prefilter,
                 std::optional<float> cutoff, Done done)
    -> decltype(done(std::declval<std::vector<graph::Neighbor>&>())) {
  size_t n = storage.len();
  if (prefilter.filters_nothing()) {
    const std::vector<float> all = calc.distance_all();
    const size_t m = std::min(all.size(), n);
    Nearest nearest(k, cutoff);
    nearest.reserve(m);
    nearest.offer(all.data(), 0, m);
    return done(nearest.candidates());
  }
  // Keys above this are farther than the cutoff.
  const int32_t last = cutoff ? graph::total_order_key(*cutoff) : std::numeric_limits<int32_t>::max();
  auto mask = prefilter.mask();
  if (!mask) return pv::Err(Error::internal("the prefilter has no mask"));
  std::vector<graph::Neighbor> candidates;
  for (size_t p = 0; p < n; ++p) {
    uint64_t id = PV_TRY(storage.row_id(uint32_t(p)));
    if (!vexil_core::utils::mask::row_id_mask_selected(*mask, id)) continue;
    const float d = PV_TRY(calc.distance(uint32_t(p)));
    if (graph::total_order_key(d) > last) continue;
    candidates.push_back({uint32_t(p), d});
  }
  return done(candidates);
}

// flat_search's steps, the candidates handed to `done`.
template <class Done>
auto search_then(const col::Array& query, size_t k, const storage::VectorStorageInterface& storage,
                 const prefilter::IndexPrefilter& prefilter, std::optional<float> cutoff, std::span<const float> heads,
                 Done done) -> decltype(done(std::declval<std::vector<graph::Neighbor>&>())) {
  if (k > 0 && prefilter.filters_nothing()) {
    if (auto rows = rows_for(query, storage)) {
      if (rows->head && heads.size() == rows->rows * rows->head) rows->heads = heads.data();
      // Under L2 too, rows past the nearest kept so far (or the cutoff) need
      // only their first values read.
      const float tail = rows->head ? vexil_linalg::distance::l2_norm(
                                          std::span<const float>(rows->query + rows->head, rows->dim - rows->head))
                                    : 0.0f;
      return nearest_of_blocks(
          rows->rows, k, cutoff, storage,
          [&](size_t first, size_t count, float* d, std::optional<float> limit) {
            if (limit)
              rows->measure_within(tail, first, count, *limit, d);
            else
              rows->kernel(rows->query, rows->row(uint32_t(first)), rows->dim, count, d);
          },
          done);
    }
    // Cosine rows keep their roots: one dot product a row.
    const auto* flat = dynamic_cast<const storage::FlatFloatStorage*>(&storage);
    const auto* q = col::as_primitive<col::Float32Type>(query);
    if (auto rows = flat ? flat->cosine_rows() : std::nullopt; rows && q && size_t(q->len()) == rows->dim) {
      if (rows->head && heads.size() == rows->rows * rows->head) rows->heads = heads.data();
      // Rows past the nearest kept so far (or the cutoff) need only their
      // first values read.
      const float* x = q->values().data();
      const float norm = vexil_linalg::distance::l2_norm(q->values());
      const float tail = rows->head ? vexil_linalg::distance::l2_norm(q->values().subspan(rows->head)) : 0.0f;
      return nearest_of_blocks(
          rows->rows, k, cutoff, storage,
          [&](size_t first, size_t count, float* d, std::optional<float> limit) {
            if (limit)
              rows->measure_within(x, norm, tail, first, count, *limit, d);
            else
              rows->measure(x, norm, first, count, d);
          },
          done);
    }
  }
  auto calc = PV_TRY(storage.distance_calculator(query));
  if (k == 0) return done(std::nullopt);
  return search_with(*calc, k, storage, prefilter, cutoff, done);
}

}  // namespace

Result<col::RecordBatch> flat_search(const col::Array& query, size_t k, const storage::VectorStorageInterface& storage,
                                     const prefilter::IndexPrefilter& prefilter, std::optional<float> cutoff,
                                     std::span<const float> heads) {
  return search_then(query, k, storage, prefilter, cutoff, heads, BatchOf{k, storage});
}

Result<col::RecordBatch> flat_search_with(const storage::DistanceCalculatorInterface& calc, size_t k,
                                          const storage::VectorStorageInterface& storage,
                                          const prefilter::IndexPrefilter& prefilter, std::optional<float> cutoff) {
  if (k == 0) return col::RecordBatch::new_empty(flat::distance_schema());
  return search_with(calc, k, storage, prefilter, cutoff, BatchOf{k, storage});
}

Status flat_search_into(const col::Array& query, size_t k, const storage::VectorStorageInterface& storage,
                        const prefilter::IndexPrefilter& prefilter, std::optional<float> cutoff,
                        std::span<const float> heads, JoinedNearest& into) {
  return search_then(query, k, storage, prefilter, cutoff, heads, AppendTo{k, storage, into});
}

Status flat_search_with_into(const storage::DistanceCalculatorInterface& calc, size_t k,
                             const storage::VectorStorageInterface& storage, const prefilter::IndexPrefilter& prefilter,
                             std::optional<float> cutoff, JoinedNearest& into) {
  if (k == 0) return {};
  return search_with(calc, k, storage, prefilter, cutoff, AppendTo{k, storage, into});
}

}  // namespace vexil_index::vector::flat::index
