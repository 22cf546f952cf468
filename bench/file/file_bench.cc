// A chunk table (768-float unit vectors, ~1,000 characters of generated
// French, a few hundred file names, four Int32 columns) written to the local
// store in batches of 10,000 rows and scanned back whole: as a 2.0 data
// file, as a 2.1 data file (text under 256 bytes), as Arrow IPC with ZSTD,
// and as a raw write/read loop of the same number of bytes.
//
// PV_BENCH_ROWS sets the table size (default 1,000,000 rows, about 4 GB in
// memory); rates are MB/s of in-memory column data and rows/s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "pv/columnar/ipc.h"
#include "pv/objectstore/memory.h"
#include "pv/runtime/runtime.h"
#include "vexil_file/v2/reader.h"
#include "vexil_file/v2/writer.h"
#include "vexil_io/object_store.h"
#include "vexil_io/scheduler_store.h"

namespace {

namespace col = pv::columnar;
namespace fs = std::filesystem;
namespace vd = vexil_core::datatypes;
using pv::runtime::block_on;
using vexil_encoding::version::VexilFileVersion;

// Builds a reproducible table in memory, then times writing it and scanning it back through the
// 2.0 and 2.1 file formats, compressed IPC and plain system calls. Tables are cached by text
// length and shared by the benchmarks, and report() turns the same in-memory byte count into a
// rate whatever the size of the file. Scan benchmarks create their input before the timed loop if
// it is not there yet, under names other than those of the write benchmarks, so either kind can
// run alone. The files live in a per-process directory that is deleted at exit.
constexpr int64_t kBatchRows = 10000;
constexpr int32_t kDim = 768;

// Text that is not a number reads as 0 and is raised to one batch of 10,000 rows. Other values are
// rounded up to whole batches by the loop in table(): 25,000 gives batches starting at 0, 10,000
// and 20,000, so 30,000 rows.
int64_t table_rows() {
  const char* v = std::getenv("PV_BENCH_ROWS");
  return v ? std::max<int64_t>(kBatchRows, std::atoll(v)) : 1000000;
}

const char* kWords[] = {"le",      "document",   "présente", "une",     "analyse",  "des",
                        "données", "régionales", "pour",     "l'année", "écoulée",  "avec",
                        "les",     "chiffres",   "clés",     "et",      "quelques", "remarques",
                        "sur",     "évolution",  "du",       "marché",  "français", "à"};

col::RecordBatch make_batch(int64_t first, size_t text_len) {
  // The seed depends only on the batch's first row, so a batch can be rebuilt without the ones
  // before it; first = 10,000 gives seed 79,190,001. The vectors are drawn before any text, so
  // tables of different text lengths hold the same vectors.
  std::mt19937_64 rng(static_cast<uint64_t>(first) * 7919 + 1);
  std::normal_distribution<float> normal;
  std::vector<float> values(size_t(kBatchRows) * kDim);
  for (int64_t r = 0; r < kBatchRows; ++r) {
    double norm = 0;
    float* v = values.data() + size_t(r) * kDim;
    for (int d = 0; d < kDim; ++d) {
      v[d] = normal(rng);
      norm += double(v[d]) * v[d];
    }
    // norm holds the sum of squares, so this factor scales the vector to length 1. A sum of 768,
    // for example, has the root 27.71 and gives a factor of about 0.0361.
    float inv = static_cast<float>(1 / std::sqrt(norm));
    for (int d = 0; d < kDim; ++d) v[d] *= inv;
  }
  std::vector<std::string> text, names;
  std::vector<int32_t> a, b, c, d;
  for (int64_t r = 0; r < kBatchRows; ++r) {
    std::string t;
    // Whole words are added until at least text_len bytes are there. t[text_len] is therefore a
    // byte of the text or, when the length matches exactly, the terminating null, which the cut
    // below does not take for a continuation byte.
    while (t.size() < text_len) {
      t += kWords[rng() % std::size(kWords)];
      t += ' ';
    }
    // Cut on a character boundary.
    size_t cut = text_len;
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
    // If byte 250 of a 250-byte text is the second byte of an é (0xA9, top bits 10), cut steps
    // back to 249. The é that starts there is dropped whole and the text keeps 249 bytes.
    text.push_back(t.substr(0, cut));
    // Only 300 distinct names exist, and they repeat in a cycle over the whole table: row 299 gets
    // rapport_299.pdf and row 300 gets rapport_0.pdf again.
    names.push_back("rapport_" + std::to_string((first + r) % 300) + ".pdf");
    a.push_back(static_cast<int32_t>(first + r));
    b.push_back(static_cast<int32_t>(r));
    c.push_back(static_cast<int32_t>(t.size()));
    // Runs of 37 equal values: rows 0 to 36 hold 0, row 37 starts 1. The count goes on across
    // batches because first is added in.
    d.push_back(static_cast<int32_t>((first + r) / 37));
  }
  auto item = col::Field::make("item", col::DataType::float32(), true);
  auto vector_type = col::DataType::fixed_size_list(item, kDim);
  auto items = col::Float32Array::from_values(std::move(values));
  // The list array has no buffers of its own and takes its floats from the one child. 10,000 lists
  // of 768 need exactly 7,680,000 child values, the size values was given above.
  auto vectors =
      col::make_array(col::ArrayData::try_new(vector_type, kBatchRows, std::nullopt, {}, {items->to_data()}).value());
  std::vector<col::FieldRef> fields = {col::Field::make("vector", vector_type, true),
                                       col::Field::make("text", col::DataType::utf8(), true),
                                       col::Field::make("filename", col::DataType::utf8(), true),
                                       col::Field::make("doc", col::DataType::int32(), false),
                                       col::Field::make("chunk", col::DataType::int32(), false),
                                       col::Field::make("length", col::DataType::int32(), false),
                                       col::Field::make("page", col::DataType::int32(), false)};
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

// Builds a table on the first request for its text length; an empty batch list marks one not built
// yet. Benchmarks keep the returned reference while other lengths may be added, which works
// because inserting into a std::map does not move existing entries. The tables stay in memory
// until the process ends.
const Table& table(size_t text_len) {
  static std::map<size_t, Table> tables;
  auto& t = tables[text_len];
  if (t.batches.empty()) {
    for (int64_t first = 0; first < table_rows(); first += kBatchRows) {
      t.batches.push_back(make_batch(first, text_len));
      // The column data proper: vector values, string bytes with their
      // offsets, the integers.
      const auto& b = t.batches.back();
      // Per batch this is 30,720,000 bytes of vectors plus 160,000 bytes for the four Int32
      // columns.
      t.bytes += uint64_t(kBatchRows) * kDim * 4 + uint64_t(kBatchRows) * 4 * 4;
      // Columns 1 and 2 are the two string columns of make_batch. The cast below is unchecked, so
      // a change to the column order there must be repeated here. The last offset equals the total
      // string bytes, and 10,001 offsets add 40,004 more.
      for (int c : {1, 2}) {
        const auto& strings = static_cast<const col::StringArray&>(*b.column(c));
        t.bytes += strings.value_offsets().back() + 4 * (uint64_t(kBatchRows) + 1);
      }
      t.rows += kBatchRows;
    }
  }
  return t;
}

// The bench's files, in a directory of its own that goes when the process
// ends (a run writes several gigabytes).
struct BenchDir {
  // The process id keeps two runs at the same time from sharing or deleting each other's files.
  fs::path path = fs::temp_directory_path() / ("vexil-file-bench-" + std::to_string(::getpid()));
  BenchDir() { fs::create_directories(path); }
  ~BenchDir() {
    // The overload taking an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

fs::path bench_dir() {
  // A function-local static: the directory is made on first use and its destructor runs at normal
  // process exit.
  static const BenchDir dir;
  return dir.path;
}

// Rates count the table's bytes in memory, not the file's, so formats that compress differently
// can be compared. The file size appears only as a counter.
void report(benchmark::State& state, const Table& t, uint64_t file_size) {
  state.SetBytesProcessed(int64_t(t.bytes) * state.iterations());
  state.SetItemsProcessed(t.rows * state.iterations());
  state.counters["file_MB"] = double(file_size) / 1e6;
  state.counters["data_MB"] = double(t.bytes) / 1e6;
}

// Takes the schema from the first batch, so the table must have one, which the minimum in
// table_rows() ensures. A failed write becomes an exception, which vexil_write and vexil_scan turn
// into a skipped benchmark.
void write_vexil(const Table& t, const fs::path& path, VexilFileVersion version) {
  auto [store, p] = vexil_io::object_store::object_store_from_path(path.string()).value();
  auto schema = vd::schema::schema_from_arrow_schema(*t.batches[0].schema()).value();
  vexil_file::v2::writer::FileWriterOptions o;
  o.file_version = version;
  auto rows = block_on(vexil_file::v2::writer::write_file_from_batches(store, p, schema, t.batches, o));
  if (!rows) throw std::runtime_error(rows.error().display());
}

struct Opened {
  std::shared_ptr<vexil_file::v2::reader::FileReader> reader;
};

Opened open_vexil(const fs::path& path) {
  auto [store, p] = vexil_io::object_store::object_store_from_path(path.string()).value();
  // Every open gets a store and a scheduler of its own, so no scheduler is shared between
  // iterations. 8 << 25 is 268,435,456, or 256 MiB; the cast makes the shift 64 bits wide.
  auto sched =
      vexil_io::scheduler::scan_scheduler_new(std::make_shared<const vexil_io::ObjectStore>(store), uint64_t(8) << 25);
  auto file = block_on(vexil_io::scheduler::scan_scheduler_open_file(sched, p, 0)).value();
  auto r = block_on(vexil_file::v2::reader::FileReader::try_open(std::move(file), std::nullopt, {}, {}));
  if (!r) throw std::runtime_error(r.error().display());
  return {r.value()};
}

// The reader is taken by value, so the coroutine's frame shares ownership and keeps it alive
// across suspensions, even if the caller lets go of its own pointer.
pv::runtime::Task<int64_t> scan_rows(std::shared_ptr<vexil_file::v2::reader::FileReader> r) {
  auto s = r->read_stream_with_base_projection(vexil_io::RowRangeSelection::full(), kBatchRows, 4);
  if (!s) throw std::runtime_error(s.error().display());
  auto stream = std::move(s).value();
  int64_t rows = 0;
  for (;;) {
    // Two layers are unpacked here: an empty result means the stream has ended, while a result
    // that is present may still carry an error.
    auto b = co_await stream.next();
    if (!b) break;
    if (!*b) throw std::runtime_error(b->error().display());
    rows += b->value().num_rows();
  }
  co_return rows;
}

void vexil_write(benchmark::State& state, VexilFileVersion version, size_t text_len) {
  const auto& t = table(text_len);
  auto path = bench_dir() / "chunks.vexil";
  for (auto _ : state) {
    // Both format versions write to this one name, so the file of the previous iteration or
    // benchmark is removed first. Removing a file that does not exist is not an error. The removal
    // falls inside the timed loop.
    fs::remove(path);
    try {
      write_vexil(t, path, version);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  report(state, t, fs::file_size(path));
}

void vexil_scan(benchmark::State& state, VexilFileVersion version, size_t text_len) {
  const auto& t = table(text_len);
  // The name carries the version but not the text length, and an existing file is reused. A
  // version must therefore be scanned with one text length only; the row check below would not
  // notice the difference, since the tables have equal row counts.
  auto path = bench_dir() / ("scan_" + std::to_string(int(version)) + ".vexil");
  try {
    if (!fs::exists(path)) write_vexil(t, path, version);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) {
    // The file is opened anew in each iteration, so the time covers reading its metadata as well
    // as its rows.
    auto o = open_vexil(path);
    int64_t rows = block_on(scan_rows(o.reader));
    if (rows != t.rows) state.SkipWithError("scan returned another row count");
  }
  report(state, t, fs::file_size(path));
}

void BM_Vexil20Write(benchmark::State& s) { vexil_write(s, VexilFileVersion::V2_0, 1000); }
// The same file into a memory store: the format's own cost, without the
// local store's multipart upload.
void BM_Vexil20WriteMemory(benchmark::State& state) {
  const auto& t = table(1000);
  auto schema = vd::schema::schema_from_arrow_schema(*t.batches[0].schema()).value();
  uint64_t size = 0;
  for (auto _ : state) {
    vexil_io::ObjectStore store;
    // A new memory store per iteration, so earlier files do not pile up. mem is kept beside
    // store.inner because the size is asked of it after the write.
    auto mem = pv::objectstore::InMemory::make();
    store.inner = mem;
    store.scheme = "memory";
    auto path = pv::objectstore::Path::parse("chunks.vexil").value();
    auto rows = block_on(vexil_file::v2::writer::write_file_from_batches(store, path, schema, t.batches, {}));
    if (!rows) {
      state.SkipWithError(rows.error().display().c_str());
      return;
    }
    size = block_on(mem->head(path)).value().size;
  }
  report(state, t, size);
}
void BM_Vexil20Scan(benchmark::State& s) { vexil_scan(s, VexilFileVersion::V2_0, 1000); }
// The 2.1 pair uses texts of at most 250 bytes and so a second table beside the 1000-byte one. Its
// rows are smaller, which matters when its rows/s are set against those of 2.0.
void BM_Vexil21Write(benchmark::State& s) { vexil_write(s, VexilFileVersion::V2_1, 250); }
void BM_Vexil21Scan(benchmark::State& s) { vexil_scan(s, VexilFileVersion::V2_1, 250); }

void write_file(const fs::path& path, const pv::Bytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  size_t done = 0;
  while (done < bytes.size()) {
    // write() may accept fewer bytes than it is given, so the loop goes on from what was taken.
    // 2,500,000 bytes go out as two calls of 1,048,576 and one of 402,848 if none falls short.
    // Nothing is synced, so the time covers handing the data to the system, not its arrival on the
    // disk.
    ssize_t n = ::write(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, 1 << 20));
    if (n <= 0) break;
    done += size_t(n);
  }
  ::close(fd);
}

pv::Bytes read_file(const fs::path& path) {
  // The buffer gets its full size up front and is filled with zeros, a cost that both the raw and
  // the IPC scan include.
  std::vector<uint8_t> out(fs::file_size(path));
  int fd = ::open(path.c_str(), O_RDONLY);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, std::min<size_t>(out.size() - done, 1 << 20));
    if (n <= 0) break;
    done += size_t(n);
  }
  ::close(fd);
  return pv::Bytes::from_vector(std::move(out));
}

void BM_IpcZstdWrite(benchmark::State& state) {
  const auto& t = table(1000);
  auto path = bench_dir() / "chunks.arrow";
  col::ipc::WriteOptions o;
  o.compression = col::ipc::Compression::Zstd;
  for (auto _ : state) {
    // The whole IPC file is built in memory before any of it is written, so compression and output
    // follow one another within the timed part.
    auto bytes = col::ipc::write_file(t.batches[0].schema(), t.batches, o).value();
    write_file(path, bytes);
  }
  report(state, t, fs::file_size(path));
}

void BM_IpcZstdScan(benchmark::State& state) {
  const auto& t = table(1000);
  auto path = bench_dir() / "scan.arrow";
  col::ipc::WriteOptions o;
  o.compression = col::ipc::Compression::Zstd;
  if (!fs::exists(path)) write_file(path, col::ipc::write_file(t.batches[0].schema(), t.batches, o).value());
  for (auto _ : state) {
    auto batches = col::ipc::read_file(read_file(path)).value();
    benchmark::DoNotOptimize(batches.size());
  }
  report(state, t, fs::file_size(path));
}

// The table's bytes in one buffer, written and read back in 1 MiB calls.
void BM_RawWrite(benchmark::State& state) {
  const auto& t = table(1000);
  // Made once, outside the timed loop, with as many bytes as the table's column data, so file_MB
  // and data_MB agree for a complete write.
  static pv::Bytes blob = pv::Bytes::from_vector(std::vector<uint8_t>(t.bytes, 0x5a));
  auto path = bench_dir() / "raw.bin";
  for (auto _ : state) write_file(path, blob);
  report(state, t, fs::file_size(path));
}

void BM_RawRead(benchmark::State& state) {
  const auto& t = table(1000);
  auto path = bench_dir() / "raw_scan.bin";
  if (!fs::exists(path)) write_file(path, pv::Bytes::from_vector(std::vector<uint8_t>(t.bytes, 0x5a)));
  for (auto _ : state) benchmark::DoNotOptimize(read_file(path).size());
  report(state, t, fs::file_size(path));
}

// Reads of a metadata open of the 2.0 file, at the local block size.
void BM_MetadataOpenReads(benchmark::State& state) {
  const auto& t = table(1000);
  auto path = bench_dir() / "scan_1.vexil";
  if (!fs::exists(path)) write_vexil(t, path, VexilFileVersion::V2_0);
  auto [store, p] = vexil_io::object_store::object_store_from_path(path.string()).value();
  // Only this loop is timed. The open after it serves to look up the positions from which the read
  // count is computed; the reads themselves are not counted.
  for (auto _ : state) benchmark::DoNotOptimize(open_vexil(path).reader->num_rows());
  auto o = open_vexil(path);
  // Everything from the first file buffer to the end of the file.
  uint64_t tail = fs::file_size(path) - o.reader->metadata()->file_buffers[0].position;
  uint64_t block = store.block_size;
  // The tail read, then one read for each of the two regions it may lack.
  int reads = 1;
  if (tail > block) {
    reads += 1;
    // This local hides the function table() inside the block. The distance from here to the end is
    // 40 + 16 bytes per file buffer. With a block of 4,096 and a tail of 10,000, 8 buffers give
    // 168 bytes and two reads, while 300 buffers give 4,840 bytes and a third read.
    uint64_t table = fs::file_size(path) - 40 - 16 * o.reader->metadata()->file_buffers.size();
    if (fs::file_size(path) - table > block) reads += 1;
  }
  state.counters["reads"] = reads;
  state.counters["metadata_bytes"] = double(tail);
  state.counters["block"] = double(block);
}

}  // namespace

// Fixed iteration counts replace the library's own search for a count, which bounds how many
// gigabytes a run moves. Real time is used because waiting for I/O does not show up in CPU time.
BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Vexil20WriteMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Vexil20Write)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_IpcZstdWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Vexil20Scan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_IpcZstdScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Vexil21Write)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Vexil21Scan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MetadataOpenReads)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(20);
