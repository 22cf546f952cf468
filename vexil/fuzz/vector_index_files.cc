// Outside bytes as the two files of a second-generation IVF index: the
// schema-metadata values and the IVF model buffers of "index.idx" and
// "auxiliary.idx" come from the input (keys left out as the first byte
// says); the storage rows are five fixed flat vectors. Opening may refuse;
// an index that opens must load every partition and answer a search
// without reading outside its files.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/columnar/record_batch.h"
#include "vexil/index/vector/ivf/v2/index.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_file/v2/writer.h"
#include "vexil_index/vector/flat/index.h"

namespace {

namespace col = pv::columnar;
namespace v2 = vexil::index::vector::ivf::v2;
using pv::runtime::block_on;

// A cursor that eats the input from the front. It holds only a view, so the caller's bytes must
// outlive it. Reading past the end yields zeros rather than failing, so even an empty input gives
// a full set of fields.
struct Input {
  std::span<const uint8_t> in;
  uint8_t byte() {
    if (in.empty()) return 0;
    uint8_t b = in[0];
    in = in.subspan(1);
    return b;
  }
  // One length byte, then that many characters, so at most 255. The bytes 3, 'a', 'b' at the end
  // of the input give "ab" followed by a zero byte, still three characters long.
  std::string text() {
    size_t n = byte();
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(char(byte()));
    return s;
  }
};

// Writes one index file: rows if a batch is given, then the model as a global buffer, then the
// metadata keys. False means that some step was refused, and a partly written file may remain; the
// caller then gives up on the input.
bool write_file(const std::filesystem::path& path, const col::SchemaRef& schema, const col::RecordBatch* batch,
                const std::string& model, const std::map<std::string, std::string>& keys) {
  auto store = vexil_io::object_store::new_local_object_store();
  auto engine = vexil_core::datatypes::schema::schema_from_arrow_schema(*schema);
  if (!engine) return false;
  auto ow = block_on(
      vexil_io::object_store::object_store_create(store, pv::objectstore::Path::from_absolute_path(path).value()));
  if (!ow) return false;
  auto w = vexil_file::v2::writer::FileWriter::file_writer_try_new(std::move(ow).value(), engine.value(), {});
  if (!w) return false;
  if (batch && !block_on(w.value()->write_batch(*batch))) return false;
  std::vector<uint8_t> bytes(model.begin(), model.end());
  if (!block_on(w.value()->append_global_buffer(pv::Bytes::from_vector(bytes)))) return false;
  // The keys must be set before finish, which is the last call on the writer.
  for (const auto& [k, v] : keys) w.value()->insert_schema_metadata(k, v);
  return bool(block_on(w.value()->finish()));
}

void run(std::span<const uint8_t> data) {
  Input in{data};
  const uint8_t drop = in.byte();
  // The declarators are initialised left to right, so this order is the input layout. Swapping two
  // names would change what existing inputs mean. All seven texts are read whatever the drop byte
  // says, so its value never shifts the later ones.
  const std::string index_meta = in.text(), index_ivf = in.text(), sub_list = in.text(), storage_meta = in.text(),
                    storage_ivf = in.text(), index_model = in.text(), storage_model = in.text();
  // Fixed once per process and reused by each call; the process id keeps processes running at the
  // same time out of each other's files.
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vexil_fuzz_vector_" + std::to_string(::getpid()));
  // The directory goes when the run ends.
  struct Remove {
    std::filesystem::path dir;
    ~Remove() {
      std::error_code ignored;
      // The error_code overload reports failure without throwing a filesystem error, which would
      // end the process if it left a destructor.
      std::filesystem::remove_all(dir, ignored);
    }
  };
  static const Remove cleanup{dir};
  // Clears what the previous input left behind, so an index can't be opened from stale files.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  std::map<std::string, std::string> index_keys, storage_keys;
  // A set bit leaves its key out. With drop = 5 the bits 1 and 4 are set, so "vexil:index" and
  // "vexil:flat" are missing and the other four keys are written. The top two bits have no effect.
  if (!(drop & 1)) index_keys["vexil:index"] = index_meta;
  if (!(drop & 2)) index_keys["vexil:ivf"] = index_ivf;
  if (!(drop & 4)) index_keys["vexil:flat"] = sub_list;
  if (!(drop & 8)) storage_keys["distance_type"] = "l2";
  if (!(drop & 16)) storage_keys["storage_metadata"] = storage_meta;
  if (!(drop & 32)) storage_keys["vexil:ivf"] = storage_ivf;

  // Taken in pairs, the ten values are the vectors (0,0) to (4,4), matching the five row ids 10 to
  // 14. Both columns must keep the same length for the batch to be built.
  std::vector<float> values = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4};
  auto vectors = vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values(values), 2).value();
  auto ids = col::UInt64Array::from_values({10, 11, 12, 13, 14});
  col::Fields fields;
  fields.push_back(col::Field::make("_rowid", col::DataType::uint64(), true));
  fields.push_back(col::Field::make("flat", vectors->type(), true));
  auto schema = col::Schema::make(std::move(fields), {});
  auto batch = col::RecordBatch::try_new(schema, {ids, vectors}).value();
  // No batch is passed, so this file carries only its schema, model buffer and keys; the vectors
  // go into the auxiliary file.
  if (!write_file(dir / "index.idx", vexil_index::vector::flat::index::flat_marker_schema(), nullptr, index_model,
                  index_keys))
    return;
  if (!write_file(dir / "auxiliary.idx", schema, &batch, storage_model, storage_keys)) return;

  auto store = std::make_shared<const vexil_io::ObjectStore>(vexil_io::object_store::new_local_object_store());
  auto index = block_on(v2::IVFIndex::open(store, pv::objectstore::Path::from_absolute_path(dir).value(),
                                           "00000000-0000-4000-8000-000000000000",
                                           vexil_core::cache::metadata_cache_new(0), std::nullopt));
  if (!index) return;
  for (uint64_t p = 0; p < index.value()->num_partitions(); ++p) (void)block_on(index.value()->load_partition(p, true));
  // The key has two values to match the stored width and equals the vector of row 11. Asking for
  // as many probes as there are partitions leaves none out.
  v2::VectorQuery q;
  q.key = col::Float32Array::from_values({1, 1});
  q.k = 3;
  q.nprobes = index.value()->num_partitions();
  (void)block_on(index.value()->search(q, std::make_shared<vexil_index::prefilter::PassAllPrefilter>()));
  (void)index.value()->statistics();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run(std::span<const uint8_t>(data, size));
  return 0;
}
