// Outside bytes as the quantizer metadata of stored vector indexes: the
// "storage_metadata" entry of a partitioned storage file (and the storages
// built over a batch carrying it), the "vexil:pq" record with a framed
// codebook tensor, the "vexil:sq" record over stored codes, and the index
// description, storage list and partition graph list texts. Input: a mode
// byte, a two-byte little-endian text length, the text, then the payload.
// Whatever is accepted must answer for every one of its rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "vexil_arrow/vexil_arrow.h"
#include "vexil_index/vector/flat/storage.h"
#include "vexil_index/vector/ivf/quantization_storage.h"
#include "vexil_index/vector/pq/storage.h"
#include "vexil_index/vector/records.h"
#include "vexil_index/vector/sq/storage.h"
#include "vexil_index/vector/utils.h"
#include "vexil_io/utils.h"

namespace {

namespace v = vexil_index::vector;
namespace col = pv::columnar;

// A batch of row ids and codes from the payload: rows and list width from
// its first two bytes, code bytes after them (zeros past the end).
col::RecordBatch codes_batch(std::span<const uint8_t> payload, std::string metadata) {
  const size_t rows = payload.size() > 0 ? payload[0] % 32 : 0;
  const int32_t width = payload.size() > 1 ? int32_t(payload[1] % 17) : 1;
  std::vector<uint8_t> codes(rows * size_t(width), 0);
  for (size_t i = 0; i < codes.size() && i + 2 < payload.size(); ++i) codes[i] = payload[i + 2];
  std::vector<uint64_t> ids(rows);
  for (size_t i = 0; i < rows; ++i) ids[i] = 1000 + i;
  auto flat = col::UInt8Array::from_values(std::move(codes));
  auto lists = col::FixedSizeListArray::try_new(col::Field::make("item", col::DataType::uint8(), true), width, flat,
                                                std::nullopt);
  if (!lists) std::abort();
  col::Metadata md;
  if (!metadata.empty()) md[std::string(v::kStorageMetadataKey)] = std::move(metadata);
  auto schema = col::Schema::make(
      {col::Field::make("_rowid", col::DataType::uint64(), true), col::Field::make("__pq_code", (*lists)->type(), true),
       col::Field::make("__sq_code", (*lists)->type(), true), col::Field::make("flat", (*lists)->type(), true)},
      std::move(md));
  auto b = col::RecordBatch::try_new(schema, {col::UInt64Array::from_values(std::move(ids)), *lists, *lists, *lists});
  if (!b) std::abort();
  return *b;
}

// Every row of an accepted storage answers; a query of its own dimension
// measures every row.
void exercise(const v::storage::VectorStorageInterface& s, size_t rows, size_t dim) {
  if (s.len() != rows) std::abort();
  for (uint32_t i = 0; i < s.len(); ++i)
    if (!s.row_id(i)) std::abort();
  if (s.row_id(uint32_t(s.len()))) std::abort();
  if (dim == 0 || dim > 4096) return;
  auto query = col::Float32Array::from_values(std::vector<float>(dim, 0.5f));
  auto calc = s.distance_calculator(*query);
  if (!calc) return;
  if ((*calc)->distance_all().size() != s.len()) std::abort();
  if (s.len() > 0 && !(*calc)->distance(0)) std::abort();
}

void storage_entry(const std::string& text, std::span<const uint8_t> payload) {
  v::storage::IvfQuantizationStorage file;
  file.metadata = {text};
  (void)v::storage::ivf_storage_flat_quantizer(file);
  (void)v::storage::ivf_storage_flat_bin_quantizer(file);
  (void)v::storage::ivf_storage_sq_quantizer(file);
  if (auto pq = v::storage::ivf_storage_pq_quantizer(file); pq && !pq->codebook) std::abort();
  auto batch = codes_batch(payload, text);
  const size_t rows = size_t(batch.num_rows());
  if (auto s = v::pq::storage::pq_storage_from_batch(batch, v::DistanceType::L2))
    exercise(**s, rows, (*s)->dimension());
  if (auto s = v::sq::storage::sq_storage_from_batch(batch, v::DistanceType::L2)) {
    auto sq = v::parse_record<v::ScalarQuantizationMetadata>(text);
    exercise(**s, rows, sq ? size_t(sq->dim) : 0);
  }
}

void pq_record(const std::string& text, std::span<const uint8_t> payload) {
  auto md = v::decode_record<v::ProductQuantizationMetadata>(text);
  if (!md) return;
  auto tensor = vexil_io::utils::read_message_from_buffer<pb::vexil::index::pb::Tensor>(pv::Bytes::copy_from(payload));
  if (!tensor) return;
  auto codebook = v::utils::tensor_to_fixed_size_list(*tensor);
  if (!codebook) return;
  if (size_t((*codebook)->values()->len()) < size_t((*codebook)->len()) * size_t((*codebook)->value_length()))
    std::abort();
  md->codebook = *codebook;
  // Three rows of codes one byte per sub-vector (as many as the record says,
  // within reason).
  const size_t m = md->num_sub_vectors % 64;
  std::vector<uint8_t> seed{3, uint8_t(md->num_bits == 4 ? m / 2 : m)};
  for (size_t i = 0; i < 3 * m; ++i) seed.push_back(uint8_t(i * 37));
  auto batch = codes_batch(seed, "");
  auto values = md->codebook->visible_values();
  if (values->type().id() != col::TypeId::Float32 || md->dimension == 0 || md->dimension > 4096) return;
  auto reshaped = vexil_arrow::fixed_size_list_from_values(values, int32_t(md->dimension));
  if (!reshaped) return;
  auto s = v::pq::storage::ProductQuantizationStorage::make(*reshaped, batch, md->num_bits, md->num_sub_vectors,
                                                            md->dimension, v::DistanceType::L2, md->transposed);
  if (s) exercise(**s, size_t(batch.num_rows()), size_t(md->dimension));
}

void sq_record(const std::string& text, std::span<const uint8_t> payload) {
  auto md = v::decode_record<v::ScalarQuantizationMetadata>(text);
  if (!md) return;
  auto batch = codes_batch(payload, "");
  auto s = v::sq::storage::ScalarQuantizationStorage::try_new(md->num_bits, v::DistanceType::L2, md->bounds, {batch});
  if (s) exercise(**s, size_t(batch.num_rows()), size_t(md->dim));
}

void listings(const std::string& text) {
  if (auto m = v::decode_record<v::VectorIndexFileMetadata>(text))
    (void)vexil_linalg::distance::parse_distance_type(m->distance_type);
  if (auto list = v::decode_record<std::vector<std::string>>(text))
    for (const auto& entry : *list) storage_entry(entry, {});
  (void)v::decode_record<std::vector<v::HnswMetadata>>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t len = std::min(size - 3, size_t(data[1]) | (size_t(data[2]) << 8));
  std::string text(reinterpret_cast<const char*>(data + 3), len);
  std::span<const uint8_t> payload(data + 3 + len, size - 3 - len);
  switch (data[0] % 4) {
    case 0:
      storage_entry(text, payload);
      break;
    case 1:
      pq_record(text, payload);
      break;
    case 2:
      sq_record(text, payload);
      break;
    default:
      listings(text);
      break;
  }
  return 0;
}
