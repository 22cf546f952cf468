// Reads of row ranges of 2.1 columns of many pages: every page is set up
// (its metadata read) before the first read, once when the set-up is kept,
// only the rows of the touched pages are read, and the rows come back
// exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "pv/tracing/tracing.h"
#include "test_util.h"
#include "vexil_encoding/encodings/physical/miniblock.h"
#include "vexil_encoding/encodings/structural/structural.h"

namespace vexil_encoding::encodings::structural {
namespace {

namespace col = pv::columnar;
using decoder::RowRange;
using decoder::RowSelection;
using namespace vexil_encoding::testing;

// 2,000 rows of a nullable Int64 column and a string column, in slices of
// 200 rows that each become a page.
struct PagedFile {
  col::RecordBatch batch;
  encoder::EncodedBatch encoded;

  PagedFile() {
    std::vector<std::optional<int64_t>> v;
    std::vector<std::optional<std::string>> t;
    for (int64_t i = 0; i < 2000; ++i) {
      v.push_back(i % 5 == 2 ? std::nullopt : std::optional<int64_t>(i * 1000003 % 99991));
      t.push_back(i % 9 == 0 ? std::nullopt : std::optional<std::string>("ligne " + std::to_string(i)));
    }
    batch = make_batch({{"v", col::Int64Array::from(v)}, {"t", col::StringArray::from(t)}});
    std::vector<col::RecordBatch> parts;
    for (int64_t at = 0; at < 2000; at += 200) parts.push_back(batch.slice(at, 200));
    encoder::EncodingOptions o;
    o.cache_bytes_per_column = 1024;
    auto s = encoder::default_encoding_strategy(version::VexilFileVersion::V2_1).value();
    encoded = expect_ok(pv::runtime::block_on(encoder::encode_batches(std::move(parts), o, s)));
  }

  vexil_core::Result<std::vector<col::RecordBatch>> read(
      RowSelection sel, EncodingsIoPtr io, std::shared_ptr<StructuralSchedulerCache> kept = nullptr,
      const std::vector<decoder::ColumnInfoRef>* columns = nullptr) const {
    decoder::DecodeConfig config;
    config.io = std::move(io);
    config.structural_schedulers = std::move(kept);
    config.batch_size = 64;
    config.should_validate = true;
    auto stream =
        decoder::open_decode_stream(columns ? *columns : encoded.page_table, std::move(sel), {}, {0, 1},
                                    encoded.schema, std::move(config));
    return pv::runtime::block_on(decoder::collect_batches(std::move(stream)));
  }
};

size_t touched_pages(const encoder::EncodedBatch& e, RowRange rows);

// The read requests that setting up every column makes.
size_t set_up_requests(const encoder::EncodedBatch& e) {
  auto io = InMemoryEncodingsIo::make(e.data);
  for (size_t c = 0; c < e.page_table.size(); ++c) {
    auto leaf = expect_ok(StructuralPrimitiveFieldScheduler::try_new(e.page_table[c], physical::core_decompressor_strategy()));
    EXPECT_TRUE(pv::runtime::block_on(leaf->initialize(io)));
  }
  return io->num_requests();
}

TEST(V21PageRanges, EveryPageIsSetUpOnceAndOnlyTouchedPagesAreRead) {
  PagedFile f;
  const size_t pages = f.encoded.page_table[0]->page_infos.size();
  ASSERT_GE(pages, 8u);
  struct Case {
    const char* name;
    std::vector<RowRange> ranges;
  };
  const std::vector<Case> cases = {
      {"inside one page", {{410, 420}}}, {"across a page edge", {{390, 610}}},
      {"the last row", {{1999, 2000}}},  {"first and last pages", {{0, 3}, {1990, 2000}}},
      {"everything", {{0, 2000}}},
  };
  const size_t set_up = set_up_requests(f.encoded);
  ASSERT_GE(set_up, pages);
  auto kept = std::make_shared<StructuralSchedulerCache>();
  auto kept_io = InMemoryEncodingsIo::make(f.encoded.data);
  uint64_t whole_requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sel = RowSelection::ranges(c.ranges);
    // A read that keeps nothing sets up every page of both columns first,
    // then reads the rows of the pages it touches.
    auto io = InMemoryEncodingsIo::make(f.encoded.data);
    auto got = f.read(sel, io);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    expect_same_rows(concat(f.batch.schema(), *got), expected_rows(f.batch, sel));
    ASSERT_GT(io->num_requests(), set_up);
    const size_t row_requests = io->num_requests() - set_up;
    if (c.ranges.size() == 1 && c.ranges[0].size() == 2000) whole_requests = row_requests;
    // Per column: the chunks of the page.
    if (std::string_view(c.name) == "inside one page") EXPECT_LE(row_requests, 2u);
    // With the set-up kept, only the first read reads page metadata; later
    // ones read the rows of the pages they touch.
    const size_t before = kept_io->num_requests();
    auto again = f.read(sel, kept_io, kept);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    expect_same_rows(concat(f.batch.schema(), *again), expected_rows(f.batch, sel));
    EXPECT_EQ(kept->size(), 2u);
    EXPECT_EQ(kept_io->num_requests() - before, &c == &cases.front() ? set_up + row_requests : row_requests);
  }
  EXPECT_GE(whole_requests, 2 * pages);
}

TEST(V21PageRanges, ADamagedPageFailsEveryReadOfItsColumn) {
  PagedFile f;
  // Page 7 of the first column: its metadata lies past the file's end, or
  // its description names no layout.
  auto damaged = [&](bool description) {
    auto column = std::make_shared<decoder::ColumnInfo>(*f.encoded.page_table[0]);
    std::vector<decoder::PageInfo> pages(column->page_infos.begin(), column->page_infos.end());
    if (description) {
      pages[7].encoding = format::PageEncoding::structural(format::pb::PageLayout{});
    } else {
      std::vector<std::pair<uint64_t, uint64_t>> buffers(pages[7].buffer_offsets_and_sizes.begin(),
                                                         pages[7].buffer_offsets_and_sizes.end());
      for (auto& b : buffers) b.first += f.encoded.data.size();
      pages[7].buffer_offsets_and_sizes = decoder::BufferList(std::move(buffers));
    }
    column->page_infos = decoder::DescriptionList<decoder::PageInfo>(std::move(pages));
    return std::vector<decoder::ColumnInfoRef>{column, f.encoded.page_table[1]};
  };
  for (bool description : {false, true}) {
    SCOPED_TRACE(description ? "a page without a layout" : "page metadata past the end");
    const auto columns = damaged(description);
    auto kept = std::make_shared<StructuralSchedulerCache>();
    // Rows of page 0 only, twice: the second read fails as the first did.
    for (int pass = 0; pass < 2; ++pass) {
      auto got = f.read(RowSelection::ranges({{0, 5}}), InMemoryEncodingsIo::make(f.encoded.data), kept, &columns);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), description ? vexil_core::ErrorKind::NotSupported : vexil_core::ErrorKind::IO)
          << got.error().display();
    }
    EXPECT_EQ(kept->size(), 1u) << "the sound column alone is kept";
    // The column's scheduler itself.
    auto leaf = StructuralPrimitiveFieldScheduler::try_new(columns[0], physical::core_decompressor_strategy());
    if (description) {
      ASSERT_FALSE(leaf.has_value());
      EXPECT_EQ(leaf.error().kind(), vexil_core::ErrorKind::NotSupported);
    } else {
      ASSERT_TRUE(leaf.has_value()) << leaf.error().display();
      EXPECT_FALSE(pv::runtime::block_on(leaf.value()->initialize(InMemoryEncodingsIo::make(f.encoded.data))));
    }
  }
}

// A read's scheduling steps, one per touched page: the range the step starts
// with, the pages skipped to reach it, then the rows the page gives.
TEST(V21PageRanges, SchedulingStepsAreTraced) {
  PagedFile f;
  const auto& pages = f.encoded.page_table[0]->page_infos;
  ASSERT_GE(pages.size(), 4u);
  for (size_t p = 0; p < 4; ++p) ASSERT_EQ(pages[p].num_rows, 200u);
  auto leaf = expect_ok(
      StructuralPrimitiveFieldScheduler::try_new(f.encoded.page_table[0], physical::core_decompressor_strategy()));
  auto io = InMemoryEncodingsIo::make(f.encoded.data);
  ASSERT_TRUE(pv::runtime::block_on(leaf->initialize(io)));
  pv::tracing::ScopedCapture capture(pv::tracing::Level::trace);
  auto rows = pv::runtime::block_on(leaf->read({{410, 420}, {590, 610}}, col::DataType::int64(), io, true));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  std::vector<std::string> got;
  for (const auto& e : capture->find("vexil_encoding::encodings::logical::primitive", pv::tracing::Level::trace))
    got.push_back(e.message);
  const std::vector<std::string> want = {
      "Current range is 410..420 and current page has 200 rows",
      "Skipping entire page of 200 rows",
      "Skipping entire page of 200 rows",
      "Scheduling 20 rows across 2 ranges from page with 200 rows (priority=410, column_index=0, page_index=2)",
      "Current range is 590..610 and current page has 200 rows",
      "Scheduling 10 rows across 1 ranges from page with 200 rows (priority=590, column_index=0, page_index=3)",
  };
  EXPECT_EQ(got, want);

  // The column's debug form lists every page with its scheduler.
  const std::string text = pv::debug_string(*leaf);
  EXPECT_EQ(text.rfind("StructuralPrimitiveFieldScheduler { page_schedulers: [PageInfoAndScheduler { page_index: 0, "
                       "num_rows: 200, scheduler: MiniBlockScheduler { ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("PageInfoAndScheduler { page_index: " + std::to_string(pages.size() - 1) + ", "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.substr(text.size() - std::string("], column_index: 0 }").size()), "], column_index: 0 }") << text;
}

// The columns whose page buffers hold the first byte of each range of `r`.
std::set<size_t> columns_read(const encoder::EncodedBatch& e, const io::RecordedRequest& r) {
  std::set<size_t> out;
  for (const auto& range : r.ranges)
    for (size_t c = 0; c < e.page_table.size(); ++c)
      for (const auto& page : e.page_table[c]->page_infos)
        for (const auto& [at, size] : page.buffer_offsets_and_sizes)
          if (range.start >= at && range.start < at + size) out.insert(c);
  return out;
}

// The pages of all columns that hold rows of `rows`.
size_t touched_pages(const encoder::EncodedBatch& e, RowRange rows) {
  size_t n = 0;
  for (const auto& column : e.page_table) {
    uint64_t start = 0;
    for (const auto& page : column->page_infos) {
      if (start < rows.end && rows.start < start + page.num_rows) ++n;
      start += page.num_rows;
    }
  }
  return n;
}

// Waits (a while at most) until `io` holds at least `n` unanswered requests.
bool wait_held(const InMemoryEncodingsIo& io, size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (io.num_held() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(V21PageRanges, ABatchAsksEveryColumnBeforeItWaitsForAny) {
  PagedFile f;
  struct Case {
    const char* name;
    RowRange rows;
    uint64_t in_place_bytes;
  };
  const std::vector<Case> cases = {
      {"one page, in place", {410, 420}, UINT64_MAX},
      {"one page, pooled", {410, 420}, 0},
      {"across page edges, in place", {390, 610}, UINT64_MAX},
      {"across page edges, pooled", {390, 610}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = InMemoryEncodingsIo::make(f.encoded.data);
    io->hold_responses(true);
    decoder::DecodeConfig config;
    config.io = io;
    config.batch_size = 1024;  // one batch
    config.should_validate = true;
    config.in_place_decode_bytes = c.in_place_bytes;
    const auto sel = RowSelection::ranges({c.rows});
    auto reader = pv::runtime::spawn_joinable(
        pv::runtime::io_executor(),
        decoder::collect_batches(
            decoder::open_decode_stream(f.encoded.page_table, sel, {}, {0, 1}, f.encoded.schema, config)));
    // Every page first reads its metadata, then each touched page its rows;
    // both columns ask theirs before either is answered.
    const size_t per_step = touched_pages(f.encoded, c.rows);
    const size_t set_up = set_up_requests(f.encoded);
    const bool metadata_asked = wait_held(*io, set_up);
    const auto metadata = io->requests();
    io->release_held();
    const bool rows_asked = metadata_asked && wait_held(*io, per_step);
    const auto all = io->requests();
    io->hold_responses(false);
    io->release_held();
    auto got = pv::runtime::block_on(reader.join());
    ASSERT_TRUE(metadata_asked) << "a column waited for another column's metadata before asking for its own";
    ASSERT_TRUE(rows_asked) << "a column waited for another column's rows before asking for its own";
    ASSERT_EQ(metadata.size(), set_up);
    ASSERT_EQ(all.size(), set_up + per_step);
    for (auto [from, to] : {std::pair<size_t, size_t>{0, set_up}, {set_up, set_up + per_step}}) {
      std::set<size_t> columns;
      for (size_t i = from; i < to; ++i) columns.merge(columns_read(f.encoded, all[i]));
      EXPECT_EQ(columns, (std::set<size_t>{0, 1})) << "requests " << from << ".." << to;
    }
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << got->error().display();
    expect_same_rows(concat(f.batch.schema(), **got), expected_rows(f.batch, sel));
  }
}

}  // namespace
}  // namespace vexil_encoding::encodings::structural
