// A 1M-row chunk table (id, document, text, 16-float vector): written as a
// first-format file (one write per 10,000 rows, statistics on) and scanned
// whole with one range read, beside an IPC file with ZSTD bodies and the raw
// column bytes written and read back; then 100 random 10-row takes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "proto/table.pv.h"
#include "pv/columnar/compute.h"
#include "pv/columnar/ipc.h"
#include "vexil_file/datatypes/fields.h"
#include "vexil_file/reader.h"
#include "vexil_file/writer.h"
#include "vexil_io/utils.h"

namespace {

namespace col = pv::columnar;
namespace fs = std::filesystem;
namespace os = pv::objectstore;
using pv::runtime::block_on;

// Builds a fixed million-row table once, then times writing it, scanning it and taking random rows
// in the first file format, beside IPC and raw column buffers. The benchmarks share the cached
// batches, one local store and a temporary directory with a fixed name that is left in place
// afterwards. The first-format readers write their file if it is absent, but the IPC and raw scans
// rely on files from their write benchmarks, so the order of registration at the end matters. Byte
// rates use the memory size of the batches, not file sizes.
constexpr int64_t kRows = 1'000'000;
constexpr int64_t kRowsPerWrite = 10'000;
constexpr int32_t kDims = 16;

col::SchemaRef chunk_schema() {
  return col::Schema::make(
      {col::Field::make("id", col::DataType::int64(), false),
       col::Field::make("document", col::DataType::int32(), false),
       col::Field::make("text", col::DataType::utf8(), true),
       col::Field::make("vector", col::DataType::fixed_size_list_of(col::DataType::float32(), kDims), true)});
}

const std::vector<col::RecordBatch>& chunks() {
  static const std::vector<col::RecordBatch> batches = [] {
    std::vector<col::RecordBatch> out;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> uni(-1, 1);
    // Every batch is filled with kRowsPerWrite rows, so kRows has to be a multiple of it for the
    // table to hold exactly kRows; here it makes 100 batches. One generator runs through all of
    // them, so a batch's vectors depend on those before it.
    for (int64_t start = 0; start < kRows; start += kRowsPerWrite) {
      std::vector<int64_t> ids;
      std::vector<int32_t> docs;
      std::vector<std::string> texts;
      std::vector<float> vec;
      for (int64_t r = start; r < start + kRowsPerWrite; ++r) {
        ids.push_back(r);
        // 40 rows in a row share a document: rows 0 to 39 are document 0, and the last row,
        // 999,999, is in document 24,999.
        docs.push_back(int32_t(r / 40));
        texts.push_back("Passage " + std::to_string(r) + " du document, avec quelques mots de plus pour la taille.");
        for (int32_t k = 0; k < kDims; ++k) vec.push_back(uni(rng));
      }
      // The item field is taken from the schema's column 3, so the array's list type matches the
      // declared one. Moving the vector column means changing this index.
      auto v = col::FixedSizeListArray::try_new(chunk_schema()->field(3).type().item_field(), kDims,
                                                col::Float32Array::from_values(vec), std::nullopt)
                   .value();
      out.push_back(col::RecordBatch::try_new(chunk_schema(),
                                              {col::Int64Array::from_values(ids), col::Int32Array::from_values(docs),
                                               col::StringArray::from_values(texts), v})
                        .value());
    }
    return out;
  }();
  return batches;
}

int64_t table_bytes() {
  int64_t n = 0;
  for (const auto& b : chunks()) n += int64_t(b.get_array_memory_size());
  return n;
}

fs::path dir() {
  static const fs::path d = [] {
    fs::path p = fs::temp_directory_path() / "pv-file-bench";
    fs::create_directories(p);
    return p;
  }();
  return d;
}

// Handed to the file writer as its manifest callback. The message is a local of the coroutine and
// so stays alive in its frame until the awaited write is done; a schema that cannot be converted
// is returned as an error before anything is written.
pv::runtime::Task<vexil_core::Result<uint64_t>> store_manifest(vexil_io::ObjectWriter& w,
                                                               const vexil_core::datatypes::Schema& s) {
  auto list = vexil_file::datatypes::pb_fields_from_schema(s);
  if (!list) co_return pv::Err(std::move(list).error());
  pb::vexil::table::Manifest m;
  m.fields = std::move(list.value().fields);
  co_return co_await vexil_io::traits::write_message(w, m);
}

const vexil_io::ObjectStore& store() {
  // One store for the whole process, returned by reference to writer and reader alike.
  static const vexil_io::ObjectStore s = vexil_io::object_store::new_local_object_store();
  return s;
}
os::Path v1_path() { return os::Path::from_absolute_path(dir() / "chunks.vexil").value(); }

vexil_core::datatypes::Schema engine_schema() {
  return vexil_core::datatypes::schema::schema_from_arrow_schema(*chunk_schema()).value();
}

// Makes 100 writes of one batch each, then finishes the file. Any failure aborts the process, so
// no rate is reported for an incomplete file.
void write_v1() {
  auto w = block_on(vexil_file::writer::FileWriter::try_new(store(), v1_path(), engine_schema(), {}, store_manifest))
               .value();
  for (const auto& b : chunks()) {
    if (!block_on(w->write({b}))) std::abort();
  }
  if (!block_on(w->finish())) std::abort();
}

void BM_FirstFormatWrite(benchmark::State& state) {
  // Called for its effect: the table is generated here, before the timed loop, and not in the
  // first write_v1().
  chunks();
  for (auto _ : state) write_v1();
  state.SetBytesProcessed(state.iterations() * table_bytes());
  state.SetItemsProcessed(state.iterations() * kRows);
}

vexil_file::reader::FileReader open_v1() {
  // The directory outlives the process, so a file from an earlier run is used as it is. After a
  // change to the table, BM_FirstFormatWrite has to run first to replace it, or the scan's row
  // check may abort.
  if (!fs::exists(dir() / "chunks.vexil")) write_v1();
  auto s = engine_schema();
  return block_on(vexil_file::reader::FileReader::try_new_with_fragment_id(store(), v1_path(), s, 0, 0, 4, nullptr))
      .value();
}

void BM_FirstFormatScan(benchmark::State& state) {
  // Opened once outside the loop, so the scan time leaves out the cost of opening the file.
  auto r = open_v1();
  const auto s = engine_schema();
  for (auto _ : state) {
    auto all = block_on(r.read_range(0, kRows, s));
    if (!all || all->num_rows() != kRows) std::abort();
    benchmark::DoNotOptimize(all);
  }
  state.SetBytesProcessed(state.iterations() * table_bytes());
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_FirstFormatTakes(benchmark::State& state) {
  auto r = open_v1();
  const auto s = engine_schema();
  std::mt19937 rng(9);
  for (auto _ : state) {
    for (int t = 0; t < 100; ++t) {
      std::vector<uint32_t> rows;
      // Rows are drawn independently, so they are unsorted and may repeat. The check below expects
      // 10 rows back even then.
      for (int k = 0; k < 10; ++k) rows.push_back(uint32_t(rng() % kRows));
      auto got = block_on(r.take(rows, s));
      if (!got || got->num_rows() != 10) std::abort();
    }
  }
  // An item is one take of 10 rows, not a row: 100 per iteration.
  state.SetItemsProcessed(state.iterations() * 100);
}

void BM_IpcZstdWrite(benchmark::State& state) {
  chunks();
  for (auto _ : state) {
    col::ipc::WriteOptions o;
    o.compression = col::ipc::Compression::Zstd;
    auto w = col::ipc::FileWriter::try_new(chunk_schema(), o).value();
    for (const auto& b : chunks())
      if (!w.write(b)) std::abort();
    // The finished file is held in memory, then written through a temporary stream that closes at
    // the end of the statement, so the flush is part of the timed iteration.
    auto bytes = w.finish().value();
    std::ofstream(dir() / "chunks.arrow", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  state.SetBytesProcessed(state.iterations() * table_bytes());
}

pv::Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s(fs::file_size(p), '\0');
  in.read(s.data(), std::streamsize(s.size()));
  return pv::Bytes::copy_from(std::string_view(s));
}

void BM_IpcZstdScan(benchmark::State& state) {
  // Unlike open_v1(), this does not create its input: BM_IpcZstdWrite must have run before, in
  // this process or an earlier one.
  if (!fs::exists(dir() / "chunks.arrow")) std::abort();
  for (auto _ : state) {
    auto f = col::ipc::FileReader::open(read_file(dir() / "chunks.arrow")).value();
    benchmark::DoNotOptimize(f.num_batches());
  }
  state.SetBytesProcessed(state.iterations() * table_bytes());
}

// The column buffers written back to back, then read back whole.
void BM_RawWrite(benchmark::State& state) {
  chunks();
  for (auto _ : state) {
    // Opening truncates the previous file, and the stream closes at the end of the loop body,
    // inside the timed part.
    std::ofstream out(dir() / "chunks.raw", std::ios::binary);
    for (const auto& b : chunks()) {
      for (const auto& c : b.columns()) {
        const auto* data = &c->data();
        // The floats of a fixed-size list sit in its child array, so the child's buffers are
        // written in place of the list's own.
        if (c->type().id() == col::TypeId::FixedSizeList) data = &data->child(0);
        for (const auto& buf : data->buffers())
          out.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(buf.size()));
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * table_bytes());
}

void BM_RawScan(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(dir() / "chunks.raw", std::ios::binary);
    // file_size throws if BM_RawWrite has not left the file. The string is allocated and zeroed
    // anew in each iteration, which the time includes.
    std::string bytes(fs::file_size(dir() / "chunks.raw"), '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * table_bytes());
}

// Benchmarks run in the order they are registered, so the three writers come before the scans that
// need their files. A filter that picks only a scan depends on files left by an earlier run.
BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_IpcZstdWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FirstFormatWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawScan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_IpcZstdScan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FirstFormatScan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FirstFormatTakes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
