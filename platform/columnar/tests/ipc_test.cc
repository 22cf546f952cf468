/*
 * Writes record batches to the Arrow IPC file and stream formats in memory, reads them back and
 * compares the results with what went in. One sample batch of mixed column types feeds the round
 * trips, the corruption test and, through its schema, the empty-batch test. Other tests look at
 * the raw bytes of a file, or at how the two formats treat a dictionary that changes between
 * batches. Writers are used in a fixed order: create, write each batch, then finish to get the
 * bytes that a reader opens.
 */
#include <gtest/gtest.h>

#include "test_util.h"

namespace pv::columnar {
namespace {

using testing::err;
using testing::i32s;
using testing::ok;
using testing::render;
using testing::strs;

RecordBatch sample() {
  // Keys index the dictionary, so the column reads b, null, a, b. The same array serves as both d
  // and d2, which puts two dictionary columns in one batch.
  auto dict = ok(DictionaryArray::try_new(*Int16Array::from({1, std::nullopt, 0, 1}), strs({"a", "b"})));
  // Each pair of neighbouring offsets bounds one list: 0, 1, 1, 3, 3 gives [x], [], [null, z] and
  // []. A slice from row 1 therefore starts at a child offset other than zero.
  auto lst = ok(LargeListArray::try_new(Field::make("item", DataType::utf8()),
                                        Buffer::from_vector(std::vector<int64_t>{0, 1, 1, 3, 3}),
                                        strs({"x", std::nullopt, "z"}), std::nullopt));
  auto f16 = Float16Array::from({pv::f16(1.5f), std::nullopt, pv::f16(-2.0f), pv::f16(0.25f)});
  auto schema = Schema::make(
      {Field::make("i", DataType::int32()), Field::make("d", dict->type()), Field::make("l", lst->type()),
       Field::make("h", DataType::float16()), Field::make("n", DataType::null()), Field::make("d2", dict->type())},
      {{"m", "1"}});
  return ok(RecordBatch::try_new(schema, {i32s({1, std::nullopt, 3, 4}), dict, lst, f16, NullArray::make(4), dict}));
}

TEST(ColumnarIpcTest, FileAndStreamRoundTripWithAndWithoutCompression) {
  RecordBatch b = sample();
  for (auto c : {ipc::Compression::None, ipc::Compression::Zstd}) {
    // A sliced batch: buffers are compacted on write.
    std::vector<RecordBatch> batches{b.slice(1, 3), b.slice(0, 1)};
    auto bytes = ok(ipc::write_file(b.schema(), batches, {c, 1}));
    SchemaRef schema;
    auto back = ok(ipc::read_file(bytes, &schema));
    EXPECT_EQ(*schema, *b.schema());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], batches[0]);
    EXPECT_EQ(back[1], batches[1]);

    auto w = ok(ipc::StreamWriter::try_new(b.schema(), {c, 1}));
    ok(w.write(b));
    auto s = ok(ipc::StreamReader::open(ok(w.finish())));
    ASSERT_EQ(s.batches().size(), 1u);
    EXPECT_EQ(s.batches()[0], b);
  }
}

TEST(ColumnarIpcTest, FileLayoutHasMagicAlignedBodiesAndFooter) {
  auto schema = Schema::make({Field::make("row_id", DataType::uint32(), false)});
  auto batch = ok(RecordBatch::try_new(schema, {UInt32Array::from_values({1, 2, 70000})}));
  auto bytes = ok(ipc::write_file(schema, {batch}, {ipc::Compression::Zstd, 1}));
  std::string_view v = bytes.view();
  // The length is given explicitly because the literal holds two zero bytes; without it the view
  // would end after the sixth character.
  EXPECT_EQ(v.substr(0, 8), std::string_view("ARROW1\0\0", 8));
  EXPECT_EQ(v.substr(v.size() - 6), "ARROW1");
  EXPECT_EQ(v.substr(8, 4), "\xFF\xFF\xFF\xFF");
  // Schema message (no body), then the batch: its body starts on a 64-byte
  // boundary of the file.
  auto i32_at = [&](size_t pos) {
    int32_t x;
    std::memcpy(&x, v.data() + pos, 4);
    return size_t(x);
  };
  // Skips 8 bytes of magic and padding, then the schema message's 4-byte marker, 4-byte length and
  // metadata. If the length at byte 12 were 240, the batch message would start at byte 256.
  size_t batch_msg = 8 + 8 + i32_at(12);
  EXPECT_EQ(v.substr(batch_msg, 4), "\xFF\xFF\xFF\xFF");
  EXPECT_EQ((batch_msg + 8 + i32_at(batch_msg + 4)) % 64, 0u);
  auto r = ok(ipc::FileReader::open(bytes));
  EXPECT_EQ(r.num_batches(), 1u);
  EXPECT_FALSE(r.schema()->field(0).nullable());
  EXPECT_EQ(render(*r.batch(0).column(0)), "[1, 2, 70000]");
}

TEST(ColumnarIpcTest, CorruptInputIsAnErrorNeverACrash) {
  RecordBatch b = sample();
  auto good = ok(ipc::write_file(b.schema(), {b}, {ipc::Compression::Zstd, 1}));
  EXPECT_EQ(err(ipc::FileReader::open(pv::Bytes::copy_from(std::string_view("ARROW1")))),
            "Ipc error: not an IPC file: magic bytes missing");
  // Every truncation and a flipped byte at many positions: either an error
  // or a valid file, and nothing read past the input.
  for (size_t cut = 0; cut < good.size(); cut += 7) {
    // The cut stays below the full size, so each prefix has lost at least the final byte of the
    // closing magic and must be refused.
    auto r = ipc::FileReader::open(good.slice(0, cut));
    EXPECT_FALSE(r.has_value()) << cut;
  }
  for (size_t pos = 0; pos < good.size(); pos += 3) {
    std::vector<uint8_t> bad = good.to_vector();
    // The mask is not zero, so the byte really changes. Each round starts from a fresh copy, which
    // keeps the damage to one byte.
    bad[pos] ^= 0x5A;
    auto r = ipc::FileReader::open(pv::Bytes::from_vector(std::move(bad)));
    // A flip may land where the reader cannot notice it, such as in a plain value. Opening may
    // then succeed, but every column must still pass full validation.
    if (r.has_value())
      for (const auto& batch : r.value().batches())
        for (const auto& c : batch.columns()) ok(c->data().validate_full());
  }
}

TEST(ColumnarIpcTest, FileFormatRefusesReplacedDictionaries) {
  auto schema = Schema::make({Field::make("d", DataType::dictionary(DataType::int8(), DataType::utf8()))});
  auto d1 = ok(DictionaryArray::try_new(*Int8Array::from({0}), strs({"a"})));
  auto d2 = ok(DictionaryArray::try_new(*Int8Array::from({0}), strs({"b"})));
  auto w = ok(ipc::FileWriter::try_new(schema));
  ok(w.write(ok(RecordBatch::try_new(schema, {d1}))));
  // Both batches use key 0 but with different dictionaries, so the file writer has to return an
  // error for the second one.
  EXPECT_FALSE(w.write(ok(RecordBatch::try_new(schema, {d2}))).has_value());
  // The stream format sends the new dictionary.
  auto s = ok(ipc::StreamWriter::try_new(schema));
  ok(s.write(ok(RecordBatch::try_new(schema, {d1}))));
  ok(s.write(ok(RecordBatch::try_new(schema, {d2}))));
  auto r = ok(ipc::StreamReader::open(ok(s.finish())));
  ASSERT_EQ(r.batches().size(), 2u);
  // Key 0 must resolve through the second dictionary; a reader that held on to the first would
  // give a.
  EXPECT_EQ(render(*r.batches()[1].column(0)), "[b]");
}

}  // namespace
}  // namespace pv::columnar

namespace pv::columnar {
namespace {

TEST(ColumnarIpcTest, EmptyBatchesRoundTrip) {
  auto schema = sample().schema();
  // Zero rows but all the sample's columns, so dictionary, list and null columns are each written
  // with nothing in them.
  auto empty = RecordBatch::new_empty(schema);
  for (auto c : {ipc::Compression::None, ipc::Compression::Zstd}) {
    auto back = testing::ok(ipc::read_file(testing::ok(ipc::write_file(schema, {empty}, {c, 1}))));
    // A batch without rows still counts as a batch and must not be dropped.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], empty);
    // No batch at all.
    auto none = testing::ok(ipc::read_file(testing::ok(ipc::write_file(schema, {}, {c, 1}))));
    EXPECT_TRUE(none.empty());
  }
}

}  // namespace
}  // namespace pv::columnar
