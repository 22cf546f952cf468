// Reads of whole 2.0 page images through the scheduler, the batch stream and
// the page decoders, from an in-memory I/O, beside a memcpy of as many bytes
// as the reads decode (buffers larger than the caches). Items are rows;
// bytes are bytes of decoded output (values, plus offsets for strings).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/columnar/record_batch.h"
#include "pv/runtime/runtime.h"
#include "vexil_encoding/decoder.h"
#include "vexil_encoding/encoder.h"
#include "vexil_encoding/format.h"

namespace {

namespace col = pv::columnar;
namespace ve = vexil_encoding;
namespace pb = ::pb::vexil::encodings;

// Rows per batch: large enough that the per-batch task hand-offs stay small beside the bytes.
constexpr uint32_t kBatchSize = 65536;

struct Image {
  pv::Bytes data;
  std::vector<ve::ColumnInfoRef> columns;
  col::SchemaRef schema;
  uint64_t rows = 0;
  uint64_t output_bytes = 0;
};

// One page of raw fixed-width values, described as the 2.0 encoders describe it.
Image flat_image(col::DataType type, pb::ArrayEncoding description, std::vector<uint8_t> bytes, uint64_t rows) {
  Image img;
  img.output_bytes = bytes.size();
  img.data = pv::Bytes::from_vector(std::move(bytes));
  auto c = std::make_shared<ve::ColumnInfo>();
  c->index = 0;
  c->encoding = ve::format::values_column_encoding();
  c->page_infos.push_back(
      ve::PageInfo{rows, 0, ve::PageEncoding::legacy(std::move(description)), {{0, img.data.size()}}});
  img.columns = {c};
  img.schema = col::Schema::make({col::Field::make("x", std::move(type), false)});
  img.rows = rows;
  return img;
}

const Image& int64_image() {
  static const Image img = [] {
    const uint64_t n = 10'000'000;
    std::vector<uint8_t> bytes(n * 8);
    std::mt19937_64 rng(1);
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t v = rng();
      std::memcpy(bytes.data() + i * 8, &v, 8);
    }
    return flat_image(col::DataType::int64(), ve::format::nullable_no_nulls(ve::format::flat_encoding(64, 0)),
                      std::move(bytes), n);
  }();
  return img;
}

const Image& vector_image() {
  static const Image img = [] {
    const uint64_t n = 100'000, dim = 768;
    std::vector<uint8_t> bytes(n * dim * 4);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> d(-1, 1);
    for (uint64_t i = 0; i < n * dim; ++i) {
      float f = d(rng);
      std::memcpy(bytes.data() + i * 4, &f, 4);
    }
    auto items = ve::format::nullable_no_nulls(ve::format::flat_encoding(32, 0));
    auto desc = ve::format::nullable_no_nulls(ve::format::fixed_size_list_encoding(dim, std::move(items)));
    return flat_image(col::DataType::fixed_size_list_of(col::DataType::float32(), int32_t(dim)), std::move(desc),
                      std::move(bytes), n);
  }();
  return img;
}

// Strings through the real encoders.
Image string_image(uint64_t n, size_t min_len, size_t spread) {
  std::mt19937 rng(3);
  std::vector<std::string> values;
  uint64_t bytes = 0;
  for (uint64_t i = 0; i < n; ++i) {
    std::string s(min_len + rng() % spread, 'a');
    for (auto& c : s) c = char('a' + rng() % 26);
    bytes += s.size();
    values.push_back(std::move(s));
  }
  auto array = col::StringArray::from_values(values);
  values.clear();
  auto batch =
      col::RecordBatch::try_new(col::Schema::make({col::Field::make("s", col::DataType::utf8(), false)}), {array})
          .value();
  auto encoded = pv::runtime::block_on(ve::encoder::encode_batch(batch)).value();
  Image img;
  img.data = encoded.data;
  img.columns = encoded.page_table;
  img.schema = encoded.schema;
  img.rows = n;
  img.output_bytes = bytes + (n + 1) * 4;
  return img;
}

const Image& names_image() {
  static const Image img = string_image(2'000'000, 6, 20);
  return img;
}

const Image& texts_image() {
  static const Image img = string_image(50'000, 900, 250);
  return img;
}

pv::runtime::Task<uint64_t> read_all(ve::BatchTaskStream stream) {
  uint64_t rows = 0;
  // Keep a few batches decoding ahead of the one being collected.
  std::vector<ve::BatchTask> ahead;
  for (;;) {
    while (ahead.size() < 8) {
      auto t = co_await stream.next();
      if (!t) break;
      ahead.push_back(std::move(*t));
    }
    if (ahead.empty()) break;
    auto task = std::move(ahead.front());
    ahead.erase(ahead.begin());
    auto b = co_await std::move(task).into_batch();
    if (!b) std::abort();
    rows += uint64_t(b.value().num_rows());
  }
  co_return rows;
}

void BM_Decode(benchmark::State& state, const Image& (*image)()) {
  const Image& img = image();
  for (auto _ : state) {
    ve::DecodeConfig config;
    config.io = ve::InMemoryEncodingsIo::make(img.data);
    config.batch_size = kBatchSize;
    auto stream = ve::open_decode_stream(img.columns, ve::RowSelection::ranges({ve::RowRange{0, img.rows}}), {}, {0},
                                         img.schema, std::move(config));
    uint64_t rows = pv::runtime::block_on(read_all(std::move(stream)));
    if (rows != img.rows) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(int64_t(state.iterations() * img.rows));
  state.SetBytesProcessed(int64_t(state.iterations() * img.output_bytes));
}

void BM_Memcpy(benchmark::State& state, const Image& (*image)()) {
  // Copies of at most 64 MiB (beyond the caches) until the decoded size is reached.
  const size_t n = image().output_bytes, chunk = std::min<size_t>(n, size_t(64) << 20);
  std::vector<uint8_t> src(chunk, 0x5A), dst(chunk);
  for (auto _ : state) {
    for (size_t done = 0; done < n; done += chunk) {
      std::memcpy(dst.data(), src.data(), std::min(chunk, n - done));
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * image().rows));
  state.SetBytesProcessed(int64_t(state.iterations() * n));
}

}  // namespace

BENCHMARK_CAPTURE(BM_Decode, int64_10m, int64_image)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Memcpy, int64_10m, int64_image)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, utf8_names_2m, names_image)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Memcpy, utf8_names_2m, names_image)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, utf8_texts_1k_50k, texts_image)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Memcpy, utf8_texts_1k_50k, texts_image)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, fsl_f32_768_100k, vector_image)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Memcpy, fsl_f32_768_100k, vector_image)->Unit(benchmark::kMillisecond)->UseRealTime();
