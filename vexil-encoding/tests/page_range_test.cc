// Reads of row ranges of a column of many pages: every read returns exactly
// the rows asked, and every page description is checked before it starts.
#include <gtest/gtest.h>

#include "pv/tracing/tracing.h"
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

// Every page of the column is looked at when a read is set up: a damaged
// description fails every read of the column, also one whose rows lie in
// other pages, and an empty page is skipped but keeps its place in the
// page numbering.
TEST(PageRanges, EveryPageDescriptionIsCheckedWhenAReadIsSetUp) {
  PagedColumn c;
  const auto good = c.encoded.page_table[0];

  encoder::EncodedBatch damaged = c.encoded;
  auto info = std::make_shared<decoder::ColumnInfo>(*good);
  info->page_infos[5].encoding = PageEncoding::legacy(::pb::vexil::encodings::ArrayEncoding{});
  damaged.page_table[0] = info;
  for (const auto& k : cases()) {
    SCOPED_TRACE(k.name);
    auto got = read(damaged, RowSelection::ranges(k.ranges), 1000);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), vexil_core::ErrorKind::CorruptFile) << got.error().display();
  }
  auto direct = PrimitiveFieldScheduler::in_place(*info, col::DataType::int64(), {}, false);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().kind(), vexil_core::ErrorKind::CorruptFile) << direct.error().display();

  // An empty page between pages 2 and 3.
  encoder::EncodedBatch with_empty = c.encoded;
  auto spaced = std::make_shared<decoder::ColumnInfo>(*good);
  std::vector<decoder::PageInfo> pages(good->page_infos.begin(), good->page_infos.end());
  decoder::PageInfo empty = pages[3];
  empty.num_rows = 0;
  pages.insert(pages.begin() + 3, empty);
  spaced->page_infos = std::move(pages);
  with_empty.page_table[0] = spaced;
  pv::tracing::ScopedCapture capture(pv::tracing::Level::trace);
  auto sel = RowSelection::ranges({{290, 310}});
  auto got = read(with_empty, sel, 1000);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  expect_same_rows(concat(c.batch.schema(), *got), expected_rows(c.batch, sel));
  const char* target = "vexil_encoding::encodings::logical::primitive";
  EXPECT_TRUE(capture->contains(target, pv::tracing::Level::trace, "Skipping empty page with index 3"));
  EXPECT_TRUE(capture->contains(
      target, pv::tracing::Level::trace,
      "Scheduling 10 rows across 1 ranges from page with 100 rows (priority=10, column_index=0, page_index=4)"));
}

}  // namespace
}  // namespace vexil_encoding::encodings::logical
