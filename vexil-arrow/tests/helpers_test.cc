/*
 * Runs the column-level helpers on small hand-built batches and arrays, checking names, values,
 * null rows, metadata and error texts. The builders at the top turn plain vectors into fields,
 * arrays and batches, and each test passes these to a helper and reads the result back through
 * typed array wrappers. Most groups are tables of cases walked by one loop, with a trace naming
 * the case where several checks share it. The struct and list cases concentrate on validity, since
 * a projection, merge, slice or cast can return the right values and still lose a null row.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "vexil_arrow/vexil_arrow.h"

namespace vexil_arrow {
namespace {

using col::DataType;

// Fields are nullable unless the caller passes false, so nullability plays a part only in tests
// that set it.
col::FieldRef af(std::string n, DataType t, bool nullable = true) {
  return col::Field::make(std::move(n), std::move(t), nullable);
}
col::ArrayRef ints(std::vector<int32_t> v) { return col::Int32Array::from_values(std::move(v)); }

// Each field takes its type from its array, so schema and columns can't disagree. Names may
// repeat, which the drop test relies on, and the arrays must have equal lengths because the result
// is unwrapped without a check.
RecordBatch batch(std::vector<std::pair<std::string, col::ArrayRef>> cols, col::Metadata md = {}) {
  col::Fields fs;
  std::vector<col::ArrayRef> arrays;
  for (auto& [n, a] : cols) {
    fs.push_back(af(n, a->type()));
    arrays.push_back(a);
  }
  return RecordBatch::try_new(col::Schema::make(fs, std::move(md)), arrays).value();
}

// Keeps schema order and repeated names, so one comparison covers which columns are left and where
// they stand.
std::vector<std::string> names(const RecordBatch& b) {
  std::vector<std::string> out;
  for (const auto& f : b.schema()->fields()) out.push_back(f->name());
  return out;
}
using V = std::vector<std::string>;

// Every entry is a call that must fail. Only the start of the text is compared, because several
// messages go on to print a whole schema or type.
TEST(RecordBatchHelpersTest, Messages) {
  auto b = batch({{"a", ints({1, 2, 3})}, {"b", ints({4, 5, 6})}});
  auto four = batch({{"c", ints({1, 2, 3, 4})}});
  struct Case {
    col::Result<RecordBatch> r;
    std::string prefix;
  };
  // The calls run while this table is built, before the first assertion. Batch b has two columns,
  // so the insert at index 9 is out of range as well as a duplicate; the expected text shows that
  // the duplicate name is what gets reported. The last two entries break the batch's own rules:
  // dropping column c and putting one row beside three.
  Case cases[] = {
      {record_batch_try_with_column(b, af("a", DataType::int32()), ints({0, 0, 0})),
       "Schema error: Can not append column a on schema: Schema {"},
      {record_batch_try_with_column_at(b, 9, af("b", DataType::int32()), ints({0, 0, 0})),
       "Schema error: Failed to modify schema: Inserting column b would create a duplicate column in schema: Schema {"},
      {record_batch_replace_column_by_name(b, "z", ints({0, 0, 0})), "Schema error: Field z does not exist"},
      {record_batch_merge(b, four),
       "Invalid argument error: Attempt to merge two RecordBatch with different sizes: 3 != 4"},
      {record_batch_project_by_schema(b, col::Schema({af("q", DataType::int32())})),
       "Schema error: field q does not exist in the RecordBatch"},
      {record_batch_project_by_schema(batch({{"l", col::FixedSizeListArray::from_values(ints({1, 2, 3}), 1).value()}}),
                                      col::Schema({af("l", DataType::struct_({af("item", DataType::int32())}))})),
       "Schema error: field l is FixedSizeList("},
      {record_batch_project_by_schema(b, col::Schema({af("a", DataType::struct_({af("x", DataType::int32())}))})),
       "Schema error: field a is Int32, not a struct, in the RecordBatch"},
      {interleave_record_batches({}, {}), "Invalid argument error: Cannot interleave zero RecordBatches"},
      {record_batch_drop_column(four, "c"), "Invalid argument error:"},
      {record_batch_replace_column_by_name(b, "a", ints({1})), "Invalid argument error:"},
  };
  // The assertion ends the test on an unexpected success, so error() is read only from a failed
  // result.
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r) << c.prefix;
    EXPECT_TRUE(c.r.error().display().starts_with(c.prefix)) << c.r.error().display();
  }
}

TEST(RecordBatchHelpersTest, EditsMergesProjections) {
  // Two columns share the name a, so that dropping by name can be seen to remove both and leave
  // just b.
  auto b = batch({{"a", ints({1, 2, 3})}, {"b", ints({4, 5, 6})}, {"a", ints({7, 8, 9})}}, {{"k", "v"}});
  EXPECT_EQ(names(record_batch_drop_column(b, "a").value()), V{"b"});
  // Dropping an unknown name is not an error: the batch comes back equal to the input, metadata
  // included.
  EXPECT_EQ(record_batch_drop_column(b, "zz").value(), b);
  // Index 0 puts the new column in front of the existing one.
  EXPECT_EQ(
      names(
          record_batch_try_with_column_at(batch({{"a", ints({1})}}), 0, af("x", DataType::int32()), ints({0})).value()),
      (V{"x", "a"}));
  // The new metadata replaces the old map instead of being added to it, so the key k is gone
  // afterwards.
  EXPECT_TRUE(record_batch_with_metadata(b, {{"n", "1"}}).value().schema()->metadata() == (col::Metadata{{"n", "1"}}));

  // The two sides hold the same struct column s with different members, x and y, so a merge has to
  // combine them inside one column.
  auto sx = col::StructArray::try_new({af("x", DataType::int32())}, {ints({1, 2})}, std::nullopt).value();
  auto sy = col::StructArray::try_new({af("y", DataType::int32())}, {ints({3, 4})}, std::nullopt).value();
  auto left = batch({{"a", ints({1, 2})}, {"s", sx}}, {{"side", "left"}});
  auto right = batch({{"b", ints({5, 6})}, {"s", sy}, {"a", ints({9, 9})}}, {{"side", "right"}});
  // Left columns come first in their own order, then the columns found only on the right: a, s, b.
  // The shared s ends up with two members, and the shared plain column a keeps the left values, so
  // row 0 is 1 and not 9. The metadata under side is also the left's.
  auto merged = record_batch_merge(left, right).value();
  EXPECT_EQ(names(merged), (V{"a", "s", "b"}));
  EXPECT_EQ(merged.schema()->metadata().at("side"), "left");
  EXPECT_EQ(merged.schema()->field(1).type().fields().size(), 2u);
  EXPECT_EQ(col::Int32Array(merged.column(0)->data()).value(0), 1);

  // The target names z, which neither side has, and declares b as non-nullable. The merge leaves z
  // out without an error and doesn't take over the target's nullability.
  auto target =
      col::Schema({af("a", DataType::int32()), af("z", DataType::int32()), af("b", DataType::int32(), false)});
  auto with_schema = record_batch_merge_with_schema(left, right, target).value();
  EXPECT_EQ(names(with_schema), (V{"a", "b"}));
  EXPECT_TRUE(with_schema.schema()->field(1).nullable());  // the right side's own field

  // Asking for s with y alone narrows the struct to that one member.
  auto projected =
      record_batch_project_by_schema(merged, col::Schema({af("s", DataType::struct_({af("y", DataType::int32())}))}))
          .value();
  EXPECT_EQ(projected.schema()->field(0).type().fields().size(), 1u);
  // With no column left to take a length from, the row count has to be carried over separately; it
  // stays 2.
  auto none = record_batch_project_by_schema(merged, col::Schema(col::Fields{})).value();
  EXPECT_EQ(none.num_columns(), 0u);
  EXPECT_EQ(none.num_rows(), 2);

  auto three = batch({{"a", ints({10, 11, 12})}}, {{"k", "v"}});
  // Rows follow the index order and an index may repeat: 2, 0, 2 picks 12, 10, 12.
  auto taken = record_batch_take(three, *col::UInt32Array::from_values({2, 0, 2})).value();
  EXPECT_EQ(col::Int32Array(taken.column(0)->data()).values().size(), 3u);
  EXPECT_EQ(col::Int32Array(taken.column(0)->data()).value(0), 12);
  EXPECT_EQ(col::Int32Array(taken.column(0)->data()).value(1), 10);
  EXPECT_EQ(taken.schema()->metadata().at("k"), "v");
  auto other = batch({{"a", ints({20, 21})}});
  // Each pair is a batch number and a row in that batch: (1, 0) is the first row of other, 20, and
  // (0, 1) is the second row of three, 11.
  auto inter = interleave_record_batches({three, other}, {{1, 0}, {0, 1}}).value();
  EXPECT_EQ(col::Int32Array(inter.column(0)->data()).value(0), 20);
  EXPECT_EQ(col::Int32Array(inter.column(0)->data()).value(1), 11);
}

// A null row of a struct column stays null when the column is projected,
// whole or onto some of its members, also one level further down.
TEST(RecordBatchHelpersTest, ProjectionKeepsTheNullRowsOfStructColumns) {
  const bool valid[] = {true, false, true};
  auto nulls = col::NullBuffer(col::BooleanBuffer::from_bools(std::span<const bool>(valid, 3)));
  // The inner struct has the same null row as the outer one, so row 1 is expected to be null at
  // both levels.
  auto inner = col::StructArray::try_new({af("x", DataType::int32())}, {ints({1, 2, 3})}, nulls).value();
  auto s = col::StructArray::try_new({af("x", DataType::int32()), af("y", DataType::int32()), af("t", inner->type())},
                                     {ints({1, 2, 3}), ints({4, 5, 6}), inner}, nulls)
               .value();
  auto b = batch({{"id", ints({7, 8, 9})}, {"s", s}});
  struct Case {
    const char* what;
    col::Fields members;
    bool inner_first;  // the first member is the inner struct
  };
  // The three cases take the struct unchanged, cut down to a plain member, and cut down to a
  // struct member, where the validity of both levels has to survive.
  const Case cases[] = {
      {"whole", s->fields(), false},
      {"one member", {af("y", DataType::int32())}, false},
      {"a nested struct", {af("t", inner->type())}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = record_batch_project_by_schema(b, col::Schema({af("s", DataType::struct_(c.members))}));
    ASSERT_TRUE(p) << p.error().display();
    const auto& out = *p.value().column(0);
    std::vector<bool> got;
    for (int64_t r = 0; r < 3; ++r) got.push_back(out.is_valid(r));
    EXPECT_EQ(got, (std::vector<bool>{true, false, true}));
    if (c.inner_first) {
      // The cast gives null if the column is not a struct array, which the next assertion turns
      // into a test failure instead of a bad dereference.
      auto projected = std::dynamic_pointer_cast<const col::StructArray>(p.value().column(0));
      ASSERT_TRUE(projected);
      auto t = projected->column(0);
      EXPECT_TRUE(t->is_valid(0));
      EXPECT_TRUE(t->is_null(1));
    }
  }
}

// The two halves of one struct column, merged with or without a target
// schema, keep every row either half holds as null, also one level down;
// a half without members still gives the column its rows.
TEST(RecordBatchHelpersTest, MergedStructHalvesKeepTheirNullRows) {
  // An empty vector stands for having no null buffer at all, which differs from a buffer that
  // marks every row valid. Any other vector must have three entries, as the loop reads exactly
  // three.
  auto nulls = [](std::vector<bool> valid) -> std::optional<col::NullBuffer> {
    if (valid.empty()) return std::nullopt;
    // std::vector<bool> packs its bits and can't be viewed as a span of bool, hence the copy into
    // a plain array.
    bool bits[3];
    for (size_t i = 0; i < 3; ++i) bits[i] = valid[i];
    return col::NullBuffer(col::BooleanBuffer::from_bools(std::span<const bool>(bits, 3)));
  };
  struct Case {
    const char* what;
    std::vector<bool> left, right;  // empty: no null row
    std::vector<bool> want;
  };
  // A merged row is valid only if both halves have it valid. In the fourth case false, true, true
  // and true, true, false give false, true, false.
  const Case cases[] = {
      {"the same rows", {true, false, true}, {true, false, true}, {true, false, true}},
      {"the first half's only", {false, true, true}, {}, {false, true, true}},
      {"the second half's only", {}, {true, true, false}, {true, true, false}},
      {"either half's", {false, true, true}, {true, true, false}, {false, true, false}},
      {"none", {}, {}, {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // s {x, t {p}} on the left, s {y, t {q}} on the right; t is null where s is.
    auto half = [&](const char* member, const char* inner, const std::vector<bool>& valid) {
      // The nested t gets the same validity as its parent, so a single expected vector serves both
      // levels.
      auto t = col::StructArray::try_new({af(inner, DataType::int32())}, {ints({1, 2, 3})}, nulls(valid)).value();
      return col::StructArray::try_new({af(member, DataType::int32()), af("t", t->type())}, {ints({4, 5, 6}), t},
                                       nulls(valid))
          .value();
    };
    auto ls = half("x", "p", c.left);
    auto rs = half("y", "q", c.right);
    auto left = batch({{"id", ints({7, 8, 9})}, {"s", ls}});
    // The right side has no id column, so s is the only name the two batches share.
    auto right = batch({{"s", rs}});
    // Lists the members of both halves, and of both inner structs, in the order in which the
    // schema merge is asked for them.
    auto target_s =
        DataType::struct_({af("x", DataType::int32()), af("y", DataType::int32()),
                           af("t", DataType::struct_({af("p", DataType::int32()), af("q", DataType::int32())}))});
    const std::pair<const char*, col::Result<RecordBatch>> merges[] = {
        {"merge", record_batch_merge(left, right)},
        {"merge with schema",
         record_batch_merge_with_schema(left, right, col::Schema({af("id", DataType::int32()), af("s", target_s)}))},
    };
    for (const auto& [how, merged] : merges) {
      SCOPED_TRACE(how);
      ASSERT_TRUE(merged) << merged.error().display();
      auto s = std::dynamic_pointer_cast<const col::StructArray>(merged.value().column_by_name("s"));
      ASSERT_TRUE(s);
      // The members are x, y and a single t: the two inner structs are merged into one, not placed
      // side by side.
      ASSERT_EQ(s->fields().size(), 3u);
      col::ArrayRef t;
      // Looks t up by name because the two ways of merging need not put it at the same position.
      for (size_t i = 0; i < s->fields().size(); ++i)
        if (s->fields()[i]->name() == "t") t = s->column(i);
      ASSERT_TRUE(t);
      std::vector<bool> got, got_t;
      for (int64_t r = 0; r < 3; ++r) {
        got.push_back(s->is_valid(r));
        got_t.push_back(t->is_valid(r));
      }
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(got_t, c.want);
    }
  }
  // Halves without members: the column keeps its rows and null rows.
  auto empty_left = col::StructArray::new_empty_fields(3, nulls({true, false, true}));
  // Only the left half has a null buffer, so the null in row 1 has to come from there, and there
  // is no child array to supply the length of 3.
  auto empty_right = col::StructArray::new_empty_fields(3, std::nullopt);
  auto merged = record_batch_merge(batch({{"e", empty_left}}), batch({{"e", empty_right}}));
  ASSERT_TRUE(merged) << merged.error().display();
  auto e = merged.value().column(0);
  EXPECT_EQ(e->len(), 3);
  EXPECT_TRUE(e->is_null(1));
  EXPECT_TRUE(e->is_valid(2));
}

// Copies the bit pattern unchanged, where a conversion from the integer would produce its numeric
// value. This allows inputs that are awkward to write as literals, such as a NaN with a chosen
// payload.
float f32(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

TEST(BFloat16Test, RoundingAndRendering) {
  // A bfloat16 has the layout of the upper 16 bits of a float, and ties round to even. 1.00390625
  // is 0x3F808000, halfway between 0x3F80 and 0x3F81, and goes down to the even 0x3F80; 1.01171875
  // is 0x3F818000 and goes up to 0x3F82. One bit above a tie, 0x3F808001 rounds up. The largest
  // finite float overflows to infinity, 0x7F80. The NaN 0x7F800001 would turn into infinity if its
  // low bits were merely cut off, so 0x7FC0 is expected.
  std::pair<float, uint16_t> cases[] = {
      {1.0f, 0x3F80},
      {1.00390625f, 0x3F80},
      {1.01171875f, 0x3F82},
      {f32(0x3F808001), 0x3F81},
      {f32(0x7F7FFFFF), 0x7F80},
      {f32(0x7F800001), 0x7FC0},
      {-2.0f, 0xC000},
  };
  for (auto [v, bits] : cases) EXPECT_EQ(f32_to_bf16(v), bits) << v;
  auto a = bfloat16_array_from_values({0x3F80, 0xC000});
  // Pins the byte order in the buffer: low byte first, so 0x3F80 is stored as 0x80, 0x3F.
  auto raw = a->data().buffer(0);
  EXPECT_EQ(std::vector<uint8_t>(raw.data(), raw.data() + 4), (std::vector<uint8_t>{0x80, 0x3F, 0x00, 0xC0}));
  EXPECT_EQ(bfloat16_array_debug(*bfloat16_array_from_f32(std::vector<float>{1.0f, 2.5f})),
            "BFloat16Array\n[\n  1,\n  2.5,\n]");
  std::vector<float> many(25);
  for (int i = 0; i < 25; ++i) many[i] = float(i);
  auto text = bfloat16_array_debug(*bfloat16_array_from_f32(many));
  // Of 25 values the first ten, 0 to 9, and the last ten, 15 to 24, are printed, and the five
  // between them become a count.
  EXPECT_NE(text.find("  9,\n  ...5 elements...,\n  15,\n"), std::string::npos) << text;
  // The extension name alone is not enough: the same metadata on a width of 4 bytes is rejected
  // below.
  EXPECT_TRUE(is_bfloat16_field(
      col::Field("v", DataType::fixed_size_binary(2), true, {{"ARROW:extension:name", "vexil.bfloat16"}})));
  EXPECT_FALSE(is_bfloat16_field(
      col::Field("v", DataType::fixed_size_binary(4), true, {{"ARROW:extension:name", "vexil.bfloat16"}})));
  EXPECT_EQ(float_element_type_from_data_type(DataType::utf8()).error().display(),
            "Invalid argument error: Utf8 is not a floating type");
  auto q = col::Float32Array::from({1.5f, std::nullopt, 2.0f});
  auto wide = coerce_float_vector(*q, FloatElementType::Float64);
  // Converting to another element type yields an array without nulls, while asking for Float32,
  // the type it already has, keeps the null slot.
  EXPECT_EQ(wide->null_count(), 0);
  EXPECT_EQ(wide->type(), DataType::float64());
  EXPECT_EQ(coerce_float_vector(*q, FloatElementType::Float32)->null_count(), 1);
  EXPECT_EQ(coerce_float_vector(*q, FloatElementType::BFloat16)->type(), DataType::fixed_size_binary(2));
}

TEST(DataTypeHelpersTest, WidthsCastsAndViews) {
  struct Case {
    DataType t;
    std::optional<int64_t> width;
  };
  // Nested lists multiply: 4 bytes times 8 floats times 4 lists is 128. Booleans have no width
  // because Arrow stores them as bits, and strings because their length varies.
  Case cases[] = {
      {DataType::boolean(), std::nullopt},
      {DataType::fixed_size_binary(16), 16},
      {DataType::interval(col::IntervalUnit::MonthDayNano), 16},
      {DataType::decimal256(10, 2), 32},
      {DataType::timestamp(col::TimeUnit::Second, "UTC"), 8},
      {DataType::fixed_size_list_of(DataType::fixed_size_list_of(DataType::float32(), 8), 4), 128},
      {DataType::utf8(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_stride_byte_width_opt(c.t), c.width) << c.t.to_string();
  // The error names the innermost type that has no fixed width, Utf8, and not the list around it.
  EXPECT_EQ(fixed_stride_byte_width(DataType::fixed_size_list_of(DataType::utf8(), 3)).error().display(),
            "Invalid argument error: Expecting fixed stride data type, found Utf8");

  // A null slot and an empty string must stay distinct: the first gives no value, the second an
  // empty view.
  auto strs = col::LargeStringArray::from({std::string("a"), std::nullopt, std::string("")});
  auto vals = string_array_values(*strs).value();
  ASSERT_EQ(vals.size(), 3u);
  EXPECT_EQ(vals[0], "a");
  EXPECT_FALSE(vals[1]);
  EXPECT_EQ(vals[2], "");
  EXPECT_FALSE(string_array_values(*ints({1})));

  auto f4 = DataType::fixed_size_list_of(DataType::float32(), 4);
  // The element type may change in a cast, but the list size may not.
  EXPECT_TRUE(can_cast_data_type(f4, DataType::fixed_size_list_of(DataType::float16(), 4)));
  EXPECT_FALSE(can_cast_data_type(f4, DataType::fixed_size_list_of(DataType::float16(), 8)));
  auto values = col::Float32Array::from_values({1, 2, 3, 4, 5, 6, 7, 8});
  bool valid[2] = {true, false};
  auto fsl =
      col::FixedSizeListArray::try_new(af("item", DataType::float32()), 4, values,
                                       col::NullBuffer(col::BooleanBuffer::from_bools(std::span<const bool>(valid, 2))))
          .value();
  auto cast = cast_array_with_options(*fsl, DataType::fixed_size_list_of(DataType::float64(), 4)).value();
  EXPECT_EQ(cast->type(), DataType::fixed_size_list_of(DataType::float64(), 4));
  EXPECT_TRUE(cast->is_null(1));

  auto bytes = col::UInt8Array::from_values({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Ten bytes at width 4 give two whole values; bytes 8 and 9 belong to none. The second value
  // starts at byte 4.
  auto fsb = fixed_size_binary_from_bytes(*bytes, 4).value();
  EXPECT_EQ(fsb->len(), 2);
  EXPECT_EQ(fsb->value(1)[0], 4);
  EXPECT_TRUE(as_fixed_size_binary_array(*bfloat16_array_from_values({1})));
  // The flag's value is accepted in capitals, but a word other than true doesn't count.
  for (auto [v, packed] : {std::pair{"TRUE", true}, {"yes", false}})
    EXPECT_EQ(is_packed_struct_field(col::Field("s", DataType::struct_({}), true, {{"packed", v}})), packed);

  // Aligned wrap shares memory; an odd start is copied to an aligned buffer.
  std::vector<uint8_t> storage(64);
  // Each byte holds its own offset, so a value read later tells which position it came from.
  for (size_t i = 0; i < storage.size(); ++i) storage[i] = uint8_t(i);
  auto all = pv::Bytes::copy_from(storage);
  auto odd = all.slice(1, 16);
  // Every address meets an alignment of 1, so the pointer must be the very one passed in.
  auto wrapped = buffer_from_bytes_aligned(odd, 1);
  EXPECT_EQ(wrapped.data(), odd.data());
  auto copied = buffer_from_bytes_aligned(odd, 8);
  // The copy is aligned to 64 bytes although only 8 were asked for.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(copied.data()) % 64, 0u);
  EXPECT_EQ(copied.data()[0], 1);
  // The buffer may be larger than the input: 5 bytes are copied and the rest, up to 12, reads as
  // zero.
  auto padded = copy_to_aligned_buffer(all.slice(0, 5), 12);
  EXPECT_EQ(padded.size(), 12u);
  EXPECT_EQ(padded.data()[4], 4);
  EXPECT_EQ(padded.data()[11], 0);
  // Copying a slice must respect its offset: the slice starts at the second element, so the copy's
  // first value is 2, not 1.
  auto deep = vexil_arrow::deep_copy_array(*ints({1, 2, 3})->slice(1, 2));
  EXPECT_EQ(col::Int32Array(deep->data()).value(0), 2);
}

// A slice of a fixed-size list keeps the rows it shows, with their values
// and their nulls, through an element-wise cast.
TEST(DataTypeHelpersTest, CastOfSlicedFixedSizeList) {
  // Three lists of four consecutive numbers, starting at 1, 5 and 9, so the first value identifies
  // the row.
  auto values = col::Float32Array::from_values({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  bool valid[3] = {true, false, true};
  auto with_nulls =
      col::FixedSizeListArray::try_new(af("item", DataType::float32()), 4, values,
                                       col::NullBuffer(col::BooleanBuffer::from_bools(std::span<const bool>(valid, 3))))
          .value();
  auto without_nulls = col::FixedSizeListArray::from_values(values, 4).value();
  struct Case {
    const char* name;
    col::ArrayRef input;
    std::vector<bool> nulls;
    // The first value expected in each list; the entry of a null list is a placeholder that the
    // loop skips.
    std::vector<double> firsts;
  };
  // Row ranges exclude their end: slice(1, 2) starts at row 1 and shows two rows, 1 and 2. Without
  // an offset the lists would start at 1 and 5 instead of 5 and 9.
  Case cases[] = {
      {"nulls, rows 1..3", with_nulls->slice(1, 2), {true, false}, {5, 9}},
      {"no nulls, rows 1..3", without_nulls->slice(1, 2), {false, false}, {5, 9}},
      {"no nulls, row 2", without_nulls->slice(2, 1), {false}, {9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cast = cast_array_with_options(*c.input, DataType::fixed_size_list_of(DataType::float64(), 4)).value();
    ASSERT_EQ(cast->len(), int64_t(c.nulls.size()));
    col::FixedSizeListArray lists(cast->data());
    for (size_t i = 0; i < c.nulls.size(); ++i) {
      EXPECT_EQ(cast->is_null(int64_t(i)), c.nulls[i]) << i;
      // What lies beneath a null list is left unchecked.
      if (c.nulls[i]) continue;
      col::Float64Array row(lists.value(int64_t(i))->data());
      ASSERT_EQ(row.len(), 4);
      EXPECT_EQ(row.value(0), c.firsts[i]) << i;
      // Checking the last value too shows that the whole list moved together: the list starting at
      // 5 must end at 8.
      EXPECT_EQ(row.value(3), c.firsts[i] + 3) << i;
    }
  }
}

}  // namespace
}  // namespace vexil_arrow
