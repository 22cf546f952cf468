// Outside bytes as a stored graph batch: metadata text and rows of ids and
// neighbour lists, with columns left out, retyped or nulled as the first byte
// says. A refused batch must give an Index error; an accepted one must be
// searchable and rewritable without reading outside its arrays.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "vexil_index/prefilter.h"
#include "vexil_index/vector/flat/storage.h"
#include "vexil_index/vector/hnsw/builder.h"

namespace {

namespace v = vexil_index::vector;
namespace col = pv::columnar;
namespace hb = v::hnsw::builder;

// Reads past the end give zero, so a short input still decodes to a complete batch. A row count of
// 200 with nothing after it gives 200 rows with id 0 and empty lists.
struct Input {
  std::span<const uint8_t> in;
  uint8_t next() {
    if (in.empty()) return 0;
    uint8_t b = in[0];
    in = in.subspan(1);
    return b;
  }
};

// Offsets must start at 0, never decrease and end at the length of the values, with one more entry
// than there are rows. The caller builds them that way, so a refusal here aborts.
col::ArrayRef list_of(col::DataType item, std::vector<int32_t> offsets, col::ArrayRef values) {
  auto a = col::ListArray::try_new(col::Field::make("item", item, true), v::buffer_from_vector(std::move(offsets)),
                                   std::move(values), std::nullopt);
  if (!a) std::abort();
  return *a;
}

void run(std::span<const uint8_t> data) {
  Input in{data};
  // Bit 1 attaches the metadata text, bit 2 leaves out the neighbour column, bit 4 turns id 255
  // into null and bit 8 swaps the ids for 64-bit zeros.
  uint8_t flags = in.next();
  size_t text_len = in.next();
  std::string text;
  for (size_t i = 0; i < text_len; ++i) text.push_back(char(in.next()));
  size_t rows = in.next();
  std::vector<std::optional<uint32_t>> ids;
  std::vector<int32_t> n_off{0}, d_off{0};
  std::vector<uint32_t> nbrs;
  std::vector<float> dists;
  for (size_t r = 0; r < rows; ++r) {
    uint8_t id = in.next();
    ids.push_back((flags & 4) && id == 255 ? std::nullopt : std::optional<uint32_t>(id));
    // Neighbour and distance counts are drawn separately, so a row may hold 3 neighbours and 1
    // distance. Neighbour ids reach 255 and may name rows that do not exist.
    size_t nn = in.next() % 16;
    for (size_t i = 0; i < nn; ++i) nbrs.push_back(in.next());
    // Each offset is the running total: rows with 3, 0 and 2 neighbours give 0, 3, 3, 5.
    n_off.push_back(int32_t(nbrs.size()));
    size_t nd = in.next() % 16;
    // Distances run from -8 to 247, so negative ones occur too.
    for (size_t i = 0; i < nd; ++i) dists.push_back(float(in.next()) - 8.0f);
    d_off.push_back(int32_t(dists.size()));
  }
  std::vector<std::pair<std::string, col::ArrayRef>> cols;
  col::ArrayRef id_col = (flags & 8) ? col::ArrayRef(col::Int64Array::from_values(std::vector<int64_t>(rows, 0)))
                                     : col::ArrayRef(col::UInt32Array::from(ids));
  cols.push_back({"__vector_id", id_col});
  if (!(flags & 2))
    cols.push_back({"__neighbors", list_of(col::DataType::uint32(), n_off, col::UInt32Array::from_values(nbrs))});
  cols.push_back({"_distance", list_of(col::DataType::float32(), d_off, col::Float32Array::from_values(dists))});
  col::Fields fields;
  std::vector<col::ArrayRef> arrays;
  for (auto& [name, a] : cols) {
    fields.push_back(col::Field::make(name, a->type(), true));
    arrays.push_back(a);
  }
  col::Metadata md;
  if (flags & 1) md[std::string(hb::kHnswMetadataKey)] = text;
  auto batch = col::RecordBatch::try_new(col::Schema::make(std::move(fields), std::move(md)), std::move(arrays));
  if (!batch) return;

  auto g = hb::hnsw_graph_from_batch(*batch);
  if (!g) {
    if (g.error().kind() != vexil_core::ErrorKind::Index) std::abort();
    return;
  }
  // The rewrite comes before the size check, so empty graphs must pass it as well.
  auto again = hb::hnsw_graph_to_batch(*g);
  if (!again) std::abort();
  size_t n = g->len();
  if (n == 0 || n > 256) return;
  std::vector<float> values(n);
  // One single-value vector is made per graph node, so ids 0 to n-1 all have storage. Values
  // repeat every 7 nodes, which gives equal distances.
  for (size_t i = 0; i < n; ++i) values[i] = float(i % 7);
  auto vectors = col::FixedSizeListArray::from_values(col::Float32Array::from_values(values), 1);
  if (!vectors) std::abort();
  auto storage = v::flat::storage::FlatFloatStorage::from_vectors(*vectors, v::DistanceType::L2);
  vexil_index::prefilter::PassThroughPrefilter none;
  auto q = col::Float32Array::from_values({3.0f});
  (void)g->search(*q, 3, {5}, *storage, none);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run(std::span<const uint8_t>(data, size));
  return 0;
}
