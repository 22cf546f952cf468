// Outside bytes as the stored inputs of the vector indexes: metadata records,
// tensor and IVF messages, and partition batches of every storage kind. The
// first byte chooses the input; nothing may read outside its arrays, and
// whatever is accepted must be usable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "pv/columnar/ipc.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_index/vector/flat/storage.h"
#include "vexil_index/vector/ivf_model.h"
#include "vexil_index/vector/pq/storage.h"
#include "vexil_index/vector/quantizer.h"
#include "vexil_index/vector/records.h"
#include "vexil_index/vector/sq/storage.h"

namespace {

namespace v = vexil_index::vector;
namespace col = pv::columnar;
using v::DistanceType;

// Text that decodes must decode again after being encoded. Only the success of the second decode
// is checked, not that the two records are equal.
template <class T>
void record_round_trip(std::string_view text) {
  auto r = v::decode_record<T>(text);
  if (!r) return;
  auto again = v::decode_record<T>(v::encode_record(*r));
  if (!again) std::abort();
}

// One text is offered to every record type in turn; a type that refuses it costs little and does
// not stop the others.
void records(std::string_view text) {
  record_round_trip<v::VectorIndexFileMetadata>(text);
  record_round_trip<v::IvfMetadata>(text);
  record_round_trip<v::HnswBuildParams>(text);
  record_round_trip<v::HnswMetadata>(text);
  record_round_trip<std::vector<v::HnswMetadata>>(text);
  record_round_trip<v::FlatMetadata>(text);
  record_round_trip<v::ScalarQuantizationMetadata>(text);
  record_round_trip<v::TagContents>(text);
  record_round_trip<std::vector<std::string>>(text);
  auto pq = v::decode_record<v::ProductQuantizationMetadata>(text);
  if (pq) {
    // Metadata that decodes may still describe no usable quantizer, so a refusal here is fine.
    // Once a quantizer is made, it must be a product quantizer.
    auto q = v::product_quantizer_from_metadata(*pq, DistanceType::L2);
    if (q) {
      auto p = std::move(*q).into_product();
      if (!p) std::abort();
      // Sixteen floats in lists of 4 make four vectors. The metadata may ask for another
      // dimension, which the quantizer then has to refuse by itself.
      auto vectors =
          vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values(std::vector<float>(16, 0.5f)), 4);
      if (vectors) (void)v::pq::quantize_vectors(*p, **vectors);
    }
  }
}

// Runs the reading operations of an accepted storage, whatever its kind. The seed only shapes the
// queries, and n may be 0.
void exercise(const v::storage::VectorStorageInterface& s, std::span<const uint8_t> seed) {
  const size_t n = s.len();
  // The bound is inclusive, so a storage of fewer than 64 rows is also asked for the row just past
  // its end.
  for (uint32_t p = 0; p <= n && p < 64; ++p) (void)s.row_id(p);
  (void)s.row_ids();
  (void)s.to_batches();
  v::storage::RowIdMapping mapping;
  if (n > 0) {
    // The first row is mapped to nothing and the second to id 77, while the others are absent from
    // the mapping: the three cases a remap has to tell apart.
    mapping[*s.row_id(0)] = std::nullopt;
    if (n > 1) mapping[*s.row_id(1)] = 77;
  }
  (void)s.remap(mapping);
  // Three element types and lengths, of which a storage may refuse any: up to 39 floats, 8 half
  // floats, and the seed itself as bytes.
  for (const auto& query :
       {col::ArrayRef(col::Float32Array::from_values(std::vector<float>(seed.size() % 40, 0.25f))),
        col::ArrayRef(col::Float16Array::from_values(std::vector<pv::f16>(8))),
        col::ArrayRef(col::UInt8Array::from_values(std::vector<uint8_t>(seed.begin(), seed.end())))}) {
    auto calc = s.distance_calculator(*query);
    if (!calc) continue;
    auto all = (*calc)->distance_all();
    for (uint32_t p = 0; p <= n && p < 64; ++p) {
      auto d = (*calc)->distance(p);
      (*calc)->prefetch(p);
      // Each row must have a distance, and it must match the bulk result bit for bit. Comparing
      // bytes lets a NaN equal itself, which == would not. At p == n no result is demanded.
      if (p < n && (!d || (p < all.size() && std::memcmp(&*d, &all[p], sizeof(float)) != 0))) std::abort();
    }
  }
  // With a single row this measures the row against itself.
  if (n > 0) (void)s.distance_between(0, uint32_t(n - 1));
}

col::ArrayRef ids_of(size_t n) {
  std::vector<uint64_t> ids(n);
  // Ids 0, 3, 6 differ from the positions after the first row, so mixing up the two shows.
  for (size_t i = 0; i < n; ++i) ids[i] = i * 3;
  return col::UInt64Array::from_values(ids);
}

// The number of codes follows from the bytes, not from n: 12 bytes in lists of 3 are 4 codes, to
// go with n ids. Columns that cannot form a batch give nullopt.
std::optional<col::RecordBatch> code_batch(std::string_view column, size_t n, int32_t list_size,
                                           std::span<const uint8_t> bytes) {
  auto codes = vexil_arrow::fixed_size_list_from_values(
      col::UInt8Array::from_values(std::vector<uint8_t>(bytes.begin(), bytes.end())), list_size);
  if (!codes) return std::nullopt;
  auto schema = col::Schema::make({col::Field::make("_rowid", col::DataType::uint64(), true),
                                   col::Field::make(std::string(column), (*codes)->type(), true)});
  auto batch = col::RecordBatch::try_new(schema, {ids_of(n), *codes});
  if (!batch) return std::nullopt;
  return *batch;
}

// The four leading bytes set the shape: 2, 3, 5, 4 give 8 bits, m = 4, n = 5 and codes of 4 bytes,
// with d = 4 * 3 = 12. The code width is drawn apart from m and bits, so they may disagree.
void pq_storage(std::span<const uint8_t> in) {
  if (in.size() < 4) return;
  const uint32_t bits = (in[0] & 1) ? 4 : 8;
  const uint64_t m = 1 + in[1] % 8;
  const size_t n = in[2] % 40;
  const int32_t l = in[3] % 9;
  auto body = in.subspan(4);
  auto batch = code_batch("__pq_code", n, l, body);
  if (!batch) return;
  const uint64_t d = m * (1 + in[0] % 3);
  const size_t k = size_t(1) << bits;
  // Bit 1 of the first byte leaves the codebook one vector short, for instance 255 instead of 256.
  auto cb = vexil_arrow::fixed_size_list_from_values(
      col::Float32Array::from_values(std::vector<float>(k * d - (in[0] & 2 ? d : 0), 1.0f)), int32_t(d));
  if (!cb) return;
  // The same codes are read in both layouts.
  for (bool transposed : {false, true}) {
    auto s =
        v::pq::storage::ProductQuantizationStorage::make(*cb, *batch, bits, m, d, DistanceType(in[1] % 4), transposed);
    if (s) exercise(**s, body);
  }
}

// Two selector bytes and two doubles take 18 bytes, which leaves at least two for codes. The
// bounds can be any bit pattern, NaN, infinite or reversed.
void sq_storage(std::span<const uint8_t> in) {
  if (in.size() < 20) return;
  double lo, hi;
  std::memcpy(&lo, in.data() + 2, 8);
  std::memcpy(&hi, in.data() + 10, 8);
  const size_t n = in[0] % 40;
  const int32_t dim = in[1] % 9;
  auto body = in.subspan(18);
  auto batch = code_batch("__sq_code", n, dim, body);
  if (!batch) return;
  // The batch is passed twice, so that positions run across a boundary between batches.
  auto s = v::sq::storage::ScalarQuantizationStorage::try_new(8, DistanceType(in[0] % 4), {lo, hi}, {*batch, *batch});
  if (s) exercise(**s, body);
}

// Every batch is tried as each kind of storage, whatever columns it has. At most eight bytes seed
// the queries, which keeps them short.
void stored_batches(std::span<const uint8_t> in) {
  auto batches = col::ipc::read_file(pv::Bytes::copy_from(in));
  if (!batches) return;
  for (const auto& b : *batches) {
    for (auto dt : {DistanceType::L2, DistanceType::Dot, DistanceType::Cosine}) {
      if (auto s = v::pq::storage::pq_storage_from_batch(b, dt))
        exercise(**s, in.first(std::min<size_t>(in.size(), 8)));
      if (auto s = v::sq::storage::sq_storage_from_batch(b, dt))
        exercise(**s, in.first(std::min<size_t>(in.size(), 8)));
      if (auto s = v::flat::storage::flat_float_storage_from_batch(b, dt))
        exercise(**s, in.first(std::min<size_t>(in.size(), 8)));
      if (auto s = v::flat::storage::flat_bin_storage_from_batch(b, dt))
        exercise(**s, in.first(std::min<size_t>(in.size(), 8)));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      records(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
      break;
    case 1: {
      auto t = v::pb::Tensor::decode(in);
      if (!t) break;
      auto list = v::utils::tensor_to_fixed_size_list(*t);
      if (!list) break;
      // A tensor accepted as a list must give the same shape on the way back.
      auto back = v::ivf::fixed_size_list_to_tensor(**list);
      if (!back || back->shape != t->shape) std::abort();
      break;
    }
    case 2: {
      auto ivf = v::pb::Ivf::decode(in);
      if (!ivf) break;
      auto model = v::ivf::storage::ivf_model_from_pb(*ivf);
      if (!model) break;
      for (size_t p = 0; p <= model->num_partitions() && p < 64; ++p) {
        auto r = v::ivf::storage::ivf_partition_row_range(*model, p);
        // Each existing partition must have a row range, and the index just past the last must be
        // refused.
        if (bool(r) != (p < model->num_partitions())) std::abort();
      }
      if (!v::ivf::ivf_model_to_pb(*model)) std::abort();
      break;
    }
    case 3:
      pq_storage(in);
      break;
    case 4:
      sq_storage(in);
      break;
    // The remainder here can only be 5, as 0 to 4 are taken above.
    default:
      stored_batches(in);
  }
  return 0;
}
