/*
 * Wraps stored batches of row ids and byte codes as chunks, and measures query codes against them.
 * Building a storage also lays down the running row counts in offsets_, through which a vector id
 * is later turned into a chunk and a row. A calculator turns a float query into bytes with the
 * storage's own bounds, or copies a stored vector's bytes, and then compares bytes with kernels
 * picked once at its construction. It refers to the storage without owning it, so the storage must
 * outlive it.
 */
#include "vexil_index/vector/sq/storage.h"

#include <algorithm>

#include "vexil_linalg/internal/kernel_table.h"

namespace vexil_index::vector::sq::storage {

using vector::storage::position_error;

namespace {

// Checks the two columns' types once, so that later reads go straight to typed buffers. Rows are
// addressed as row * dim from the start of the code bytes, so those bytes must begin at the
// batch's own first row.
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
  // Refusing an empty list here is what lets other methods take chunks_.front() without a check.
  if (batches.empty()) return pv::Err(Error::index("SQ storage: no batch to build from"));
  std::shared_ptr<ScalarQuantizationStorage> s(new ScalarQuantizationStorage());
  s->chunks_.reserve(std::max<size_t>(1024, batches.size()));
  s->offsets_.reserve(std::max<size_t>(1025, batches.size() + 1));
  s->offsets_.push_back(0);
  for (const auto& b : batches) {
    // Added in 64 bits, so that a total past the 32-bit id range is seen before it is narrowed.
    // Batches of 3, 0 and 2 rows give the offsets 0, 3, 3, 5: one entry more than there are
    // chunks, the last being the vector count.
    const uint64_t next = uint64_t(s->offsets_.back()) + uint64_t(b.num_rows());
    if (next > UINT32_MAX) return pv::Err(Error::index("SQ storage: more than 2^32 - 1 vectors"));
    s->offsets_.push_back(uint32_t(next));
    s->chunks_.push_back(PV_TRY(make_chunk(b)));
  }
  // Only the first chunk's width is recorded; later chunks keep their own dim, which is why
  // distances are taken over the width of the chunk at hand.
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
  // The metadata supplies num_bits and bounds; its dim is not used, since try_new takes the width
  // from the code column.
  return try_new(md.num_bits, distance_type, md.bounds, {batch});
}

Result<std::shared_ptr<const ScalarQuantizationStorage>> sq_storage_from_batch(const col::RecordBatch& batch,
                                                                               DistanceType distance_type) {
  return ScalarQuantizationStorage::try_from_batch(batch, distance_type);
}

const SQStorageChunk& sq_storage_first_chunk(const ScalarQuantizationStorage& storage) {
  return storage.chunks().front();
}

col::SchemaRef ScalarQuantizationStorage::schema() const { return sq_storage_first_chunk(*this).batch.schema(); }

Result<std::vector<col::RecordBatch>> ScalarQuantizationStorage::to_batches() const {
  std::vector<col::RecordBatch> out;
  auto text = encode_record(quantizer_.metadata_record());
  for (const auto& c : chunks_) {
    // A copy of the schema's metadata: other entries are kept, the quantizer's entry is added or
    // replaced, and the chunk's own batch stays as it was.
    auto meta = c.batch.schema()->metadata();
    meta[std::string(kStorageMetadataKey)] = text;
    out.push_back(c.batch.with_schema_metadata(std::move(meta)));
  }
  return out;
}

// The new storage takes its bounds from the batch's metadata, not from this object, so the batch
// must carry the entry that to_batches writes.
Result<std::shared_ptr<const VectorStorageInterface>> ScalarQuantizationStorage::from_batch_like(
    const col::RecordBatch& batch, DistanceType distance_type) const {
  return std::shared_ptr<const VectorStorageInterface>(PV_TRY(try_from_batch(batch, distance_type)));
}

// Steps back one from the first offset greater than the id. With offsets 0, 3, 3, 5, id 3 stops at
// the 5 and gives chunk 2, passing over the empty chunk 1. An id equal to len() would give an
// index one past the last chunk, so callers compare with len() first.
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

// Chunk order is id order, so entry i equals row_id(i).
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
  // Capacity is counted, not size: the reserve in try_new makes the offsets take at least 1025 * 4
  // = 4100 bytes even for a single batch.
  return sizeof(*this) + offsets_.capacity() * sizeof(uint32_t) + vector::storage::batches_memory_size(chunks_);
}

namespace {

constexpr const char* kNotL2OrDot = "We should not reach here: sq distance can only be L2 or Dot";

// Code 255 stands for the upper bound: bounds 0 to 51 give a step of 0.2, and code 50 stands for
// 10.
double code_step(const Range& b) { return (b.end - b.start) / 255.0; }

}  // namespace

Result<float> sq_distance(std::span<const uint8_t> q, std::span<const uint8_t> c, DistanceType dt, Range bounds) {
  if (dt == DistanceType::Hamming) return pv::Err(Error::index(kNotL2OrDot));
  const size_t n = std::min(q.size(), c.size());
  if (dt != DistanceType::Dot) return float(vexil_linalg::distance::code_l2_distance(q, c));
  const auto sums = vexil_linalg::distance::code_sums(q, c);
  // The dot product is rebuilt from three integer sums. With bounds -1 to 1 and one code of 255 on
  // each side it is 1 - 4 + 4 = 1, which gives a distance of 0.
  return SQDistCalculator::Rows::dot_distance(n, sums.query, sums.codes, sums.products, bounds.start,
                                              code_step(bounds));
}

SQDistCalculator::SQDistCalculator(std::vector<uint8_t> query, const ScalarQuantizationStorage& storage)
    : query_(std::move(query)), storage_(storage) {
  const auto& first = sq_storage_first_chunk(storage);
  form_.dim = first.dim > 0 ? size_t(first.dim) : 0;
  form_.len = std::min(query_.size(), form_.dim);
  form_.rows = storage.len();
  form_.dot = storage.distance_type() == DistanceType::Dot;
  form_.lower = storage.quantizer().bounds.start;
  form_.step = code_step(storage.quantizer().bounds);
  // Points into query_'s own buffer, so query_ must not be resized after this; the move
  // constructor sets the pointer again.
  form_.query = query_.data();
  const auto& k = vexil_linalg::internal::kernels();
  form_.l2 = k.code_l2_u8;
  form_.sums = k.code_sums_u8;
  // Only a single chunk has all codes in one run. Otherwise codes stays null, which rows() reports
  // as none.
  if (storage.chunks().size() == 1) form_.codes = first.sq_codes->values().data();
}

namespace {

// The query's codes, as a stored vector's components are encoded.
template <class T>
void encode_query(std::span<const T> values, const Range& b, std::vector<uint8_t>& out) {
  // The bounds must be those the stored codes were made with, or equal bytes would stand for
  // different values. With bounds 0 to 51, a value of 10 becomes 50, -3 becomes 0 and 60 becomes
  // 255.
  quantize_values_into<T>(values, b.start, b.end, b.end - b.start, out);
}

}  // namespace

std::unique_ptr<SQDistCalculator> SQDistCalculator::for_values(std::span<const float> values,
                                                               const ScalarQuantizationStorage& storage) {
  std::vector<uint8_t> codes;
  encode_query(values, storage.quantizer().bounds, codes);
  return std::unique_ptr<SQDistCalculator>(new SQDistCalculator(std::move(codes), storage));
}

std::unique_ptr<SQDistCalculator> SQDistCalculator::for_codes(std::span<const uint8_t> codes,
                                                              const ScalarQuantizationStorage& storage) {
  return std::unique_ptr<SQDistCalculator>(
      new SQDistCalculator(std::vector<uint8_t>(codes.begin(), codes.end()), storage));
}

std::optional<SQDistCalculator::Rows> SQDistCalculator::rows() const {
  if (!form_.codes) return std::nullopt;
  // The copy holds bare pointers to the query's and the chunk's bytes, so it is usable only while
  // the calculator and the storage live.
  return form_;
}

Result<float> SQDistCalculator::distance(uint32_t id) const {
  if (id >= storage_.len()) return pv::Err(position_error(id, storage_.len()));
  // Over the shorter of the query and this vector's code (a later chunk may
  // hold codes of another width).
  const auto code = storage_.codes_of(id);
  return form_.measure(form_.query, code.data(), std::min(query_.size(), code.size()));
}

// Walks the chunks directly instead of looking up each id; results come in id order, and each
// chunk is stepped by its own dim.
std::vector<float> SQDistCalculator::distance_all() const {
  std::vector<float> out;
  out.reserve(storage_.len());
  for (const auto& c : storage_.chunks()) {
    const size_t n = size_t(c.row_ids->len());
    const uint8_t* codes = c.sq_codes->values().data();
    for (size_t r = 0; r < n; ++r)
      out.push_back(form_.measure(form_.query, codes + r * size_t(c.dim), std::min(query_.size(), size_t(c.dim))));
  }
  return out;
}

// A hint only, so an id out of range is ignored, not reported. It touches one address per 64
// bytes: a code of 200 bytes is asked for at 0, 64, 128 and 192.
void SQDistCalculator::prefetch(uint32_t id) const {
  if (id >= storage_.len()) return;
  auto code = storage_.codes_of(id);
  for (size_t off = 0; off < code.size(); off += 64) __builtin_prefetch(code.data() + off, 0, 3);
}

namespace {

// The codes of a Float16, Float32 or Float64 query.
Status query_codes(const ScalarQuantizationStorage& storage, const col::Array& query, std::vector<uint8_t>& out) {
  // Refused before a calculator exists, because the calculator only tells Dot from the rest and
  // would measure Hamming as L2.
  if (storage.distance_type() == DistanceType::Hamming) return pv::Err(Error::index(kNotL2OrDot));
  const Range& b = storage.quantizer().bounds;
  if (auto* q = col::as_primitive<col::Float32Type>(query)) {
    encode_query(q->values(), b, out);
  } else if (auto* h = col::as_primitive<col::Float16Type>(query)) {
    encode_query(h->values(), b, out);
  } else if (auto* d = col::as_primitive<col::Float64Type>(query)) {
    encode_query(d->values(), b, out);
  } else {
    return pv::Err(Error::index("SQ storage: the query is " + type_name(query.type()) + ", not float values"));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<SQDistCalculator>> new_sq_query_calculator(const ScalarQuantizationStorage& storage,
                                                                  const col::Array& query) {
  return std::make_unique<SQDistCalculator>(PV_TRY(SQDistCalculator::in_room(storage, query, {})));
}

Result<SQDistCalculator> SQDistCalculator::in_room(const ScalarQuantizationStorage& storage, const col::Array& query,
                                                   std::vector<uint8_t> room) {
  // The room is passed by value, so on an error its memory is released and does not go back to the
  // caller.
  PV_TRY(query_codes(storage, query, room));
  return SQDistCalculator(std::move(room), storage);
}

Result<std::unique_ptr<DistanceCalculatorInterface>> ScalarQuantizationStorage::distance_calculator(
    const col::Array& query) const {
  return std::unique_ptr<DistanceCalculatorInterface>(PV_TRY(new_sq_query_calculator(*this, query)));
}

Result<std::unique_ptr<DistanceCalculatorInterface>> ScalarQuantizationStorage::distance_calculator_from_id(
    uint32_t id) const {
  if (id >= len()) return pv::Err(position_error(id, len()));
  // for_codes does no such check itself, so it has to come before the call.
  if (distance_type_ == DistanceType::Hamming) return pv::Err(Error::index(kNotL2OrDot));
  return std::unique_ptr<DistanceCalculatorInterface>(SQDistCalculator::for_codes(codes_of(id), *this));
}

Result<float> ScalarQuantizationStorage::distance_between(uint32_t a, uint32_t b) const {
  if (a >= len()) return pv::Err(position_error(a, len()));
  if (b >= len()) return pv::Err(position_error(b, len()));
  // Hamming is refused inside sq_distance, after both ids have been checked.
  return sq_distance(codes_of(a), codes_of(b), distance_type_, quantizer_.bounds);
}

}  // namespace vexil_index::vector::sq::storage
