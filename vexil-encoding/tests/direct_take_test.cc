// Which stored columns a take reads straight from their pages: plain
// fixed-width values only; compressed, mis-sized, misplaced or other pages,
// and columns that do not cover the file, keep the general decode road.
#include <gtest/gtest.h>

#include "test_util.h"
#include "vexil_encoding/direct_take.h"

namespace vexil_encoding::testing {
namespace {

using decoder::ColumnInfo;
using decoder::DirectTake;
using decoder::PageInfo;
namespace fmt_ = vexil_encoding::format;
namespace pb = ::pb::vexil::encodings;

// At 100 rows a page of 64-bit values takes 800 bytes and its validity bitmap 13, since 100 / 8 =
// 12.5 rounds up; the buffer sizes in the cases follow from this.
constexpr uint64_t kPageRows = 100;

// Each buffer is an (offset, size) pair in bytes, and the second argument of flat_encoding picks
// one by its position in this list. With {{0, 13}, {16, 800}}, buffer 0 holds validity and buffer
// 1 the values.
PageInfo page(pb::ArrayEncoding e, std::vector<std::pair<uint64_t, uint64_t>> buffers, uint64_t rows = kPageRows) {
  PageInfo p;
  p.num_rows = rows;
  p.encoding = PageEncoding::legacy(std::move(e));
  p.buffer_offsets_and_sizes = std::move(buffers);
  return p;
}

// The wrapper declares that no row is null, so the page needs only the value buffer and no bitmap.
pb::ArrayEncoding values64() { return fmt_::nullable_no_nulls(fmt_::flat_encoding(64, 0)); }

TEST(DirectTakeSetUp, OnlyPlainFixedWidthPagesAreReadStraight) {
  pb::Compression zstd;
  zstd.scheme = "zstd";
  auto column_buffer = fmt_::flat_encoding(64, 0);
  // Only the buffer type differs from the accepted bare values, and the page still lists a full
  // 800 bytes, so a refusal can't come from the size.
  column_buffer.get_flat()->buffer->buffer_type = pb::Buffer::BufferType::column;
  struct Case {
    const char* name;
    col::DataType type;
    std::vector<PageInfo> pages;
    uint64_t file_rows;
    bool direct;
  };
  // Refused cases sit close to accepted ones: 799 bytes against 800, 12 against 13, 101 file rows
  // against 100. The bit-packed case also has exactly 800 bytes, so its encoding must decide, not
  // its length.
  const std::vector<Case> cases = {
      {"no nulls, two pages",
       col::DataType::int64(),
       {page(values64(), {{0, 800}}), page(values64(), {{800, 800}})},
       200,
       true},
      {"bare values", col::DataType::float64(), {page(fmt_::flat_encoding(64, 0), {{0, 800}})}, 100, true},
      {"some nulls",
       col::DataType::int64(),
       {page(fmt_::nullable_some_nulls(fmt_::flat_encoding(1, 0), fmt_::flat_encoding(64, 1)), {{0, 13}, {16, 800}})},
       100,
       true},
      {"all nulls", col::DataType::int64(), {page(fmt_::nullable_all_nulls(), {})}, 100, true},
      {"an empty page is skipped",
       col::DataType::int64(),
       {page(values64(), {{0, 0}}, 0), page(values64(), {{0, 800}})},
       100,
       true},
      {"compressed values",
       col::DataType::int64(),
       {page(fmt_::nullable_no_nulls(fmt_::flat_encoding(64, 0, zstd)), {{0, 300}})},
       100,
       false},
      {"values narrower than the type",
       col::DataType::int64(),
       {page(fmt_::flat_encoding(32, 0), {{0, 400}})},
       100,
       false},
      {"a value buffer too short", col::DataType::int64(), {page(values64(), {{0, 799}})}, 100, false},
      {"a validity buffer too short",
       col::DataType::int64(),
       {page(fmt_::nullable_some_nulls(fmt_::flat_encoding(1, 0), fmt_::flat_encoding(64, 1)), {{0, 12}, {16, 800}})},
       100,
       false},
      {"a buffer outside the page's", col::DataType::int64(), {page(values64(), {})}, 100, false},
      {"a column buffer", col::DataType::int64(), {page(column_buffer, {{0, 800}})}, 100, false},
      {"pages short of the file", col::DataType::int64(), {page(values64(), {{0, 800}})}, 101, false},
      {"booleans", col::DataType::boolean(), {page(fmt_::flat_encoding(1, 0), {{0, 13}})}, 100, false},
      {"bit-packed values",
       col::DataType::uint64(),
       {page(fmt_::nullable_no_nulls(fmt_::fixed_size_binary_encoding(fmt_::flat_encoding(8, 0), 8)), {{0, 800}})},
       100,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = std::make_shared<ColumnInfo>();
    info->index = 0;
    info->page_infos = c.pages;
    // The field is nullable, so the same schema shape fits the cases with nulls.
    auto schema = col::Schema::make({col::Field::make("x", c.type, true)});
    auto direct = DirectTake::try_new({info}, {0}, schema, c.file_rows);
    // A null result is the refusal. No file is supplied, so the decision rests on page metadata
    // alone and the offsets need not point at real data.
    EXPECT_EQ(direct != nullptr, c.direct);
  }
}

}  // namespace
}  // namespace vexil_encoding::testing
