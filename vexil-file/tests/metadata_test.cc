/*
 * Pins how row counts per batch are kept as cumulative offsets, and how the metadata record
 * holding them is split, checked, encoded, weighed and read back. Batch i covers rows
 * batch_offsets[i] up to, not including, batch_offsets[i + 1], so n batches need n + 1 offsets,
 * and an empty list also means no batches. The split tests use hand-built offsets; the record
 * tests go from appended counts through message bytes to a length-prefixed buffer.
 */
#include "vexil_file/format/metadata.h"

#include <gtest/gtest.h>

#include "vexil_core/cache.h"
#include "vexil_file/datatypes/fields.h"

namespace vexil_file::format::metadata {
namespace {

namespace col = pv::columnar;

Metadata with_offsets(std::vector<int32_t> offsets) {
  Metadata m;
  m.batch_offsets = std::move(offsets);
  return m;
}

TEST(MetadataSplitTest, RangesByBatch) {
  struct Case {
    std::vector<int32_t> offsets;
    uint64_t start, end;
    std::vector<BatchRowRange> pieces;
  };
  const std::vector<int32_t> even = {0, 10, 20, 30};
  const std::vector<int32_t> gap = {0, 10, 10, 20};
  const std::vector<int32_t> two = {0, 10, 25};
  // Each piece is a batch number with a start and end inside that batch: 5..25 over tens becomes
  // 5..10 of batch 0, the whole of batch 1 and 0..5 of batch 2. An empty range gives no piece on a
  // batch boundary (10..10) but an empty one inside a batch (12..12). An empty batch is skipped
  // when the range starts on it, yet kept as 0..0 when the range runs across it.
  std::vector<Case> cases = {
      {even, 5, 25, {{0, 5, 10}, {1, 0, 10}, {2, 0, 5}}},
      {even, 10, 20, {{1, 0, 10}}},
      {even, 0, 30, {{0, 0, 10}, {1, 0, 10}, {2, 0, 10}}},
      {even, 30, 30, {}},
      {even, 10, 10, {}},
      {even, 12, 12, {{1, 2, 2}}},
      {gap, 10, 15, {{2, 0, 5}}},
      {gap, 5, 15, {{0, 5, 10}, {1, 0, 0}, {2, 0, 5}}},
      {two, 3, 7, {{0, 3, 7}}},
      {two, 5, 20, {{0, 5, 10}, {1, 0, 10}}},
      {two, 10, 25, {{1, 0, 15}}},
      {{}, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << ".." << c.end);
    auto r = split_row_range_by_batch(with_offsets(c.offsets), c.start, c.end);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r.value(), c.pieces);
  }
}

TEST(MetadataSplitTest, RangesPastTheEndFail) {
  struct Case {
    std::vector<int32_t> offsets;
    uint64_t start, end;
    std::string message;
  };
  // The bound is the last offset, or 0 with no offsets, so 0..1 fails on an empty record where
  // 0..0 succeeds. The message gives the range as asked, not cut to the bound.
  std::vector<Case> cases = {
      {{0, 10, 20, 30}, 0, 31, "Range 0..31 is out of bounds 30"},
      {{0, 10, 25}, 0, 26, "Range 0..26 is out of bounds 25"},
      {{0, 100}, 5, 200, "Range 5..200 is out of bounds 100"},
      {{}, 0, 1, "Range 0..1 is out of bounds 0"},
  };
  for (const auto& c : cases) {
    auto r = split_row_range_by_batch(with_offsets(c.offsets), c.start, c.end);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO);
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
  }
}

TEST(MetadataSplitTest, RowNumbersByBatch) {
  struct Case {
    std::vector<int32_t> offsets;
    std::vector<uint32_t> rows;
    std::vector<BatchRowIndices> groups;
  };
  // Rows come back sorted and grouped, with duplicates kept: 15, 3, 3, 29, 10 becomes 3, 3 in
  // batch 0, then 0 and 5 in batch 1, then 9 in batch 2. Unlike a range, a row past the end gives
  // no error: with 25 rows in two batches, row 25 falls in batch 2, one past the last.
  std::vector<Case> cases = {
      {{0, 10, 20, 30}, {15, 3, 3, 29, 10}, {{0, {3, 3}}, {1, {0, 5}}, {2, {9}}}},
      {{0, 10, 20, 30}, {}, {}},
      {{0, 10, 10, 20}, {10}, {{2, {0}}}},
      {{0, 10, 25}, {20, 3, 12}, {{0, {3}}, {1, {2, 10}}}},
      {{0, 10, 25}, {7, 7}, {{0, {7, 7}}}},
      {{0, 10, 25}, {24, 25}, {{1, {14}}, {2, {0}}}},
      {{}, {0}, {{0, {0}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_row_indices_by_batch(with_offsets(c.offsets), c.rows), c.groups);
  }
}

TEST(MetadataRecordTest, RecordingBatchesAndTheRowLimit) {
  Metadata m;
  // The first append also writes the leading 0, so three counts leave four offsets; the empty
  // batch repeats 100 and still counts as a batch.
  ASSERT_TRUE(append_batch_row_count(m, 100));
  ASSERT_TRUE(append_batch_row_count(m, 0));
  ASSERT_TRUE(append_batch_row_count(m, 50));
  EXPECT_EQ(m.batch_offsets, (std::vector<int32_t>{0, 100, 100, 150}));
  EXPECT_EQ(m.num_batches(), 3u);
  EXPECT_EQ(m.num_rows(), 150u);
  // Offsets are int32, so the total may reach INT32_MAX but not pass it. A refused append must
  // leave the offsets as they were, since the append of 5 below starts from them.
  Metadata full = with_offsets({0, INT32_MAX - 5});
  auto over = append_batch_row_count(full, 6);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), vexil_core::ErrorKind::InvalidInput);
  EXPECT_EQ(full.batch_offsets, (std::vector<int32_t>{0, INT32_MAX - 5}));
  EXPECT_TRUE(append_batch_row_count(full, 5));
  EXPECT_EQ(with_offsets({0}).num_batches(), 0u);
}

TEST(MetadataRecordTest, DamagedOffsetsAreRefused) {
  EXPECT_TRUE(check_batch_offsets(with_offsets({})));
  EXPECT_TRUE(check_batch_offsets(with_offsets({0, 0, 5})));
  EXPECT_FALSE(check_batch_offsets(with_offsets({3, 5})));
  EXPECT_FALSE(check_batch_offsets(with_offsets({0, 9, 4})));
  EXPECT_FALSE(check_batch_offsets(with_offsets({0, -2})));
}

TEST(MetadataRecordTest, MessageBytesAndRoundTrip) {
  Metadata m = with_offsets({0, 3});
  m.page_table_position = 100;
  const auto bytes = metadata_to_pb(m).value().encode();
  // Exact bytes are compared because a round trip alone would still pass if encoder and decoder
  // changed together, leaving files already written unreadable.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x12, 0x02, 0x00, 0x03, 0x18, 0x64}));

  auto x = vexil_core::datatypes::field::field_new_arrow("null_count", col::DataType::int64(), false).value();
  vexil_core::datatypes::Field s =
      vexil_core::datatypes::field::field_new_arrow("7", col::DataType::struct_({}), false).value();
  s.children.push_back(x);
  vexil_core::datatypes::Schema stats{{s}, {}};
  // Ids are given parent first, so the struct gets 0 and its child 1, the ids listed in field_ids.
  vexil_core::datatypes::schema::schema_set_field_ids(stats);
  m.statistics = StatisticsMetadata{stats, {0, 1}, 4242};
  auto decoded = pb::vexil::file::Metadata::decode(metadata_to_pb(m).value().encode());
  ASSERT_TRUE(decoded.has_value());
  auto back = metadata_from_pb(std::move(decoded).value());
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back->batch_offsets, m.batch_offsets);
  EXPECT_EQ(back->page_table_position, 100u);
  EXPECT_EQ(back->manifest_position, std::optional<uint64_t>(0)) << "an absent position comes back present with 0";
  ASSERT_TRUE(back->statistics.has_value());
  EXPECT_EQ(back->statistics->field_ids, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(back->statistics->page_table_position, 4242u);
  ASSERT_EQ(back->statistics->schema.fields.size(), 1u);
  EXPECT_EQ(back->statistics->schema.fields[0].name, "7");
  ASSERT_EQ(back->statistics->schema.fields[0].children.size(), 1u);
  EXPECT_EQ(back->statistics->schema.fields[0].children[0].id, 1);
}

// A cached record weighs its own size, 4 bytes per reserved batch offset
// and, with statistics, the statistics schema's heap and 4 bytes per
// reserved field id: the statistics part is inside the record and counts once.
TEST(MetadataRecordTest, CacheWeight) {
  Metadata m;
  m.batch_offsets.reserve(10);
  m.batch_offsets = {0, 3};
  const size_t offsets = m.batch_offsets.capacity() * 4;
  EXPECT_EQ(vexil_core::cache::sized_record_size(m), sizeof(Metadata) + offsets);

  auto f = vexil_core::datatypes::field::field_new_arrow("a_rather_long_statistics_name", col::DataType::int64(), false)
               .value();
  vexil_core::datatypes::Schema stats{{f}, {}};
  std::vector<int32_t> ids;
  ids.reserve(6);
  ids.push_back(0);
  m.statistics = StatisticsMetadata{stats, ids, 7};
  // Measured on the stored copy, as copying a vector need not keep its reserved capacity; `ids`
  // could give another number than the record.
  const size_t heap = vexil_core::datatypes::schema::schema_heap_size(m.statistics->schema);
  ASSERT_GT(heap, 0u);
  EXPECT_EQ(vexil_core::cache::sized_record_size(m),
            sizeof(Metadata) + offsets + heap + m.statistics->field_ids.capacity() * 4);
}

// The metadata at the start of a tail: the length prefix, the message, then
// whatever follows it in the file (the footer), which is not read.
TEST(MetadataRecordTest, FromTheBufferAtItsPosition) {
  Metadata m = with_offsets({0, 4, 9});
  m.page_table_position = 77;
  const std::vector<uint8_t> body = metadata_to_pb(m).value().encode();
  // The length is passed apart from the bytes so that a prefix can disagree with the body. It is
  // written low byte first: 300 becomes 0x2C, 0x01, 0, 0.
  auto framed = [](std::vector<uint8_t> bytes, uint32_t len, std::vector<uint8_t> after) {
    std::vector<uint8_t> out = {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.insert(out.end(), after.begin(), after.end());
    return pv::Bytes::copy_from(std::span<const uint8_t>(out));
  };
  auto read = vexil_io::utils::read_metadata_from_buffer(framed(body, uint32_t(body.size()), {'V', 'E', 'X', 'L'}));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->batch_offsets, m.batch_offsets);
  EXPECT_EQ(read->page_table_position, 77u);

  struct Case {
    const char* what;
    pv::Bytes buf;
    std::optional<vexil_core::ErrorKind> kind;
  };
  // A nullopt kind means that only the failure is checked. The second case claims one byte more
  // than the buffer holds; the third stops inside the four prefix bytes.
  const Case refused[] = {
      {"not a message", framed({0xFF, 0xFF}, 2, {}), vexil_core::ErrorKind::IO},
      {"prefix past the end", framed(body, uint32_t(body.size() + 1), {}), std::nullopt},
      {"shorter than a prefix", pv::Bytes::copy_from(std::span<const uint8_t>(body.data(), 3)), std::nullopt},
  };
  for (const Case& c : refused) {
    auto r = vexil_io::utils::read_metadata_from_buffer(c.buf, "f.vexil");
    ASSERT_FALSE(r.has_value()) << c.what;
    if (c.kind) EXPECT_EQ(r.error().kind(), *c.kind) << c.what;
  }
}

// The message holds the schema as a flat list tied together by parent_id, so a field whose parent
// 9 is not in the list has no place in the tree.
TEST(MetadataRecordTest, DamagedStatisticsSchemaIsAnError) {
  pb::vexil::file::Metadata message;
  pb::vexil::file::StatisticsMetadata s;
  pb::vexil::file::Field orphan;
  orphan.name = "x";
  orphan.id = 3;
  orphan.parent_id = 9;
  orphan.logical_type = "int32";
  s.schema.push_back(orphan);
  message.statistics = s;
  auto r = metadata_from_pb(message, "f.vexil");
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace vexil_file::format::metadata
