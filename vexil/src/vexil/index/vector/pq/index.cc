#include "vexil/index/vector/pq/index.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>

#include "pv/columnar/cast.h"
#include "pv/columnar/compute.h"
#include "pv/json/value.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil/index/vector/builder/pairs.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_index/vector/flat/search.h"
#include "vexil_index/vector/pq/distance.h"
#include "vexil_index/vector/utils.h"
#include "vexil_linalg/distance/kernels.h"

namespace vexil::index::vector::pq {

namespace col = pv::columnar;
using pv::runtime::Task;
using vexil_core::Error;
using vexil_core::Result;

namespace {

Error corrupt(const std::string& path, std::string what) {
  return Error::corrupt_file(path, vexil_core::error::box_text(std::move(what)));
}

using vexil_index::vector::utils::transpose_sized;

// The k nearest of `distances` (NaN last; equal distances and NaNs in row
// order), as the result batch. A heap of the k nearest so far, its farthest
// on top; once it is full with a number on top, a row enters only if it is
// nearer than that number (an equal one comes later, a NaN last), so most
// rows are turned away by one comparison. Until then rows farther than
// `cutoff` (IEEE total order) are turned away: the caller has k nearer ones.
Result<col::RecordBatch> top_k(std::span<const float> distances, const std::vector<uint64_t>& ids, size_t k,
                               std::optional<float> cutoff) {
  auto less = [&](uint32_t a, uint32_t b) {
    const float x = distances[a], y = distances[b];
    const bool nx = std::isnan(x), ny = std::isnan(y);
    if (nx || ny) return nx == ny ? a < b : ny;
    return x < y || (x == y && a < b);
  };
  const size_t n = distances.size();
  std::vector<uint32_t> heap;
  heap.reserve(std::min(k, n));
  float bound = 0;
  bool bounded = false;
  const int32_t last = cutoff ? vv::graph::total_order_key(*cutoff) : 0;
  for (uint32_t j = 0; j < n && k > 0; ++j) {
    if (bounded) {
      // The rows the bound turns away, in blocks of their own.
      const float b = bound;
      j = uint32_t(vexil_linalg::distance::first_entering(distances, j, b, [b](float d) { return d < b; }));
      if (j == n) break;
    } else if (cutoff) {
      // A distance greater than the cutoff is after it in the total order.
      j = uint32_t(vexil_linalg::distance::first_entering(
          distances, j, *cutoff, [last](float d) { return vv::graph::total_order_key(d) <= last; }));
      if (j == n) break;
    }
    if (heap.size() < k) {
      heap.push_back(j);
      std::push_heap(heap.begin(), heap.end(), less);
    } else if (less(j, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), less);
      heap.back() = j;
      std::push_heap(heap.begin(), heap.end(), less);
    } else {
      continue;
    }
    if (heap.size() == k) {
      bound = distances[heap.front()];
      bounded = !std::isnan(bound);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), less);
  const size_t keep = heap.size();
  std::vector<float> d(keep);
  std::vector<uint64_t> r(keep);
  for (size_t i = 0; i < keep; ++i) {
    d[i] = distances[heap[i]];
    r[i] = ids[heap[i]];
  }
  auto schema = vv::flat::distance_schema();
  auto batch = col::RecordBatch::try_new(
      schema, {col::Float32Array::from_values(std::move(d)), col::UInt64Array::from_values(std::move(r))});
  if (!batch) return pv::Err(Error::arrow(batch.error().display()));
  return std::move(batch).value();
}

}  // namespace

Result<std::shared_ptr<const vv::pq::storage::ProductQuantizationStorage>> build_pq_storage(
    LinalgDistance distance_type, std::shared_ptr<const col::UInt64Array> row_ids,
    std::vector<col::ArrayRef> code_arrays, const vv::pq::ProductQuantizer& pq) {
  auto codes = col::concat(code_arrays);
  if (!codes) return pv::Err(Error::arrow(codes.error().display()));
  code_arrays.clear();
  auto schema = col::Schema::make(
      {vexil_core::row_id_field(), col::Field::make(std::string(vv::kPqCodeColumn), codes.value()->type(), false)});
  auto batch = col::RecordBatch::try_new(schema, {col::ArrayRef(std::move(row_ids)), std::move(codes).value()});
  if (!batch) return pv::Err(Error::arrow(batch.error().display()));
  return vv::pq::storage::ProductQuantizationStorage::make(pq.codebook, batch.value(), pq.num_bits, pq.num_sub_vectors,
                                                           pq.dimension, distance_type,
                                                           /*transposed=*/false);
}

Result<std::shared_ptr<const PQIndex>> PQIndex::make(vv::pq::ProductQuantizer pq, LinalgDistance metric) {
  const uint64_t m = pq.num_sub_vectors;
  if (m == 0 || pq.dimension == 0 || pq.dimension % m != 0)
    return pv::Err(Error::index(fmt::format("PQ of dimension {} cannot have {} sub-vectors", pq.dimension, m)));
  if (pq.num_bits == 0 || pq.num_bits > 8)
    return pv::Err(Error::index(fmt::format("PQ codes of {} bits are not one byte", pq.num_bits)));
  const auto element = pq.codebook ? pq.codebook->item_field()->type().id() : col::TypeId::Null;
  if (!pq.codebook || pq.codebook->value_length() != int64_t(pq.dimension) ||
      pq.codebook->len() != (int64_t(1) << pq.num_bits) ||
      (element != col::TypeId::Float16 && element != col::TypeId::Float32 && element != col::TypeId::Float64)) {
    return pv::Err(Error::index(fmt::format("the PQ codebook must be {} rows of {} floating-point values",
                                            uint64_t(1) << pq.num_bits, pq.dimension)));
  }
  // A codebook trained over Float16 or Float64 vectors keeps its type in
  // the quantizer (and in every file written from it), and its query tables
  // are made in that type; the 32-bit form serves a codebook of 32-bit
  // floats.
  auto book32 = PV_TRY(float32_vectors(pq.codebook));
  std::shared_ptr<PQIndex> out(new PQIndex());
  out->book_ =
      vv::pq::storage::SharedCodebook::make(std::move(book32), pq.num_bits, pq.num_sub_vectors, pq.dimension, metric);
  out->pq_ = std::move(pq);
  out->metric_ = metric;
  return std::shared_ptr<const PQIndex>(std::move(out));
}

vexil_core::Status PQIndex::fill_rows(PQIndex& out, std::vector<uint8_t> row_major_codes,
                                      std::vector<uint64_t> row_ids) {
  const size_t m = size_t(out.pq_.num_sub_vectors);
  if (row_major_codes.size() != row_ids.size() * m)
    return pv::Err(Error::index(
        fmt::format("{} code bytes for {} rows of {} sub-vectors", row_major_codes.size(), row_ids.size(), m)));
  out.code_ = std::make_shared<const std::vector<uint8_t>>(transpose_sized(row_major_codes, row_ids.size(), m));
  out.row_ids_ = std::make_shared<const std::vector<uint64_t>>(std::move(row_ids));
  return {};
}

Result<std::shared_ptr<PQIndex>> PQIndex::with_rows(vv::pq::ProductQuantizer pq, LinalgDistance metric,
                                                    std::vector<uint8_t> row_major_codes,
                                                    std::vector<uint64_t> row_ids) {
  auto base = PV_TRY(make(std::move(pq), metric));
  std::shared_ptr<PQIndex> out(new PQIndex(*base));
  PV_TRY(fill_rows(*out, std::move(row_major_codes), std::move(row_ids)));
  return out;
}

std::string PQIndex::debug_text() const {
  return fmt::format("PQ(m={}, nbits={}, {})", pq_.num_sub_vectors, pq_.num_bits,
                     vexil_linalg::distance::display_name(metric_));
}

size_t PQIndex::memory_size() const {
  size_t n = sizeof(*this) + pq_.memory_size();
  if (code_) n += code_->capacity();
  if (row_ids_) n += row_ids_->capacity() * 8;
  if (residual_) n += (residual_->centroid.capacity() + residual_->terms.capacity()) * sizeof(float);
  return n;
}

Result<pv::json::Value> PQIndex::statistics() const {
  pv::json::Object o;
  o.emplace_back("index_type", pv::json::Value(std::string("PQ")));
  o.emplace_back("nbits", pv::json::Value(uint64_t(pq_.num_bits)));
  o.emplace_back("num_sub_vectors", pv::json::Value(uint64_t(pq_.num_sub_vectors)));
  o.emplace_back("dimension", pv::json::Value(uint64_t(pq_.dimension)));
  o.emplace_back("metric_type", pv::json::Value(std::string(vexil_linalg::distance::display_name(metric_))));
  return pv::json::Value(std::move(o));
}

std::vector<uint8_t> PQIndex::row_major_codes() const {
  if (!code_) return {};
  return transpose_sized(*code_, size_t(pq_.num_sub_vectors), num_rows());
}

Task<Result<LegacyVectorIndexRef>> PQIndex::load(std::shared_ptr<const vexil_io::ObjectReader> reader, uint64_t offset,
                                                 uint64_t length) const {
  const std::string path(reader->path().as_str());
  const uint64_t m = pq_.num_sub_vectors;
  auto size = co_await reader->size();
  if (!size) co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(size).error())));
  const uint64_t row_bytes = m + 8;
  // Byte counts that do not fit in 64 bits name no range of any file.
  if (length > (UINT64_MAX - offset) / row_bytes) {
    co_return pv::Err(corrupt(path, fmt::format("a partition of {} rows at byte {} runs past the {} bytes of the file",
                                                length, offset, size.value())));
  }
  std::vector<uint8_t> codes;
  std::vector<uint64_t> ids;
  if (length > 0) {
    const uint64_t code_end = offset + length * m, end = offset + length * row_bytes;
    pv::Bytes b;
    if (end <= size.value()) {
      // Codes and row ids are adjacent: one read serves both.
      auto r = co_await reader->read_range(size_t(offset), size_t(end));
      if (!r) co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(r).error())));
      b = std::move(r).value();
    } else {
      // A range past the end of the file: the codes are read, then the row
      // ids, and the read that fails answers with its own error.
      auto c = co_await reader->read_range(size_t(offset), size_t(code_end));
      if (!c) co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(c).error())));
      auto r = co_await reader->read_range(size_t(code_end), size_t(end));
      if (!r) co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(r).error())));
      std::vector<uint8_t> both(c.value().begin(), c.value().end());
      both.insert(both.end(), r.value().begin(), r.value().end());
      b = pv::Bytes::from_vector(std::move(both));
    }
    if (b.size() != length * row_bytes)
      co_return pv::Err(
          corrupt(path, fmt::format("read {} bytes of a {}-byte partition", b.size(), length * row_bytes)));
    codes.assign(b.data(), b.data() + length * m);
    ids.resize(size_t(length));
    const uint8_t* p = b.data() + length * m;
    for (size_t i = 0; i < ids.size(); ++i) {
      uint64_t v = 0;
      for (size_t k = 0; k < 8; ++k) v |= uint64_t(p[i * 8 + k]) << (8 * k);
      ids[i] = v;
    }
  }
  // The partition shares the index's quantizer and codebook forms.
  std::shared_ptr<PQIndex> loaded(new PQIndex(*this));
  auto filled = fill_rows(*loaded, std::move(codes), std::move(ids));
  if (!filled) co_return pv::Err(std::move(filled).error());
  co_return LegacyVectorIndexRef(std::move(loaded));
}

std::shared_ptr<const PQIndex> PQIndex::with_centroids(std::shared_ptr<const col::FixedSizeListArray> centroids) const {
  // The terms are of 32-bit floats: a codebook of another type measures
  // each residual in its own type instead.
  const bool residual_l2 = metric_ == LinalgDistance::L2 || metric_ == LinalgDistance::Cosine;
  if (!residual_l2 || !book_ || book_->columns.empty() || !centroids ||
      pq_.codebook->item_field()->type().id() != col::TypeId::Float32 ||
      uint64_t(centroids->value_length()) != pq_.dimension ||
      centroids->item_field()->type().id() != col::TypeId::Float32)
    return std::shared_ptr<const PQIndex>(new PQIndex(*this));
  std::shared_ptr<PQIndex> out(new PQIndex(*this));
  out->centroids_ = std::move(centroids);
  return out;
}

Result<std::shared_ptr<const vv::pq::distance::ResidualQuery>> PQIndex::residual_query(
    const col::Array& prepared) const {
  if (!centroids_) return std::shared_ptr<const vv::pq::distance::ResidualQuery>();
  auto* q = col::as_primitive<col::Float32Type>(prepared);
  if (!q || uint64_t(q->len()) != pq_.dimension)
    return pv::Err(Error::index(fmt::format("the query must be {} Float32 values", pq_.dimension)));
  auto terms = PV_TRY(vv::pq::distance::residual_query_terms(book_->columns, pq_.num_bits,
                                                              size_t(pq_.num_sub_vectors), q->values()));
  return std::make_shared<const vv::pq::distance::ResidualQuery>(std::move(terms));
}

Task<Result<LegacyVectorIndexRef>> PQIndex::load_for_partition(std::shared_ptr<const vexil_io::ObjectReader> reader,
                                                               uint64_t offset, uint64_t length,
                                                               uint64_t partition) const {
  auto loaded = co_await load(std::move(reader), offset, length);
  if (!loaded || !centroids_) co_return loaded;
  if (partition >= uint64_t(centroids_->len()))
    co_return pv::Err(Error::index(
        fmt::format("partition id {} is out of range of {} centroids", partition, centroids_->len())));
  std::shared_ptr<PQIndex> part(new PQIndex(*static_cast<const PQIndex*>(loaded.value().get())));
  const col::ArrayRef values = centroids_->visible_values();
  auto* f = col::as_primitive<col::Float32Type>(*values);
  const size_t dim = size_t(pq_.dimension);
  if (!f || size_t(f->len()) < (size_t(partition) + 1) * dim)
    co_return pv::Err(Error::index("the IVF centroids are not Float32 rows of the PQ's dimension"));
  auto centroid = f->values().subspan(size_t(partition) * dim, dim);
  auto terms = vv::pq::distance::residual_centroid_terms(book_->columns, pq_.num_bits, size_t(pq_.num_sub_vectors),
                                                          centroid);
  if (!terms) co_return pv::Err(std::move(terms).error());
  auto kept = std::make_shared<ResidualTerms>();
  kept->centroid.assign(centroid.begin(), centroid.end());
  kept->terms = std::move(terms).value();
  kept->finite = vv::pq::distance::all_finite(kept->terms);
  part->residual_ = std::move(kept);
  co_return LegacyVectorIndexRef(std::move(part));
}

namespace {

// A partition's terms of its residual tables and the query's share of them.
struct ResidualParts {
  const std::vector<float>* centroid = nullptr;
  const std::vector<float>* terms = nullptr;
  bool terms_finite = false;
  const vv::pq::distance::ResidualQuery* query = nullptr;
};

template <class Terms>
ResidualParts residual_parts(const std::shared_ptr<const Terms>& terms,
                             const std::shared_ptr<const vv::pq::distance::ResidualQuery>& query) {
  if (!terms || !query) return {};
  return ResidualParts{&terms->centroid, &terms->terms, terms->finite, query.get()};
}

// The distance of each row of `block` (codes held sub-vector-major) from
// the query's table.
Result<std::vector<float>> distances_of_table(std::span<const float> table, uint32_t num_bits, size_t m,
                                              std::span<const uint8_t> block, size_t rows, std::optional<float> cutoff) {
  if (num_bits == 8) {
    // Each row's entries added in sub-vector order, as the loop below.
    if (cutoff) return vv::pq::distance::distances_within(table, 8, m, block, *cutoff);
    return vv::pq::distance::distances_from_table(table, 8, m, block);
  }
  const size_t kc = size_t(1) << num_bits;
  std::vector<float> distances(rows, 0.0f);
  for (size_t j = 0; j < m; ++j) {
    const float* t = table.data() + j * kc;
    const uint8_t* col_codes = block.data() + j * rows;
    for (size_t i = 0; i < rows; ++i) distances[i] += t[col_codes[i] & (kc - 1)];
  }
  return distances;
}

// The query's table from a codebook of Float16 or Float64 values and a key
// of the same type.
template <class T>
Result<std::vector<float>> typed_table(const vv::pq::ProductQuantizer& pq, LinalgDistance metric,
                                       const col::Array& key) {
  auto book_values = vv::typed_values<T>(*pq.codebook->visible_values());
  auto q = vv::typed_values<T>(key);
  const size_t m = size_t(pq.num_sub_vectors);
  return metric == LinalgDistance::Dot ? vv::pq::distance::build_dot_distance_table(book_values, pq.num_bits, m, q)
                                       : vv::pq::distance::build_l2_distance_table(book_values, pq.num_bits, m, q);
}

Result<std::vector<float>> own_type_table(const vv::pq::ProductQuantizer& pq, LinalgDistance metric,
                                          const col::Array& key) {
  if (key.type().id() == col::TypeId::Float16) return typed_table<col::Float16Type>(pq, metric, key);
  return typed_table<col::Float64Type>(pq, metric, key);
}

// The k x refine nearest rows of one partition's codes: the codes (and row
// ids) the prefilter keeps, measured through the query's distance table.
// The codes and ids are read where they are; only a filtered subset is
// copied (callers of several threads share one partition's arrays, so the
// search takes no hold of them).
Result<col::RecordBatch> search_codes(const std::vector<uint8_t>& codes, const std::vector<uint64_t>& ids,
                                      const vv::pq::ProductQuantizer& pq, const vv::pq::storage::SharedCodebook* book,
                                      LinalgDistance metric, const col::Array& key, size_t limit,
                                      const vexil_index::prefilter::RowPrefilter& prefilter,
                                      const ResidualParts& residual, std::optional<float> cutoff) {
  const size_t n = ids.size();
  const size_t m = size_t(pq.num_sub_vectors);
  const std::vector<uint8_t>* c = &codes;
  const std::vector<uint64_t>* r = &ids;
  std::vector<uint8_t> kept_codes;
  std::vector<uint64_t> kept_ids;
  if (!prefilter.is_empty()) {
    if (n == 0) {
      PV_WARN(kPqTarget, "Filtering on empty PQ code array");
    } else {
      auto keep = prefilter.filter_row_ids(std::span<const uint64_t>(ids));
      kept_ids.resize(keep.size());
      kept_codes.resize(keep.size() * m);
      for (size_t i = 0; i < keep.size(); ++i) kept_ids[i] = ids[keep[i]];
      for (size_t j = 0; j < m; ++j)
        for (size_t i = 0; i < keep.size(); ++i) kept_codes[j * keep.size() + i] = codes[j * n + keep[i]];
      c = &kept_codes;
      r = &kept_ids;
    }
  }
  const size_t rows = r->size();
  // No codes, no distances to measure: whatever the key, nothing is near.
  if (rows == 0) return top_k({}, *r, limit, cutoff);
  // The quantizer's own refusal, as its distances to codes give it.
  if (metric == LinalgDistance::Hamming || pq.distance_type == LinalgDistance::Hamming)
    return pv::Err(vv::pq::unsupported_distance(LinalgDistance::Hamming));
  // A codebook of Float16 or Float64 values measures the key in its own
  // type, which the key must have. Against a codebook of 32-bit floats,
  // Float16 and Float64 keys are measured as 32-bit floats; a key of no
  // float values is refused.
  const col::DataType& book_type = pq.codebook->item_field()->type();
  if (book_type.id() != col::TypeId::Float32) {
    if (key.type() != book_type) return pv::Err(Error::index("unsupported data type: " + vv::type_name(key.type())));
    if (uint64_t(key.len()) != pq.dimension)
      return pv::Err(Error::index(fmt::format("the query must be {} {} values", pq.dimension, vv::type_name(book_type))));
    auto table = PV_TRY(own_type_table(pq, metric, key));
    const std::span<const uint8_t> block(c->data(), rows * m);
    return top_k(PV_TRY(distances_of_table(table, pq.num_bits, m, block, rows, cutoff)), *r, limit, cutoff);
  }
  col::ArrayRef widened;
  const col::Array* measured = &key;
  if (key.type().id() == col::TypeId::Float16 || key.type().id() == col::TypeId::Float64) {
    widened = VEXIL_TRY_ARROW(col::cast(key, col::DataType::float32()));
    measured = widened.get();
  }
  auto* q = col::as_primitive<col::Float32Type>(*measured);
  if (!q) return pv::Err(Error::index("unsupported data type: " + vv::type_name(key.type())));
  if (uint64_t(q->len()) != pq.dimension)
    return pv::Err(Error::index(fmt::format("the query must be {} Float32 values", pq.dimension)));
  // Residual codes (L2, Cosine) are measured by L2; Dot stays Dot. With a
  // cutoff, 8-bit rows already past it may be left partly summed (still
  // past it, so top_k turns them away as it would their whole sums).
  const std::span<const uint8_t> block(c->data(), rows * m);
  if (residual.query && pq.num_bits == 8) {
    // From the partition's and the query's terms (the key, the residual of
    // the same query, is not measured again), each row's entries added in
    // sub-vector order.
    auto distances = PV_TRY(vv::pq::distance::residual_distances(
        *residual.terms, residual.terms_finite, *residual.query, *residual.centroid, m, block, cutoff));
    return top_k(distances, *r, limit, cutoff);
  }
  // Every road writes the whole table, the residual one into storage that
  // is not cleared first.
  std::unique_ptr<float[]> written;
  std::vector<float> built;
  std::span<const float> table;
  if (residual.query) {
    const size_t len = residual.terms->size();
    written = std::make_unique_for_overwrite<float[]>(len);
    PV_TRY(vv::pq::distance::residual_table(*residual.terms, *residual.query, *residual.centroid, pq.num_bits, m,
                                            std::span<float>(written.get(), len)));
    table = std::span<const float>(written.get(), len);
  } else {
    Result<std::vector<float>> made = pv::Err(Error::internal("no table"));
    if (metric != LinalgDistance::Dot && book && !book->columns.empty()) {
      made = vv::pq::distance::build_l2_distance_table_by_columns(book->columns, pq.num_bits, m, q->values());
    } else {
      const col::ArrayRef values = book->codebook->visible_values();
      auto book_values = vv::typed_values<col::Float32Type>(*values);
      made = metric == LinalgDistance::Dot
                 ? vv::pq::distance::build_dot_distance_table<float>(book_values, pq.num_bits, m, q->values())
                 : vv::pq::distance::build_l2_distance_table<float>(book_values, pq.num_bits, m, q->values());
    }
    if (!made) return pv::Err(std::move(made).error());
    built = std::move(made).value();
    table = built;
  }
  return top_k(PV_TRY(distances_of_table(table, pq.num_bits, m, block, rows, cutoff)), *r, limit, cutoff);
}

}  // namespace

std::optional<Result<col::RecordBatch>> PQIndex::search_in_task(
    const LegacyQuery& query, const vexil_index::prefilter::RowPrefilter& prefilter) const {
  // The same search as `search`, under the same span.
  const auto span = pv::tracing::Span::make(pv::tracing::Level::debug, kPqTarget, "PQIndex::search");
  const auto entered = span.enter();
  if (!code_ || !row_ids_) return Result<col::RecordBatch>(pv::Err(Error::index("PQIndex::search: PQ is not initialized")));
  const size_t limit = query.k * query.refine_factor;
  return search_codes(*code_, *row_ids_, pq_, book_.get(), metric_, *query.key, limit, prefilter,
                      residual_parts(residual_, query.residual), query.cutoff);
}

size_t PQIndex::search_bytes() const {
  // The codes, and the query's table (a distance per code word of each
  // sub-vector) as the vectors it reads.
  return num_rows() * size_t(pq_.num_sub_vectors) + size_t(pq_.dimension) * (size_t(1) << pq_.num_bits) * sizeof(float);
}

// The wait for the prefilter and the scan of the codes run inside the
// search's span, the scan on the compute pool included.
Task<Result<col::RecordBatch>> PQIndex::search(LegacyQuery query, PrefilterRef prefilter) const {
  return pv::tracing::in_span(pv::tracing::Span::make(pv::tracing::Level::debug, kPqTarget, "PQIndex::search"),
                              search_steps(std::move(query), std::move(prefilter)));
}

Task<Result<col::RecordBatch>> PQIndex::search_steps(LegacyQuery query, PrefilterRef prefilter) const {
  if (!code_ || !row_ids_) co_return pv::Err(Error::index("PQIndex::search: PQ is not initialized"));
  auto ready = co_await prefilter->wait_for_ready();
  if (!ready) co_return pv::Err(std::move(ready).error());
  // The key as given: the scan measures it against the codebook.
  col::ArrayRef key = query.key;
  const size_t limit = query.k * query.refine_factor;
  auto codes = code_;
  auto ids = row_ids_;
  vv::pq::ProductQuantizer pq = pq_;
  auto book = book_;
  const LinalgDistance metric = metric_;
  auto terms = residual_;
  auto residual = query.residual;
  const std::optional<float> cutoff = query.cutoff;
  // The scan runs on the compute pool inside the search's span (none when
  // the search is not traced).
  auto span = pv::tracing::enabled(pv::tracing::Level::debug) ? pv::tracing::Span::current() : pv::tracing::Span();
  auto job = [codes, ids, pq, book, metric, key, limit, prefilter, terms, residual, cutoff,
              span]() -> Result<col::RecordBatch> {
    const auto entered = span.enter();
    return search_codes(*codes, *ids, pq, book.get(), metric, *key, limit, *prefilter, residual_parts(terms, residual),
                        cutoff);
  };
  co_return co_await vexil_core::utils::runtime::spawn_cpu(std::move(job));
}

void PQIndex::remap(const std::unordered_map<uint64_t, std::optional<uint64_t>>& mapping) {
  if (!code_ || !row_ids_) return;
  const size_t n = row_ids_->size();
  const size_t m = size_t(pq_.num_sub_vectors);
  std::vector<uint64_t> ids;
  std::vector<uint8_t> rows;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t id = (*row_ids_)[i];
    auto it = mapping.find(id);
    if (it != mapping.end() && !it->second) continue;
    ids.push_back(it == mapping.end() ? id : *it->second);
    for (size_t j = 0; j < m; ++j) rows.push_back((*code_)[j * n + i]);
  }
  code_ = std::make_shared<const std::vector<uint8_t>>(transpose_sized(rows, ids.size(), m));
  row_ids_ = std::make_shared<const std::vector<uint64_t>>(std::move(ids));
}

Result<vexil_core::utils::mask::Bitmap> PQIndex::included_fragments() const {
  if (!row_ids_) return pv::Err(Error::index("PQIndex::calculate_included_frags: PQ is not initialized"));
  vexil_core::utils::mask::Bitmap out;
  for (uint64_t id : *row_ids_) out.add(uint32_t(id >> 32));
  return out;
}

pv::runtime::Task<Result<vexil_core::utils::mask::Bitmap>> PQIndex::fragments() const {
  co_return included_fragments();
}

}  // namespace vexil::index::vector::pq
