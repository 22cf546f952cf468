/*
 * Checks how record batches and struct arrays are built, sliced, projected and turned into each
 * other. Good results are compared as rendered text and bad input by the exact error message, so a
 * reworded message fails here too. The struct tests apply length and null rules to children, then
 * follow offsets through slices of slices.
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

// Column a refuses nulls, which the null case below relies on. The origin entry lets tests see
// whether schema metadata survives a projection and counts in equality.
SchemaRef two_columns(bool b_nullable = true) {
  return Schema::make({Field::make("a", DataType::int32(), false), Field::make("b", DataType::utf8(), b_nullable)},
                      {{"origin", "test"}});
}

TEST(ColumnarRecordBatchTest, ConstructionChecksColumnsAgainstTheSchema) {
  // Each case breaks a single rule and satisfies the others, so the expected message does not
  // depend on the order of the checks.
  struct Case {
    const char* name;
    SchemaRef schema;
    std::vector<ArrayRef> columns;
    const char* error;
  } cases[] = {
      {"column count",
       two_columns(),
       {i32s({1})},
       "Invalid argument error: number of columns(1) must match number of fields(2) in schema"},
      {"lengths",
       two_columns(),
       {i32s({1, 2}), strs({"x"})},
       "Invalid argument error: all columns in a record batch must have the same length"},
      {"types",
       two_columns(),
       {strs({"x"}), strs({"y"})},
       "Invalid argument error: column types must match schema types, expected Int32 but found Utf8 at column index 0"},
      {"nulls in a non-nullable column",
       two_columns(),
       {i32s({std::nullopt}), strs({"y"})},
       "Invalid argument error: Column 'a' is declared as non-nullable but contains null values"},
      {"no columns, no row count",
       Schema::empty(),
       {},
       "Invalid argument error: must either specify a row count or at least one column"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(RecordBatch::try_new(c.schema, c.columns)), c.error) << c.name;
}

TEST(ColumnarRecordBatchTest, ZeroColumnBatchKeepsItsRowCount) {
  RecordBatchOptions o;
  o.row_count = 7;
  auto b = ok(RecordBatch::try_new(Schema::empty(), {}, o));
  EXPECT_EQ(b.num_rows(), 7);
  EXPECT_EQ(b.slice(2, 3).num_rows(), 3);
  // With no columns left, the row count can't be read from a column: it must be carried over from
  // the source, here 2.
  auto projected = ok(ok(RecordBatch::try_new(two_columns(), {i32s({1, 2}), strs({"x", "y"})})).project({}));
  EXPECT_EQ(projected.num_rows(), 2);
  EXPECT_EQ(projected.num_columns(), 0u);
}

TEST(ColumnarRecordBatchTest, SliceLookupProjectAndStructView) {
  auto b = ok(RecordBatch::try_new(two_columns(), {i32s({1, 2, 3}), strs({"x", std::nullopt, "z"})}));
  auto s = b.slice(1, 2);
  EXPECT_EQ(render(*s.column_by_name("b")), "[null, z]");
  EXPECT_EQ(s.column_by_name("missing"), nullptr);
  auto p = ok(b.project({1}));
  EXPECT_EQ(p.schema()->field(0).name(), "b");
  EXPECT_EQ(p.schema()->metadata().at("origin"), "test");
  auto st = s.to_struct_array();
  EXPECT_EQ(render(*st), "[{a: 2, b: null}, {a: 3, b: z}]");
  // The struct came from slice(1, 2), so the batch made from it must start at row 1 and show 2 and
  // 3, not 1.
  auto back = ok(RecordBatch::from_struct_array(*st));
  EXPECT_EQ(render(*back.column(0)), "[2, 3]");
  EXPECT_EQ(b.remove_column(0).schema()->field(0).name(), "b");
  // Compared with a batch built apart, this shows that equality goes by content and that slicing,
  // projecting and removing a column left b unchanged.
  EXPECT_EQ(b, ok(RecordBatch::try_new(two_columns(), {i32s({1, 2, 3}), strs({"x", std::nullopt, "z"})})));
  EXPECT_FALSE(b == b.with_schema_metadata({}));
}

TEST(ColumnarStructArrayTest, ValidatesChildrenAndSlicesThem) {
  auto fields = Fields{Field::make("x", DataType::int32(), false), Field::make("y", DataType::utf8())};
  EXPECT_EQ(err(StructArray::try_new(fields, {i32s({1}), strs({"a", "b"})}, std::nullopt)),
            "Invalid argument error: Incorrect array length for StructArray field \"y\", expected 1 got 2");
  // The struct has no null buffer of its own, so nothing masks the null in x and it counts against
  // the non-nullable field.
  EXPECT_EQ(err(StructArray::try_new(fields, {i32s({std::nullopt}), strs({"a"})}, std::nullopt)),
            "Invalid argument error: Found unmasked nulls for non-nullable StructArray field \"x\"");
  auto s = ok(StructArray::try_new(fields, {i32s({1, 2, 3}), strs({"a", "b", "c"})}, std::nullopt));
  auto sliced = s->slice(1, 2);
  auto sl = as_struct(*sliced);
  ASSERT_NE(sl, nullptr);
  EXPECT_EQ(render(*sl->column_by_name("y")), "[b, c]");

  // Children given as slices of longer arrays keep their own offsets, in
  // the struct and in a slice of it.
  auto from_slices = ok(StructArray::try_new(
      fields, {i32s({0, 1, 2, 3, 4})->slice(1, 3), strs({"p", "q", "r", "s"})->slice(1, 3)}, std::nullopt));
  EXPECT_EQ(render(*from_slices), "[{x: 1, y: q}, {x: 2, y: r}, {x: 3, y: s}]");
  EXPECT_EQ(render(*from_slices->column(0)), "[1, 2, 3]");
  // Offsets add up: x already starts at item 1 of {0, 1, 2, 3, 4}, and this slice moves it to item
  // 2, giving 2 and 3.
  auto tail_array = from_slices->slice(1, 2);
  auto tail = as_struct(*tail_array);
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(render(*tail->column(0)), "[2, 3]");
  EXPECT_EQ(render(*tail->column_by_name("y")), "[r, s]");
  ASSERT_EQ(tail->columns().size(), 2u);
  EXPECT_EQ(render(*tail->columns()[1]), "[r, s]");
}

}  // namespace
}  // namespace pv::columnar
