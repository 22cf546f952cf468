/*
 * Measures distances from a query to vectors stored back to back in one array, and builds the
 * storages that own those vectors. A storage checks and takes its two columns from a batch, and
 * the Float32 one then derives per-row roots and tail norms once and keeps row views that point
 * into them. Calculators copy the query but borrow the storage's values and roots, so the storage
 * has to stay alive while they are used. The bounded scans of both row views share one block loop,
 * which reads the first values of each row and measures in full only where these cannot rule the
 * row out.
 */
#include "vexil_index/vector/flat/storage.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vexil_linalg/distance/kernels.h"
#include "vexil_linalg/internal/kernel_table.h"

namespace vexil_index::vector::flat::storage {

namespace ld = vexil_linalg::distance;
using vector::storage::position_error;

// Declared ahead because rows() calls it before its definition further down.
decltype(FloatRows::kernel) row_kernel(DistanceType dt);

template <class T>
FlatDistanceCalculator<T>::FlatDistanceCalculator(std::vector<T> query, std::span<const T> values, size_t dim,
                                                  DistanceType dt, const float* roots)
    : query_(std::move(query)), values_(values), dim_(dim), dt_(dt), roots_(roots) {
  if constexpr (std::is_same_v<T, float>) {
    // Read from the member, since the parameter has already been moved from. Only Cosine needs the
    // norm, and taking it here spares every later measure the work; under other measures it stays
    // 0.
    if (dt_ == DistanceType::Cosine) query_norm_ = ld::l2_norm(std::span<const float>(query_));
  }
}

template <class T>
Result<float> FlatDistanceCalculator<T>::distance(uint32_t p) const {
  // The dim_ test comes first so that the division never has a zero divisor, in the condition or
  // in the error. With 12 values and dim_ 4 there are 3 rows, so position 3 is refused.
  if (dim_ == 0 || p >= values_.size() / dim_) return pv::Err(position_error(p, dim_ ? values_.size() / dim_ : 0));
  float out = 0;
  measure(p, std::span<float>(&out, 1));
  return out;
}

template <class T>
std::vector<float> FlatDistanceCalculator<T>::distance_all() const {
  if (dim_ == 0) return {};
  std::vector<float> out(values_.size() / dim_);
  measure(0, out);
  return out;
}

template <class T>
std::optional<FloatRows> FlatDistanceCalculator<T>::rows() const requires std::is_same_v<T, float> {
  auto kernel = row_kernel(dt_);
  // row_kernel returns null for Cosine and Hamming, which ends here as nullopt. The view returned
  // points at this calculator's query_ and at the borrowed values, so it is valid only as long as
  // both. It carries no tails, so its measure_within measures every row.
  if (!kernel || dim_ == 0) return std::nullopt;
  return FloatRows{query_.data(), values_.data(), dim_, values_.size() / dim_, kernel};
}

template <class T>
void FlatDistanceCalculator<T>::prefetch(uint32_t p) const {
  // A prefetch is only a hint, so a position out of range is ignored rather than reported.
  if (dim_ == 0 || p >= values_.size() / dim_) return;
  const char* start = reinterpret_cast<const char*>(values_.data() + size_t(p) * dim_);
  // One read hint for each 64 bytes of the row: 100 floats are 400 bytes, giving offsets 0 to 384,
  // seven hints.
  for (size_t off = 0; off < dim_ * sizeof(T); off += 64) __builtin_prefetch(start + off, 0, 3);
}

template <class T>
void FlatDistanceCalculator<T>::measure(size_t first, std::span<float> out) const {
  // No range check is made here: distance() has checked its position and distance_all() sizes
  // `out` from the row count. A range beyond the values would make subspan undefined.
  const auto rows = values_.subspan(first * dim_, out.size() * dim_);
  if constexpr (std::is_same_v<T, uint8_t>) {
    // dt_ plays no part for bytes; the element type alone selects Hamming.
    for (size_t i = 0; i < out.size(); ++i) out[i] = ld::hamming_distance(query_, rows.subspan(i * dim_, dim_));
  } else {
    vexil_linalg::Status st;
    switch (dt_) {
      case DistanceType::L2:
        // Summed in the pair kernel's order for every dimension: the
        // straight-line row kernels of dimensions 8 and 16 add in another
        // order and would give other last bits.
        vexil_linalg::internal::kernels().l2_rows_pair_f32(query_.data(), rows.data(), dim_, out.size(), out.data());
        break;
      case DistanceType::Dot:
        st = ld::dot_distances_into(query_, rows, dim_, out);
        break;
      // Everything but L2 and Dot lands here and reads roots_, which must then hold one root per
      // row. FlatFloatStorage refuses Hamming before it makes a calculator, so that type does not
      // arrive from there.
      default:
        CosineRows{values_.data(), roots_, dim_, values_.size() / dim_}.measure(query_.data(), query_norm_, first,
                                                                                out.size(), out.data());
    }
    (void)st;
  }
}

template class FlatDistanceCalculator<float>;
template class FlatDistanceCalculator<uint8_t>;

void CosineRows::measure(const float* q, float q_norm, size_t first, size_t count, float* out) const {
  // Values and roots are shifted to row `first`, while `out` is not: out[0] belongs to row
  // `first`, not to row 0.
  vexil_linalg::internal::kernels().cosine_rows_rooted_f32(q, values + first * dim, roots + first, dim, count, q_norm,
                                                           out);
  // A second pass over the results, so that a row's norm is computed only where the kernel gave a
  // NaN.
  for (size_t i = 0; i < count; ++i) {
    if (!std::isnan(out[i])) continue;
    const float norm = ld::l2_norm(std::span<const float>(values + (first + i) * dim, dim));
    // Only a zero norm turns the NaN into 1.0. A NaN with another cause, such as a NaN among the
    // row's values, fails both comparisons and stays.
    if (q_norm == 0.0f || norm == 0.0f) out[i] = 1.0f;
  }
}

// The integer divisions round down to a multiple of 16: dim 100 gives 25, then 1 block, so 16; dim
// 128 gives 32; dim 768 gives 192. The result is at most a quarter of dim, so a tail is left
// whenever the head is not 0.
size_t bound_head(size_t dim) { return dim < 64 ? 0 : dim / 4 / 16 * 16; }

namespace {

// Room for the rounding of every sum and product in a bound made from a
// row's first values and in the distance it bounds: each is within dim + 4
// units in the last place of the terms it adds, taken eight times over.
float bound_room(size_t dim) { return float(8 * (dim + 4)) * 0x1p-24f; }

// Rows first .. first + count of a search that keeps only the rows whose
// distance is not greater than `bound`, a block at a time: `heads(start, n,
// d)` writes what a row's first values give, `least(start, n, d, lows)`
// turns those of rows start .. start + n into the rows' distances from
// below (NaN where it bounds nothing). A row
// whose least distance is greater than the bound keeps it; the others are
// measured by `measure(start, n, d)`, one at a time, or the block whole
// where more than a quarter of its rows are left. The block's first rows
// are looked at first: where more than a quarter of them are left, the
// block is measured whole at once, without reading the heads of the rest
// (a loose bound, as a search's first rows meet, passes over few rows).
template <class Heads, class Least, class Measure>
void measure_past_bound(size_t first, size_t count, float bound, float* out, Heads heads, Least least,
                        Measure measure) {
  const auto& k = vexil_linalg::internal::kernels();
  constexpr size_t kBlock = 1024;
  constexpr size_t kProbe = 64;
  // Positions in this list count from the start of the block, not from row 0 or from `first`.
  uint32_t within[kBlock];
  float lows[kBlock];
  for (size_t start = first; start < first + count; start += kBlock) {
    const size_t n = std::min(kBlock, first + count - start);
    // The callbacks get absolute row numbers, while `out` starts at row `first`; d lines the two
    // up for this block.
    float* d = out + (start - first);
    size_t kept = 0;
    // Rows from..to of the block against the bound, those left listed. The
    // least distances are made in a loop of their own (no branch, so it runs
    // on whole vectors), then sorted by the kernel of the machine's vectors.
    auto sift = [&](size_t from, size_t to) {
      // d serves as scratch space first: it receives the head values, from which lows is made.
      // After the sift nothing writes the entry of a row that was passed over, so d must hold its
      // least distance by then.
      heads(start + from, to - from, d + from);
      least(start + from, to - from, d + from, lows + from);
      // Appending at within + kept, with `from` as the base of the positions, lets the probe and
      // the rest of the block share one list in row order.
      kept += k.rows_not_past_f32(lows + from, d + from, to - from, bound, uint32_t(from), within + kept);
    };
    const size_t probe = std::min(kProbe, n);
    sift(0, probe);
    // Multiplying avoids a rounded quarter: of 64 probed rows, 16 left lets the scan go on and 17
    // left measures the whole block. That call overwrites all of d, including the least distances
    // already put there.
    if (kept * 4 > probe) {
      measure(start, n, d);
      continue;
    }
    // A block of 64 rows or fewer has been sifted completely by the probe.
    if (probe < n) sift(probe, n);
    // In a full block of 1024, 257 rows left are enough to measure it whole; up to 256 are
    // measured singly below.
    if (kept * 4 > n) {
      measure(start, n, d);
      continue;
    }
    for (size_t j = 0; j < kept; ++j) measure(start + within[j], 1, d + within[j]);
  }
}

}  // namespace

void CosineRows::measure_within(const float* q, float q_norm, float q_tail, size_t first, size_t count, float bound,
                                float* out) const {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The comparisons are negated so that a NaN norm also takes the full measure, as do a zero or
  // infinite query norm, an infinite tail norm and a NaN bound: no usable bound can be made from
  // them. A bound of positive infinity goes on, and no least distance can be greater than it.
  if (head == 0 || !tails || !(q_norm > 0.0f && q_norm < kInf) || !(q_tail < kInf) || std::isnan(bound)) {
    measure(q, q_norm, first, count, out);
    return;
  }
  // Example with a query and a row of length 1: a head dot product of 0.2, q_tail 0.6 and a tail
  // of 0.5 allow a full dot product of at most 0.2 + 0.3 = 0.5. The distance is then at least 0.5,
  // less the room, and a bound of 0.4 passes over the row.
  const float room = bound_room(dim);
  measure_past_bound(
      first, count, bound, out,
      [&](size_t start, size_t n, float* d) {
        // The stride is the difference between the two calls: packed heads lie `head` values
        // apart, heads read inside the rows lie `dim` apart. `start` is an absolute row number, so
        // `heads` must begin with row 0 even when the scan starts later.
        if (heads)
          vexil_linalg::internal::kernels().head_dots_f32(q, heads + start * head, head, head, n, d);
        else
          vexil_linalg::internal::kernels().head_dots_f32(q, values + start * dim, dim, head, n, d);
      },
      [&](size_t start, size_t n, const float* dots, float* lows) {
        // The dot product is at most dot + q_tail * tail + the rounding's
        // room; the distance falls as it grows. A row without a usable root
        // bounds nothing (NaN).
        vexil_linalg::internal::kernels().cosine_least_f32(dots, roots + start, tails + start, n, q_norm, q_tail, room,
                                                           lows);
      },
      [&](size_t start, size_t n, float* d) { measure(q, q_norm, start, n, d); });
}

void FloatRows::measure_within(float q_tail, size_t first, size_t count, float bound, float* out) const {
  // `query` must be set before this call, as the view kept by a storage has it null. Storages set
  // tails only under L2, so their Dot rows take this branch; the bound below holds for squared
  // differences alone.
  if (head == 0 || !tails || !(q_tail < std::numeric_limits<float>::infinity()) || std::isnan(bound)) {
    kernel(query, row(uint32_t(first)), dim, count, out);
    return;
  }
  // Example: a head sum of 3, q_tail 5 and a row tail of 2 give at least 3 + (5 - 2)^2 = 12, less
  // the room. A bound of 10 passes over the row, a bound of 20 has it measured.
  const float room = bound_room(dim);
  measure_past_bound(
      first, count, bound, out,
      [&](size_t start, size_t n, float* d) {
        if (heads)
          vexil_linalg::internal::kernels().head_l2_f32(query, heads + start * head, head, head, n, d);
        else
          vexil_linalg::internal::kernels().head_l2_f32(query, row(uint32_t(start)), dim, head, n, d);
      },
      [&](size_t start, size_t n, const float* h, float* lows) {
        // The tail adds at least the square of the difference of the norms
        // (NaN from a row whose values are not all numbers).
        vexil_linalg::internal::kernels().l2_least_f32(h, tails + start, n, q_tail, room, lows);
      },
      [&](size_t start, size_t n, float* d) { kernel(query, row(uint32_t(start)), dim, n, d); });
}

std::vector<float> bounded_heads(const VectorStorageInterface& storage) {
  const auto* flat = dynamic_cast<const FlatFloatStorage*>(&storage);
  if (!flat) return {};
  const float* values = nullptr;
  size_t dim = 0, head = 0, rows = 0;
  // At most one of the two views carries tails: the cosine view under Cosine, the float view under
  // L2. Under Dot the float view exists without tails, so head stays 0 and the result is empty.
  if (const auto& cosine = flat->cosine_rows(); cosine && cosine->tails)
    values = cosine->values, dim = cosine->dim, head = cosine->head, rows = cosine->rows;
  else if (const auto& l2 = flat->float_rows(); l2 && l2->tails)
    values = l2->values, dim = l2->dim, head = l2->head, rows = l2->rows;
  if (head == 0) return {};
  // Row r's head goes to r * head, the spacing measure_within expects. With 1000 rows of dim 128
  // and head 32 that is 32,000 floats in one run, in place of pieces spread over 128,000. The
  // caller owns the copy and must keep it alive while a view's `heads` points into it.
  std::vector<float> heads(rows * head);
  for (size_t r = 0; r < rows; ++r) std::copy_n(values + r * dim, head, heads.data() + r * head);
  return heads;
}

decltype(FloatRows::kernel) row_kernel(DistanceType dt) {
  const auto& k = vexil_linalg::internal::kernels();
  // The same pair kernel that FlatDistanceCalculator::measure uses for L2; another one here could
  // differ from distance() in the last bits.
  if (dt == DistanceType::L2) return k.l2_rows_pair_f32;
  if (dt == DistanceType::Dot) return k.dot_rows_f32;
  return nullptr;
}

std::optional<FloatRows> float_rows_of(const DistanceCalculatorInterface& calc) {
  // The cast yields null for every other calculator, the byte one included.
  auto* f = dynamic_cast<const FlatDistanceCalculator<float>*>(&calc);
  return f ? f->rows() : std::nullopt;
}

namespace {

// The items of the visible lists, read in place from the whole item array
// (no slice of it made for each search).
std::span<const float> float_values(const col::FixedSizeListArray& v) {
  const auto all = typed_values<col::Float32Type>(*v.values());
  // The offset counts lists, not items: offset 2, width 4 and 3 lists select items 8 to 19.
  const size_t width = size_t(v.value_length()), first = size_t(v.offset()) * width, count = v.len() * width;
  // Subtracting after the first test avoids an overflow of first + count. An item array too short
  // for its lists yields an empty span, which later code sees as no rows.
  if (first > all.size() || count > all.size() - first) return {};
  return all.subspan(first, count);
}

}  // namespace

// Checks the columns' names and outer types for both storages. The item type of the lists is not
// checked here; distance_calculator reports a mismatch when a query arrives.
Result<FlatStorageBase::Columns> FlatStorageBase::columns_of(const col::RecordBatch& batch) {
  auto ids = batch.column_by_name(kRowIdColumn);
  if (!ids) return pv::Err(Error::schema("column _rowid not found"));
  auto ids64 = col::downcast<col::UInt64Array>(ids);
  if (!ids64 || ids->type().id() != col::TypeId::UInt64)
    return pv::Err(Error::schema("column _rowid is not UInt64 but " + type_name(ids->type())));
  auto flat = batch.column_by_name(kFlatColumn);
  if (!flat) return pv::Err(Error::schema("column flat not found"));
  auto list = col::downcast<col::FixedSizeListArray>(flat);
  if (!list) return pv::Err(Error::schema("column flat is not a fixed size list but " + type_name(flat->type())));
  return Columns{std::move(ids64), std::move(list)};
}

Result<uint64_t> FlatStorageBase::row_id(uint32_t position) const {
  if (position >= ids_.size()) return pv::Err(position_error(position, uint64_t(ids_.size())));
  return ids_[position];
}

std::vector<uint64_t> FlatStorageBase::row_ids() const { return {ids_.begin(), ids_.end()}; }

// ---- FlatFloatStorage ----

Result<std::shared_ptr<const FlatFloatStorage>> FlatFloatStorage::from_batch(const col::RecordBatch& batch,
                                                                             DistanceType distance_type) {
  auto c = PV_TRY(columns_of(batch));
  // The constructor is not public, so make_shared could not call it. keep_norms changes the object
  // and therefore runs before it is shared as const.
  auto* storage = new FlatFloatStorage(batch, distance_type, std::move(c.row_ids), std::move(c.vectors));
  storage->keep_norms();
  return std::shared_ptr<const FlatFloatStorage>(storage);
}

void FlatFloatStorage::keep_norms() {
  const bool cosine = distance_type_ == DistanceType::Cosine;
  // Dot over Float32 needs rows but no norms. Hamming, or items of another type, leaves both views
  // empty.
  if ((!cosine && distance_type_ != DistanceType::L2) || vectors_->item_field()->type().id() != col::TypeId::Float32) {
    float_rows_ = make_float_rows();
    return;
  }
  const size_t dim = size_t(vectors_->value_length());
  // Also keeps the divisions below from a zero divisor; both views stay nullopt.
  if (dim == 0) return;
  const auto values = float_values(*vectors_);
  if (cosine) {
    roots_.resize(values.size() / dim);
    (void)ld::cosine_roots_into(values, dim, roots_);
  }
  // With dim 128 the head is 32 and each tail norm covers the last 96 values. Rows under 64 values
  // get no tails, and their scans measure every row.
  if (const size_t head = bound_head(dim)) {
    tails_.resize(values.size() / dim);
    for (size_t r = 0; r < tails_.size(); ++r) tails_[r] = ld::l2_norm(values.subspan(r * dim + head, dim - head));
  }
  // The views come last because they hold pointers into roots_ and tails_: resizing either vector
  // afterwards would leave them dangling. Only one of the two is filled, by distance type.
  float_rows_ = make_float_rows();
  cosine_rows_ = make_cosine_rows();
}

std::optional<CosineRows> FlatFloatStorage::make_cosine_rows() const {
  const size_t dim = size_t(vectors_->value_length());
  if (distance_type_ != DistanceType::Cosine || dim == 0 || vectors_->item_field()->type().id() != col::TypeId::Float32)
    return std::nullopt;
  const auto values = float_values(*vectors_);
  // Roots that do not match the row count, for instance because none were taken, must not be read
  // by a scan.
  if (roots_.size() != values.size() / dim) return std::nullopt;
  // Tails and head are set together or not at all, since measure_within needs both.
  const bool tails = !tails_.empty() && tails_.size() == roots_.size();
  return CosineRows{
      values.data(), roots_.data(), dim, roots_.size(), tails ? tails_.data() : nullptr, tails ? bound_head(dim) : 0};
}

std::shared_ptr<const FlatFloatStorage> FlatFloatStorage::from_vectors(
    std::shared_ptr<const col::FixedSizeListArray> vectors, DistanceType distance_type) {
  std::vector<uint64_t> ids(size_t(vectors->len()));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  auto id_array = array_from_vector<col::UInt64Type>(std::move(ids));
  auto schema = col::Schema::make({col::Field::make(std::string(kRowIdColumn), col::DataType::uint64(), true),
                                   col::Field::make(std::string(kFlatColumn), vectors->type(), true)});
  auto batch = col::RecordBatch::new_unchecked(schema, {id_array, vectors}, vectors->len());
  // `vectors` is moved only here because the schema and the batch above still read it. Batch and
  // storage share the same arrays.
  auto* storage = new FlatFloatStorage(std::move(batch), distance_type, std::move(id_array), std::move(vectors));
  storage->keep_norms();
  return std::shared_ptr<const FlatFloatStorage>(storage);
}

Result<std::shared_ptr<const VectorStorageInterface>> FlatFloatStorage::from_batch_like(
    const col::RecordBatch& batch, DistanceType distance_type) const {
  return std::shared_ptr<const VectorStorageInterface>(PV_TRY(from_batch(batch, distance_type)));
}

Result<std::unique_ptr<DistanceCalculatorInterface>> FlatFloatStorage::distance_calculator(
    const col::Array& query) const {
  if (distance_type_ == DistanceType::Hamming)
    return pv::Err(Error::not_supported(pv::BoxError::msg("not yet implemented")));
  auto* q = col::as_primitive<col::Float32Type>(query);
  if (!q) return pv::Err(Error::index("FlatFloatStorage: the query is " + type_name(query.type()) + ", not Float32"));
  if (vectors_->item_field()->type().id() != col::TypeId::Float32)
    return pv::Err(Error::index("FlatFloatStorage: the stored vectors are " +
                                type_name(vectors_->item_field()->type()) + ", not Float32"));
  const size_t dim = size_t(vectors_->value_length());
  // The kernels read dim values from the query without checking its length, so a shorter one must
  // be stopped here.
  if (size_t(q->len()) != dim)
    return pv::Err(Error::index("FlatFloatStorage: the query has " + std::to_string(q->len()) +
                                " values, the vectors " + std::to_string(dim)));
  auto v = q->values();
  // The query is copied, so its array may go once this returns; values and roots remain the
  // storage's.
  return std::unique_ptr<DistanceCalculatorInterface>(std::make_unique<FlatDistanceCalculator<float>>(
      std::vector<float>(v.begin(), v.end()), float_values(*vectors_), dim, distance_type_, roots_.data()));
}

std::optional<FloatRows> FlatFloatStorage::make_float_rows() const {
  if (vectors_->item_field()->type().id() != col::TypeId::Float32) return std::nullopt;
  auto kernel = row_kernel(distance_type_);
  size_t dim = size_t(vectors_->value_length());
  if (!kernel || dim == 0) return std::nullopt;
  auto values = float_values(*vectors_);
  FloatRows rows{nullptr, values.data(), dim, values.size() / dim, kernel};
  // Without matching tails the view keeps head 0 and is measured in full.
  if (distance_type_ == DistanceType::L2 && !tails_.empty() && tails_.size() == rows.rows) {
    rows.tails = tails_.data();
    rows.head = bound_head(dim);
  }
  return rows;
}

Result<std::unique_ptr<DistanceCalculatorInterface>> FlatFloatStorage::distance_calculator_from_id(
    uint32_t position) const {
  if (position >= len()) return pv::Err(position_error(position, len()));
  // Hamming and other item types skip this shortcut and go through distance_calculator, which
  // returns the fitting error.
  if (distance_type_ != DistanceType::Hamming && vectors_->item_field()->type().id() == col::TypeId::Float32) {
    // The stored row itself is the query: no array made for it.
    const size_t dim = size_t(vectors_->value_length());
    auto values = float_values(*vectors_);
    auto row = values.subspan(size_t(position) * dim, dim);
    return std::unique_ptr<DistanceCalculatorInterface>(std::make_unique<FlatDistanceCalculator<float>>(
        std::vector<float>(row.begin(), row.end()), values, dim, distance_type_, roots_.data()));
  }
  return distance_calculator(*vectors_->value(position));
}

Result<float> FlatFloatStorage::distance_between(uint32_t a, uint32_t b) const {
  if (vectors_->item_field()->type().id() != col::TypeId::Float32)
    return pv::Err(Error::not_supported(pv::BoxError::msg("not implemented")));
  // b is checked before the calculator is made, which copies row a on every call; a is checked
  // inside distance_calculator_from_id. For many distances from one row, a single calculator saves
  // those copies.
  if (b >= len()) return pv::Err(position_error(b, len()));
  auto calc = PV_TRY(distance_calculator_from_id(a));
  return calc->distance(b);
}

// ---- FlatBinStorage ----

Result<std::shared_ptr<const FlatBinStorage>> FlatBinStorage::from_batch(const col::RecordBatch& batch,
                                                                         DistanceType distance_type) {
  auto c = PV_TRY(columns_of(batch));
  // Nothing is derived from the rows here, so no step follows construction as it does for Float32.
  return std::shared_ptr<const FlatBinStorage>(
      new FlatBinStorage(batch, distance_type, std::move(c.row_ids), std::move(c.vectors)));
}

Result<std::shared_ptr<const VectorStorageInterface>> FlatBinStorage::from_batch_like(
    const col::RecordBatch& batch, DistanceType distance_type) const {
  return std::shared_ptr<const VectorStorageInterface>(PV_TRY(from_batch(batch, distance_type)));
}

Result<std::unique_ptr<DistanceCalculatorInterface>> FlatBinStorage::distance_calculator(
    const col::Array& query) const {
  auto* q = col::as_primitive<col::UInt8Type>(query);
  if (!q) return pv::Err(Error::index("FlatBinStorage: the query is " + type_name(query.type()) + ", not UInt8"));
  if (vectors_->item_field()->type().id() != col::TypeId::UInt8)
    return pv::Err(Error::index("FlatBinStorage: the stored vectors are " + type_name(vectors_->item_field()->type()) +
                                ", not UInt8"));
  const size_t dim = size_t(vectors_->value_length());
  // Lengths are counted in bytes: vectors of 128 bits have dim 16 and need a query of 16 values.
  if (size_t(q->len()) != dim)
    return pv::Err(Error::index("FlatBinStorage: the query has " + std::to_string(q->len()) + " bytes, the vectors " +
                                std::to_string(dim)));
  auto v = q->values();
  return std::unique_ptr<DistanceCalculatorInterface>(std::make_unique<FlatDistanceCalculator<uint8_t>>(
      std::vector<uint8_t>(v.begin(), v.end()), typed_values<col::UInt8Type>(*vectors_->visible_values()), dim,
      DistanceType::Hamming));
}

Result<std::shared_ptr<const FlatFloatStorage>> flat_float_storage_from_batch(const col::RecordBatch& batch,
                                                                              DistanceType distance_type) {
  return FlatFloatStorage::from_batch(batch, distance_type);
}
Result<std::shared_ptr<const FlatBinStorage>> flat_bin_storage_from_batch(const col::RecordBatch& batch,
                                                                          DistanceType distance_type) {
  return FlatBinStorage::from_batch(batch, distance_type);
}

}  // namespace vexil_index::vector::flat::storage
