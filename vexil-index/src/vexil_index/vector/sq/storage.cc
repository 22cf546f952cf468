#include "vexil_index/vector/sq/storage.h"

#include <algorithm>
#include <cmath>

#include "vexil_linalg/internal/kernel_table.h"

namespace vexil_index::vector::sq::storage {

using vector::storage::position_error;

namespace {

Result<SQStorageChunk> make_chunk(const col::RecordBatch& batch) {
  auto ids = batch.column_by_name(kRowIdColumn);
  if (!ids) return pv::Err(Error::index("Row ID column not found in the batch"));
  auto ids64 = col::downcast<col::UInt64Array>(ids);
  if (!ids64 || ids->type().id() != col::TypeId::UInt64)
    return pv::Err(Error::index("Row ID column is not UInt64 but " + type_name(ids->type())));
  auto codes = batch.column_by_name(kSqCodeColumn);
  if (!codes) return pv::Err(Error::index("SQ code column not found in the batch"));
  auto list = col::downcast<col::FixedSizeListArray>(codes);
  if (!list) return pv::Err(Error::index("SQ code column is not FixedSizeList<u8>"));
  auto bytes = col::downcast<col::UInt8Array>(list->visible_values());
  if (!bytes || list->item_field()->type().id() != col::TypeId::UInt8)
    return pv::Err(Error::index("SQ code column is not FixedSizeList<u8>"));
  return SQStorageChunk{batch, list->value_length(), std::move(ids64), std::move(bytes)};
}

}  // namespace

Result<std::shared_ptr<const ScalarQuantizationStorage>> ScalarQuantizationStorage::try_new(
    uint16_t num_bits, DistanceType distance_type, Range bounds, const std::vector<col::RecordBatch>& batches) {
  if (batches.empty()) return pv::Err(Error::index("SQ storage: no batch to build from"));
  std::shared_ptr<ScalarQuantizationStorage> s(new ScalarQuantizationStorage());
  s->chunks_.reserve(std::max<size_t>(1024, batches.size()));
  s->offsets_.reserve(std::max<size_t>(1025, batches.size() + 1));
  s->offsets_.push_back(0);
  for (const auto& b : batches) {
    const uint64_t next = uint64_t(s->offsets_.back()) + uint64_t(b.num_rows());
    if (next > UINT32_MAX) return pv::Err(Error::index("SQ storage: more than 2^32 - 1 vectors"));
    s->offsets_.push_back(uint32_t(next));
    s->chunks_.push_back(PV_TRY(make_chunk(b)));
  }
  s->quantizer_ = ScalarQuantizer{size_t(s->chunks_.front().dim), num_bits, bounds};
  s->distance_type_ = distance_type;
  return std::shared_ptr<const ScalarQuantizationStorage>(std::move(s));
}

Result<std::shared_ptr<const ScalarQuantizationStorage>> ScalarQuantizationStorage::try_from_batch(
    const col::RecordBatch& batch, DistanceType distance_type) {
  const auto& meta = batch.schema()->metadata();
  auto it = meta.find(std::string(kStorageMetadataKey));
  if (it == meta.end()) return pv::Err(Error::schema("metadata not found"));
  auto md = PV_TRY(parse_record<ScalarQuantizationMetadata>(it->second));
  return try_new(md.num_bits, distance_type, md.bounds, {batch});
}

Result<std::shared_ptr<const ScalarQuantizationStorage>> sq_storage_from_batch(const col::RecordBatch& batch,
                                                                               DistanceType distance_type) {
  return ScalarQuantizationStorage::try_from_batch(batch, distance_type);
}

Result<std::vector<col::RecordBatch>> ScalarQuantizationStorage::to_batches() const {
  std::vector<col::RecordBatch> out;
  auto text = encode_record(quantizer_.metadata_record());
  for (const auto& c : chunks_) {
    auto meta = c.batch.schema()->metadata();
    meta[std::string(kStorageMetadataKey)] = text;
    out.push_back(c.batch.with_schema_metadata(std::move(meta)));
  }
  return out;
}

Result<std::shared_ptr<const VectorStorage>> ScalarQuantizationStorage::from_batch_like(
    const col::RecordBatch& batch, DistanceType distance_type) const {
  return std::shared_ptr<const VectorStorage>(PV_TRY(try_from_batch(batch, distance_type)));
}

std::pair<const SQStorageChunk*, uint32_t> ScalarQuantizationStorage::chunk(uint32_t id) const {
  // The last offset not greater than the id.
  auto it = std::upper_bound(offsets_.begin(), offsets_.end(), id);
  // Empty chunks share their start with the next one; this is the one that holds the id.
  size_t k = size_t(it - offsets_.begin()) - 1;
  return {&chunks_[k], offsets_[k]};
}

std::span<const uint8_t> ScalarQuantizationStorage::codes_of(uint32_t id) const {
  auto [c, first] = chunk(id);
  return c->codes_of(id - first);
}

Result<uint64_t> ScalarQuantizationStorage::row_id(uint32_t id) const {
  if (id >= len()) return pv::Err(position_error(id, len()));
  auto [c, first] = chunk(id);
  return c->row_ids->value(id - first);
}

std::vector<uint64_t> ScalarQuantizationStorage::row_ids() const {
  std::vector<uint64_t> out;
  out.reserve(len());
  for (const auto& c : chunks_) {
    auto v = c.row_ids->values();
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

size_t ScalarQuantizationStorage::memory_size() const {
  return sizeof(*this) + offsets_.capacity() * sizeof(uint32_t) + vector::storage::batches_memory_size(chunks_);
}

Result<float> sq_distance(std::span<const uint8_t> q, std::span<const uint8_t> c, DistanceType dt) {
  const size_t n = std::min(q.size(), c.size());
  switch (dt) {
    case DistanceType::L2:
    case DistanceType::Cosine: {
      uint32_t sum = 0;
      for (size_t i = 0; i < n; ++i) {
        // The difference of two bytes, squared, without unsigned wrap-around.
        const int32_t d = int32_t(q[i]) - int32_t(c[i]);
        sum += uint32_t(d * d);
      }
      return float(sum);
    }
    case DistanceType::Dot: {
      uint32_t sum = 0;
      for (size_t i = 0; i < n; ++i) sum += uint32_t(q[i]) * uint32_t(c[i]);
      return 1.0f - float(sum);
    }
    default:
      return pv::Err(Error::index("We should not reach here: sq distance can only be L2 or Dot"));
  }
}

namespace {

// A code c stands for lower + c x step, step = range / 255.
struct CodeScale {
  double lower = 0;
  double step = 0;
  bool usable() const { return step > 0 && std::isfinite(step); }
};

CodeScale scale_of(const ScalarQuantizationStorage& s) {
  const auto& b = s.quantizer().bounds;
  return {b.start, (b.end - b.start) / 255.0};
}

// Dot products are taken on the values the codes stand for (lower bound +
// code * range / 255): the products of the raw codes rank vectors by their
// offset from the lower bound, not by their dot product with the query.
float decoded_dot_distance(std::span<const uint8_t> q, std::span<const uint8_t> c, double lo, double range) {
  const size_t n = std::min(q.size(), c.size());
  uint64_t sum_q = 0, sum_c = 0, sum_qc = 0;
  for (size_t i = 0; i < n; ++i) {
    sum_q += q[i];
    sum_c += c[i];
    sum_qc += uint32_t(q[i]) * uint32_t(c[i]);
  }
  const double a = range / 255.0;
  const double dot = double(n) * lo * lo + lo * a * double(sum_q + sum_c) + a * a * double(sum_qc);
  return float(1.0 - dot);
}

}  // namespace

SQDistCalculator::SQDistCalculator(std::vector<float> query, const ScalarQuantizationStorage& storage,
                                   bool values_given)
    : query_(std::move(query)), storage_(storage) {
  const CodeScale cs = scale_of(storage);
  const auto& k = vexil_linalg::internal::kernels();
  form_.dim = storage.chunks().front().dim > 0 ? size_t(storage.chunks().front().dim) : 0;
  form_.len = std::min(query_.size(), form_.dim);
  form_.rows = storage.len();
  form_.l2 = k.sq_l2_u8;
  form_.dot_product = k.sq_dot_u8;
  form_.l2_gather = k.sq_l2_gather_u8;
  form_.dot = storage.distance_type() == DistanceType::Dot;
  if (form_.dot) {
    // The query's values: from codes they are the values the codes stand for.
    if (!values_given)
      for (float& v : query_) v = float(cs.lower + double(v) * cs.step);
    double sum = 0;
    for (size_t i = 0; i < form_.len; ++i) sum += query_[i];
    form_.dot_offset = float(1.0 - cs.lower * sum);
    form_.step = cs.usable() ? float(cs.step) : 0.0f;
  } else if (cs.usable()) {
    if (values_given)
      for (float& v : query_) v = float((double(v) - cs.lower) / cs.step);
    form_.scale = float(cs.step * cs.step);
  } else {
    // Bounds of zero width: every code stands for the lower bound.
    double sum = 0;
    if (values_given) {
      for (size_t i = 0; i < form_.len; ++i) sum += (double(query_[i]) - cs.lower) * (double(query_[i]) - cs.lower);
    }
    form_.constant = float(sum);
  }
  form_.query = query_.data();
  if (storage.chunks().size() == 1) form_.codes = storage.chunks().front().sq_codes->values().data();
}

std::unique_ptr<SQDistCalculator> SQDistCalculator::for_values(std::span<const float> values,
                                                               const ScalarQuantizationStorage& storage) {
  return std::unique_ptr<SQDistCalculator>(
      new SQDistCalculator(std::vector<float>(values.begin(), values.end()), storage, true));
}

std::unique_ptr<SQDistCalculator> SQDistCalculator::for_codes(std::span<const uint8_t> codes,
                                                              const ScalarQuantizationStorage& storage) {
  return std::unique_ptr<SQDistCalculator>(
      new SQDistCalculator(std::vector<float>(codes.begin(), codes.end()), storage, false));
}

std::optional<SQDistCalculator::Rows> SQDistCalculator::rows() const {
  if (!form_.codes && !form_.constant) return std::nullopt;
  return form_;
}

float SQDistCalculator::measure(const uint8_t* code) const {
  if (form_.constant) return *form_.constant;
  if (form_.dot) return form_.dot_offset - form_.step * form_.dot_product(form_.query, code, form_.len);
  return form_.scale * form_.l2(form_.query, code, form_.len);
}

Result<float> SQDistCalculator::distance(uint32_t id) const {
  if (id >= storage_.len()) return pv::Err(position_error(id, storage_.len()));
  return measure(storage_.codes_of(id).data());
}

std::vector<float> SQDistCalculator::distance_all() const {
  std::vector<float> out(storage_.len());
  if (form_.constant) {
    std::fill(out.begin(), out.end(), *form_.constant);
    return out;
  }
  size_t at = 0;
  for (const auto& c : storage_.chunks()) {
    const size_t n = size_t(c.row_ids->len());
    const uint8_t* codes = c.sq_codes->values().data();
    if (form_.len == form_.dim && form_.dim > 0) {
      // One pass of the row kernel over the chunk, then the affine step.
      const auto& k = vexil_linalg::internal::kernels();
      if (form_.dot) {
        k.sq_dot_rows_u8(form_.query, codes, form_.dim, n, out.data() + at);
        for (size_t i = at; i < at + n; ++i) out[i] = form_.dot_offset - form_.step * out[i];
      } else {
        k.sq_l2_rows_u8(form_.query, codes, form_.dim, n, out.data() + at);
        for (size_t i = at; i < at + n; ++i) out[i] = form_.scale * out[i];
      }
    } else {
      for (size_t r = 0; r < n; ++r) out[at + r] = measure(codes + r * form_.dim);
    }
    at += n;
  }
  return out;
}

void SQDistCalculator::prefetch(uint32_t id) const {
  if (id >= storage_.len()) return;
  auto code = storage_.codes_of(id);
  for (size_t off = 0; off < code.size(); off += 64) __builtin_prefetch(code.data() + off, 0, 3);
}

namespace {

Result<std::span<const float>> query_values(const ScalarQuantizationStorage& storage, const col::Array& query) {
  auto* q = col::as_primitive<col::Float32Type>(query);
  if (!q) return pv::Err(Error::index("SQ storage: the query is " + type_name(query.type()) + ", not Float32"));
  if (storage.distance_type() == DistanceType::Hamming)
    return pv::Err(Error::index("We should not reach here: sq distance can only be L2 or Dot"));
  return q->values();
}

}  // namespace

Result<std::unique_ptr<SQDistCalculator>> new_sq_query_calculator(const ScalarQuantizationStorage& storage,
                                                                  const col::Array& query) {
  return SQDistCalculator::for_values(PV_TRY(query_values(storage, query)), storage);
}

Result<SQDistCalculator> SQDistCalculator::in_room(const ScalarQuantizationStorage& storage, const col::Array& query,
                                                   std::vector<float> room) {
  auto values = PV_TRY(query_values(storage, query));
  room.assign(values.begin(), values.end());
  return SQDistCalculator(std::move(room), storage, true);
}

Result<std::unique_ptr<DistanceCalculator>> ScalarQuantizationStorage::distance_calculator(
    const col::Array& query) const {
  return std::unique_ptr<DistanceCalculator>(PV_TRY(new_sq_query_calculator(*this, query)));
}

Result<std::unique_ptr<DistanceCalculator>> ScalarQuantizationStorage::distance_calculator_from_id(uint32_t id) const {
  if (id >= len()) return pv::Err(position_error(id, len()));
  if (distance_type_ == DistanceType::Hamming)
    return pv::Err(Error::index("We should not reach here: sq distance can only be L2 or Dot"));
  return std::unique_ptr<DistanceCalculator>(SQDistCalculator::for_codes(codes_of(id), *this));
}

Result<float> ScalarQuantizationStorage::distance_between(uint32_t a, uint32_t b) const {
  if (a >= len()) return pv::Err(position_error(a, len()));
  if (b >= len()) return pv::Err(position_error(b, len()));
  const CodeScale cs = scale_of(*this);
  if (distance_type_ == DistanceType::Dot) return decoded_dot_distance(codes_of(a), codes_of(b), cs.lower, cs.step * 255.0);
  const float sum = PV_TRY(sq_distance(codes_of(a), codes_of(b), distance_type_));
  return cs.usable() ? float(cs.step * cs.step) * sum : 0.0f;
}

}  // namespace vexil_index::vector::sq::storage
