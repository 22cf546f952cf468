// Reads of whole 2.1 page images written by the structural encoders, from an
// in-memory I/O, in the same run as the 2.0 reads and memcpy of
// encoding_bench.cc. Items are rows; bytes are bytes of decoded output
// (values, plus offsets for strings and lists).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/columnar/record_batch.h"
#include "pv/runtime/runtime.h"
#include "vexil_encoding/decoder.h"
#include "vexil_encoding/encoder.h"

namespace {

namespace col = pv::columnar;
namespace ve = vexil_encoding;

// Generates six columns from fixed seeds, encodes them as 2.1 images and times two things for an
// image: decoding it whole, and copying as many bytes as the decode is counted to yield. The
// images are function-local statics reached through function pointers, so a column is built by the
// first benchmark that asks for it, before its timed loop starts. The row and output byte counts
// stored beside the pages feed both the decode rate and the copy rate, which makes the two
// comparable.
constexpr uint32_t kBatchSize = 65536;

struct Image21 {
  ve::encoder::EncodedBatch encoded;
  uint64_t rows = 0;
  // Worked out by the caller from the generated data, not measured from a decode, so a change to a
  // generator has to be carried into its byte formula.
  uint64_t output_bytes = 0;
};

Image21 encode21(col::ArrayRef array, uint64_t output_bytes, uint64_t cache_bytes = 8 << 20) {
  auto batch =
      col::RecordBatch::try_new(col::Schema::make({col::Field::make("x", array->type(), true)}), {array}).value();
  ve::encoder::EncodingOptions o;
  o.cache_bytes_per_column = cache_bytes;
  auto strategy = ve::encoder::default_encoding_strategy(ve::version::VexilFileVersion::V2_1).value();
  // Written in slices so that pages are cut at the cache size.
  std::vector<col::RecordBatch> parts;
  // 4,000,000 rows give 62 slices: 61 full ones cover 3,997,696 rows and the last holds the
  // remaining 2,304.
  const int64_t step = 1 << 16;
  for (int64_t at = 0; at < batch.num_rows(); at += step)
    parts.push_back(batch.slice(at, std::min(step, batch.num_rows() - at)));
  auto e = pv::runtime::block_on(ve::encoder::encode_batches(std::move(parts), o, strategy));
  if (!e) std::abort();
  return Image21{std::move(e).value(), uint64_t(array->len()), output_bytes};
}

const Image21& int64_small() {
  static const Image21 img = [] {
    const uint64_t n = 4'000'000;
    std::vector<int64_t> v(n);
    std::mt19937_64 rng(1);
    // Values run from 0 to 999, so 10 bits hold any of them (2^10 is 1,024).
    for (auto& x : v) x = int64_t(rng() % 1000);
    return encode21(col::Int64Array::from_values(v), n * 8);
  }();
  return img;
}

const Image21& int64_full() {
  static const Image21 img = [] {
    const uint64_t n = 4'000'000;
    std::vector<int64_t> v(n);
    std::mt19937_64 rng(2);
    // The whole 64-bit range is drawn, negative values included after the cast, so bit packing has
    // no unused high bits to drop.
    for (auto& x : v) x = int64_t(rng());
    return encode21(col::Int64Array::from_values(v), n * 8);
  }();
  return img;
}

Image21 strings(uint64_t n, size_t min_len, size_t spread, uint64_t cache_bytes, bool words) {
  std::mt19937 rng(3);
  std::vector<std::string> values;
  uint64_t bytes = 0;
  const char* dict[] = {"le ", "document ", "de ", "recherche ", "parlevox ", "une ", "question ", "réponse "};
  for (uint64_t i = 0; i < n; ++i) {
    std::string s;
    // Lengths run from min_len to min_len + spread - 1, for example 6 to 25 for (6, 20); spread
    // must not be 0. In word mode len is a lower bound, because whole words are appended until it
    // is reached, so the real size is what gets added to bytes.
    size_t len = min_len + rng() % spread;
    if (words) {
      while (s.size() < len) s += dict[rng() % 8];
    } else {
      s.assign(len, 'a');
      for (auto& c : s) c = char('a' + rng() % 26);
    }
    bytes += s.size();
    values.push_back(std::move(s));
  }
  // n strings need n + 1 four-byte offsets: 4,000,004 bytes for a million names.
  return encode21(col::StringArray::from_values(values), bytes + (n + 1) * 4, cache_bytes);
}

const Image21& utf8_names() {
  static const Image21 img = strings(1'000'000, 6, 20, 8 << 20, false);
  return img;
}

// Pages above 4 MiB of text: FSST chunks.
const Image21& utf8_fsst() {
  // At least 100 bytes in 100,000 strings makes over 10,000,000 bytes of text, more than the
  // default cache of 8 MiB (8,388,608 bytes), hence the larger cache here.
  static const Image21 img = strings(100'000, 100, 100, 16 << 20, true);
  return img;
}

const Image21& vectors() {
  static const Image21 img = [] {
    const uint64_t n = 20'000, dim = 768;
    std::vector<float> v(n * dim);
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> d(-1, 1);
    for (auto& x : v) x = d(rng);
    auto fsl = col::FixedSizeListArray::from_values(col::Float32Array::from_values(v), int32_t(dim)).value();
    // 20,000 * 768 * 4 is 61,440,000 bytes. Fixed-size lists have no offsets, so nothing is added
    // for them.
    return encode21(fsl, n * dim * 4, 32 << 20);
  }();
  return img;
}

const Image21& nullable_lists() {
  static const Image21 img = [] {
    const uint64_t n = 1'000'000;
    std::mt19937 rng(5);
    std::vector<int32_t> offsets{0};
    std::vector<std::optional<int32_t>> items;
    col::BooleanBufferBuilder valid(n);
    for (uint64_t i = 0; i < n; ++i) {
      bool ok = rng() % 10 != 0;
      valid.append(ok);
      // About one list in ten is null and takes no items, while a valid list may also come out
      // empty, so the column holds both cases. A null row still pushes an offset: lengths 3, null,
      // 2 give offsets 0, 3, 3, 5.
      size_t len = ok ? rng() % 6 : 0;
      for (size_t k = 0; k < len; ++k)
        items.push_back(rng() % 8 == 0 ? std::nullopt : std::optional<int32_t>(int32_t(rng() % 100000)));
      offsets.push_back(int32_t(items.size()));
    }
    // A null item still fills a four-byte slot and is counted; validity bits are not.
    uint64_t out = items.size() * 4 + (n + 1) * 4;
    auto list = col::ListArray::try_new(col::Field::make("item", col::DataType::int32(), true),
                                        col::Buffer::from_vector(offsets), col::Int32Array::from(items),
                                        col::NullBuffer(valid.finish()))
                    .value();
    return encode21(list, out);
  }();
  return img;
}

pv::runtime::Task<uint64_t> read_all(ve::BatchTaskStream stream) {
  uint64_t rows = 0;
  std::vector<ve::BatchTask> ahead;
  for (;;) {
    // The break leaves only this inner loop. Once the stream has ended, next() is called again on
    // each outer pass until the queue is drained, so it must keep returning empty after its end.
    while (ahead.size() < 8) {
      auto t = co_await stream.next();
      if (!t) break;
      ahead.push_back(std::move(*t));
    }
    if (ahead.empty()) break;
    // Tasks are awaited from the front, in stream order, with up to seven others held behind. The
    // task is moved out before erase shifts the rest down.
    auto task = std::move(ahead.front());
    ahead.erase(ahead.begin());
    auto b = co_await std::move(task).into_batch();
    if (!b) std::abort();
    rows += uint64_t(b.value().num_rows());
  }
  co_return rows;
}

void BM_Decode21(benchmark::State& state, const Image21& (*image)()) {
  const Image21& img = image();
  for (auto _ : state) {
    // Built anew in each iteration because the config is moved into the stream.
    ve::DecodeConfig config;
    config.io = ve::InMemoryEncodingsIo::make(img.encoded.data);
    config.batch_size = kBatchSize;
    auto stream = ve::open_decode_stream(img.encoded.page_table, ve::RowSelection::ranges({ve::RowRange{0, img.rows}}),
                                         {}, {0}, img.encoded.schema, std::move(config));
    uint64_t rows = pv::runtime::block_on(read_all(std::move(stream)));
    if (rows != img.rows) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(int64_t(state.iterations() * img.rows));
  state.SetBytesProcessed(int64_t(state.iterations() * img.output_bytes));
  state.counters["stored_MB"] = double(img.encoded.data.size()) / 1e6;
}

void BM_Memcpy21(benchmark::State& state, const Image21& (*image)()) {
  // The buffers are capped at 64 MiB and reused for larger outputs: 150,000,000 bytes would be two
  // full copies and one of 15,782,272. The six images here are all below the cap and take one
  // copy.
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

// The last statement has no semicolon, so the line that uses the macro supplies it.
#define V21_BENCH(name, image)                                                               \
  BENCHMARK_CAPTURE(BM_Decode21, name, image)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK_CAPTURE(BM_Memcpy21, name, image)->Unit(benchmark::kMillisecond)->UseRealTime()

// The encoding in a benchmark's name is a label; nothing here checks which one the strategy
// picked.
V21_BENCH(v21_int64_bitpacked_10bit_4m, int64_small);
V21_BENCH(v21_int64_bitpacked_64bit_4m, int64_full);
V21_BENCH(v21_utf8_names_miniblock_1m, utf8_names);
V21_BENCH(v21_utf8_fsst_100k, utf8_fsst);
V21_BENCH(v21_fsl_f32_768_fullzip_20k, vectors);
V21_BENCH(v21_nullable_list_int32_1m, nullable_lists);

}  // namespace
