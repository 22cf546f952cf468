// Random takes by row address from a chunk table (768-float vectors, ~500
// characters of text, a file name, four Int32 columns) written through the
// insert road into fragments of 100,000 rows on the local disk:
//   BM_DatasetTake/k  the dataset layer's take (k rows in random order);
//   BM_ReaderTake/k   the same rows read by hand: one open second-format
//                     reader per data file, an index read per fragment;
//   BM_RawReads/k     k random preads of one row's bytes each;
//   BM_SourceTake/k/in_task  the scan source's take of one column (the road
//                     of a plan's take node), 64 takes of k rows per
//                     iteration, each under its own block_on (in_task 0)
//                     or all awaited in one task (1), as a plan awaits
//                     them; the gap between the two is the cost of
//                     entering and leaving the runtime, not of the take.
// Compare rows/s of the first three at the same k. PV_BENCH_ROWS sets the table
// size (default 1,000,000 rows, about 3.5 GB on disk). Times are wall
// clock: the reads run on the runtime's worker threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "pv/columnar/array.h"
#include "pv/columnar/compute.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/take/take.h"
#include "vexil/dataset/write/insert.h"
#include "vexil_file/v2/reader.h"
#include "vexil_io/scheduler.h"
#include "vexil_io/scheduler_store.h"

namespace {

namespace col = pv::columnar;
namespace fs = std::filesystem;
namespace vd = vexil_core::datatypes;
using pv::runtime::block_on;
using vexil::dataset::take::TakeRequest;

constexpr int32_t kDim = 768;
constexpr int64_t kBatchRows = 10000;
constexpr uint64_t kFragmentRows = 100000;
constexpr size_t kTextLen = 500;

// An unset variable gives 1,000,000 rows. Smaller or non-numeric values are raised to one batch of
// 10,000. BatchSource hands out whole batches, so 15,000 ends up as 20,000 rows.
int64_t table_rows() {
  const char* v = std::getenv("PV_BENCH_ROWS");
  return v ? std::max<int64_t>(kBatchRows, std::atoll(v)) : 1000000;
}

// The generator is seeded from the first row number alone, so the same argument gives the same
// batch again. BatchSource relies on this when it builds batch 0 once for the schema and once as
// data.
col::RecordBatch make_batch(int64_t first) {
  std::mt19937_64 rng(uint64_t(first) * 31 + 7);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> values(size_t(kBatchRows) * kDim);
  for (auto& v : values) v = u(rng);
  std::vector<std::optional<std::string>> text, names;
  std::vector<int32_t> a, b, c, d;
  for (int64_t r = 0; r < kBatchRows; ++r) {
    std::string t;
    while (t.size() < kTextLen) t += "le document présente une analyse des données ";
    // The loop above stops at or past 500 bytes and this cuts the text to exactly 500, a count of
    // bytes rather than characters. Row size arithmetic further down depends on this fixed length.
    text.push_back(t.substr(0, kTextLen));
    names.push_back("rapport_" + std::to_string((first + r) % 300) + ".pdf");
    a.push_back(int32_t(first + r));
    b.push_back(int32_t(r));
    c.push_back(int32_t(kTextLen));
    // Integer division makes runs of 37 neighbouring rows share a value: rows 0 to 36 hold 0, rows
    // 37 to 73 hold 1.
    d.push_back(int32_t((first + r) / 37));
  }
  auto vec = col::FixedSizeListArray::from_values(col::Float32Array::from_values(values), kDim).value();
  auto schema =
      col::Schema::make({col::Field::make("vector", vec->type()), col::Field::make("text", col::DataType::utf8()),
                         col::Field::make("file_name", col::DataType::utf8()),
                         col::Field::make("a", col::DataType::int32()), col::Field::make("b", col::DataType::int32()),
                         col::Field::make("c", col::DataType::int32()), col::Field::make("d", col::DataType::int32())});
  // The column order must match the field order of the schema above.
  return col::RecordBatch::try_new(schema, {vec, col::StringArray::from(text), col::StringArray::from(names),
                                            col::Int32Array::from_values(a), col::Int32Array::from_values(b),
                                            col::Int32Array::from_values(c), col::Int32Array::from_values(d)})
      .value();
}

// Generates the table one batch at a time while the writer pulls, so the whole table is never held
// in memory by this source. An empty optional marks the end. The position advances by a full
// batch, whatever the requested row count.
class BatchSource final : public col::RecordBatchReader {
 public:
  explicit BatchSource(int64_t rows) : rows_(rows) {}
  col::SchemaRef schema() const override { return make_batch(0).schema(); }
  col::Result<std::optional<col::RecordBatch>> next() override {
    if (next_ >= rows_) return std::optional<col::RecordBatch>();
    auto b = make_batch(next_);
    next_ += kBatchRows;
    return std::optional<col::RecordBatch>(std::move(b));
  }

 private:
  int64_t rows_;
  int64_t next_ = 0;
};

// Owns the dataset on disk and everything the four benchmarks share: the open dataset, one reader
// per fragment and one raw descriptor per data file. The readers are looked up by fragment id,
// while fds and file_sizes run in fragment order and share an index.
struct Table {
  fs::path dir;
  vexil::dataset::DatasetPtr ds;
  int64_t rows = 0;
  // Per fragment id: its data file reader (opened once) and path.
  std::map<uint32_t, std::shared_ptr<vexil_file::v2::reader::FileReader>> readers;
  std::vector<int> fds;
  std::vector<uint64_t> file_sizes;
  uint64_t row_bytes = 0;

  Table() {
    dir = fs::temp_directory_path() / ("bench-take-" + std::to_string(::getpid()));
    // Clears anything left under the same process id, because the write below uses Create mode.
    fs::remove_all(dir);
    rows = table_rows();
    vexil::dataset::write::DatasetWriteParams p;
    p.mode = vexil::dataset::write::WriteMode::Create;
    p.max_file_rows = kFragmentRows;
    auto written = block_on(vexil::dataset::write::write_dataset(dir.string(), p, std::make_unique<BatchSource>(rows)));
    if (!written) throw std::runtime_error(written.error().display());
    ds = std::make_shared<const vexil::dataset::Dataset>(std::move(written).value());
    auto sched = vexil_io::scheduler::scan_scheduler_new(
        ds->object_store(), vexil_io::scheduler::default_io_buffer_size(ds->object_store()));
    for (const auto& f : ds->fragments()) {
      // Only the first data file of each fragment is opened. That covers all columns as long as
      // the insert puts a fragment's columns into one file.
      auto path = ds->base().child("data").child(f.files[0].path);
      auto fsched = block_on(vexil_io::scheduler::scan_scheduler_open_file(sched, path, 0)).value();
      auto reader = block_on(vexil_file::v2::reader::FileReader::try_open(fsched, std::nullopt, {})).value();
      readers[uint32_t(f.id)] = reader;
      // The store's path text has no leading slash, so one is added to get an absolute path for
      // open and file_size.
      const std::string on_disk = "/" + path.as_str();
      fds.push_back(::open(on_disk.c_str(), O_RDONLY));
      file_sizes.push_back(fs::file_size(on_disk));
    }
    // 3,072 bytes of vector, 500 of text and 32 for the other columns come to 3,604 bytes, the
    // length of each read in BM_RawReads.
    row_bytes = kDim * 4 + kTextLen + 16 + 16;
  }
  ~Table() {
    for (int fd : fds) ::close(fd);
    fs::remove_all(dir);
  }
};

// Written at the first call and kept until the process exits, when its destructor deletes the
// directory. The benchmarks call it before their timed loops, so the cost of writing the table
// stays out of the results.
Table& table() {
  static Table t;
  return t;
}

// Picks a fragment, then a row in it, and packs the id into the upper 32 bits and the row offset
// into the lower 32. Fragment 3, row 5 becomes 12884901893. Addresses are unsorted and may repeat.
// Each fragment must have its physical row count set, since it is dereferenced here.
std::vector<uint64_t> random_addresses(size_t k, std::mt19937_64& rng) {
  const auto& frags = table().ds->fragments();
  std::vector<uint64_t> out;
  for (size_t i = 0; i < k; ++i) {
    const auto& f = frags[rng() % frags.size()];
    out.push_back((f.id << 32) | (rng() % *f.physical_rows));
  }
  return out;
}

void BM_DatasetTake(benchmark::State& state) {
  auto& t = table();
  // The same seed as in BM_ReaderTake, and addresses drawn in the same way, so at equal k both
  // benchmarks ask for the same rows in the same sequence.
  std::mt19937_64 rng(1);
  // The projection covers the full schema and is planned once outside the loop, so the timing
  // holds the take but not the planning.
  auto projection = std::make_shared<const vexil::dataset::take::OutputProjection>(
      vexil::dataset::take::projection_request_into_plan(t.ds->schema(),
                                                         vexil::dataset::take::ProjectionSpec::schema(t.ds->schema()))
          .value());
  for (auto _ : state) {
    auto addrs = random_addresses(size_t(state.range(0)), rng);
    auto r = block_on(vexil::dataset::take::take_rows(TakeRequest::from_row_addrs(t.ds, addrs, projection)));
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReaderTake(benchmark::State& state) {
  auto& t = table();
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto addrs = random_addresses(size_t(state.range(0)), rng);
    std::map<uint32_t, std::vector<uint32_t>> by_fragment;
    // The shift recovers the fragment id, and the narrowing cast keeps the low 32 bits, the row
    // offset: the reverse of random_addresses.
    for (uint64_t a : addrs) by_fragment[uint32_t(a >> 32)].push_back(uint32_t(a));
    std::vector<col::RecordBatch> parts;
    for (auto& [fid, offsets] : by_fragment) {
      auto sel = vexil_io::RowRangeSelection::indices(col::UInt32Array::from_values(offsets));
      // The batch size equals the number of offsets asked for in this fragment.
      auto stream = t.readers[fid]->read_stream_with_base_projection(sel, uint32_t(offsets.size()), 4).value();
      auto batches = block_on(vexil_file::v2::reader::collect_stream(std::move(stream))).value();
      parts.insert(parts.end(), batches.begin(), batches.end());
    }
    // Parts are joined in fragment id order, and nothing here restores the order of the request.
    // That step is absent from this baseline's time.
    auto out = col::concat_batches(parts.front().schema(), parts);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RawReads(benchmark::State& state) {
  auto& t = table();
  std::mt19937_64 rng(1);
  std::vector<char> buf(t.row_bytes);
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) {
      const size_t f = rng() % t.fds.size();
      // Taking the remainder by the size less one row keeps the whole read inside the file, so it
      // can't run past the end.
      const uint64_t at = rng() % (t.file_sizes[f] - t.row_bytes);
      if (::pread(t.fds[f], buf.data(), buf.size(), off_t(at)) < 0) state.SkipWithError("pread failed");
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

constexpr int kSourceTakes = 64;

// The id lists are taken by value because a coroutine keeps its parameters in its own frame. The
// source is only referenced and must outlive the task, which holds here because the caller blocks
// until it finishes. Each list is moved into its take, and a failed take ends the task with an
// exception.
pv::runtime::Task<size_t> source_takes(const vexil::dataset::scanner::DatasetScanSource& src,
                                       std::vector<std::vector<uint64_t>> ids, vexil::io::exec::SchemaPtr projection) {
  size_t rows = 0;
  for (auto& one : ids) {
    auto r = co_await src.take_rows(std::move(one), projection);
    if (!r.has_value()) throw std::runtime_error(r.error().display());
    rows += size_t(r.value().num_rows());
  }
  co_return rows;
}

void BM_SourceTake(benchmark::State& state) {
  auto& t = table();
  std::mt19937_64 rng(1);
  vexil::dataset::scanner::DatasetScanSource src(*t.ds);
  auto projection =
      std::make_shared<const vd::Schema>(vd::schema::schema_project_strings(t.ds->schema(), {"a"}, true).value());
  const auto k = size_t(state.range(0));
  const bool in_task = state.range(1) != 0;
  for (auto _ : state) {
    // Drawing the 64 address lists is kept off the clock, so the two in_task modes differ only in
    // how the takes are awaited.
    state.PauseTiming();
    std::vector<std::vector<uint64_t>> ids;
    for (int i = 0; i < kSourceTakes; ++i) ids.push_back(random_addresses(k, rng));
    state.ResumeTiming();
    size_t rows = 0;
    if (in_task) {
      rows = block_on(source_takes(src, std::move(ids), projection));
    } else {
      for (auto& one : ids) {
        auto r = block_on(src.take_rows(std::move(one), projection));
        if (!r) {
          state.SkipWithError(r.error().display().c_str());
          break;
        }
        rows += size_t(r.value().num_rows());
      }
    }
    // Each address must give one row, repeated addresses included: k = 100 must total 6,400.
    if (rows != k * kSourceTakes) {
      state.SkipWithError("a take gave a wrong number of rows");
      break;
    }
  }
  // Items are takes here, not rows, so this rate doesn't compare directly with those of the three
  // benchmarks above.
  state.SetItemsProcessed(state.iterations() * kSourceTakes);
  // Seconds per take.
  state.counters["per_take"] = benchmark::Counter(
      double(kSourceTakes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_DatasetTake)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReaderTake)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawReads)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
// The product gives six runs: each k of 1, 10 and 100, once with a block_on per take and once in a
// single task.
BENCHMARK(BM_SourceTake)
    ->ArgsProduct({{1, 10, 100}, {0, 1}})
    ->ArgNames({"k", "in_task"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
