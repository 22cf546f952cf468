// Reads of whole 2.0 page images through the scheduler, the batch stream and
// the page decoders, from an in-memory I/O, beside a memcpy of as many bytes
// as the reads decode (buffers larger than the caches). Items are rows;
// bytes are bytes of decoded output (values, plus offsets for strings).
// List<Int32> reads count items (the Int32 values) beside the same items
// as a flat Int32 column, and a take of 100 random rows reports its
// requests.
#include <benchmark/benchmark.h>

#include <algorithm>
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

// An encoded table held in memory, with what is needed to open a decode stream on it. The page
// infos in `columns` locate their buffers inside `data`, so the two belong together.
// `output_bytes` is the decoded size, not the size of `data`: it sets the reported bytes per
// second and how much BM_Memcpy copies.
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
  // Read the size before the next line moves the vector away.
  img.output_bytes = bytes.size();
  img.data = pv::Bytes::from_vector(std::move(bytes));
  auto c = std::make_shared<ve::ColumnInfo>();
  c->index = 0;
  c->encoding = ve::format::values_column_encoding();
  // The single page holds all rows, and its only buffer spans the whole of `data` from offset 0.
  c->page_infos.push_back(
      ve::PageInfo{rows, 0, ve::PageEncoding::legacy(std::move(description)), {{0, img.data.size()}}});
  img.columns = {c};
  img.schema = col::Schema::make({col::Field::make("x", std::move(type), false)});
  img.rows = rows;
  return img;
}

// 10,000,000 random values, 80,000,000 bytes decoded. The static is filled on the first call and
// shared by the decode and memcpy cases; the fixed seed gives the same bytes in every run.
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

// 100,000 vectors of 768 floats, 307,200,000 bytes, laid end to end without offsets since each
// vector has the same length.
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
    // The description nests from the inside out: flat 32-bit items, then lists of `dim` of them,
    // with a no-nulls layer around both the items and the lists.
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
    // Lengths run from min_len to min_len + spread - 1, so `spread` must not be 0. The names image
    // (6, 20) gets 6 to 25 characters, the texts image (900, 250) gets 900 to 1,149.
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
  // Utf8 carries one 4-byte offset more than it has rows: 2,000,000 names add 8,000,004 bytes to
  // their characters.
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

// 500,000 lists of 16 items on average; every 10th list empty, every 13th
// null. Written in pieces of 65,536 rows (batches of their own) as a file
// writer hands them over.
struct ListImages {
  // Both hold the same Int32 values: `list` has one row a list, `flat` has one row an item.
  // `items` is therefore the row count of `flat`, but not of `list`.
  Image list, flat;
  uint64_t items = 0;
};

// Builds both images on the first call to either accessor, from one set of values, so the list and
// flat cases decode identical items.
const ListImages& list_images() {
  static const ListImages imgs = [] {
    const uint64_t n = 500'000;
    std::mt19937 rng(4);
    std::vector<int32_t> offsets{0};
    std::vector<bool> valid;
    for (uint64_t i = 0; i < n; ++i) {
      // A row can be both, such as row 83 (83 % 13 is 5, 83 % 10 is 3); it is then written as
      // null. Null and empty rows alike have length 0 and draw no random number, while the others
      // get 1 to 33 items.
      bool null = i % 13 == 5, empty = i % 10 == 3;
      uint32_t len = null || empty ? 0 : 1 + rng() % 33;
      // Running totals, n + 1 in the end. A null or empty list repeats the offset before it, and
      // the last entry is the number of items, which sizes `values` below.
      offsets.push_back(offsets.back() + int32_t(len));
      valid.push_back(!null);
    }
    std::vector<int32_t> values(size_t(offsets.back()));
    for (auto& v : values) v = int32_t(rng());
    auto item = col::Field::make("item", col::DataType::int32(), false);
    auto list_schema = col::Schema::make({col::Field::make("l", col::DataType::list(item), true)});
    auto flat_schema = col::Schema::make({col::Field::make("x", col::DataType::int32(), true)});
    // Each piece is a batch of its own: the lists of 65,536 rows, and their
    // items as the flat column's piece.
    std::vector<col::RecordBatch> list_pieces, flat_pieces;
    // 500,000 rows make 8 pieces: seven of 65,536 and a last one of 41,248, which the min below
    // cuts short.
    for (uint64_t r = 0; r < n; r += 65536) {
      const uint64_t e = std::min<uint64_t>(n, r + 65536);
      std::vector<int32_t> o;
      // Offsets restart at 0 in each piece, because its items are copied into an array of their
      // own. If the piece begins at item 100 and its first list ends at 117, its offsets begin 0,
      // 17. The loop includes `e` since a piece needs one offset more than it has lists.
      for (uint64_t i = r; i <= e; ++i) o.push_back(offsets[i] - offsets[r]);
      auto piece_items =
          col::Int32Array::from_values(std::vector<int32_t>(values.begin() + offsets[r], values.begin() + offsets[e]));
      col::BooleanBufferBuilder bits(e - r);
      for (uint64_t i = r; i < e; ++i) bits.append(valid[i]);
      auto lists = col::ListArray::try_new(item, col::Buffer::from_vector(o), piece_items,
                                           col::NullBuffer::from_bits_if_nulls(bits.finish()))
                       .value();
      list_pieces.push_back(col::RecordBatch::try_new(list_schema, {lists}).value());
      // The same item array serves as the flat column, so the two images are also cut into pieces
      // at the same items.
      flat_pieces.push_back(col::RecordBatch::try_new(flat_schema, {piece_items}).value());
    }
    auto encode_pieces = [](std::vector<col::RecordBatch> pieces) {
      uint64_t rows = 0;
      // Rows are counted here because the pieces are moved into the encoder next.
      for (const auto& p : pieces) rows += uint64_t(p.num_rows());
      auto e = pv::runtime::block_on(ve::encoder::encode_batches(std::move(pieces))).value();
      Image img;
      img.data = e.data;
      img.columns = e.page_table;
      img.schema = e.schema;
      img.rows = rows;
      return img;
    };
    ListImages out;
    out.items = values.size();
    out.list = encode_pieces(std::move(list_pieces));
    // Values plus offsets; the validity bits of the null lists are not counted.
    out.list.output_bytes = out.items * 4 + (n + 1) * 4;
    out.flat = encode_pieces(std::move(flat_pieces));
    out.flat.output_bytes = out.items * 4;
    return out;
  }();
  return imgs;
}

const Image& list_image() { return list_images().list; }
const Image& flat_items_image() { return list_images().flat; }

// Drains the stream and returns the number of rows decoded, which callers compare with what they
// asked for. Up to 8 batch tasks are queued, and the oldest is awaited first, so batches are
// collected in stream order.
pv::runtime::Task<uint64_t> read_all(ve::BatchTaskStream stream) {
  uint64_t rows = 0;
  // Keep a few batches decoding ahead of the one being collected.
  std::vector<ve::BatchTask> ahead;
  for (;;) {
    while (ahead.size() < 8) {
      auto t = co_await stream.next();
      // Leaves only the filling loop; tasks already queued are still collected. After the stream
      // has ended, next() is therefore called again on each later round until the queue is empty.
      if (!t) break;
      ahead.push_back(std::move(*t));
    }
    if (ahead.empty()) break;
    auto task = std::move(ahead.front());
    ahead.erase(ahead.begin());
    auto b = co_await std::move(task).into_batch();
    // A decode error ends the process, so a failed read can't pass for a fast one.
    if (!b) std::abort();
    rows += uint64_t(b.value().num_rows());
  }
  co_return rows;
}

void BM_Decode(benchmark::State& state, const Image& (*image)()) {
  // The image is built here, before the loop, so generating and encoding it is not timed.
  const Image& img = image();
  for (auto _ : state) {
    // Made anew in each iteration because the config is moved into the stream. Opening the stream
    // is thus part of the measured time.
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

// Items per second: the Int32 values decoded, in lists or flat.
// Batches of about 260,000 items either way: 16,384 lists, or as many
// flat values.
void BM_DecodeItems(benchmark::State& state, const Image& (*image)()) {
  const Image& img = image();
  // Taken from the shared pair for either image, so the list and flat cases report their rates
  // over the same number of items.
  const uint64_t items = list_images().items;
  const bool lists = img.schema->field(0).type().is_list();
  for (auto _ : state) {
    ve::DecodeConfig config;
    config.io = ve::InMemoryEncodingsIo::make(img.data);
    config.batch_size = lists ? 16384 : uint32_t(16384 * items / img.rows);
    auto stream =
        ve::open_decode_stream(img.columns, ve::RowSelection::ranges({ve::RowRange{0, img.rows}}), {},
                               ve::decoder::default_column_indices(*img.schema), img.schema, std::move(config));
    uint64_t rows = pv::runtime::block_on(read_all(std::move(stream)));
    if (rows != img.rows) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(int64_t(state.iterations() * items));
  state.SetBytesProcessed(int64_t(state.iterations() * img.output_bytes));
}

// A take of 100 random rows; `requests` counts the reads it made.
void BM_Take100(benchmark::State& state, const Image& (*image)()) {
  const Image& img = image();
  // Seeded once outside the loop, so each iteration takes other rows, in a sequence that repeats
  // from run to run.
  std::mt19937_64 rng(5);
  uint64_t requests = 0, bytes = 0;
  for (auto _ : state) {
    std::vector<uint64_t> rows;
    for (int i = 0; i < 100; ++i) rows.push_back(rng() % img.rows);
    // The indices are put in ascending order, but repeats stay: a row drawn twice counts twice
    // towards the 100 checked below.
    std::sort(rows.begin(), rows.end());
    // Kept in a variable of its own, as the config is moved away and the request and byte counts
    // are read from it after the take. A new one for each iteration keeps those counts apart; they
    // are summed, then averaged after the loop.
    auto io = ve::InMemoryEncodingsIo::make(img.data);
    ve::DecodeConfig config;
    config.io = io;
    config.batch_size = 100;
    auto stream =
        ve::open_decode_stream(img.columns, ve::RowSelection::indices(rows), {},
                               ve::decoder::default_column_indices(*img.schema), img.schema, std::move(config));
    uint64_t got = pv::runtime::block_on(read_all(std::move(stream)));
    if (got != 100) state.SkipWithError("short take");
    requests += io->num_requests();
    bytes += io->bytes_read();
  }
  // Pages in the whole image, reported beside the requests to show how much of it a take has to
  // touch.
  uint64_t pages = 0;
  for (const auto& c : img.columns) pages += c->page_infos.size();
  state.counters["pages"] = double(pages);
  state.counters["requests"] = double(requests) / double(state.iterations());
  state.counters["bytes_read"] = double(bytes) / double(state.iterations());
}

// The baseline for BM_Decode: moves as many bytes as the decoder puts out, with no decoding.
void BM_Memcpy(benchmark::State& state, const Image& (*image)()) {
  // Copies of at most 64 MiB (beyond the caches) until the decoded size is reached.
  const size_t n = image().output_bytes, chunk = std::min<size_t>(n, size_t(64) << 20);
  // Filling both vectors writes to all of their memory before the loop, so first-touch page faults
  // are not timed.
  std::vector<uint8_t> src(chunk, 0x5A), dst(chunk);
  for (auto _ : state) {
    for (size_t done = 0; done < n; done += chunk) {
      // The last copy may be shorter: 80,000,000 bytes go as 67,108,864 and then 12,891,136.
      std::memcpy(dst.data(), src.data(), std::min(chunk, n - done));
      // Together with the clobber below, this makes the compiler treat the copied bytes as used,
      // so it can't drop the memcpy.
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * image().rows));
  state.SetBytesProcessed(int64_t(state.iterations() * n));
}

}  // namespace

// Real time is reported because CPU time by default covers only the benchmark's own thread, and
// decoding may run on others. Each decode case is followed by a memcpy of the same image under the
// same name, to be read as a pair.
BENCHMARK_CAPTURE(BM_Decode, int64_10m, int64_image)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Memcpy, int64_10m, int64_image)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, utf8_names_2m, names_image)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Memcpy, utf8_names_2m, names_image)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, utf8_texts_1k_50k, texts_image)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Memcpy, utf8_texts_1k_50k, texts_image)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, fsl_f32_768_100k, vector_image)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Memcpy, fsl_f32_768_100k, vector_image)->Unit(benchmark::kMillisecond)->UseRealTime();
// The list case has no memcpy partner; it is read against the flat column of the same items.
BENCHMARK_CAPTURE(BM_DecodeItems, list_int32_500k, list_image)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DecodeItems, flat_int32_same_items, flat_items_image)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Take100, list_int32_500k, list_image)->Unit(benchmark::kMillisecond)->UseRealTime();
// Here a row is a single Int32, while in the list case above it is a whole list, so the two takes
// return different amounts of data.
BENCHMARK_CAPTURE(BM_Take100, flat_int32_same_items, flat_items_image)->Unit(benchmark::kMillisecond)->UseRealTime();
