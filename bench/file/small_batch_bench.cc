// Many small batches written one by one to a 2.0 file on the local store:
// what the writer costs per batch when most batches cut no page. The
// batches are posting lists (row id, frequency, positions) of 340,000
// tokens whose lengths fall off as 1/rank from 200,000 rows (about 2.6
// million rows in all), each a view of one set of buffers per 2^18 rows,
// as a full-text index hands them to its writer.
//
// Reported: time per batch (real and CPU) and the file's size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "pv/columnar/array.h"
#include "pv/runtime/runtime.h"
#include "vexil_file/v2/writer.h"
#include "vexil_io/object_store.h"

namespace {

namespace col = pv::columnar;
namespace fs = std::filesystem;
namespace vd = vexil_core::datatypes;
using pv::runtime::block_on;

constexpr size_t kLists = 340000;
constexpr size_t kPieceRows = size_t(1) << 18;

col::SchemaRef posting_schema() {
  return col::Schema::make(
      {col::Field::make("_rowid", col::DataType::uint64(), false),
       col::Field::make("_frequency", col::DataType::float32(), false),
       col::Field::make("_position", col::DataType::list(col::Field::make("item", col::DataType::int32(), true)),
                        false)});
}

// `len` bytes of `b` from `offset`, reporting their own size as capacity.
col::Buffer view(const col::Buffer& b, size_t offset, size_t len) {
  return col::Buffer(b.bytes().slice(offset, len), col::round_up_to_64(len));
}

// The lists of one piece: rows, frequencies and positions laid end to end,
// then one batch of views per list.
void add_piece(const std::vector<size_t>& lengths, std::vector<col::RecordBatch>& out) {
  std::vector<uint64_t> rows;
  std::vector<float> freqs;
  std::vector<int32_t> positions, offsets;
  for (size_t n : lengths) {
    // Each list's offsets count from its own first position.
    const size_t base = positions.size();
    offsets.push_back(0);
    for (size_t r = 0; r < n; ++r) {
      rows.push_back(r * 7 + n);
      const int32_t count = int32_t(1 + (r + n) % 3);
      freqs.push_back(float(count));
      for (int32_t p = 0; p < count; ++p) positions.push_back(int32_t(r % 200) + p * 11);
      offsets.push_back(int32_t(positions.size() - base));
    }
  }
  const col::Buffer rb = col::Buffer::from_vector(rows), fb = col::Buffer::from_vector(freqs),
                    pb = col::Buffer::from_vector(positions);
  std::vector<std::pair<size_t, size_t>> spans;  // (first position, position count) per list
  size_t at = 0, first_row = 0, first_position = 0;
  for (size_t n : lengths) {
    const size_t count = size_t(offsets[at + n]);
    spans.emplace_back(first_position, count);
    first_position += count;
    at += n + 1;
  }
  const col::Buffer ob = col::Buffer::from_vector(offsets);
  const auto schema = posting_schema();
  at = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    const size_t n = lengths[i];
    auto r = col::UInt64Array::try_new(view(rb, first_row * 8, n * 8), std::nullopt).value();
    auto f = col::Float32Array::try_new(view(fb, first_row * 4, n * 4), std::nullopt).value();
    auto items = col::Int32Array::try_new(view(pb, spans[i].first * 4, spans[i].second * 4), std::nullopt).value();
    auto list = col::ListArray::try_new(col::Field::make("item", col::DataType::int32(), true),
                                        view(ob, at * 4, (n + 1) * 4), items, std::nullopt)
                    .value();
    out.push_back(col::RecordBatch::try_new(schema, {r, f, list}).value());
    first_row += n;
    at += n + 1;
  }
}

const std::vector<col::RecordBatch>& batches() {
  static const std::vector<col::RecordBatch> all = [] {
    std::vector<col::RecordBatch> out;
    std::vector<size_t> piece;
    size_t piece_rows = 0;
    for (size_t k = 0; k < kLists; ++k) {
      const size_t n = std::max<size_t>(1, 200000 / (k + 1));
      piece.push_back(n);
      piece_rows += n;
      if (piece_rows >= kPieceRows) {
        add_piece(piece, out);
        piece.clear();
        piece_rows = 0;
      }
    }
    if (!piece.empty()) add_piece(piece, out);
    return out;
  }();
  return all;
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void BM_SmallBatches(benchmark::State& state) {
  const auto& all = batches();
  const fs::path path = fs::temp_directory_path() / ("vexil-small-batches-" + std::to_string(::getpid()) + ".vexil");
  const auto schema = vd::schema::schema_from_arrow_schema(*posting_schema()).value();
  double cpu = 0;
  for (auto _ : state) {
    fs::remove(path);
    auto [store, p] = vexil_io::object_store::object_store_from_path(path.string()).value();
    auto ow = block_on(vexil_io::object_store::object_store_create(store, p));
    if (!ow) {
      state.SkipWithError(ow.error().display().c_str());
      return;
    }
    vexil_file::v2::writer::FileWriterOptions o;
    o.retain_source_arrays = true;
    auto w = vexil_file::v2::writer::FileWriter::file_writer_try_new(std::move(ow).value(), schema, o).value();
    const double c0 = cpu_seconds();
    auto written = block_on([&]() -> pv::runtime::Task<vexil_core::Status> {
      for (const auto& b : all) {
        auto r = co_await w->write_batch(b);
        if (!r) co_return r;
      }
      auto f = co_await w->finish();
      if (!f) co_return pv::Err(std::move(f).error());
      co_return vexil_core::Status{};
    }());
    cpu += cpu_seconds() - c0;
    if (!written) {
      state.SkipWithError(written.error().display().c_str());
      return;
    }
  }
  state.counters["batches"] = double(all.size());
  state.counters["cpu_us_per_batch"] = cpu * 1e6 / double(all.size() * state.iterations());
  state.counters["file_MB"] = double(fs::file_size(path)) / 1e6;
  fs::remove(path);
}

BENCHMARK(BM_SmallBatches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
