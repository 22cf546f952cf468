/*
 * Keeps the product-quantization codes of a set of rows with their row ids and computes query
 * distances over them. Building a storage validates the batch and brings the codes into
 * sub-vector-major order, with a second row-major copy for 8-bit codes. A calculator owns one
 * query's distance table, built from the codebook or supplied by the caller, and sums table
 * entries for one row, a batch of rows or all rows. It only borrows the row-major copy, so the
 * storage must outlive it. Storages travel as batches that describe themselves in schema metadata,
 * and partitions are loaded from a file by reading its metadata and codebook first.
 */
#include "vexil_index/vector/pq/storage.h"

#include "pv/columnar/compute.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_index/vector/ivf_model.h"
#include "vexil_index/vector/utils.h"
#include "vexil_io/utils.h"

#include <cstring>
#include <limits>

namespace vexil_index::vector::pq::storage {

using vector::storage::position_error;

namespace {

// At 4 bits two codes share a byte, so 16 sub-vectors take 8 bytes; every other width takes one
// byte a code. An odd count at 4 bits is refused when the storage is made.
size_t code_bytes_per_vector(uint32_t num_bits, uint64_t m) { return num_bits == 4 ? size_t(m / 2) : size_t(m); }

}  // namespace

// Bundles a codebook with a column-ordered copy, so that one result can serve several storages
// without rebuilding the copy. The copy is made only for Float32 codebooks measured by L2, and
// Cosine counts as L2 because the storage measures it that way. Otherwise columns stays empty,
// which tells distance_calculator to use the general table builders.
std::shared_ptr<const SharedCodebook> SharedCodebook::make(std::shared_ptr<const col::FixedSizeListArray> codebook,
                                                           uint32_t num_bits, uint64_t num_sub_vectors,
                                                           uint64_t dimension, DistanceType distance_type) {
  auto out = std::make_shared<SharedCodebook>();
  out->codebook = std::move(codebook);
  const bool l2 = distance_type == DistanceType::L2 || distance_type == DistanceType::Cosine;
  if (l2 && out->codebook && out->codebook->item_field()->type().id() == col::TypeId::Float32) {
    out->columns = distance::codebook_by_columns(typed_values<col::Float32Type>(*out->codebook->visible_values()),
                                                 num_bits, num_sub_vectors, dimension);
  }
  return out;
}

Result<std::shared_ptr<const ProductQuantizationStorage>> ProductQuantizationStorage::make(
    std::shared_ptr<const col::FixedSizeListArray> codebook, const col::RecordBatch& batch, uint32_t num_bits,
    uint64_t num_sub_vectors, uint64_t dimension, DistanceType distance_type, bool transposed) {
  // A null codebook is passed on as a null bundle, so that the overload below refuses it in its
  // usual order of checks.
  auto shared = codebook
                    ? SharedCodebook::make(std::move(codebook), num_bits, num_sub_vectors, dimension, distance_type)
                    : nullptr;
  return make(std::move(shared), batch, num_bits, num_sub_vectors, dimension, distance_type, transposed);
}

// Validates the batch and settles what the other methods assume: the codebook and the bundle are
// not null, the codes number exactly rows times bytes per row, both batch_ and pq_code_ hold them
// sub-vector-major, and the distance type is no longer Cosine.
Result<std::shared_ptr<const ProductQuantizationStorage>> ProductQuantizationStorage::make(
    std::shared_ptr<const SharedCodebook> shared, const col::RecordBatch& batch, uint32_t num_bits,
    uint64_t num_sub_vectors, uint64_t dimension, DistanceType distance_type, bool transposed) {
  auto codebook = shared ? shared->codebook : nullptr;
  auto ids = batch.column_by_name(kRowIdColumn);
  if (!ids) return pv::Err(Error::index("Row ID column not found from PQ storage"));
  auto ids64 = col::downcast<col::UInt64Array>(ids);
  if (!ids64 || ids->type().id() != col::TypeId::UInt64)
    return pv::Err(Error::index("Row ID column is not of type UInt64"));
  // Code widths other than 4 and 8 bits are held as one byte a code; a
  // calculator over them is refused when its table is built.
  if (num_sub_vectors == 0 || (num_bits == 4 && num_sub_vectors % 2 != 0))
    return pv::Err(Error::index("PQ storage: num_sub_vectors " + std::to_string(num_sub_vectors) + " does not fit " +
                                std::to_string(num_bits) + "-bit codes"));
  // The methods of a finished storage dereference the codebook and its bundle without testing
  // them, so this must be settled here.
  if (!codebook) return pv::Err(Error::index("PQ storage: no codebook"));
  auto code_col = batch.column_by_name(kPqCodeColumn);
  if (!code_col) return pv::Err(Error::index("PQ code column not found in the batch"));
  auto list = col::downcast<col::FixedSizeListArray>(code_col);
  if (!list || list->item_field()->type().id() != col::TypeId::UInt8)
    return pv::Err(Error::index("PQ code column is not FixedSizeList<u8>: " + type_name(code_col->type())));
  const size_t L = code_bytes_per_vector(num_bits, num_sub_vectors);
  const size_t n = size_t(ids64->len());
  auto values = col::downcast<col::UInt8Array>(list->visible_values());
  if (!values) return pv::Err(Error::index("PQ code column is not FixedSizeList<u8>"));
  // Both the list size and the total must match. For 100 rows of 16 sub-vectors at 4 bits that
  // means lists of 8 and 800 bytes. The loops below index by n and L alone and would otherwise run
  // past the end.
  if (size_t(list->value_length()) != L || size_t(values->len()) != n * L) {
    return pv::Err(Error::index("PQ storage: " + std::to_string(values->len()) + " code bytes in lists of " +
                                std::to_string(list->value_length()) + " are not " + std::to_string(n) + " rows of " +
                                std::to_string(L)));
  }

  col::RecordBatch stored = batch;
  // Row-major codes are turned so that all rows' bytes for one sub-vector lie together. Two rows
  // a0 a1 a2 and b0 b1 b2 become a0 b0 a1 b1 a2 b2. An empty column needs no turning.
  if (!transposed && values->len() > 0) {
    auto t = PV_TRY(vector::utils::transpose_bytes(values->values(), n, L));
    auto flat = array_from_vector<col::UInt8Type>(std::move(t));
    auto tlist = VEXIL_TRY_ARROW(vexil_arrow::fixed_size_list_from_values(flat, int32_t(L)));
    // The batch gets the turned column as well, because to_batch writes batch_ out with the record
    // marked as transposed.
    stored = VEXIL_TRY_ARROW(vexil_arrow::record_batch_replace_column_by_name(batch, kPqCodeColumn, tlist));
    values = std::move(flat);
  }
  std::shared_ptr<ProductQuantizationStorage> s(new ProductQuantizationStorage());
  s->batch_ = std::move(stored);
  s->codebook_ = std::move(codebook);
  s->pq_code_ = std::move(values);
  s->row_ids_ = std::move(ids64);
  s->num_sub_vectors_ = num_sub_vectors;
  s->dimension_ = dimension;
  s->num_bits_ = num_bits;
  // Later tests of distance_type_ need not handle Cosine. Distances from this storage are plain L2
  // values for it, not halved.
  s->distance_type_ = distance_type == DistanceType::Cosine ? DistanceType::L2 : distance_type;
  // Scoring a single row then reads L adjacent bytes instead of L bytes that lie n apart. With
  // 1000 rows and L = 16, row 5 occupies bytes 80 to 95 here, while in the stored order its bytes
  // are at 5, 1005, 2005 and so on. The price is another n * L bytes, which memory_size counts.
  if (n > 0 && num_bits == 8) {
    const auto t = s->pq_code_->values();
    s->row_codes_.resize(n * L);
    for (size_t i = 0; i < L; ++i)
      for (size_t r = 0; r < n; ++r) s->row_codes_[r * L + i] = t[i * n + r];
  }
  s->shared_ = std::move(shared);
  return std::shared_ptr<const ProductQuantizationStorage>(std::move(s));
}

Result<uint64_t> ProductQuantizationStorage::row_id(uint32_t position) const {
  if (position >= len()) return pv::Err(position_error(position, len()));
  return row_ids_->value(position);
}

std::vector<uint64_t> ProductQuantizationStorage::row_ids() const {
  auto v = row_ids_->values();
  return {v.begin(), v.end()};
}

// The codebook and its column copy are counted in full, even when other storages share them, so
// adding up several storages can count the same codebook more than once.
size_t ProductQuantizationStorage::memory_size() const {
  return sizeof(*this) + codebook_->get_array_memory_size() + batch_.get_array_memory_size() +
         pq_code_->get_array_memory_size() + row_ids_->get_array_memory_size() +
         shared_->columns.capacity() * sizeof(float) + row_codes_.capacity();
}

// Writes a batch that pq_storage_from_batch can read back without any other source, because the
// codebook travels inside the record as tensor bytes.
Result<col::RecordBatch> ProductQuantizationStorage::to_batch() const {
  auto tensor = PV_TRY(ivf::fixed_size_list_to_tensor(*codebook_));
  ProductQuantizationMetadata md;
  // There is no file to point into; readers of the batch take the codebook from the tensor bytes
  // and do not look at this position.
  md.codebook_position = 0;
  md.num_bits = num_bits_;
  md.num_sub_vectors = num_sub_vectors_;
  md.dimension = dimension_;
  md.codebook_tensor = tensor.encode();
  // The stored codes are already sub-vector-major, so marking them keeps make from turning them a
  // second time when the batch is read back.
  md.transposed = true;
  // The new schema carries this one entry; other schema metadata of the stored batch is not copied
  // over.
  col::Metadata meta{{std::string(kStorageMetadataKey), encode_record(md)}};
  auto schema = col::Schema::make(batch_.schema()->fields(), std::move(meta));
  return VEXIL_TRY_ARROW(batch_.with_schema(schema));
}

Result<std::vector<col::RecordBatch>> ProductQuantizationStorage::to_batches() const {
  return pq_storage_to_batches(*this);
}

Result<std::shared_ptr<const VectorStorageInterface>> ProductQuantizationStorage::from_batch_like(
    const col::RecordBatch& batch, DistanceType distance_type) const {
  // Nothing of this storage is used: the codebook and the sizes come from the given batch's own
  // metadata.
  return std::shared_ptr<const VectorStorageInterface>(PV_TRY(pq_storage_from_batch(batch, distance_type)));
}

// Rewrites the row ids and drops deleted rows without decoding or re-encoding a vector; the
// codebook and the sizes stay as they are.
Result<std::shared_ptr<const VectorStorageInterface>> ProductQuantizationStorage::remap(
    const vector::storage::RowIdMapping& mapping) const {
  // Only the row ids and the codes are rewritten, as for every storage: a
  // batch laid out otherwise is refused by the common rewrite, before any of
  // its codes is taken.
  if (batch_.num_columns() != 2 || batch_.schema()->field(0).name() != kRowIdColumn)
    return vector::storage::remap_storage(*this, mapping);
  const size_t n = len();
  const size_t L = code_bytes_per_vector(num_bits_, num_sub_vectors_);
  auto ids = row_ids_->values();
  std::vector<uint32_t> keep;
  std::vector<uint64_t> new_ids;
  for (size_t r = 0; r < n; ++r) {
    // An id missing from the mapping keeps its row and its value, an id mapped to a value is
    // renamed, and one mapped to nothing loses its row. For ids 7, 8, 9 with 8 mapped to nothing
    // and 9 to 20, the new ids are 7, 20 and keep is 0, 2.
    auto it = mapping.find(ids[r]);
    if (it == mapping.end()) {
      keep.push_back(uint32_t(r));
      new_ids.push_back(ids[r]);
    } else if (it->second) {
      keep.push_back(uint32_t(r));
      new_ids.push_back(*it->second);
    }
  }
  const size_t kept = keep.size();
  auto codes = pq_code();
  std::vector<uint8_t> out(kept * L);
  // The stride changes from n to the number of kept rows. With n = 3 and keep 0, 2, the second
  // sub-vector's bytes move from positions 3 and 5 to 2 and 3. This has to run before keep is
  // moved into the index array.
  for (size_t i = 0; i < L; ++i)
    for (size_t j = 0; j < kept; ++j) out[i * kept + j] = codes[i * n + keep[j]];
  // The row ids follow their rows; the codes column is replaced whole.
  auto indices = array_from_vector<col::UInt32Type>(std::move(keep));
  // A list in the stored code column is not one row's code, because the bytes are ordered by
  // sub-vector. Taking rows from it would mix up the codes, so the column is removed first and its
  // rebuilt version is put back afterwards.
  auto without_codes = batch_.remove_column(*batch_.schema()->index_of(kPqCodeColumn));
  auto taken = VEXIL_TRY_ARROW(col::take_record_batch(without_codes, *indices));
  auto flat = array_from_vector<col::UInt8Type>(std::move(out));
  auto list = VEXIL_TRY_ARROW(vexil_arrow::fixed_size_list_from_values(flat, int32_t(L)));
  auto id_array = array_from_vector<col::UInt64Type>(std::move(new_ids));
  taken = VEXIL_TRY_ARROW(vexil_arrow::record_batch_replace_column_by_name(taken, kRowIdColumn, id_array));
  // The position and nullability are looked up in the original batch, since the taken one no
  // longer has the column.
  const size_t at = *batch_.schema()->index_of(kPqCodeColumn);
  auto code_field = col::Field::make(std::string(kPqCodeColumn), list->type(), batch_.schema()->field(at).nullable());
  col::ArrayRef code_array = std::move(list);
  auto rebuilt =
      VEXIL_TRY_ARROW(vexil_arrow::record_batch_try_with_column_at(taken, at, std::move(code_field), code_array));
  // The codes were written in sub-vector-major order above, so they must not be turned again.
  // Going through make repeats the size checks and builds the row-major copy for the kept rows.
  return std::shared_ptr<const VectorStorageInterface>(
      PV_TRY(make(codebook_, rebuilt, num_bits_, num_sub_vectors_, dimension_, distance_type_, /*transposed=*/true)));
}

// Builds the table of the query's distances to every centroid, then hands it with the codes to a
// calculator. The refusals come first, because below the query is read as the codebook's element
// type and whatever is not Dot is measured as L2.
Result<std::unique_ptr<DistanceCalculatorInterface>> ProductQuantizationStorage::distance_calculator(
    const col::Array& query_in) const {
  const auto& et = codebook_->item_field()->type();
  if (et.id() != col::TypeId::Float16 && et.id() != col::TypeId::Float32 && et.id() != col::TypeId::Float64)
    return pv::Err(Error::not_supported(pv::BoxError::msg("not implemented: Unsupported data type: " + type_name(et))));
  // The query is measured in the codebook's own element type: a query of
  // any other type is refused, not converted.
  const col::Array& query = query_in;
  if (query.type() != et)
    return pv::Err(Error::index("PQ storage: the query is " + type_name(query.type()) + " but the codebook holds " +
                                type_name(et)));
  if (distance_type_ == DistanceType::Hamming)
    return pv::Err(Error::not_supported(pv::BoxError::msg("not implemented: DistanceType is not supported: Hamming")));
  const bool dot = distance_type_ == DistanceType::Dot;
  auto cb = codebook_->visible_values();
  const size_t m = size_t(num_sub_vectors_);
  // A placeholder that every branch of the switch replaces.
  Result<std::vector<float>> table = pv::Err(Error::index("unreachable"));
  switch (et.id()) {
    case col::TypeId::Float16: {
      auto c = typed_values<col::Float16Type>(*cb);
      auto q = typed_values<col::Float16Type>(query);
      table = dot ? distance::build_dot_distance_table(c, num_bits_, m, q)
                  : distance::build_l2_distance_table(c, num_bits_, m, q);
      break;
    }
    case col::TypeId::Float32: {
      auto c = typed_values<col::Float32Type>(*cb);
      auto q = typed_values<col::Float32Type>(query);
      // The column-ordered copy is used only for L2 and a query of exactly the codebook's
      // dimension. A query of any other length goes to the general builders, as does a storage
      // without that copy.
      if (!dot && !shared_->columns.empty() && q.size() == dimension_)
        table = distance::build_l2_distance_table_by_columns(shared_->columns, num_bits_, m, q);
      else
        table = dot ? distance::build_dot_distance_table(c, num_bits_, m, q)
                    : distance::build_l2_distance_table(c, num_bits_, m, q);
      break;
    }
    // This is Float64, since the check at the top let only three types through.
    default: {
      auto c = typed_values<col::Float64Type>(*cb);
      auto q = typed_values<col::Float64Type>(query);
      table = dot ? distance::build_dot_distance_table(c, num_bits_, m, q)
                  : distance::build_l2_distance_table(c, num_bits_, m, q);
    }
  }
  auto t = PV_TRY(std::move(table));
  return std::unique_ptr<DistanceCalculatorInterface>(std::make_unique<ProductQuantizationDistanceCalculator>(
      std::move(t), pq_code_, m, num_bits_, distance_type_, row_codes_));
}

// Takes over a table that the caller has already filled, so the query and the codebook are not
// consulted. The table is freed if its length is refused.
Result<std::unique_ptr<DistanceCalculatorInterface>> ProductQuantizationStorage::distance_calculator_from_table(
    std::unique_ptr<float[]> table, size_t len) const {
  // One run of entries per sub-vector: 16 sub-vectors need 256 floats at 4 bits and 4096 at 8
  // bits. The calculator indexes the table without checking each access, so the length must match
  // exactly.
  const size_t want = size_t(num_sub_vectors_) * (num_bits_ == 4 ? 16 : 256);
  if (len != want)
    return pv::Err(
        Error::index("PQ storage: a table of " + std::to_string(len) + " entries, not " + std::to_string(want)));
  return std::unique_ptr<DistanceCalculatorInterface>(std::make_unique<ProductQuantizationDistanceCalculator>(
      std::move(table), len, pq_code_, size_t(num_sub_vectors_), num_bits_, distance_type_, row_codes_));
}

// ---- calculator ----

ProductQuantizationDistanceCalculator::ProductQuantizationDistanceCalculator(
    std::vector<float> table, std::shared_ptr<const col::UInt8Array> codes, size_t num_sub_vectors, uint32_t num_bits,
    DistanceType distance_type, std::span<const uint8_t> row_codes)
    : ProductQuantizationDistanceCalculator(std::span<const float>(), std::move(codes), num_sub_vectors, num_bits,
                                            distance_type, row_codes) {
  // The shared constructor runs with an empty table first, because the span can only be pointed at
  // built_ once the vector has been moved into this object.
  built_ = std::move(table);
  table_ = built_;
  // The quantized form of the table serves distances_of_all_rows; single rows at 4 bits still use
  // the float table.
  if (num_bits_ == 4) quantized_ = distance::quantize_table(table_, num_sub_vectors_);
}

ProductQuantizationDistanceCalculator::ProductQuantizationDistanceCalculator(
    std::unique_ptr<float[]> table, size_t len, std::shared_ptr<const col::UInt8Array> codes, size_t num_sub_vectors,
    uint32_t num_bits, DistanceType distance_type, std::span<const uint8_t> row_codes)
    : ProductQuantizationDistanceCalculator(std::span<const float>(), std::move(codes), num_sub_vectors, num_bits,
                                            distance_type, row_codes) {
  written_ = std::move(table);
  // The owning pointer knows no length, so the span is completed with the one that
  // distance_calculator_from_table checked.
  table_ = std::span<const float>(written_.get(), len);
  if (num_bits_ == 4) quantized_ = distance::quantize_table(table_, num_sub_vectors_);
}

ProductQuantizationDistanceCalculator::ProductQuantizationDistanceCalculator(
    std::span<const float> table, std::shared_ptr<const col::UInt8Array> codes, size_t num_sub_vectors,
    uint32_t num_bits, DistanceType distance_type, std::span<const uint8_t> row_codes)
    : table_(table),
      row_codes_(row_codes),
      codes_(std::move(codes)),
      num_sub_vectors_(num_sub_vectors),
      num_bits_(num_bits),
      distance_type_(distance_type) {
  const size_t L = code_bytes_per_vector(num_bits_, num_sub_vectors_);
  // The row count follows from the codes: 800 bytes at 8 bytes a row are 100 rows. The test keeps
  // a row size of 0 from being divided by.
  n_ = L ? size_t(codes_->len()) / L : 0;
  code_len_ = L;
  // Row-major bytes that do not cover exactly these rows are ignored, as happens for 4-bit
  // storages, which keep none. Single rows are then summed from the sub-vector-major codes.
  if (row_codes_.size() != n_ * L) row_codes_ = {};
}

Result<float> ProductQuantizationDistanceCalculator::distance_of_row(uint32_t position) const {
  if (position >= n_) return pv::Err(position_error(position, n_));
  if (num_bits_ == 4) {
    // The exact float sum in sub-vector order, two codes a byte.
    const uint8_t* codes = codes_->values().data();
    float acc = 0.0f;
    for (size_t t = 0; t < num_sub_vectors_ / 2; ++t) {
      // Byte t holds sub-vector 2t in its low half and 2t + 1 in its high half, each with its own
      // 16 table entries. For t = 1 and b = 163, the entries added are 32 + 3 = 35 and 48 + 10 =
      // 58.
      const uint8_t b = codes[t * n_ + position];
      acc += table_[2 * t * 16 + (b & 0x0F)];
      acc += table_[(2 * t + 1) * 16 + (b >> 4)];
    }
    return acc;
  }
  // distance_at's sum, from the vector's own bytes.
  if (!row_codes_.empty()) return Rows{table_.data(), row_codes_.data(), num_sub_vectors_, n_}.distance(position);
  return distance::distance_at(table_, num_sub_vectors_, codes_->values(), n_, position);
}

// Offers the unchecked fast path only when its assumptions hold: 8-bit codes, a row-major copy and
// 256 table entries per sub-vector. An empty result sends the caller back to distance_of_row. The
// returned object holds raw pointers, so it must not outlive this calculator or the storage behind
// it.
std::optional<ProductQuantizationDistanceCalculator::Rows> ProductQuantizationDistanceCalculator::rows() const {
  if (num_bits_ != 8 || row_codes_.empty() || table_.size() < num_sub_vectors_ * 256) return std::nullopt;
  return Rows{table_.data(), row_codes_.data(), num_sub_vectors_, n_};
}

// Positions are not checked here; each one must be below the row count. They may repeat and come
// in any order, as out follows the order of ps.
void ProductQuantizationDistanceCalculator::Rows::distances(const uint32_t* ps, size_t n, float* out) const {
  // Four vectors side by side: each sum is one chain of additions in
  // sub-vector order, and the four chains overlap where one chain waits on
  // each addition before the next.
  const size_t m = num_sub_vectors;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint8_t* c0 = codes + size_t(ps[i]) * m;
    const uint8_t* c1 = codes + size_t(ps[i + 1]) * m;
    const uint8_t* c2 = codes + size_t(ps[i + 2]) * m;
    const uint8_t* c3 = codes + size_t(ps[i + 3]) * m;
    float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    const float* t = table;
    size_t j = 0;
    // Eight codes are loaded at once for each vector, through memcpy because the row's bytes need
    // not be aligned for a 64-bit read.
    for (; j + 8 <= m; j += 8) {
      uint64_t w0, w1, w2, w3;
      std::memcpy(&w0, c0 + j, 8);
      std::memcpy(&w1, c1 + j, 8);
      std::memcpy(&w2, c2 + j, 8);
      std::memcpy(&w3, c3 + j, 8);
      // Shifting by 8 * b takes the codes in order on a little-endian machine, where the first
      // byte is the lowest, and t moves on by one sub-vector's 256 entries each time. At j = 8 and
      // b = 3 this reads code 11 with t at entry 2816.
      for (int b = 0; b < 8; ++b, t += 256) {
        a0 += t[(w0 >> (8 * b)) & 0xff];
        a1 += t[(w1 >> (8 * b)) & 0xff];
        a2 += t[(w2 >> (8 * b)) & 0xff];
        a3 += t[(w3 >> (8 * b)) & 0xff];
      }
    }
    // The sub-vectors past the last full group of eight, with t continuing where it stopped. For m
    // = 20 these are the last four.
    for (; j < m; ++j, t += 256) {
      a0 += t[c0[j]];
      a1 += t[c1[j]];
      a2 += t[c2[j]];
      a3 += t[c3[j]];
    }
    out[i] = a0;
    out[i + 1] = a1;
    out[i + 2] = a2;
    out[i + 3] = a3;
  }
  // Up to three positions remain and are summed one at a time; of 10 positions, the last two end
  // up here.
  for (; i < n; ++i) out[i] = distance(ps[i]);
}

std::vector<float> ProductQuantizationDistanceCalculator::distances_of_all_rows() const {
  if (n_ == 0) return {};
  // The 4-bit path sums quantized table entries and scales the sums back, so a value can differ
  // slightly from the float sum that distance_of_row gives for the same row.
  if (num_bits_ == 4) {
    auto sums = distance::quantized_sums(quantized_, codes_->values());
    // The return type has no room for an error, so a failed sum puts every row at infinity, behind
    // any finite distance.
    if (!sums) return std::vector<float>(n_, std::numeric_limits<float>::infinity());
    for (float& s : *sums) s = quantized_.dequantize(s);
    return std::move(sums).value();
  }
  auto d = distance::distances_from_table(table_, num_bits_, num_sub_vectors_, codes_->values());
  if (!d) return std::vector<float>(n_, std::numeric_limits<float>::infinity());
  return std::move(d).value();
}

// ---- batches ----

Result<std::shared_ptr<const ProductQuantizationStorage>> pq_storage_from_batch(const col::RecordBatch& batch,
                                                                                DistanceType distance_type) {
  // The record in the schema metadata supplies the sizes, the codebook and the layout flag that
  // tells make whether to turn the codes. The distance type comes from the caller.
  const auto& meta = batch.schema()->metadata();
  auto it = meta.find(std::string(kStorageMetadataKey));
  if (it == meta.end()) return pv::Err(Error::index("Metadata not found in schema"));
  auto md = PV_TRY(parse_record<ProductQuantizationMetadata>(it->second));
  auto tensor = pb::Tensor::decode(std::span<const uint8_t>(md.codebook_tensor));
  if (!tensor) return pv::Err(vexil_core::error_from_protobuf_decode_error(pv::BoxError::from(tensor.error())));
  auto codebook = PV_TRY(vector::utils::tensor_to_fixed_size_list(*tensor));
  return ProductQuantizationStorage::make(std::move(codebook), batch, md.num_bits, md.num_sub_vectors, md.dimension,
                                          distance_type, md.transposed);
}

Result<std::shared_ptr<const ProductQuantizationStorage>> pq_storage_from_batch(
    const col::RecordBatch& batch, DistanceType distance_type, std::shared_ptr<const SharedCodebook> shared) {
  const auto& meta = batch.schema()->metadata();
  auto it = meta.find(std::string(kStorageMetadataKey));
  if (it == meta.end()) return pv::Err(Error::index("Metadata not found in schema"));
  auto md = PV_TRY(parse_record<ProductQuantizationMetadata>(it->second));
  // The sizes and the layout flag still come from the batch's record, but its codebook bytes are
  // not decoded. The caller must pass the codebook that these codes were made with, since nothing
  // here compares the two.
  return ProductQuantizationStorage::make(std::move(shared), batch, md.num_bits, md.num_sub_vectors, md.dimension,
                                          distance_type, md.transposed);
}

Result<std::vector<col::RecordBatch>> pq_storage_to_batches(const ProductQuantizationStorage& storage) {
  return std::vector<col::RecordBatch>{PV_TRY(storage.to_batch())};
}

pv::runtime::Task<Result<ProductQuantizationMetadata>> load_pq_metadata(
    std::shared_ptr<const vexil_file::reader::FileReader> reader) {
  // The coroutine owns a share of the reader, so this reference into its schema stays valid across
  // the read below.
  const auto& meta = reader->schema().metadata;
  auto it = meta.find(std::string(kPqFileMetadataKey));
  if (it == meta.end())
    co_return pv::Err(
        Error::index("Reading PQ storage: metadata key " + std::string(kPqFileMetadataKey) + " not found"));
  auto md = decode_record<ProductQuantizationMetadata>(it->second);
  if (!md) co_return pv::Err(Error::index("Failed to parse PQ metadata: " + md.error().display()));
  // The record in the file's metadata only says where the codebook is, so the tensor is fetched
  // from that position in a second step.
  auto tensor = co_await vexil_io::utils::read_message<pb::Tensor>(*reader->object_reader(), md->codebook_position);
  if (!tensor) co_return pv::Err(std::move(tensor).error());
  auto codebook = vector::utils::tensor_to_fixed_size_list(*tensor);
  if (!codebook) co_return pv::Err(std::move(codebook).error());
  // Attaching the decoded codebook is what lets pq_partition_codebook work later without reading
  // the file again.
  md->codebook = std::move(codebook).value();
  co_return std::move(md).value();
}

Result<std::shared_ptr<const col::FixedSizeListArray>> pq_partition_codebook(
    const ProductQuantizationMetadata& metadata) {
  if (!metadata.codebook) return pv::Err(Error::index("Codebook not found in PQ metadata"));
  auto values = metadata.codebook->visible_values();
  // Other value types are refused: the values are read as 32-bit floats.
  if (values->type().id() != col::TypeId::Float32)
    return pv::Err(Error::index("PQ codebook holds " + type_name(values->type()) + " values, not Float32"));
  // A dimension of 0 (damaged metadata) would make a codebook of no lists,
  // over which the distance tables would read values it does not hold; one
  // past the 32-bit list size cannot be a list size at all.
  if (metadata.dimension == 0 || metadata.dimension > uint64_t(std::numeric_limits<int32_t>::max()))
    return pv::Err(Error::index("PQ metadata: dimension " + std::to_string(metadata.dimension) + " is not usable"));
  // The values are cut anew by the record's dimension, whatever list size the tensor had. With
  // dimension 8, 2048 values become 256 lists.
  auto codebook = vexil_arrow::fixed_size_list_from_values(values, int32_t(metadata.dimension));
  if (!codebook) return pv::Err(Error::arrow(codebook.error().display()));
  return std::shared_ptr<const col::FixedSizeListArray>(std::move(codebook).value());
}

// The metadata should come from load_pq_metadata, which attaches the codebook. Reader and metadata
// are taken by value because the coroutine still needs them after it has been suspended.
pv::runtime::Task<Result<std::shared_ptr<const ProductQuantizationStorage>>> pq_storage_load_partition(
    std::shared_ptr<const vexil_file::reader::FileReader> reader, std::pair<uint64_t, uint64_t> range,
    DistanceType distance_type, ProductQuantizationMetadata metadata) {
  // Checked before the rows are read, so unusable metadata costs no file access.
  auto codebook = pq_partition_codebook(metadata);
  if (!codebook) co_return pv::Err(std::move(codebook).error());
  // The file reader's range read, with its own span: an empty range gives
  // an empty batch of the reader's schema without a read, a range past the
  // file's rows that read's error.
  auto batch = co_await reader->read_range(range.first, range.second, reader->schema());
  if (!batch) co_return pv::Err(std::move(batch).error());
  // Codes stored row-major in the file are turned here, as the record's flag says. Each call
  // passes a plain codebook, so each partition gets its own column copy.
  co_return ProductQuantizationStorage::make(std::move(codebook).value(), *batch, metadata.num_bits,
                                             metadata.num_sub_vectors, metadata.dimension, distance_type,
                                             metadata.transposed);
}

}  // namespace vexil_index::vector::pq::storage
