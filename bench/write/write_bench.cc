// Appends of the application's chunk rows (768-float vectors, ~1 KB of
// text, a file name, four Int32 columns) to a dataset on the local store,
// against the same batches written by hand through the second-format writer
// into one file (the dataset layer's overhead) and against a raw sequential
// write of as many bytes followed by a flush.
//
// PV_BENCH_ROWS sets the rows appended (default 100,000, batches of 10,000);
// rates are MB/s of in-memory column data and rows/s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "pv/columnar/array.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/write/insert.h"
#include "vexil_file/v2/writer.h"
#include "vexil_io/object_store.h"

namespace {

namespace col = pv::columnar;
namespace fs = std::filesystem;
namespace vd = vexil_core::datatypes;
namespace vw = vexil::dataset::write;
using pv::runtime::block_on;

// Every batch is full, so sizes and row counts are computed from this constant instead of being
// asked of each batch.
constexpr int64_t kBatchRows = 10000;
constexpr int32_t kDim = 768;

// The result is at least one batch, since reader_of and the benchmarks use the first batch; text
// that is not a number reads as 0 and is raised to 10,000. table() then rounds up to whole
// batches: 25,000 gives three batches, 30,000 rows.
int64_t table_rows() {
  const char* v = std::getenv("PV_BENCH_ROWS");
  return v ? std::max<int64_t>(kBatchRows, std::atoll(v)) : 100000;
}

const char* kWords[] = {"le",   "document",  "présente", "une",    "analyse",  "des",      "données",  "régionales",
                        "pour", "l'année",   "écoulée",  "avec",   "les",      "chiffres", "clés",     "et",
                        "sur",  "évolution", "du",       "marché", "français", "à",        "quelques", "remarques"};

// Builds one batch that depends only on `first`, which seeds the generator, so a batch has the
// same content whichever others are built.
col::RecordBatch make_batch(int64_t first) {
  std::mt19937_64 rng(uint64_t(first) * 7919 + 1);
  std::normal_distribution<float> normal;
  std::vector<float> values(size_t(kBatchRows) * kDim);
  for (int64_t r = 0; r < kBatchRows; ++r) {
    double norm = 0;
    float* v = values.data() + size_t(r) * kDim;
    for (int d = 0; d < kDim; ++d) {
      v[d] = normal(rng);
      norm += double(v[d]) * v[d];
    }
    // Scales the row to unit length. For two components 3 and 4 the squared sum is 25 and the
    // factor 0.2, giving 0.6 and 0.8. The sum is kept in double to limit rounding over 768 terms.
    const float inv = float(1 / std::sqrt(norm));
    for (int d = 0; d < kDim; ++d) v[d] *= inv;
  }
  std::vector<std::string> text, names;
  std::vector<int32_t> a, b, c, d;
  for (int64_t r = 0; r < kBatchRows; ++r) {
    std::string t;
    // Whole words are added until the text reaches 1000 bytes, so lengths differ a little from row
    // to row. The size counts bytes, and an accented letter takes more than one.
    while (t.size() < 1000) {
      t += kWords[rng() % std::size(kWords)];
      t += ' ';
    }
    text.push_back(std::move(t));
    // Only 300 different names occur: rows 1 and 301 both get rapport_1.pdf.
    names.push_back("rapport_" + std::to_string((first + r) % 300) + ".pdf");
    a.push_back(int32_t(first + r));
    b.push_back(int32_t(r));
    // Reads the length from the stored copy, because `t` was moved away above; this line has to
    // stay after that push.
    c.push_back(int32_t(text.back().size()));
    // Runs of 37 consecutive rows share one value: rows 74 to 110 all get 2.
    d.push_back(int32_t((first + r) / 37));
  }
  auto item = col::Field::make("item", col::DataType::float32(), true);
  auto vector_type = col::DataType::fixed_size_list(item, kDim);
  // The values are moved into a child array that becomes the list array's only child. A fixed-size
  // list needs no offsets, hence the empty buffer list, and no validity bitmap is given, so no
  // vector is null.
  auto items = col::Float32Array::from_values(std::move(values));
  auto vectors =
      col::make_array(col::ArrayData::try_new(vector_type, kBatchRows, std::nullopt, {}, {items->to_data()}).value());
  // The order here must match the arrays passed below, where a, b, c and d become chunk_number,
  // page_number, start and end. table() also relies on the two string columns being at positions 1
  // and 2.
  std::vector<col::FieldRef> fields = {col::Field::make("vector", vector_type, true),
                                       col::Field::make("text", col::DataType::utf8(), true),
                                       col::Field::make("filename", col::DataType::utf8(), true),
                                       col::Field::make("chunk_number", col::DataType::int32(), true),
                                       col::Field::make("page_number", col::DataType::int32(), true),
                                       col::Field::make("start", col::DataType::int32(), true),
                                       col::Field::make("end", col::DataType::int32(), true)};
  return col::RecordBatch::try_new(col::Schema::make(fields),
                                   {vectors, col::StringArray::from_values(text), col::StringArray::from_values(names),
                                    col::Int32Array::from_values(a), col::Int32Array::from_values(b),
                                    col::Int32Array::from_values(c), col::Int32Array::from_values(d)})
      .value();
}

struct Table {
  std::vector<col::RecordBatch> batches;
  uint64_t bytes = 0;
  int64_t rows = 0;
};

// Generated on the first call and shared by the four benchmarks, each of which asks for it before
// its timing loop. It is handed out const because every iteration must write the same data.
const Table& table() {
  static Table t = [] {
    Table t;
    for (int64_t first = 0; first < table_rows(); first += kBatchRows) {
      t.batches.push_back(make_batch(first));
      const auto& b = t.batches.back();
      // The fixed-width part of a batch: 10,000 * 768 * 4 = 30,720,000 bytes of vectors plus
      // 160,000 bytes for the four Int32 columns.
      t.bytes += uint64_t(kBatchRows) * kDim * 4 + uint64_t(kBatchRows) * 4 * 4;
      for (int c : {1, 2}) {
        const auto& strings = static_cast<const col::StringArray&>(*b.column(c));
        // The last offset is the total length of the strings, and the offsets themselves take one
        // entry more than there are rows: 10,001 * 4 = 40,004 bytes.
        t.bytes += strings.value_offsets().back() + 4 * (uint64_t(kBatchRows) + 1);
      }
      t.rows += kBatchRows;
    }
    return t;
  }();
  return t;
}

// The process id keeps concurrent runs apart and the counter keeps calls apart, so each iteration
// starts in an empty directory.
fs::path fresh_dir(const char* what) {
  static int n = 0;
  auto p = fs::temp_directory_path() / ("vexil-write-bench-" + std::to_string(::getpid())) /
           (std::string(what) + std::to_string(n++));
  fs::create_directories(p);
  return p;
}

// The library divides the totals over all iterations by the measured time to get rates; data_MB is
// the size of a single pass.
void report(benchmark::State& state, const Table& t) {
  state.SetBytesProcessed(int64_t(t.bytes) * state.iterations());
  state.SetItemsProcessed(t.rows * state.iterations());
  state.counters["data_MB"] = double(t.bytes) / 1e6;
}

// Needs at least one batch. The schema is fetched in its own statement because the batches are
// moved away in the next one.
std::unique_ptr<col::RecordBatchReader> reader_of(std::vector<col::RecordBatch> batches) {
  auto schema = batches[0].schema();
  return std::make_unique<col::VectorRecordBatchReader>(schema, std::move(batches));
}

// One append of the whole table to a dataset holding one earlier batch.
void BM_DatasetAppend(benchmark::State& state) {
  const Table& t = table();
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = fresh_dir("dataset");
    const std::string uri = (dir / "chunks.vexil").string();
    // Ten rows are written untimed, so that the timed call finds an existing dataset to append to.
    auto created = block_on(vw::write_dataset(uri, {}, reader_of({t.batches[0].slice(0, 10)})));
    if (!created) throw std::runtime_error(created.error().display());
    vw::DatasetWriteParams p;
    p.mode = vw::WriteMode::Append;
    // The reader consumes its batches while the shared table must stay whole, so the list is
    // copied here, with the clock stopped.
    auto batches = t.batches;
    state.ResumeTiming();
    auto appended = block_on(vw::write_dataset(uri, p, reader_of(std::move(batches))));
    if (!appended) throw std::runtime_error(appended.error().display());
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  report(state, t);
}

// The append's data files alone: everything but the commit.
void BM_DatasetAppendUncommitted(benchmark::State& state) {
  const Table& t = table();
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = fresh_dir("uncommitted");
    const std::string uri = (dir / "chunks.vexil").string();
    auto created = block_on(vw::write_dataset(uri, {}, reader_of({t.batches[0].slice(0, 10)})));
    if (!created) throw std::runtime_error(created.error().display());
    vw::DatasetWriteParams p;
    p.mode = vw::WriteMode::Append;
    // The stream carries results rather than plain batches, so each batch is wrapped beforehand.
    // The schema conversion below is likewise kept out of the timed part.
    std::vector<vexil_core::Result<col::RecordBatch>> items(t.batches.begin(), t.batches.end());
    auto schema = vd::schema::schema_from_arrow_schema(*t.batches[0].schema()).value();
    auto stream = vexil::dataset::blob::from_items(t.batches[0].schema(), std::move(items));
    state.ResumeTiming();
    auto prepared = block_on(vw::DatasetInsert(uri).with_params(p).run_uncommitted(std::move(stream), schema));
    if (!prepared) throw std::runtime_error(prepared.error().display());
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  report(state, t);
}

// The same batches through the second-format writer into one file.
void BM_FileWriterByHand(benchmark::State& state) {
  const Table& t = table();
  auto schema = vd::schema::schema_from_arrow_schema(*t.batches[0].schema()).value();
  // The ids are assigned once, before the loop; each iteration then hands the writer its own copy
  // and keeps this schema for the next one.
  vd::schema::schema_set_field_ids(schema);
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = fresh_dir("file");
    auto [store, path] = vexil_io::object_store::object_store_from_path((dir / "one.vexil").string()).value();
    state.ResumeTiming();
    auto rows = block_on(vexil_file::v2::writer::write_file_from_batches(
        store, path, vd::schema::schema_try_copy(schema), t.batches, {}));
    if (!rows) throw std::runtime_error(rows.error().display());
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  report(state, t);
}

// As many bytes written sequentially with write(2), then fdatasync.
void BM_RawSequentialWrite(benchmark::State& state) {
  const Table& t = table();
  // One 8 MiB buffer is written over and over, so no time goes into producing data.
  std::vector<char> block(size_t(8) << 20, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = fresh_dir("raw");
    int fd = ::open((dir / "raw.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("open failed");
    state.ResumeTiming();
    uint64_t left = t.bytes;
    while (left > 0) {
      // The last write is cut to the remaining bytes, which makes the file exactly as long as the
      // table's counted data.
      const size_t n = size_t(std::min<uint64_t>(left, block.size()));
      // A short write is treated as a failure too, not continued.
      if (::write(fd, block.data(), n) != ssize_t(n)) throw std::runtime_error("write failed");
      left -= n;
    }
    ::fdatasync(fd);
    ::close(fd);
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  report(state, t);
}

// Each iteration writes the whole table, so the count is fixed at three rather than left to the
// library to choose.
BENCHMARK(BM_DatasetAppend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DatasetAppendUncommitted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FileWriterByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawSequentialWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
