// A first-format file holding one column of every stored type, written in
// several file batches, with the batches kept to compare reads against.
#pragma once

#include <gtest/gtest.h>

#include "pv/columnar/compute.h"
#include "v1_test_support.h"
#include "vexil_file/writer.h"

namespace vexil_file::testing {

namespace col = pv::columnar;

// Builds batches whose values are computed from the row number alone, writes them as one file and
// compares what is read back. all_type_fields fixes the column order, and all_type_batch fills the
// columns by position in that same order, so the two must change together. AllTypesFile::write
// numbers rows continuously over its batches and keeps their concatenation as the expected result.
// A test then reads the file and passes the outcome to expect_rows, with rows_at picking the
// expected rows when only some were asked for.
inline col::Fields all_type_fields() {
  auto f = [](const char* n, col::DataType t, bool nullable = true) {
    return col::Field::make(n, std::move(t), nullable);
  };
  // A wide first page: some S3 emulators answer a one-byte range read at
  // the start of an object with the whole object.
  return {
      f("lead", col::DataType::int64()),
      f("null", col::DataType::null()),
      f("b", col::DataType::boolean()),
      f("i8", col::DataType::int8()),
      f("i16", col::DataType::int16()),
      f("i32", col::DataType::int32(), false),
      f("i64", col::DataType::int64()),
      f("u8", col::DataType::uint8()),
      f("u16", col::DataType::uint16()),
      f("u32", col::DataType::uint32()),
      f("u64", col::DataType::uint64()),
      f("f16", col::DataType::float16()),
      f("f32", col::DataType::float32()),
      f("f64", col::DataType::float64()),
      f("ts", col::DataType::timestamp(col::TimeUnit::Microsecond, "UTC")),
      f("d32", col::DataType::date32()),
      f("d64", col::DataType::date64()),
      f("t32", col::DataType::time32(col::TimeUnit::Millisecond)),
      f("t64", col::DataType::time64(col::TimeUnit::Nanosecond)),
      f("dur", col::DataType::duration(col::TimeUnit::Second)),
      f("fsb", col::DataType::fixed_size_binary(3)),
      f("fsl", col::DataType::fixed_size_list_of(col::DataType::float32(), 2)),
      f("dec", col::DataType::decimal128(10, 2)),
      f("dec256", col::DataType::decimal256(40, 3)),
      f("bin", col::DataType::binary()),
      f("lbin", col::DataType::large_binary()),
      f("text", col::DataType::utf8()),
      f("ltext", col::DataType::large_utf8()),
      f("dict", col::DataType::dictionary(col::DataType::int32(), col::DataType::utf8())),
      f("st", col::DataType::struct_(
                  {col::Field::make("x", col::DataType::int32()), col::Field::make("y", col::DataType::utf8())})),
      f("l", col::DataType::list_of(col::DataType::int64())),
      f("ll", col::DataType::large_list_of(col::DataType::utf8())),
  };
}

// Calls `value` with the absolute row number, not the position in the batch, so a row has the same
// value however the file is split. The type is passed on with the values because T alone does not
// fix details such as a time zone or a decimal's precision and scale.
template <class T, class F>
col::ArrayRef prim(const col::DataType& t, int64_t start, int64_t n, F value) {
  std::vector<typename T::Native> v;
  for (int64_t r = start; r < start + n; ++r) v.push_back(value(r));
  return col::PrimitiveArray<T>::from_values(std::move(v), t);
}

// Scatters the words so that neighbouring rows differ: rows 1, 2 and 3 give w919, w838 and w757.
// As 7919 shares no factor with 1000, the words repeat only after 1000 rows.
inline std::string word(int64_t r) { return "w" + std::to_string(r * 7919 % 1000); }

// The rows [start, start + n) of the fixture; row r's values follow from r.
inline col::RecordBatch all_type_batch(int64_t start, int64_t n) {
  auto fields = all_type_fields();
  // Types are fetched by position in all_type_fields, so a field inserted in the middle shifts
  // every later index used below.
  auto type = [&](size_t i) { return fields[i]->type(); };
  std::vector<col::ArrayRef> c;
  c.push_back(prim<col::Int64Type>(type(0), start, n, [](int64_t r) { return r; }));
  // A null column holds no values, only a length, but it still has to be pushed to keep the later
  // columns in place.
  c.push_back(col::NullArray::make(n));
  std::vector<bool> bools;
  for (int64_t r = start; r < start + n; ++r) bools.push_back(r % 3 == 0);
  c.push_back(col::BooleanArray::from_values(bools));
  // Stays within -50 to 49 and so fits int8_t at any row; the values repeat every 100 rows.
  c.push_back(prim<col::Int8Type>(type(3), start, n, [](int64_t r) { return int8_t(r % 100 - 50); }));
  c.push_back(prim<col::Int16Type>(type(4), start, n, [](int64_t r) { return int16_t(r * 3); }));
  c.push_back(prim<col::Int32Type>(type(5), start, n, [](int64_t r) { return int32_t(r); }));
  c.push_back(prim<col::Int64Type>(type(6), start, n, [](int64_t r) { return r * 1000003; }));
  // Keeps the low eight bits, so row 256 is 0 again.
  c.push_back(prim<col::UInt8Type>(type(7), start, n, [](int64_t r) { return uint8_t(r); }));
  c.push_back(prim<col::UInt16Type>(type(8), start, n, [](int64_t r) { return uint16_t(r * 5); }));
  c.push_back(prim<col::UInt32Type>(type(9), start, n, [](int64_t r) { return uint32_t(r * 11); }));
  // The shift puts the values above 32 bits from row 1 on, which is 8589934592, so a read that
  // lost the upper half would show.
  c.push_back(prim<col::UInt64Type>(type(10), start, n, [](int64_t r) { return uint64_t(r) << 33; }));
  // Steps of a quarter are exact in half precision up to row 2048, which is 512; beyond that,
  // neighbouring rows may round to the same value.
  c.push_back(prim<col::Float16Type>(type(11), start, n, [](int64_t r) { return pv::f16(float(r) / 4); }));
  c.push_back(prim<col::Float32Type>(type(12), start, n, [](int64_t r) { return float(r) * 0.5f; }));
  c.push_back(prim<col::Float64Type>(type(13), start, n, [](int64_t r) { return double(r) / 3; }));
  c.push_back(prim<col::TimestampMicrosecondType>(type(14), start, n, [](int64_t r) { return r * 1000000; }));
  c.push_back(prim<col::Date32Type>(type(15), start, n, [](int64_t r) { return int32_t(18000 + r); }));
  // The type counts milliseconds, and 86400000 of them make a day, so each value falls on a whole
  // day.
  c.push_back(prim<col::Date64Type>(type(16), start, n, [](int64_t r) { return r * 86400000; }));
  c.push_back(prim<col::Time32MillisecondType>(type(17), start, n, [](int64_t r) { return int32_t(r * 10); }));
  c.push_back(prim<col::Time64NanosecondType>(type(18), start, n, [](int64_t r) { return r * 999; }));
  // The first seven rows are negative and row 7 is zero, so both signs occur even in a small file.
  c.push_back(prim<col::DurationSecondType>(type(19), start, n, [](int64_t r) { return r - 7; }));
  std::vector<std::optional<std::vector<uint8_t>>> fsb;
  // The low byte, the next byte and a constant: row 258 gives 2, 1, 7.
  for (int64_t r = start; r < start + n; ++r) fsb.push_back(std::vector<uint8_t>{uint8_t(r), uint8_t(r >> 8), 7});
  c.push_back(col::FixedSizeBinaryArray::from(3, fsb).value());
  std::vector<float> pairs;
  // Each row adds two floats, matching the list size of 2, so n rows need exactly 2n values. Row 3
  // is the pair 3, -3.
  for (int64_t r = start; r < start + n; ++r) {
    pairs.push_back(float(r));
    pairs.push_back(-float(r));
  }
  auto fsl_values = col::Float32Array::from_values(pairs);
  c.push_back(col::FixedSizeListArray::try_new(type(21).item_field(), 2, fsl_values, std::nullopt).value());
  // With a scale of 2 the stored integer 12345 reads as 123.45, so row 2 is 246.90.
  c.push_back(prim<col::Decimal128Type>(type(22), start, n, [](int64_t r) { return col::i128(r) * 12345; }));
  c.push_back(prim<col::Decimal256Type>(type(23), start, n, [](int64_t r) { return col::i256::from_i64(r * -3); }));
  std::vector<std::optional<std::string>> text, bytes;
  for (int64_t r = start; r < start + n; ++r) {
    // Rows 4, 9, 14 and so on are null in both text columns. The binary columns have no nulls.
    text.push_back(r % 5 == 4 ? std::nullopt : std::optional<std::string>(word(r)));
    // The length 2 is needed because the prefix begins with a zero byte; read as a C string it
    // would be empty.
    bytes.push_back(std::string("\x00\x01", 2) + word(r));
  }
  c.push_back(col::BinaryArray::from(bytes));
  c.push_back(col::LargeBinaryArray::from(bytes));
  c.push_back(col::StringArray::from(text));
  c.push_back(col::LargeStringArray::from(text));
  std::vector<int32_t> keys;
  for (int64_t r = start; r < start + n; ++r) keys.push_back(int32_t(r % 3));
  // One palette serves all batches. AllTypesFile::write sets the schema's dictionaries from the
  // first batch only, so later batches must use the same values.
  static const col::ArrayRef palette = col::StringArray::from_values({"red", "green", "blue"});
  c.push_back(col::DictionaryArray::try_new(*col::Int32Array::from_values(keys), palette).value());
  c.push_back(col::StructArray::try_new(
                  type(29).fields(),
                  {prim<col::Int32Type>(col::DataType::int32(), start, n, [](int64_t r) { return int32_t(-r); }),
                   col::StringArray::from_values([&] {
                     std::vector<std::string> v;
                     for (int64_t r = start; r < start + n; ++r) v.push_back(word(r + 1));
                     return v;
                   }())},
                  std::nullopt)
                  .value());
  std::vector<int32_t> offsets = {0};
  std::vector<int64_t> items;
  std::vector<int64_t> loffsets = {0};
  std::vector<std::string> litems;
  // The two list columns use different lengths, r % 4 and (r + 1) % 3, so their empty lists mostly
  // fall on different rows. Row 2 has the items 20 and 21 in the first and none in the second; row
  // 8 is empty in both. Each offset is taken after the row's items are added, making it the row's
  // end.
  for (int64_t r = start; r < start + n; ++r) {
    for (int64_t k = 0; k < r % 4; ++k) items.push_back(r * 10 + k);
    offsets.push_back(int32_t(items.size()));
    for (int64_t k = 0; k < (r + 1) % 3; ++k) litems.push_back(word(r + k));
    loffsets.push_back(int64_t(litems.size()));
  }
  c.push_back(col::ListArray::try_new(type(30).item_field(), col::Buffer::from_vector(offsets),
                                      col::Int64Array::from_values(items), std::nullopt)
                  .value());
  c.push_back(col::LargeListArray::try_new(type(31).item_field(), col::Buffer::from_vector(loffsets),
                                           col::StringArray::from_values(litems), std::nullopt)
                  .value());
  auto b = col::RecordBatch::try_new(col::Schema::make(fields), std::move(c));
  EXPECT_TRUE(b.has_value()) << b.error().display();
  return std::move(b).value();
}

// A written file of batches of the given sizes (one write call each); the
// finished writer schema carries the dictionary values and positions.
struct AllTypesFile {
  vexil_core::datatypes::Schema schema;
  col::RecordBatch expected;  // every row, in file order

  // `sizes` needs at least one entry, since the schema comes from the first batch. Failures are
  // reported with EXPECT because ASSERT cannot be used in a function that returns a value.
  static AllTypesFile write(const vexil_io::ObjectStore& store, const pv::objectstore::Path& path,
                            const std::vector<int64_t>& sizes, writer::FileWriterSettings settings = {}) {
    AllTypesFile out;
    std::vector<col::RecordBatch> batches;
    int64_t start = 0;
    for (int64_t n : sizes) {
      batches.push_back(all_type_batch(start, n));
      // Sizes 10 and 5 give rows 0 to 9 and 10 to 14, with no gap or repeat.
      start += n;
    }
    auto s = vexil_core::datatypes::schema::schema_from_arrow_schema(*batches.front().schema()).value();
    // The dictionaries have to be in the schema before the writer receives it.
    EXPECT_TRUE(vexil_core::datatypes::schema::schema_set_dictionaries_from_batch(s, batches.front()).has_value());
    auto w = block_on(writer::FileWriter::try_new(store, path, s, std::move(settings), store_test_manifest));
    EXPECT_TRUE(w.has_value()) << w.error().display();
    for (const auto& b : batches) {
      auto st = block_on(w.value()->write({b}));
      EXPECT_TRUE(st.has_value()) << st.error().display();
    }
    auto rows = block_on(w.value()->finish());
    EXPECT_TRUE(rows.has_value()) << rows.error().display();
    // Taken only after finish, when the writer has completed the schema.
    out.schema = w.value()->schema();
    out.expected = col::concat_batches(batches.front().schema(), batches).value();
    return out;
  }
};

// Column-by-column equality of a read against the expected rows.
inline void expect_rows(const col::RecordBatch& got, const col::RecordBatch& want) {
  // A failed ASSERT leaves only this helper, and the calling test goes on. Checking the counts
  // first keeps the column indexes below valid for both batches.
  ASSERT_EQ(got.num_rows(), want.num_rows());
  ASSERT_EQ(got.num_columns(), want.num_columns());
  for (size_t i = 0; i < got.num_columns(); ++i) {
    EXPECT_EQ(got.schema()->field(i).name(), want.schema()->field(i).name());
    EXPECT_TRUE(col::array_equal(*got.column(i), *want.column(i)))
        << want.schema()->field(i).name() << "\n got: " << got.column(i)->to_string()
        << "\nwant: " << want.column(i)->to_string();
  }
}

// Keeps the given order and repeats, so {2, 0, 2} yields three rows, the first and last alike.
inline col::RecordBatch rows_at(const col::RecordBatch& b, std::vector<uint32_t> rows) {
  return col::take_record_batch(b, *col::UInt32Array::from_values(std::move(rows))).value();
}

}  // namespace vexil_file::testing
