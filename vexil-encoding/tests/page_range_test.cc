// Reads of row ranges of a column of many pages: only the pages a range
// touches are looked at, and every read returns exactly the rows asked.
#include <gtest/gtest.h>

#include "test_util.h"
#include "vexil_encoding/encodings/logical/logical.h"

namespace vexil_encoding::encodings::logical {
namespace {

namespace col = pv::columnar;
using decoder::RowRange;
using decoder::RowSelection;
using namespace vexil_encoding::testing;

// 1,000 nullable Int64 rows in pages of 100 rows.
struct PagedColumn {
  col::RecordBatch batch;
  encoder::EncodedBatch encoded;

  PagedColumn() {
    std::vector<std::optional<int64_t>> v;
    for (int64_t i = 0; i < 1000; ++i) v.push_back(i % 7 == 3 ? std::nullopt : std::optional<int64_t>(i * 31 - 900));
    batch = make_batch({{"x", col::Int64Array::from(v)}});
    std::vector<col::RecordBatch> parts;
    for (int64_t at = 0; at < 1000; at += 100) parts.push_back(batch.slice(at, 100));
    encoder::EncodingOptions o;
    o.cache_bytes_per_column = 512;  // a page per slice
    encoded = expect_ok(pv::runtime::block_on(encoder::encode_batches(std::move(parts), o, nullptr)));
  }
};

struct Case {
  const char* name;
  std::vector<RowRange> ranges;
  size_t pages_touched;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"inside one page", {{120, 130}}, 1},    {"starting and ending inside pages", {{150, 351}}, 3},
      {"page edges exactly", {{200, 300}}, 1}, {"two ranges in one page", {{410, 420}, {450, 460}}, 1},
      {"the last row", {{999, 1000}}, 1},      {"the last page and the first", {{0, 1}, {900, 1000}}, 2},
      {"everything", {{0, 1000}}, 10},
  };
  return c;
}

TEST(PageRanges, ReadsReturnExactlyTheRowsAsked) {
  PagedColumn c;
  ASSERT_EQ(c.encoded.page_table[0]->page_infos.size(), 10u);
  for (const auto& k : cases()) {
    SCOPED_TRACE(k.name);
    auto sel = RowSelection::ranges(k.ranges);
    for (uint32_t batch_size : {7u, 1000u}) {
      auto got = read(c.encoded, sel, batch_size);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      expect_same_rows(concat(c.batch.schema(), *got), expected_rows(c.batch, sel));
    }
  }
  // Rows taken one by one across pages, and no rows at all.
  auto taken = RowSelection::indices({0, 99, 100, 555, 999});
  auto got = read(c.encoded, taken, 2);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  expect_same_rows(concat(c.batch.schema(), *got), expected_rows(c.batch, taken));
  auto none = read(c.encoded, RowSelection::ranges({}), 10);
  ASSERT_TRUE(none.has_value()) << none.error().display();
  size_t rows = 0;
  for (const auto& b : *none) rows += size_t(b.num_rows());
  EXPECT_EQ(rows, 0u);
}

TEST(PageRanges, OnlyTouchedPagesGetSchedulers) {
  PagedColumn c;
  auto io = InMemoryEncodingsIo::make(c.encoded.data);
  for (const auto& k : cases()) {
    SCOPED_TRACE(k.name);
    auto s =
        expect_ok(PrimitiveFieldScheduler::make_deferred(c.encoded.page_table[0], col::DataType::int64(), {}, false));
    EXPECT_EQ(s->num_rows(), 1000u);
    EXPECT_EQ(s->built_page_schedulers(), 0u);
    auto job = expect_ok(s->schedule_ranges(k.ranges, decoder::PushdownFilter{}));
    decoder::SchedulingContext context(io, vexil_core::cache::metadata_cache_no_store());
    decoder::SimplePriorityRange priority;
    uint64_t scheduled = 0;
    while (scheduled < job->num_rows()) {
      auto line = expect_ok(job->schedule_next(context, priority));
      ASSERT_GT(line.rows_scheduled, 0u);
      scheduled += line.rows_scheduled;
    }
    EXPECT_EQ(s->built_page_schedulers(), k.pages_touched);
  }
  // A damaged description outside the range is not looked at; inside it, it
  // fails the read.
  auto info = std::make_shared<decoder::ColumnInfo>(*c.encoded.page_table[0]);
  info->page_infos[5].encoding = PageEncoding::legacy(::pb::vexil::encodings::ArrayEncoding{});
  auto s = expect_ok(PrimitiveFieldScheduler::make_deferred(info, col::DataType::int64(), {}, false));
  decoder::SchedulingContext context(io, vexil_core::cache::metadata_cache_no_store());
  decoder::SimplePriorityRange priority;
  auto ok = expect_ok(s->schedule_ranges({{0, 10}}, decoder::PushdownFilter{}));
  EXPECT_TRUE(ok->schedule_next(context, priority).has_value());
  auto bad = expect_ok(s->schedule_ranges({{550, 560}}, decoder::PushdownFilter{}));
  auto r = bad->schedule_next(context, priority);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::CorruptFile) << r.error().display();
}

}  // namespace
}  // namespace vexil_encoding::encodings::logical
