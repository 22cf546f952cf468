// How the decode stream hands its batches over: batches decoded in the task
// that awaits them equal those decoded on the pool, a failed page read stays
// in its own batch, and the first batch is delivered while the reads of later
// pages are still outstanding.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pv/runtime/oneshot.h"
#include "pv/runtime/task_set.h"
#include "test_util.h"
#include "../../testing/span_recorder/span_recorder.h"

namespace vexil_encoding::testing {
namespace {

using decoder::BatchTask;
using decoder::BatchTaskStream;
using decoder::RowRange;
using decoder::RowSelection;
using io::ByteRange;
using pv::runtime::Task;

// What one batch task gave, in its place in the stream.
struct Outcome {
  bool in_place = false;
  uint32_t num_rows = 0;
  std::optional<col::RecordBatch> batch;
  std::string error;
};

// 300 rows of an id and a 4-float vector over pages of a few dozen rows.
struct Fixture {
  col::RecordBatch batch;
  encoder::EncodedBatch encoded;

  Fixture() {
    std::vector<int64_t> ids;
    std::vector<float> items;
    for (int i = 0; i < 300; ++i) {
      ids.push_back(i * 3);
      for (int k = 0; k < 4; ++k) items.push_back(float(i) + float(k) / 4);
    }
    auto vec = col::FixedSizeListArray::from_values(col::Float32Array::from_values(items), 4).value();
    batch = make_batch({{"id", col::Int64Array::from_values(ids)}, {"v", vec}});
    encoder::EncodingOptions o;
    o.max_page_bytes = 256;
    encoded = encode(batch, o);
  }

  BatchTaskStream open(RowSelection sel, uint32_t batch_size, EncodingsIoPtr io, uint64_t in_place_bytes) const {
    decoder::DecodeConfig config;
    config.io = io ? std::move(io) : InMemoryEncodingsIo::make(encoded.data);
    config.batch_size = batch_size;
    config.in_place_decode_bytes = in_place_bytes;
    return decoder::open_decode_stream(encoded.page_table, std::move(sel), {},
                                       decoder::default_column_indices(*encoded.schema), encoded.schema,
                                       std::move(config));
  }
};

// The task's road, rows and batch or error, once awaited.
Task<Outcome> settle(BatchTask task) {
  Outcome out;
  out.in_place = task.deferred.has_value();
  out.num_rows = task.num_rows;
  auto b = co_await std::move(task).into_batch();
  if (b)
    out.batch = std::move(b).value();
  else
    out.error = b.error().display();
  co_return out;
}

// Every batch task of the stream, none of them awaited.
Task<std::vector<BatchTask>> pull_all(BatchTaskStream& stream) {
  std::vector<BatchTask> tasks;
  for (;;) {
    auto t = co_await stream.next();
    if (!t) break;
    tasks.push_back(std::move(*t));
  }
  co_return tasks;
}

// Every batch task is pulled before any is awaited; they are then awaited
// last first when `reverse`, else in order.
Task<std::vector<Outcome>> pull_then_await(BatchTaskStream stream, bool reverse) {
  std::vector<BatchTask> tasks = co_await pull_all(stream);
  std::vector<Outcome> out(tasks.size());
  for (size_t k = 0; k < tasks.size(); ++k) {
    const size_t i = reverse ? tasks.size() - 1 - k : k;
    out[i] = co_await settle(std::move(tasks[i]));
  }
  co_return out;
}

std::vector<Outcome> run_read(BatchTaskStream stream, bool reverse) {
  return pv::runtime::block_on(pull_then_await(std::move(stream), reverse));
}

constexpr uint64_t kAlwaysInPlace = UINT64_MAX;
constexpr uint64_t kAlwaysPooled = 0;

// Where batches decode, and whether their tasks are awaited last first.
struct Road {
  uint64_t in_place_bytes;
  bool reverse;
};

struct Selection {
  const char* name;
  RowSelection rows;
};

std::vector<Selection> selections() {
  return {{"whole", RowSelection::ranges({RowRange{0, 300}})},
          {"ranges", RowSelection::ranges({RowRange{5, 17}, RowRange{40, 41}, RowRange{100, 260}})},
          {"indices", RowSelection::indices({0, 1, 1, 33, 34, 150, 150, 151, 299})}};
}

TEST(BatchDelivery, InPlaceAndPooledDecodesGiveTheSameBatchesInAnyAwaitOrder) {
  Fixture f;
  for (const auto& sel : selections()) {
    for (uint32_t batch_size : {1u, 7u, 64u}) {
      SCOPED_TRACE(std::string(sel.name) + ", batches of " + std::to_string(batch_size));
      auto reference = run_read(f.open(sel.rows, batch_size, nullptr, kAlwaysPooled), false);
      ASSERT_FALSE(reference.empty());
      std::vector<col::RecordBatch> all;
      for (const auto& o : reference) {
        ASSERT_TRUE(o.batch) << o.error;
        EXPECT_FALSE(o.in_place);
        EXPECT_EQ(o.batch->num_rows(), o.num_rows);
        all.push_back(*o.batch);
      }
      expect_same_rows(concat(f.batch.schema(), all), expected_rows(f.batch, sel.rows));
      for (auto [bytes, reverse] :
           std::vector<Road>{{kAlwaysInPlace, false}, {kAlwaysInPlace, true}, {kAlwaysPooled, true}}) {
        SCOPED_TRACE(std::string(bytes == kAlwaysInPlace ? "in place" : "pooled") + (reverse ? ", last first" : ""));
        auto got = run_read(f.open(sel.rows, batch_size, nullptr, bytes), reverse);
        ASSERT_EQ(got.size(), reference.size());
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].in_place, bytes == kAlwaysInPlace);
          ASSERT_TRUE(got[i].batch) << got[i].error;
          expect_same_rows(*got[i].batch, *reference[i].batch);
        }
      }
    }
  }
}

// The batches of a read are made from the root's children: the target's
// fields, without the target's schema metadata, on either road.
TEST(BatchDelivery, BatchesCarryTheTargetsFieldsWithoutItsSchemaMetadata) {
  Fixture f;
  auto target =
      vexil_core::datatypes::schema::schema_from_arrow_schema(f.encoded.schema->with_metadata({{"owner", "parlevox"}}))
          .value();
  for (const auto& sel : selections()) {
    for (uint64_t bytes : {kAlwaysInPlace, kAlwaysPooled}) {
      SCOPED_TRACE(std::string(sel.name) + (bytes == kAlwaysInPlace ? ", in place" : ", pooled"));
      decoder::DecodeConfig config;
      config.io = InMemoryEncodingsIo::make(f.encoded.data);
      config.batch_size = 64;
      config.in_place_decode_bytes = bytes;
      auto got = run_read(
          decoder::open_decode_stream(f.encoded.page_table, sel.rows, {},
                                      decoder::default_column_indices(*f.encoded.schema), target, std::move(config)),
          false);
      ASSERT_FALSE(got.empty());
      for (const auto& o : got) {
        ASSERT_TRUE(o.batch) << o.error;
        EXPECT_TRUE(o.batch->schema()->metadata().empty()) << o.batch->schema()->to_string();
        EXPECT_TRUE(o.batch->schema()->fields_equal(*f.encoded.schema));
      }
    }
  }
}

TEST(BatchDelivery, TheDefaultKeepsNarrowBatchesInPlaceAndSendsWideOnesToThePool) {
  Fixture f;
  // 24 bytes a row: 8 rows in place; 50,000 rows past 1 MiB to the pool.
  auto small =
      run_read(f.open(RowSelection::ranges({RowRange{0, 8}}), 8, nullptr, decoder::kDefaultInPlaceDecodeBytes), false);
  ASSERT_EQ(small.size(), 1u);
  EXPECT_TRUE(small[0].in_place);
  EXPECT_EQ(decoder::estimated_row_bytes(*f.encoded.schema), 24u);
  EXPECT_TRUE(decoder::decodes_in_place(43690, 24));
  EXPECT_FALSE(decoder::decodes_in_place(43691, 24));
  // A whole read of up to 64 MiB is scheduled where its first batch is
  // asked for; a batch that only joins two pages' plain values stays in
  // place up to 8 MiB of them; a limit of 0 keeps everything on the pools.
  constexpr uint64_t MiB = uint64_t(1) << 20;
  EXPECT_TRUE(decoder::schedules_in_place(100000, 512));
  EXPECT_FALSE(decoder::schedules_in_place(200000, 512));
  EXPECT_FALSE(decoder::schedules_in_place(8, 24, 0));
  struct Join {
    uint64_t copied, joined, limit;
    bool in_place;
  };
  for (const auto& j : std::vector<Join>{{4 * MiB, 4 * MiB, decoder::kDefaultInPlaceDecodeBytes, true},
                                         {8 * MiB, 8 * MiB, decoder::kDefaultInPlaceDecodeBytes, true},
                                         {9 * MiB, 9 * MiB, decoder::kDefaultInPlaceDecodeBytes, false},
                                         {5 * MiB, 4 * MiB, decoder::kDefaultInPlaceDecodeBytes, true},
                                         {6 * MiB, 4 * MiB, decoder::kDefaultInPlaceDecodeBytes, false},
                                         {2 * MiB, 0, decoder::kDefaultInPlaceDecodeBytes, false},
                                         {4 * MiB, 4 * MiB, 0, false}}) {
    EXPECT_EQ(decoder::joins_in_place(j.copied, j.joined, j.limit), j.in_place)
        << j.copied << " copied, " << j.joined << " joined, limit " << j.limit;
  }
  auto strings = col::Schema::make({col::Field::make("s", col::DataType::utf8(), true)});
  EXPECT_EQ(decoder::estimated_row_bytes(*strings), decoder::kVariableFieldBytes);
}

TEST(BatchDelivery, AFailedPageReadFailsInItsPlaceOnEveryRoad) {
  Fixture f;
  const auto sel = RowSelection::ranges({RowRange{0, 300}});
  auto clean = run_read(f.open(sel, 10, nullptr, kAlwaysPooled), false);
  for (uint64_t failing : {2u, 5u}) {
    SCOPED_TRACE("request " + std::to_string(failing) + " fails");
    std::optional<std::vector<bool>> first;
    for (auto [bytes, reverse] : std::vector<Road>{
             {kAlwaysPooled, false}, {kAlwaysPooled, true}, {kAlwaysInPlace, false}, {kAlwaysInPlace, true}}) {
      SCOPED_TRACE(std::string(bytes == kAlwaysInPlace ? "in place" : "pooled") + (reverse ? ", last first" : ""));
      auto mem = InMemoryEncodingsIo::make(f.encoded.data);
      mem->fail_request(failing);
      auto got = run_read(f.open(sel, 10, mem, bytes), reverse);
      // No batch is lost: each keeps its place; those that read sound pages
      // carry the rows of the clean read, a batch whose pages could not be
      // loaded is a task of no rows failing with the read's error.
      ASSERT_EQ(got.size(), clean.size());
      std::vector<bool> ok;
      for (size_t i = 0; i < got.size(); ++i) {
        ok.push_back(got[i].batch.has_value());
        if (got[i].batch) {
          EXPECT_EQ(got[i].num_rows, clean[i].num_rows) << i;
          expect_same_rows(*got[i].batch, *clean[i].batch);
        } else {
          EXPECT_EQ(got[i].num_rows, 0u) << i;
          EXPECT_NE(got[i].error.find("injected read failure"), std::string::npos) << got[i].error;
        }
      }
      ASSERT_TRUE(ok.front());
      ASSERT_FALSE(ok.back());
      if (!first) first = ok;
      EXPECT_EQ(ok, *first);
    }
  }
}

// 300 rows of an id and a name in a 2.1 file, over pages of a few dozen rows.
struct Fixture21 {
  col::RecordBatch batch;
  encoder::EncodedBatch encoded;

  Fixture21() {
    std::vector<int64_t> ids;
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
      ids.push_back(i * 3);
      names.push_back("name " + std::to_string(i));
    }
    batch = make_batch({{"id", col::Int64Array::from_values(ids)}, {"name", col::StringArray::from_values(names)}});
    encoder::EncodingOptions o;
    o.cache_bytes_per_column = 512;
    std::vector<col::RecordBatch> parts;
    for (int64_t at = 0; at < batch.num_rows(); at += 20) parts.push_back(batch.slice(at, 20));
    encoded = expect_ok(pv::runtime::block_on(encoder::encode_batches(
        std::move(parts), o, expect_ok(encoder::default_encoding_strategy(version::VexilFileVersion::V2_1)))));
  }

  BatchTaskStream open(uint32_t batch_size, EncodingsIoPtr io, uint64_t in_place_bytes) const {
    decoder::DecodeConfig config;
    config.io = std::move(io);
    config.batch_size = batch_size;
    config.in_place_decode_bytes = in_place_bytes;
    return decoder::open_decode_stream(encoded.page_table, RowSelection::ranges({RowRange{0, 300}}), {}, {0, 1},
                                       encoded.schema, std::move(config));
  }
};

// In a 2.1 file a batch whose page read fails is a task of no rows that
// fails with the read's error, handed out in its place; the batches before
// and after it carry their own rows, whichever way they are awaited.
TEST(BatchDelivery, AFailedPageReadOf21PagesIsABatchOfNoRows) {
  Fixture21 f;
  const auto& encoded = f.encoded;
  ASSERT_GE(encoded.page_table[0]->page_infos.size(), 4u);
  auto open = [&](std::shared_ptr<InMemoryEncodingsIo> io, uint64_t in_place_bytes) {
    return f.open(40, std::move(io), in_place_bytes);
  };
  auto clean_io = InMemoryEncodingsIo::make(encoded.data);
  auto clean = run_read(open(clean_io, kAlwaysPooled), false);
  ASSERT_EQ(clean.size(), 8u);
  const uint64_t requests = clean_io->num_requests();
  // The page reads of the first batches come after the columns' set-up
  // reads; the last request reads the last batch's rows.
  for (uint64_t failing : {requests - 1, requests - 4}) {
    SCOPED_TRACE("request " + std::to_string(failing) + " of " + std::to_string(requests) + " fails");
    for (auto [bytes, reverse] : std::vector<Road>{{kAlwaysPooled, false}, {kAlwaysInPlace, true}}) {
      SCOPED_TRACE(std::string(bytes == kAlwaysInPlace ? "in place" : "pooled") + (reverse ? ", last first" : ""));
      auto io = InMemoryEncodingsIo::make(encoded.data);
      io->fail_request(failing);
      auto got = run_read(open(io, bytes), reverse);
      ASSERT_EQ(got.size(), clean.size());
      size_t failed = 0;
      for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].batch) {
          EXPECT_EQ(got[i].num_rows, clean[i].num_rows) << i;
          expect_same_rows(*got[i].batch, *clean[i].batch);
          continue;
        }
        ++failed;
        EXPECT_EQ(got[i].num_rows, 0u) << i;
        EXPECT_NE(got[i].error.find("injected read failure"), std::string::npos) << got[i].error;
      }
      EXPECT_EQ(failed, 1u);
      ASSERT_TRUE(got.front().batch.has_value());
    }
  }
}

// Answers reads inside `open_ranges` at once and holds every other until
// `open()`, or until `open(ranges)` when inside those.
class GatedIo final : public EncodingsIo {
 public:
  GatedIo(pv::Bytes image, std::vector<ByteRange> open_ranges)
      : image_(std::move(image)), open_ranges_(std::move(open_ranges)) {}
  std::string debug() const override { return "GatedIo"; }
  PendingIo submit_request(std::span<const ByteRange> ranges, uint64_t) const override {
    std::unique_lock lock(mu_);
    if (!opened_ && !inside(ranges, open_ranges_)) {
      auto [tx, rx] = pv::runtime::oneshot<io::IoResult>();
      held_.push_back({{ranges.begin(), ranges.end()}, std::move(tx)});
      return PendingIo(std::move(rx));
    }
    lock.unlock();
    return PendingIo(answer(ranges));
  }
  size_t held() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  void open() const {
    std::deque<Held> held;
    {
      std::lock_guard lock(mu_);
      opened_ = true;
      held.swap(held_);
    }
    for (auto& h : held) (void)h.tx.send(answer(h.ranges));
  }
  // Answers the held reads inside `ranges`; the others stay held.
  void open(const std::vector<ByteRange>& ranges) const {
    std::deque<Held> freed;
    {
      std::lock_guard lock(mu_);
      std::deque<Held> kept;
      for (auto& h : held_) (inside(h.ranges, ranges) ? freed : kept).push_back(std::move(h));
      held_.swap(kept);
    }
    for (auto& h : freed) (void)h.tx.send(answer(h.ranges));
  }

 private:
  struct Held {
    std::vector<ByteRange> ranges;
    pv::runtime::OneshotSender<io::IoResult> tx;
  };
  static bool inside(std::span<const ByteRange> ranges, const std::vector<ByteRange>& within) {
    return std::all_of(ranges.begin(), ranges.end(), [&](const ByteRange& r) {
      return std::any_of(within.begin(), within.end(),
                         [&](const ByteRange& o) { return r.start >= o.start && r.end <= o.end; });
    });
  }
  io::IoResult answer(std::span<const ByteRange> ranges) const {
    std::vector<pv::Bytes> out;
    for (const auto& r : ranges) out.push_back(image_.slice(r.start, r.end - r.start));
    return out;
  }
  pv::Bytes image_;
  std::vector<ByteRange> open_ranges_;
  mutable std::mutex mu_;
  mutable bool opened_ = false;
  mutable std::deque<Held> held_;
};

// Pulls and awaits the first batch task and reports it, then the rest.
Task<std::vector<Outcome>> first_then_rest(BatchTaskStream stream, std::shared_ptr<std::promise<Outcome>> first) {
  std::vector<Outcome> out;
  for (;;) {
    auto t = co_await stream.next();
    if (!t) break;
    out.push_back(co_await settle(std::move(*t)));
    if (out.size() == 1) first->set_value(out[0]);
  }
  if (out.empty()) first->set_value(Outcome{false, 0, std::nullopt, "no batch"});
  co_return out;
}

// The byte ranges of the first page of each column; batches of 10 rows
// need only those for the first batch.
std::vector<ByteRange> first_page_ranges(const Fixture& f) {
  std::vector<ByteRange> out;
  for (const auto& column : f.encoded.page_table) {
    EXPECT_GE(column->page_infos.size(), 3u);
    EXPECT_GE(column->page_infos[0].num_rows, 10u);
    for (const auto& [at, len] : column->page_infos[0].buffer_offsets_and_sizes) out.push_back({at, at + len});
  }
  return out;
}

TEST(BatchDelivery, TheFirstBatchArrivesWhileLaterPagesAreStillRead) {
  Fixture f;
  // Batches of 10 rows: the first needs the first page of each column only.
  const std::vector<ByteRange> first_pages = first_page_ranges(f);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const auto sel = RowSelection::ranges({RowRange{0, 300}});
  for (uint64_t bytes : {kAlwaysInPlace, kAlwaysPooled}) {
    SCOPED_TRACE(bytes == kAlwaysInPlace ? "in place" : "pooled");
    auto io = std::make_shared<GatedIo>(f.encoded.data, first_pages);
    auto first = std::make_shared<std::promise<Outcome>>();
    auto arrived = first->get_future();
    auto reader =
        pv::runtime::spawn_joinable(pv::runtime::io_executor(), first_then_rest(f.open(sel, 10, io, bytes), first));
    const bool delivered = arrived.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const size_t held = io->held();
    io->open();
    auto rest = pv::runtime::block_on(reader.join());
    ASSERT_TRUE(delivered) << "the first batch waited for the reads of later pages";
    EXPECT_GT(held, 0u);
    auto got = arrived.get();
    ASSERT_TRUE(got.batch) << got.error;
    expect_same_rows(*got.batch, expected_rows(f.batch, RowSelection::ranges({RowRange{0, 10}})));
    ASSERT_TRUE(rest.has_value());
    std::vector<col::RecordBatch> all;
    for (const auto& o : rest.value()) {
      ASSERT_TRUE(o.batch) << o.error;
      all.push_back(*o.batch);
    }
    expect_same_rows(concat(f.batch.schema(), all), expected_rows(f.batch, sel));
  }
}

// A batch is handed out once its pages are in: the step asking for it
// waits for their reads. A read dropped while its step waits ends there,
// and the answers that come later go nowhere, in files of either layout.
TEST(BatchDelivery, TheStepWaitsForTheBatchsPagesAndCanBeDropped) {
  Fixture f;
  Fixture21 f21;
  const auto sel = RowSelection::ranges({RowRange{0, 300}});
  for (bool v21 : {false, true}) {
    SCOPED_TRACE(v21 ? "2.1" : "2.0");
    auto io = std::make_shared<GatedIo>(v21 ? f21.encoded.data : f.encoded.data, std::vector<ByteRange>{});
    auto stream = v21 ? f21.open(10, io, kAlwaysPooled) : f.open(sel, 10, io, kAlwaysPooled);
    auto pull = [](BatchTaskStream s, std::shared_ptr<std::promise<void>> pulled) -> Task<void> {
      (void)co_await s.next();
      pulled->set_value();
    };
    auto pulled = std::make_shared<std::promise<void>>();
    auto handed_out = pulled->get_future();
    auto reader = pv::runtime::spawn_joinable(pv::runtime::io_executor(), pull(std::move(stream), pulled));
    for (int i = 0; i < 6000 && io->held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(io->held(), 0u);
    // With every read held, no batch can be handed out.
    EXPECT_EQ(handed_out.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "a batch was handed out before its pages were read";
    reader.abort();
    auto joined = pv::runtime::block_on(reader.join());
    io->open();
    ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().is_cancelled());
  }
}

// A 2.1 read hands out its first batch once that batch's pages are in,
// while the reads of the batches after it are already out.
TEST(BatchDelivery, The21ReadsOfLaterBatchesAreOutWhenTheFirstIsHandedOut) {
  Fixture21 f;
  // Every page's set-up reads answer at once, and so do the reads of the
  // first page of each column; the first batch needs no other page.
  std::vector<ByteRange> open;
  uint64_t first_rows = UINT64_MAX;
  for (const auto& column : f.encoded.page_table) {
    ASSERT_GE(column->page_infos.size(), 3u);
    first_rows = std::min(first_rows, column->page_infos[0].num_rows);
    for (size_t p = 0; p < column->page_infos.size(); ++p) {
      const auto& buffers = column->page_infos[p].buffer_offsets_and_sizes;
      for (size_t b = 0; b < buffers.size(); ++b)
        if (p == 0 || b != 1) open.push_back({buffers[b].first, buffers[b].first + buffers[b].second});
    }
  }
  ASSERT_GE(first_rows, 10u);
  auto io = std::make_shared<GatedIo>(f.encoded.data, open);
  auto stream = f.open(uint32_t(first_rows), io, kAlwaysPooled);
  auto first = std::make_shared<std::promise<Outcome>>();
  auto arrived = first->get_future();
  auto pull_first = [](BatchTaskStream& s, std::shared_ptr<std::promise<Outcome>> out) -> Task<void> {
    auto t = co_await s.next();
    if (!t) {
      out->set_value(Outcome{false, 0, std::nullopt, "no batch"});
      co_return;
    }
    out->set_value(co_await settle(std::move(*t)));
  };
  auto reader = pv::runtime::spawn_joinable(pv::runtime::io_executor(), pull_first(stream, first));
  const bool delivered = arrived.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const size_t held = io->held();
  io->open();
  (void)pv::runtime::block_on(reader.join());
  ASSERT_TRUE(delivered) << "the first batch waited for the reads of later pages";
  EXPECT_GT(held, 0u) << "no read of a later batch was out";
  auto got = arrived.get();
  ASSERT_TRUE(got.batch) << got.error;
  EXPECT_EQ(got.num_rows, first_rows);
  expect_same_rows(*got.batch, expected_rows(f.batch, RowSelection::ranges({RowRange{0, first_rows}})));
  // The rest of the read gives the rest of the rows.
  auto rest = run_read(std::move(stream), false);
  std::vector<col::RecordBatch> all{*got.batch};
  for (const auto& o : rest) {
    ASSERT_TRUE(o.batch) << o.error;
    all.push_back(*o.batch);
  }
  expect_same_rows(concat(f.batch.schema(), all), f.batch);
}

// Every step of a read's batch stream, the last one that finds the read
// complete included, runs in a debug span "next_batch_task", every batch
// decodes in one "task_to_batch", and the read's rows are scheduled in one
// info span "schedule_ranges", in files of either layout.
TEST(BatchStreamSpans, EachStepAndEachDecodeHasItsSpan) {
  auto spans = std::make_shared<pvtest::SpanRecorder>("vexil_encoding::decoder", [](const pv::tracing::SpanData& s) {
    return fmt::format("{} {}", s.level == pv::tracing::Level::debug ? "debug" : "other", s.name);
  });
  pv::tracing::ScopedSubscriber listening(spans);
  const auto saved = pv::tracing::max_level();
  pv::tracing::set_max_level(pv::tracing::Level::debug);
  std::vector<int32_t> values(10);
  for (int i = 0; i < 10; ++i) values[size_t(i)] = i;
  auto batch = make_batch({{"a", col::Int32Array::from_values(values)}});
  for (auto version : {version::VexilFileVersion::V2_0, version::VexilFileVersion::V2_1}) {
    auto encoded = encode(batch, {}, expect_ok(encoder::default_encoding_strategy(version)));
    (void)spans->take();
    auto batches = expect_ok(read(encoded, RowSelection::ranges({RowRange{0, 10}}), 4));
    ASSERT_EQ(batches.size(), 3u);
    std::map<std::string, int> made;
    for (const auto& s : spans->take()) ++made[s];
    EXPECT_EQ(made["debug next_batch_task"], 4) << int(version);
    EXPECT_EQ(made["debug task_to_batch"], 3) << int(version);
    EXPECT_EQ(made["other schedule_ranges"], 1) << int(version);
  }
  pv::tracing::set_max_level(saved);
}

// A batch of more than 10 MiB is noted at debug level, once for a read
// however many such batches it has, in files of either layout; a read of
// small batches notes nothing.
TEST(BatchStreamNotes, ALargeBatchIsNotedOncePerRead) {
  constexpr std::string_view kPrefix = "Vexil read in a single batch that contained more than ";
  constexpr std::string_view kSuffix = "MiB of data.  You may want to consider reducing the batch size.";
  constexpr uint64_t kRows = 3'000'000;  // 12 MB of Int64 per batch of half the rows
  std::vector<int64_t> values(kRows);
  for (uint64_t i = 0; i < kRows; ++i) values[i] = int64_t(i * 7919 % 1'000'003);
  auto batch = make_batch({{"a", col::Int64Array::from_values(values)}});
  for (auto version : {version::VexilFileVersion::V2_0, version::VexilFileVersion::V2_1}) {
    SCOPED_TRACE(std::string(version::print(version)));
    auto encoded = encode(batch, {}, expect_ok(encoder::default_encoding_strategy(version)));
    struct Case {
      uint32_t batch_size;
      size_t batches;
      size_t notes;
    };
    for (const Case c : {Case{kRows / 2, 2, 1}, Case{kRows / 100, 100, 0}}) {
      SCOPED_TRACE("batches of " + std::to_string(c.batch_size) + " rows");
      pv::tracing::ScopedCapture capture(pv::tracing::Level::debug);
      auto batches = expect_ok(read(encoded, RowSelection::ranges({RowRange{0, kRows}}), c.batch_size));
      ASSERT_EQ(batches.size(), c.batches);
      std::vector<std::string> notes;
      for (const auto& e : capture->find("vexil_encoding::decoder", pv::tracing::Level::debug))
        if (e.message.starts_with(kPrefix)) notes.push_back(e.message);
      ASSERT_EQ(notes.size(), c.notes);
      if (notes.empty()) continue;
      const std::string& note = notes[0];
      ASSERT_TRUE(note.ends_with(kSuffix)) << note;
      // At least the batch's own values (11.4 MiB), in whole MiB.
      const std::string mib = note.substr(kPrefix.size(), note.size() - kPrefix.size() - kSuffix.size());
      ASSERT_FALSE(mib.empty()) << note;
      ASSERT_TRUE(std::all_of(mib.begin(), mib.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) << note;
      EXPECT_GE(std::stoull(mib), c.batch_size * sizeof(int64_t) / 1048576) << note;
    }
  }
}

}  // namespace
}  // namespace vexil_encoding::testing
