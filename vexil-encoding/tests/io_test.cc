// The encoding I/O path: what the decoders ask for and when, the in-memory
// I/O's failures, and round trips over a file scheduler on a local file.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <set>
#include <thread>

#include "../../testing/span_recorder/span_recorder.h"
#include "pv/tracing/tracing.h"
#include "test_util.h"
#include "vexil_encoding/encodings/physical/physical.h"
#include "vexil_encoding/in_place_io.h"
#include "vexil_io/object_store.h"
#include "vexil_io/scheduler_store.h"

namespace vexil_encoding::testing {
namespace {

using decoder::RowRange;
using decoder::RowSelection;
using io::ByteRange;
using io::RecordedRequest;

// A 2.0 read tells at trace level how it plans its batches, pages and reads.
TEST(EncodingsIo, ReadsTraceTheirPlanning) {
  std::vector<float> items;
  for (int i = 0; i < 40; ++i) items.push_back(float(i));
  auto vectors = col::FixedSizeListArray::from_values(col::Float32Array::from_values(items), 2).value();
  std::vector<double> values;
  for (int i = 0; i < 20; ++i) values.push_back(i * 1.5);
  auto batch = make_batch({{"v", vectors}, {"x", col::Float64Array::from_values(values)}});
  auto e = encode(batch);
  pv::tracing::ScopedCapture capture(pv::tracing::Level::trace);
  auto got = read(e, RowSelection::ranges({RowRange{2, 5}}), 1024);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  struct Line {
    const char* target;
    const char* text;
  } lines[] = {
      {"vexil_encoding::decoder", "Draining batch task (rows_remaining=3 rows_drained=0 rows_scheduled=0)"},
      {"vexil_encoding::decoder", "scheduled_need = 3 because rows_drained = 0 and to_take = 3 and rows_scheduled = 0"},
      {"vexil_encoding::encodings::logical::primitive", "Current range is 2..5 and current page has 20 rows"},
      {"vexil_encoding::encodings::logical::primitive",
       "Scheduling 3 rows across 1 ranges from page with 20 rows (priority=0, column_index=1, page_index=0)"},
      {"vexil_encoding::encodings::physical::fixed_size_list",
       "Expanding 1 fsl ranges across 2..5 to item ranges across 4..10"},
      {"vexil_encoding::encodings::physical::value", "Scheduling I/O for 1 ranges spread across byte range"},
      {"vexil_encoding::encodings::logical::struct", "Scheduling more rows for child 1"},
      {"vexil_encoding::encodings::logical::struct", "Scheduled 3 rows for child 1"},
  };
  for (const auto& l : lines) EXPECT_TRUE(capture->contains(l.target, pv::tracing::Level::trace, l.text)) << l.text;
  // The scheduling of the ranges runs inside its span.
  bool in_span = false;
  for (const auto& ev : capture->find("vexil_encoding::decoder"))
    if (ev.message.starts_with("Scheduling 1 ranges across 2..5"))
      in_span = std::find(ev.spans.begin(), ev.spans.end(), "schedule_ranges") != ev.spans.end();
  EXPECT_TRUE(in_span);
}

// A 2.0 range over several pages: each page's step names the range as it was
// asked for, and the priority it shows is the read's, the rows scheduled
// before that step.
TEST(EncodingsIo, PageStepsOfARangeOverSeveralPagesAreTraced) {
  std::vector<int64_t> v(100);
  std::iota(v.begin(), v.end(), 0);
  auto batch = make_batch({{"a", col::Int64Array::from_values(v)}});
  encoder::EncodingOptions o;
  o.max_page_bytes = 128;  // 800 value bytes: 7 pages of 15 rows and one of 10
  auto e = encode(batch, o);
  ASSERT_EQ(e.page_table[0]->page_infos.size(), 7u);
  ASSERT_EQ(e.page_table[0]->page_infos[0].num_rows, 15u);
  pv::tracing::ScopedCapture capture(pv::tracing::Level::trace);
  auto got = read(e, RowSelection::ranges({RowRange{20, 50}}), 1024);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  std::vector<std::string> steps;
  for (const auto& ev : capture->find("vexil_encoding::encodings::logical::primitive", pv::tracing::Level::trace))
    if (ev.message.starts_with("Current range") || ev.message.starts_with("Scheduling") ||
        ev.message.starts_with("Skipping"))
      steps.push_back(ev.message);
  const std::vector<std::string> want = {
      "Current range is 20..50 and current page has 15 rows",
      "Skipping entire page of 15 rows",
      "Scheduling 10 rows across 1 ranges from page with 15 rows (priority=0, column_index=0, page_index=1)",
      "Current range is 20..50 and current page has 15 rows",
      "Scheduling 15 rows across 1 ranges from page with 15 rows (priority=10, column_index=0, page_index=2)",
      "Current range is 20..50 and current page has 15 rows",
      "Scheduling 5 rows across 1 ranges from page with 15 rows (priority=25, column_index=0, page_index=3)",
  };
  EXPECT_EQ(steps, want);
}

TEST(EncodingsIo, EveryPageReadIsQueuedBeforeAnyIsAnswered) {
  std::vector<std::optional<int64_t>> v;
  for (int i = 0; i < 100; ++i) v.push_back(i % 9 == 0 ? std::nullopt : std::optional<int64_t>(i));
  auto batch = make_batch({{"a", col::Int64Array::from(v)}, {"b", col::Int64Array::from(v)}});
  encoder::EncodingOptions o;
  o.max_page_bytes = 128;
  auto e = encode(batch, o);
  size_t pages = e.page_table[0]->page_infos.size() + e.page_table[1]->page_infos.size();
  ASSERT_GT(pages, 4u);
  auto mem = InMemoryEncodingsIo::make(e.data);
  mem->hold_responses(true);
  auto scheduler = expect_ok(pv::runtime::block_on(decoder::DecodeScheduler::try_new(
      e.page_table, decoder::default_column_indices(*e.schema), e.schema, 100, {}, mem, {})));
  auto lines = expect_ok(scheduler->schedule_ranges_collected({RowRange{0, 100}}, {}, mem, nullptr));
  EXPECT_FALSE(lines.empty());
  // Two reads per page (validity, then values), each scan line's reads in
  // one request, none answered yet.
  auto requests = mem->requests();
  size_t reads = 0;
  for (const auto& r : requests) reads += r.ranges.size();
  EXPECT_EQ(reads, 2 * pages);
  EXPECT_LT(requests.size(), 2 * pages);
  EXPECT_EQ(mem->num_held(), requests.size());
  // Earlier rows are more urgent: a page's priority is the first top-level row it serves.
  EXPECT_EQ(requests.front().priority, 0u);
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_LT(requests[i - 1].priority, requests[i].priority);
  EXPECT_EQ(mem->release_held(), requests.size());
}

// A scan line over many columns reaches the file as one request holding
// every page read, and each column gets its own bytes back.
TEST(EncodingsIo, AScanLineOfManyColumnsIsOneRequest) {
  std::vector<std::pair<std::string, col::ArrayRef>> columns;
  for (int c = 0; c < 40; ++c)
    columns.emplace_back("c" + std::to_string(c), col::Int32Array::from_values({c, c * 10, c * 100}));
  auto batch = make_batch(columns);
  auto e = encode(batch);
  auto mem = InMemoryEncodingsIo::make(e.data);
  for (const auto& sel : {RowSelection::ranges({RowRange{0, 3}}), RowSelection::indices({0, 2})}) {
    mem->clear_requests();
    auto got = expect_ok(read(e, sel, 10, mem));
    expect_same_rows(concat(batch.schema(), got), expected_rows(batch, sel));
    auto requests = mem->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].ranges.size(), 40u * (std::holds_alternative<std::vector<RowRange>>(sel.rows) ? 1 : 2));
  }
}

std::string text_of(const pv::Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Requests made while gathering wait for `send`, one request per priority,
// and each answers with its own ranges whatever the order they are awaited
// in, also when awaited before they were sent; outside gathering they go
// straight on. A failed request fails every part: the first waiter with the
// read's own error, the others with its text.
TEST(EncodingsIo, GatheredRequestsAnswerEachPartWithItsOwnRanges) {
  auto mem = InMemoryEncodingsIo::make(pv::Bytes::copy_from(std::string_view("abcdefghijklmnop")));
  auto gathering = std::make_shared<GatheringEncodingsIo>(mem);
  auto straight = gathering->submit_single(ByteRange{0, 1}, 3);
  EXPECT_EQ(mem->num_requests(), 1u);
  gathering->gather();
  auto first = gathering->submit_request({ByteRange{2, 4}, ByteRange{10, 11}}, 5);
  auto second = gathering->submit_single(ByteRange{4, 6}, 5);
  auto other = gathering->submit_single(ByteRange{12, 16}, 9);
  EXPECT_EQ(mem->num_requests(), 1u);
  // A part awaited before its request is sent waits for it.
  auto early = pv::runtime::spawn_joinable(pv::runtime::cpu_executor(), io::wait_single(std::move(other)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gathering->send();
  auto requests = mem->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1], (RecordedRequest{{{2, 4}, {10, 11}, {4, 6}}, 5}));
  EXPECT_EQ(requests[2], (RecordedRequest{{{12, 16}}, 9}));
  auto b = pv::runtime::block_on(io::wait_single(std::move(second)));
  ASSERT_TRUE(b.has_value()) << b.error().display();
  EXPECT_EQ(text_of(b.value()), "ef");
  auto a = pv::runtime::block_on(first.wait());
  ASSERT_TRUE(a.has_value()) << a.error().display();
  ASSERT_EQ(a.value().size(), 2u);
  EXPECT_EQ(text_of(a.value()[0]) + text_of(a.value()[1]), "cdk");
  auto joined = pv::runtime::block_on(early.join());
  ASSERT_TRUE(joined.has_value());
  ASSERT_TRUE(joined.value().has_value()) << joined.value().error().display();
  EXPECT_EQ(text_of(joined.value().value()), "mnop");
  auto s = pv::runtime::block_on(io::wait_single(std::move(straight)));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(text_of(s.value()), "a");

  mem->fail_request(3);
  gathering->gather();
  auto x = gathering->submit_single(ByteRange{0, 2}, 1);
  auto y = gathering->submit_single(ByteRange{2, 4}, 1);
  auto z = gathering->submit_single(ByteRange{4, 6}, 1);
  gathering->send();
  auto fx = pv::runtime::block_on(io::wait_single(std::move(x)));
  auto fy = pv::runtime::block_on(io::wait_single(std::move(y)));
  ASSERT_FALSE(fx.has_value());
  ASSERT_FALSE(fy.has_value());
  EXPECT_EQ(fx.error().kind(), vexil_core::ErrorKind::IO);
  EXPECT_NE(fy.error().display().find("injected read failure"), std::string::npos) << fy.error().display();
  // A part taken without a wait once the request has failed has its text too.
  auto fz = z.take_ready();
  ASSERT_TRUE(fz.has_value());
  ASSERT_FALSE(fz->has_value());
  EXPECT_NE(fz->error().display().find("injected read failure"), std::string::npos) << fz->error().display();

  // A part is taken without a wait only once its request has been answered,
  // and then with its own ranges.
  gathering->gather();
  auto p = gathering->submit_single(ByteRange{6, 8}, 2);
  auto q = gathering->submit_request({ByteRange{8, 10}, ByteRange{14, 15}}, 2);
  EXPECT_FALSE(q.take_ready().has_value());
  gathering->send();
  EXPECT_FALSE(q.take_ready().has_value());
  auto fp = pv::runtime::block_on(io::wait_single(std::move(p)));
  ASSERT_TRUE(fp.has_value()) << fp.error().display();
  EXPECT_EQ(text_of(fp.value()), "gh");
  auto fq = q.take_ready();
  ASSERT_TRUE(fq.has_value());
  ASSERT_TRUE(fq->has_value()) << fq->error().display();
  ASSERT_EQ(fq->value().size(), 2u);
  EXPECT_EQ(text_of(fq->value()[0]) + text_of(fq->value()[1]), "ijo");
}

// Ranges are lent for the call: the caller's storage may change after it
// and the request reads what was asked. A page takes its share of an
// answered gathered read into its own buffers, nothing before the answer,
// and the read's error when it failed; an answer given at once is taken
// as it came.
TEST(EncodingsIo, PagesTakeTheirShareOfAnAnswerIntoTheirBuffers) {
  auto mem = InMemoryEncodingsIo::make(pv::Bytes::copy_from(std::string_view("abcdefghijklmnop")));
  auto gathering = std::make_shared<GatheringEncodingsIo>(mem);
  std::vector<ByteRange> lent{{1, 3}, {5, 6}};
  auto straight = gathering->submit_request(std::span<const ByteRange>(lent), 0);
  gathering->gather();
  auto kept = gathering->submit_request(std::span<const ByteRange>(lent), 4);
  auto other = gathering->submit_single(ByteRange{9, 11}, 4);
  lent[0] = ByteRange{0, 16};
  lent[1] = ByteRange{12, 16};
  io::PageBuffers out;
  EXPECT_FALSE(kept.take_ready_into(out).has_value());
  gathering->send();
  EXPECT_FALSE(kept.take_ready_into(out).has_value());
  EXPECT_TRUE(out.empty());
  auto requests = mem->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], (RecordedRequest{{{1, 3}, {5, 6}}, 0}));
  EXPECT_EQ(requests[1], (RecordedRequest{{{1, 3}, {5, 6}, {9, 11}}, 4}));

  auto joined = [](const io::PageBuffers& b) {
    std::string s;
    for (const auto& x : b) s += text_of(x) + "|";
    return s;
  };
  auto now = straight.take_ready_into(out);
  ASSERT_TRUE(now.has_value());
  ASSERT_TRUE(now->has_value()) << now->error().display();
  EXPECT_EQ(joined(out), "bc|f|");
  auto o = pv::runtime::block_on(io::wait_single(std::move(other)));
  ASSERT_TRUE(o.has_value()) << o.error().display();
  EXPECT_EQ(text_of(o.value()), "jk");
  io::PageBuffers share;
  auto taken = kept.take_ready_into(share);
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(taken->has_value()) << taken->error().display();
  EXPECT_EQ(joined(share), "bc|f|");

  mem->fail_request(2);
  gathering->gather();
  auto x = gathering->submit_single(ByteRange{0, 2}, 1);
  auto y = gathering->submit_single(ByteRange{2, 4}, 1);
  gathering->send();
  EXPECT_FALSE(pv::runtime::block_on(io::wait_single(std::move(x))).has_value());
  io::PageBuffers failed;
  auto fy = y.take_ready_into(failed);
  ASSERT_TRUE(fy.has_value());
  ASSERT_FALSE(fy->has_value());
  EXPECT_NE(fy->error().display().find("injected read failure"), std::string::npos) << fy->error().display();
  EXPECT_TRUE(failed.empty());
}

// A value page's load gives its decoder without a wait once the read is in,
// and through `wait` while it is held; a failed read gives its error either
// way, and a load taken twice is refused.
TEST(EncodingsIo, PageLoadsAreTakenWhenTheirReadIsIn) {
  std::vector<uint8_t> image(64);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i);
  const encodings::physical::ValuePageScheduler values(2, 10, 40, {});
  const std::vector<RowRange> ranges{{0, 2}, {5, 6}};
  auto rows_of = [](const decoder::PageDecoderPtr& page) {
    auto block = page->decode(1, 2);
    EXPECT_TRUE(block.has_value()) << block.error().display();
    if (!block) return std::string();
    const auto& data = block->as<data::FixedWidthDataBlock>().data;
    std::string s;
    for (size_t i = 0; i < data.size(); ++i) s += std::to_string(data.data()[i]) + ",";
    return s;
  };
  struct Case {
    std::string name;
    bool hold;
    bool fail;
  } cases[] = {{"answered at once", false, false},
               {"held", true, false},
               {"failed at once", false, true},
               {"held and failed", true, true}};
  for (const auto& c : cases) {
    auto mem = InMemoryEncodingsIo::make(pv::Bytes::from_vector(image));
    mem->hold_responses(c.hold);
    if (c.fail) mem->fail_request(0);
    auto load = values.schedule_ranges(ranges, mem, 3);
    ASSERT_EQ(mem->num_requests(), 1u) << c.name;
    EXPECT_EQ(mem->requests()[0], (RecordedRequest{{{10, 14}, {20, 22}}, 3})) << c.name;
    auto now = load.take_ready();
    EXPECT_EQ(now.has_value(), !c.hold) << c.name;
    if (c.hold) {
      EXPECT_EQ(mem->release_held(), 1u) << c.name;
      now.emplace(pv::runtime::block_on(std::move(load).wait()));
    }
    ASSERT_TRUE(now.has_value()) << c.name;
    if (c.fail) {
      ASSERT_FALSE(now->has_value()) << c.name;
      EXPECT_EQ(now->error().kind(), vexil_core::ErrorKind::IO) << c.name << ": " << now->error().display();
    } else {
      ASSERT_TRUE(now->has_value()) << c.name << ": " << now->error().display();
      // Rows 1 and 5 of the page: bytes 12, 13 and 20, 21 of the image.
      EXPECT_EQ(rows_of(now->value()), "12,13,20,21,") << c.name;
    }
    auto again = pv::runtime::block_on(std::move(load).wait());
    ASSERT_FALSE(again.has_value()) << c.name;
    EXPECT_EQ(again.error().kind(), vexil_core::ErrorKind::Internal) << c.name;
  }
}

TEST(EncodingsIo, BinaryPagesReadIndicesThenBytes) {
  auto batch = make_batch({{"s", col::StringArray::from({"ab", std::nullopt, "cdef"})}});
  auto e = encode(batch);
  const auto* binary = e.page_table[0]->page_infos[0].encoding.as_legacy()->get_binary();
  ASSERT_NE(binary, nullptr);
  EXPECT_EQ(binary->null_adjustment, 7u);
  auto mem = InMemoryEncodingsIo::make(e.data);
  auto got = expect_ok(read(e, RowSelection::ranges({RowRange{1, 3}}), 10, mem));
  expect_same_rows(concat(batch.schema(), got), expected_rows(batch, RowSelection::ranges({RowRange{1, 3}})));
  const auto& bufs = e.page_table[0]->page_infos[0].buffer_offsets_and_sizes;
  auto requests = mem->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Round one: the indices of rows 0..2 (row 1 needs the end of row 0).
  EXPECT_EQ(requests[0].ranges, (std::vector<ByteRange>{{bufs[0].first, bufs[0].first + 24}}));
  // Round two: bytes [2, 6) of the page's bytes.
  EXPECT_EQ(requests[1].ranges, (std::vector<ByteRange>{{bufs[1].first + 2, bufs[1].first + 6}}));
}

TEST(EncodingsIo, AllNullPagesReadNothing) {
  auto batch =
      make_batch({{"i", col::new_null_array(col::DataType::int32(), 50)},
                  {"v", col::new_null_array(col::DataType::fixed_size_list_of(col::DataType::float32(), 8), 50)},
                  {"n", col::NullArray::make(50)}});
  auto e = encode(batch);
  auto mem = InMemoryEncodingsIo::make(e.data);
  for (const auto& sel : {RowSelection::ranges({RowRange{0, 50}}), RowSelection::indices({4, 4, 49})}) {
    auto got = expect_ok(read(e, sel, 16, mem));
    expect_same_rows(concat(batch.schema(), got), expected_rows(batch, sel));
  }
  EXPECT_EQ(mem->num_requests(), 0u);
  EXPECT_EQ(e.data.size(), 0u);
}

TEST(EncodingsIo, TakenIndicesAreReadOneRangeEach) {
  std::vector<int32_t> v(10);
  for (int i = 0; i < 10; ++i) v[size_t(i)] = i * 11;
  auto batch = make_batch({{"a", col::Int32Array::from_values(v)}});
  auto e = encode(batch);
  auto mem = InMemoryEncodingsIo::make(e.data);
  auto sel = RowSelection::indices({3, 4, 9});
  auto got = expect_ok(read(e, sel, 10, mem));
  expect_same_rows(concat(batch.schema(), got), expected_rows(batch, sel));
  uint64_t base = e.page_table[0]->page_infos[0].buffer_offsets_and_sizes[0].first;
  ASSERT_EQ(mem->num_requests(), 1u);
  EXPECT_EQ(mem->requests()[0].ranges,
            (std::vector<ByteRange>{{base + 12, base + 16}, {base + 16, base + 20}, {base + 36, base + 40}}));
}

TEST(EncodingsIo, AFailedReadFailsItsBatchOnly) {
  auto batch = make_batch({{"a", col::Int32Array::from_values({1, 2, 3, 4, 5, 6, 7, 8})}});
  encoder::EncodingOptions o;
  o.max_page_bytes = 16;
  auto e = encode(batch, o);
  ASSERT_GE(e.page_table[0]->page_infos.size(), 2u);
  auto mem = InMemoryEncodingsIo::make(e.data);
  mem->fail_request(1);
  auto stream = encoder::decode_encoded_batch(e, RowSelection::ranges({RowRange{0, 8}}), 2, mem);
  auto results = pv::runtime::block_on([](decoder::BatchTaskStream s) -> pv::runtime::Task<std::vector<bool>> {
    std::vector<bool> ok;
    bool first_failure = true;
    for (;;) {
      auto t = co_await s.next();
      if (!t) break;
      auto b = co_await std::move(*t).into_batch();
      ok.push_back(b.has_value());
      if (!b) {
        // The first failure is the read's own error; later batches on that page repeat its text.
        if (first_failure) {
          EXPECT_EQ(b.error().kind(), vexil_core::ErrorKind::IO);
        }
        EXPECT_NE(b.error().display().find("injected read failure"), std::string::npos) << b.error().display();
        first_failure = false;
      }
    }
    co_return ok;
  }(std::move(stream)));
  ASSERT_FALSE(results.empty());
  EXPECT_TRUE(results[0]);
  EXPECT_NE(std::find(results.begin(), results.end(), false), results.end());
}

TEST(EncodingsIo, SingleRangeAnswerIsTheLastBuffer) {
  auto one = vexil_encoding::single_range_result(
      {pv::Bytes::copy_from(std::string_view("x")), pv::Bytes::copy_from(std::string_view("yz"))});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one.value().size(), 2u);
  EXPECT_FALSE(vexil_encoding::single_range_result({}).has_value());
  auto mem = InMemoryEncodingsIo::make(pv::Bytes::copy_from(std::string_view("bonjour")));
  auto r = pv::runtime::block_on(io::wait_single(mem->submit_single(ByteRange{3, 7}, 0)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.value().data()), r.value().size()), "jour");
  auto past = pv::runtime::block_on(io::wait_single(mem->submit_single(ByteRange{3, 70}, 0)));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), vexil_core::ErrorKind::IO);
}

TEST(EncodingsIo, RoundTripOverAFileSchedulerOnALocalFile) {
  std::vector<std::optional<std::string>> text;
  std::vector<std::optional<float>> items;
  for (int i = 0; i < 300; ++i) {
    text.push_back(i % 11 == 0 ? std::nullopt : std::optional<std::string>(std::string(size_t(i % 50), 'x')));
    for (int k = 0; k < 4; ++k) items.push_back(float(i * 4 + k));
  }
  auto vec = col::FixedSizeListArray::from_values(col::Float32Array::from(items), 4).value();
  auto batch = make_batch({{"text", col::StringArray::from(text)}, {"vector", vec}});
  encoder::EncodingOptions o;
  o.max_page_bytes = 1024;
  auto e = encode(batch, o);

  auto dir = std::filesystem::temp_directory_path() / ("vexil-encoding-io-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir / "image.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(e.data.data()), std::streamsize(e.data.size()));
  }
  auto store = std::make_shared<const vexil_io::ObjectStore>(vexil_io::object_store::new_local_object_store());
  auto scan = vexil_io::scheduler::scan_scheduler_new(store, 1 << 24);
  auto path = pv::objectstore::Path::from_absolute_path(dir / "image.bin").value();
  auto file = expect_ok(pv::runtime::block_on(vexil_io::scheduler::scan_scheduler_open_file(scan, path, 0)));
  auto fio = std::make_shared<VexilEncodingsIo>(std::move(file));
  for (const auto& sel :
       {RowSelection::ranges({RowRange{0, 300}}), RowSelection::ranges({RowRange{7, 9}, RowRange{250, 300}}),
        RowSelection::indices({1, 1, 150, 299})}) {
    auto got = expect_ok(read(e, sel, 64, fio));
    expect_same_rows(concat(batch.schema(), got), expected_rows(batch, sel));
  }
  std::filesystem::remove_all(dir);
}

// Reads of a local file are made at once on the asking thread. While debug
// tracing is on they go through the file's queue instead, which tells each
// request and its reads, and they answer the same bytes.
TEST(EncodingsIo, InPlaceReadsGoThroughTheQueueWhileTraced) {
  std::string content;
  for (int i = 0; i < 20000; ++i) content += char('a' + i % 26);
  auto dir = std::filesystem::temp_directory_path() / ("vexil-encoding-in-place-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "bytes", std::ios::binary) << content;
  auto store = std::make_shared<const vexil_io::ObjectStore>(vexil_io::object_store::new_local_object_store());
  auto scan = vexil_io::scheduler::scan_scheduler_new(store, 1 << 24);
  auto path = pv::objectstore::Path::from_absolute_path(dir / "bytes").value();
  auto file = expect_ok(pv::runtime::block_on(vexil_io::scheduler::scan_scheduler_open_file(scan, path, 3)));
  // It shows as the file's encodings I/O: the file's scheduler, named so.
  const std::string scheduler_text = file.debug();
  const io::InPlaceEncodingsIo fio(std::move(file), content.size(), "");
  EXPECT_EQ(fio.debug(), "VexilEncodingsIo(" + scheduler_text + ")");
  const std::vector<ByteRange> ranges = {{10, 20}, {30, 40}, {10000, 10010}};

  using pv::tracing::Level;
  const std::vector<std::string> queued = {"Inserting I/O request for 30 bytes with priority (3,7) into I/O queue",
                                           "Inserting I/O request for 10 bytes with priority (3,7) into I/O queue"};
  const std::vector<std::string> reads = {"range=10..40", "range=10000..10010"};
  struct Case {
    Level level;
    bool through_queue;
    std::vector<std::string> lines, spans;
  };
  const std::vector<Case> cases = {
      {Level::info, false, {}, {}},
      {Level::debug, true, {}, reads},
      {Level::trace, true, queued, reads},
  };
  std::vector<std::string> failures;
  for (const auto& c : cases) {
    SCOPED_TRACE(pv::tracing::level_name(c.level));
    auto spans = std::make_shared<pvtest::SpanRecorder>("vexil_io::local", [](const pv::tracing::SpanData& s) {
      std::string out;
      for (const auto& f : s.fields()) out += f.name + "=" + f.value;
      return s.name == "get_range" ? out : s.name;
    });
    pv::tracing::ScopedSubscriber listening(spans);
    pv::tracing::ScopedCapture capture(c.level);
    auto pending = fio.submit_request(std::span<const ByteRange>(ranges), 7);
    // The read made in place has its answer before it is awaited.
    auto ready = pending.take_ready();
    EXPECT_EQ(ready.has_value(), !c.through_queue);
    auto got = ready ? std::move(*ready) : pv::runtime::block_on(pending.wait());
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(got.value().size(), ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i)
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.value()[i].data()), got.value()[i].size()),
                content.substr(ranges[i].start, ranges[i].size()));
    std::vector<std::string> lines;
    for (const auto& e : capture->find("vexil_io::scheduler")) lines.push_back(e.message);
    EXPECT_EQ(lines, c.lines);
    auto told = spans->take();
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, c.spans);
    // A read past the file's end fails the request the same way on both roads.
    auto past = pv::runtime::block_on(fio.submit_request(std::vector<ByteRange>{{5, 9}, {19990, 20010}}, 7).wait());
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().kind(), vexil_core::ErrorKind::Wrapped) << past.error().display();
    failures.push_back(past.error().display());
  }
  EXPECT_EQ(std::set<std::string>(failures.begin(), failures.end()).size(), 1u) << ::testing::PrintToString(failures);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexil_encoding::testing
