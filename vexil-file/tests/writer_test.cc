/*
 * Checks what the file writer puts in a file and what it refuses. A test builds small columnar
 * batches with the helpers below, hands them to a writer on a temporary file, and looks at the
 * writer's state: page table, batch offsets and position. Tests that care about stored bytes call
 * finish first, then copy integers out at the positions the page table, footer or metadata give,
 * or read rows back through the file reader. Two rules run through the cases: a refused write
 * leaves nothing behind and the writer usable, while a finish, failed or done, ends the writer.
 */
#include "vexil_file/writer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "proto/file.pv.h"
#include "v1_test_support.h"
#include "vexil_file/reader.h"
#include "vexil_io/encodings/encoding.h"
#include "vexil_io/utils.h"

namespace vexil_file::writer {
namespace {

namespace schema_ops = vexil_core::datatypes::schema;
using testing::block_on;

// Builds a list column without nulls. The offsets need one entry more than there are rows: {0, 2,
// 3} over x, y, z gives the rows [x, y] and [z].
col::ArrayRef list_of_strings(std::vector<int32_t> offsets, std::vector<std::string> values) {
  auto items = col::StringArray::from_values(values);
  return col::ListArray::try_new(col::Field::make("item", col::DataType::utf8(), true),
                                 col::Buffer::from_vector(offsets), items, std::nullopt)
      .value();
}

// Shared by the schema and by xy(), so the struct arrays have exactly the type the schema
// declares.
col::Fields xy_fields() {
  return {col::Field::make("x", col::DataType::float32(), true), col::Field::make("y", col::DataType::float32(), true)};
}

col::ArrayRef xy(std::vector<float> x, std::vector<float> y) {
  return col::StructArray::try_new(xy_fields(), {col::Float32Array::from_values(x), col::Float32Array::from_values(y)},
                                   std::nullopt)
      .value();
}

// One flat, one list and one struct column, so that a batch covers plain pages, an offsets page
// with its items, and a parent that has no page of its own.
col::SchemaRef example_schema() {
  return col::Schema::make(
      {col::Field::make("a", col::DataType::int32(), true),
       col::Field::make("b", col::DataType::list(col::Field::make("item", col::DataType::utf8())), true),
       col::Field::make("c", col::DataType::struct_(xy_fields()), true)});
}

col::RecordBatch batch(col::SchemaRef schema, std::vector<col::ArrayRef> columns) {
  auto b = col::RecordBatch::try_new(std::move(schema), std::move(columns));
  // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function that returns void.
  EXPECT_TRUE(b.has_value()) << b.error().display();
  return std::move(b).value();
}

// The tests count on ids being given from 0 in depth-first order. For example_schema() that is a
// 0, b 1, b's item 2, c 3, x 4 and y 5. Tests that need other ids overwrite them on the returned
// schema before opening a writer.
Schema engine_schema(const col::SchemaRef& s) { return schema_ops::schema_from_arrow_schema(*s).value(); }

// Owns one temporary directory and one open writer on f.vexil in it. Cases that must start from
// position 0 build a new Fixture each time.
struct Fixture {
  // Declared before the writer, so it is destroyed after it and the files outlive the writer that
  // uses them.
  testing::TempFiles files;
  std::unique_ptr<FileWriter> writer;
  // Default settings leave statistics on; tests that want the plain layout pass an empty field
  // list instead.
  explicit Fixture(Schema schema, FileWriterSettings settings = {}) {
    auto w = block_on(FileWriter::try_new(files.store(), files.path("f.vexil"), std::move(schema), std::move(settings),
                                          testing::store_test_manifest));
    EXPECT_TRUE(w.has_value()) << w.error().display();
    writer = std::move(w).value();
  }
  // The whole vector goes to the writer in a single call, and so becomes one batch of the file
  // however many record batches it holds.
  Status write(std::vector<col::RecordBatch> batches) { return block_on(writer->write(std::move(batches))); }
  // Reads the file afresh and returns a copy. Tests call it after finish when they want the
  // complete layout.
  std::string bytes() const { return files.contents("f.vexil"); }
};

TEST(FileWriterTest, PagesOfNestedFieldsInSchemaOrder) {
  auto schema = example_schema();
  Fixture fx(engine_schema(schema));
  auto b1 = batch(
      schema, {col::Int32Array::from_values({1, 2}), list_of_strings({0, 2, 3}, {"x", "y", "z"}), xy({1, 2}, {3, 4})});
  auto b2 = batch(schema, {col::Int32Array::from_values({3}), list_of_strings({0, 2}, {"u", "v"}), xy({5}, {6})});
  ASSERT_TRUE(fx.write({b1, b2}));
  const auto& t = fx.writer->page_table();
  std::vector<std::pair<int32_t, uint64_t>> lengths;
  std::vector<uint64_t> positions;
  // The table is walked in field id order, and each field holds a map from batch id to page. One
  // write call means one entry, under batch id 0.
  for (const auto& [field, batches] : t) {
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches.begin()->first, 0);
    lengths.emplace_back(field, batches.begin()->second.length);
    positions.push_back(batches.begin()->second.position);
  }
  // The batches have 2 and 1 rows. So a, x and y have 3 values, b's offsets page has 3 + 1 = 4
  // entries, and b's strings number 3 + 2 = 5. Id 3, the struct c, is absent since it has no page.
  EXPECT_EQ(lengths, (std::vector<std::pair<int32_t, uint64_t>>{{0, 3}, {1, 4}, {2, 5}, {4, 3}, {5, 3}}));
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << "a, b's offsets, b's strings, x, y";
  // Batch offsets are running row counts with a leading 0, so one batch of three rows gives {0, 3}
  // and not one entry per record batch.
  EXPECT_EQ(fx.writer->metadata().batch_offsets, (std::vector<int32_t>{0, 3}));
  // The offsets page continues across the two arrays.
  const uint64_t offsets_at = t.at(1).at(0).position;
  ASSERT_TRUE(block_on(fx.writer->finish()).has_value());
  std::vector<int32_t> offsets(4);
  // The second array's own offsets are {0, 2}. Its leading 0 is dropped and the rest moved up by
  // the 3 strings already written, which gives 5. The temporary string lives until the end of this
  // statement, long enough for the copy.
  std::memcpy(offsets.data(), fx.bytes().data() + offsets_at, 16);
  EXPECT_EQ(offsets, (std::vector<int32_t>{0, 2, 3, 5}));
}

TEST(FileWriterTest, EachWriteIsOneFileBatch) {
  auto schema = col::Schema::make({col::Field::make("n", col::DataType::int64(), true)});
  Fixture fx(engine_schema(schema));
  // A write without record batches succeeds but makes no file batch: the batch id does not
  // advance, and even the leading 0 of the batch offsets is not there yet.
  ASSERT_TRUE(fx.write({}));
  EXPECT_EQ(fx.writer->batch_id(), 0);
  EXPECT_TRUE(fx.writer->page_table().empty());
  EXPECT_TRUE(fx.writer->metadata().batch_offsets.empty());
  auto rows = [&](int n) {
    std::vector<int64_t> v(size_t(n), 1);
    return batch(schema, {col::Int64Array::from_values(v)});
  };
  // Two record batches of 3 and 4 rows in one call merge into a single page of 7 values.
  ASSERT_TRUE(fx.write({rows(3), rows(4)}));
  EXPECT_EQ(fx.writer->page_table().at(0).at(0).length, 7u);
  EXPECT_EQ(fx.writer->metadata().batch_offsets, (std::vector<int32_t>{0, 7}));
  // The id is that of the next batch to write, so it is 1 once batch 0 is stored.
  EXPECT_EQ(fx.writer->batch_id(), 1);
  ASSERT_TRUE(fx.write({rows(5)}));
  // The second write adds its 5 rows to the last offset, 7 + 5 = 12, and its page is filed under
  // batch id 1.
  EXPECT_EQ(fx.writer->metadata().batch_offsets, (std::vector<int32_t>{0, 7, 12}));
  EXPECT_EQ(fx.writer->page_table().at(0).at(1).length, 5u);
}

// Each case opens a writer on the strict schema and feeds it batches of the loose one. The two
// differ just in nullability, so a batch can carry a null that the writer's schema forbids.
TEST(FileWriterTest, RefusedBatchesWriteNothing) {
  auto strict = col::Schema::make(
      {col::Field::make("id", col::DataType::int32(), false),
       col::Field::make("s", col::DataType::struct_({col::Field::make("k", col::DataType::utf8(), false)}), true),
       col::Field::make("t", col::DataType::utf8(), true)});
  auto loose = col::Schema::make(
      {col::Field::make("id", col::DataType::int32(), true),
       col::Field::make("s", col::DataType::struct_({col::Field::make("k", col::DataType::utf8(), true)}), true),
       col::Field::make("t", col::DataType::utf8(), true)});
  // Builds the struct column s from its child values; a nullopt among them becomes a null in the
  // child k, not in the struct.
  auto s_of = [](std::vector<std::optional<std::string>> k, std::optional<col::NullBuffer> nulls = std::nullopt) {
    return col::StructArray::try_new({col::Field::make("k", col::DataType::utf8(), true)}, {col::StringArray::from(k)},
                                     std::move(nulls))
        .value();
  };
  auto good = batch(loose, {col::Int32Array::from_values({1}), s_of({"a"}), col::StringArray::from_values({"x"})});
  auto null_id =
      batch(loose, {col::Int32Array::from({std::nullopt}), s_of({"a"}), col::StringArray::from_values({"x"})});
  auto null_child =
      batch(loose, {col::Int32Array::from_values({1}), s_of({std::nullopt}), col::StringArray::from_values({"x"})});
  // Swaps id and t and keeps s in the middle. The columns are all there under their right names,
  // so the refusal shows that their order counts too.
  auto reordered_schema = col::Schema::make({loose->field_ref(2), loose->field_ref(1), loose->field_ref(0)});
  auto reordered =
      batch(reordered_schema, {col::StringArray::from_values({"x"}), s_of({"a"}), col::Int32Array::from_values({1})});
  // The batches go to one write call, and the error must have this kind and contain this message.
  struct Case {
    const char* name;
    std::vector<col::RecordBatch> batches;
    vexil_core::ErrorKind kind;
    std::string message;
  };
  std::vector<Case> cases = {
      {"null in a non-null field",
       {null_id},
       vexil_core::ErrorKind::InvalidInput,
       "The field `id` contained null values even though the field is marked non-null in the schema"},
      {"null in the second batch", {good, null_id}, vexil_core::ErrorKind::InvalidInput, "The field `id` contained"},
      {"null in a non-null child", {null_child}, vexil_core::ErrorKind::InvalidInput, "The field `k` contained"},
      {"columns in another order", {reordered}, vexil_core::ErrorKind::SchemaMismatch, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new writer per case, so that the checks on position and page table below can expect an
    // untouched file.
    Fixture fx(engine_schema(strict));
    auto st = fx.write(c.batches);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), c.kind) << st.error().display();
    // An empty message is found at position 0 of any text, so the reordering case checks just the
    // kind of the error.
    EXPECT_NE(st.error().display().find(c.message), std::string::npos) << st.error().display();
    // For the case with the null in its second batch, this shows that all batches are checked
    // before the first byte is written: the good first batch has left nothing either.
    EXPECT_EQ(fx.writer->tell(), 0u);
    EXPECT_TRUE(fx.writer->page_table().empty());
    EXPECT_TRUE(fx.writer->metadata().batch_offsets.empty());
    EXPECT_TRUE(fx.write({good})) << "a refused batch leaves the writer usable";
  }
}

// A slice of a nested column keeps its children whole: nulls in the rows
// it hides are no part of the batch and refuse nothing, those it shows
// still refuse it, and an accepted slice reads back as the rows it shows.
TEST(FileWriterTest, NullsHiddenBySlicesOfNestedColumnsAreNotChecked) {
  auto values = col::Int32Array::from({1, 2, 3, std::nullopt});
  const auto item = col::Field::make("item", col::DataType::int32(), true);
  // One nested column to slice, with what the writer's schema demands of it.
  struct Column {
    const char* what;
    col::ArrayRef array;        // four values, the last one null, in four or two rows
    col::DataType strict_type;  // the same type whose child holds no null
    // The name the refusal must give. It is the child's name, not that of the column c that holds
    // it.
    std::string child;
  };
  const std::vector<Column> columns = {
      {"struct",
       col::StructArray::try_new({col::Field::make("x", col::DataType::int32(), true)}, {values}, std::nullopt).value(),
       col::DataType::struct_({col::Field::make("x", col::DataType::int32(), false)}), "x"},
      {"list",
       col::ListArray::try_new(item, col::Buffer::from_vector(std::vector<int32_t>{0, 2, 4}), values, std::nullopt)
           .value(),
       col::DataType::list(col::Field::make("item", col::DataType::int32(), false)), "item"},
  };
  for (const auto& c : columns) {
    SCOPED_TRACE(c.what);
    const auto strict = col::Schema::make({col::Field::make("c", c.strict_type, true)});
    const int64_t rows = c.array->len();
    struct Slice {
      int64_t offset, length;
      bool refused;
    };
    // The struct has four rows with one value each; the list has the rows [1, 2] and [3, null].
    // For the struct the slices are rows 0..2 and 0..3, which hide the null, then 2..4 and 0..4,
    // which show it. For the list they are 0..1 twice, then 1..2 and 0..2.
    for (const Slice& sl : {Slice{0, rows / 2, false}, Slice{0, rows - 1, false}, Slice{rows / 2, rows / 2, true},
                            Slice{0, rows, true}}) {
      SCOPED_TRACE(::testing::Message() << "rows " << sl.offset << ".." << sl.offset + sl.length);
      auto sliced = c.array->slice(sl.offset, sl.length);
      // The batch takes the slice's own type, whose child is nullable; the strict type is known to
      // the writer alone.
      auto written = batch(col::Schema::make({col::Field::make("c", sliced->type(), true)}), {sliced});
      Fixture fx(engine_schema(strict));
      auto st = fx.write({written});
      if (sl.refused) {
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().kind(), vexil_core::ErrorKind::InvalidInput);
        EXPECT_NE(st.error().display().find("The field `" + c.child + "` contained null values"), std::string::npos)
            << st.error().display();
        // Reaching this point with position 0 means the check came before any page of the column
        // was written.
        EXPECT_EQ(fx.writer->tell(), 0u);
        continue;
      }
      ASSERT_TRUE(st.has_value()) << st.error().display();
      ASSERT_TRUE(block_on(fx.writer->finish()).has_value());
      // Taken from the writer after finish, and used both to open the file and as the projection
      // to read.
      const Schema schema = fx.writer->schema();
      auto opened = block_on(reader::FileReader::try_new_with_fragment_id(
          fx.files.store(), fx.files.path("f.vexil"), schema, 0, 0, *schema_ops::schema_max_field_id(schema), nullptr));
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      // Rows count from 0 in the file whatever the slice's offset was, because the file holds just
      // the rows the slice shows.
      auto read = block_on(opened.value().read_range(0, uint64_t(sl.length), schema));
      ASSERT_TRUE(read.has_value()) << read.error().display();
      EXPECT_EQ(read.value().num_rows(), size_t(sl.length));
      EXPECT_EQ(read.value().column(0)->to_string(), sliced->to_string());
    }
  }
}

// Names cannot tell these columns apart, so the tests give the twins different nullability or
// different values. A mix-up then shows as a wrong verdict or as swapped data.
TEST(FileWriterTest, ColumnsOfOneNameAreTheirOwnFieldsData) {
  // Two top-level fields of one name: each column is checked against, and
  // stored as, the field at its own position.
  auto strict = col::Schema::make(
      {col::Field::make("n", col::DataType::utf8(), true), col::Field::make("n", col::DataType::utf8(), false)});
  auto loose = col::Schema::make(
      {col::Field::make("n", col::DataType::utf8(), true), col::Field::make("n", col::DataType::utf8(), true)});
  auto text = [](std::vector<std::optional<std::string>> v) { return col::StringArray::from(v); };
  {
    Fixture fx(engine_schema(strict));
    // A lookup by name that stops at the first n would check both columns against the nullable
    // field and let this null through.
    auto st = fx.write({batch(loose, {text({"a", "b"}), text({"c", std::nullopt})})});
    ASSERT_FALSE(st.has_value()) << "the second column holds a null for a non-null field";
    EXPECT_EQ(st.error().kind(), vexil_core::ErrorKind::InvalidInput);
    EXPECT_NE(st.error().display().find("The field `n` contained null values"), std::string::npos)
        << st.error().display();
    EXPECT_EQ(fx.writer->tell(), 0u);
  }
  Fixture fx(engine_schema(strict));
  // The mirror case: the null is now in the first column. Checking both columns against the
  // second, non-null field would refuse a batch that is fine.
  auto written = batch(loose, {text({"a", std::nullopt}), text({"c", "d"})});
  ASSERT_TRUE(fx.write({written})) << "the first column's null belongs to the nullable field";
  ASSERT_TRUE(block_on(fx.writer->finish()).has_value());
  const Schema schema = fx.writer->schema();
  auto opened = block_on(reader::FileReader::try_new_with_fragment_id(
      fx.files.store(), fx.files.path("f.vexil"), schema, 0, 0, *schema_ops::schema_max_field_id(schema), nullptr));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto read = block_on(opened.value().read_range(0, 2, schema));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  ASSERT_EQ(read.value().num_columns(), 2u);
  EXPECT_TRUE(col::array_equal(*read.value().column(0), *written.column(0))) << read.value().column(0)->to_string();
  EXPECT_TRUE(col::array_equal(*read.value().column(1), *written.column(1)))
      << "the second field keeps its own values: " << read.value().column(1)->to_string();

  // The same for two children of one name in a struct.
  col::Fields children = {col::Field::make("k", col::DataType::int32(), false),
                          col::Field::make("k", col::DataType::int32(), false)};
  auto nested = col::Schema::make({col::Field::make("s", col::DataType::struct_(children), false)});
  // The struct s has id 0 and its two children ids 1 and 2.
  Fixture nfx(engine_schema(nested));
  auto pairs = col::StructArray::try_new(
                   children, {col::Int32Array::from_values({1, 2}), col::Int32Array::from_values({7, 8})}, std::nullopt)
                   .value();
  ASSERT_TRUE(nfx.write({batch(nested, {pairs})}));
  // A copy of the table, used below to find each child's page in the finished bytes.
  const page_table::PageTable t = nfx.writer->page_table();
  ASSERT_TRUE(block_on(nfx.writer->finish()).has_value());
  const std::string bytes = nfx.bytes();
  for (int32_t id : {1, 2}) {
    std::vector<int32_t> values(2);
    // Two int32 values take 8 bytes. Reading at each child's own position shows whether both pages
    // were filled from the same child.
    std::memcpy(values.data(), bytes.data() + t.at(id).at(0).position, 8);
    const std::vector<int32_t> want = id == 1 ? std::vector<int32_t>{1, 2} : std::vector<int32_t>{7, 8};
    EXPECT_EQ(values, want) << "child id " << id;
  }
}

// The fields here are nullable, so the schema has no objection. The refusal comes from the page
// format, which has no place for a null in these kinds of column.
TEST(FileWriterTest, NullsTheFormatCannotKeepAreRefused) {
  const bool valid[] = {true, false};
  // The first row is valid and the second null; the struct and the list share this mask.
  auto bits = col::NullBuffer(col::BooleanBuffer::from_bools(valid));
  auto struct_nulls = col::StructArray::try_new({col::Field::make("k", col::DataType::int32(), true)},
                                                {col::Int32Array::from_values({1, 2})}, bits)
                          .value();
  // Offsets {0, 1, 1} give a row [4] and an empty second row, which the mask marks as null.
  // Storing the offsets alone would read back as an empty list.
  auto list_nulls = col::ListArray::try_new(col::Field::make("item", col::DataType::int32(), true),
                                            col::Buffer::from_vector(std::vector<int32_t>{0, 1, 1}),
                                            col::Int32Array::from_values({4}), bits)
                        .value();
  // The null is in the keys; the values array itself has none.
  auto dict =
      col::DictionaryArray::try_new(*col::Int32Array::from({0, std::nullopt}), col::StringArray::from_values({"v"}))
          .value();
  struct Case {
    const char* name;
    col::ArrayRef column;
  };
  std::vector<Case> cases = {
      {"int32 page", col::ArrayRef(col::Int32Array::from({1, std::nullopt}))},
      {"boolean page", col::ArrayRef(col::BooleanArray::from({true, std::nullopt}))},
      {"struct level", struct_nulls},
      {"list level", list_nulls},
      {"dictionary keys", dict},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto schema = col::Schema::make({col::Field::make("v", c.column->type(), true)});
    Fixture fx(engine_schema(schema));
    auto st = fx.write({batch(schema, {c.column})});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), vexil_core::ErrorKind::InvalidInput);
    EXPECT_NE(st.error().display().find("first-format files cannot store"), std::string::npos) << st.error().display();
    EXPECT_EQ(fx.writer->tell(), 0u);
  }
  // Text is the exception among the types tried here: the same shape of column, a value and then a
  // null, is accepted.
  auto text = col::Schema::make({col::Field::make("t", col::DataType::utf8(), true)});
  Fixture fx(engine_schema(text));
  EXPECT_TRUE(fx.write({batch(text, {col::StringArray::from({std::string("a"), std::nullopt})})}))
      << "text pages keep nulls as empty values";
}

// The writer expects an int32 field m and receives a map. The two types differ as well, yet the
// error must be about the type itself and not a schema mismatch.
TEST(FileWriterTest, UnwritableTypesAreRefusedByTheSchemaCheck) {
  auto map_type = col::DataType::map(
      col::Field::make("entries",
                       col::DataType::struct_({col::Field::make("key", col::DataType::utf8(), false),
                                               col::Field::make("value", col::DataType::int32(), true)}),
                       false),
      false);
  auto schema = col::Schema::make({col::Field::make("m", map_type, true)});
  auto column = col::new_null_array(map_type, 1);
  Fixture fx(engine_schema(col::Schema::make({col::Field::make("m", col::DataType::int32(), true)})));
  // Built unchecked, with the row count of 1 stated to match the one-row column.
  auto st = fx.write({col::RecordBatch::new_unchecked(schema, {column}, 1)});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), vexil_core::ErrorKind::Schema);
  EXPECT_NE(st.error().display().find("Unsupported data type: "), std::string::npos) << st.error().display();
}

// Covers columns that have no bytes, and the two helpers that join several arrays into one page.
TEST(FileWriterTest, NullFieldsAndListOffsets) {
  auto schema = col::Schema::make({col::Field::make("z", col::DataType::null(), true)});
  Fixture fx(engine_schema(schema));
  ASSERT_TRUE(fx.write({batch(schema, {col::NullArray::make(3)}), batch(schema, {col::NullArray::make(5)})}));
  // Null columns write nothing, so the position stays at 0. The page entry still records 3 + 5 = 8
  // rows, which is the one trace of the column's length.
  EXPECT_EQ(fx.writer->tell(), 0u);
  EXPECT_EQ(fx.writer->page_table().at(0).at(0), (page_table::PageEntry{0, 8}));

  // The merged vector starts with the 0 that opens every offsets page. Each call is given the last
  // offset so far as its base.
  std::vector<int32_t> merged = {0};
  append_rebased_offsets(merged, std::vector<int32_t>{0, 2, 5}, merged.back());
  // These offsets start at 3, as those of a slice do. The start is taken off and the base 5 added,
  // so 4, 4, 7 become 6, 6, 9.
  append_rebased_offsets(merged, std::vector<int32_t>{3, 4, 4, 7}, merged.back());
  // A lone offset describes no rows, so nothing is added.
  append_rebased_offsets(merged, std::vector<int32_t>{0}, merged.back());
  EXPECT_EQ(merged, (std::vector<int32_t>{0, 2, 5, 6, 6, 9}));
  std::vector<int64_t> wide = {0};
  // The same with 64-bit offsets: 4, 6, 9 less the start 4 leave 2 and 5.
  append_rebased_offsets(wide, std::vector<int64_t>{4, 6, 9}, wide.back());
  EXPECT_EQ(wide, (std::vector<int64_t>{0, 2, 5}));

  auto text = col::Schema::make({col::Field::make("text", col::DataType::utf8(), true)});
  auto other = col::Schema::make({col::Field::make("other", col::DataType::utf8(), true)});
  std::vector<col::RecordBatch> three = {batch(text, {col::StringArray::from_values({"a"})}),
                                         batch(other, {col::StringArray::from_values({"b"})}),
                                         batch(text, {col::StringArray::from_values({"c"})})};
  // The column is looked up by name in each batch. The middle batch has no text column, so the
  // whole call fails rather than returning the two columns it could find.
  auto gathered = gather_field_columns(engine_schema(text).fields[0], three);
  ASSERT_FALSE(gathered.has_value());
  EXPECT_EQ(gathered.error().kind(), vexil_core::ErrorKind::IO);
  EXPECT_NE(gathered.error().display().find("FileWriter::write: Field 'text' not found"), std::string::npos);
}

// Finds the metadata from the end of the file. The last 16 bytes are the footer, whose first 8
// give the position of the metadata block; the block is a 4-byte length followed by the message.
// Needs a finished file, since the position is read at size minus 16.
pb::vexil::file::Metadata stored_metadata(const std::string& bytes) {
  uint64_t pos = 0;
  std::memcpy(&pos, bytes.data() + bytes.size() - 16, 8);
  uint32_t len = 0;
  std::memcpy(&len, bytes.data() + pos, 4);
  // Position, 4 bytes of length, the message and 16 bytes of footer must add up to the file size,
  // so no gap or stray bytes lie between the block and the footer.
  EXPECT_EQ(pos + 4 + len + 16, bytes.size()) << "the metadata block ends at the footer";
  return pb::vexil::file::Metadata::decode(std::string_view(bytes).substr(pos + 4, len)).value();
}

TEST(FileWriterFinishTest, LayoutOfAFinishedFile) {
  auto schema = col::Schema::make({col::Field::make("n", col::DataType::int32(), true)});
  Fixture fx(engine_schema(schema));
  std::vector<int32_t> hundred(100, 7), fifty(50, 9);
  ASSERT_TRUE(fx.write({batch(schema, {col::Int32Array::from_values(hundred)})}));
  ASSERT_TRUE(fx.write({batch(schema, {col::Int32Array::from_values(fifty)})}));
  auto rows = block_on(fx.writer->finish());
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  // The result of finish is the row count over all batches, 100 + 50.
  EXPECT_EQ(rows.value(), 150u);
  const std::string bytes = fx.bytes();
  // Four version bytes, then four magic bytes. The length 8 is given because the literal has zero
  // bytes in it, at which a plain C string would end.
  EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string("\x00\x00\x02\x00VEXL", 8));
  auto m = stored_metadata(bytes);
  EXPECT_EQ(m.batch_offsets, (std::vector<int32_t>{0, 100, 150}));
  EXPECT_GT(m.manifest_position, 0u);
  ASSERT_TRUE(m.statistics.has_value()) << "statistics of every supported field by default";
  EXPECT_GT(m.statistics->page_table_position, m.page_table_position);
  // Ids within the statistics' own table, not of the data, which has the single field 0.
  EXPECT_EQ(m.statistics->fields, (std::vector<int32_t>{0, 1, 2, 3}));
  // The data page table: one field, two batches of (position, length).
  std::vector<int64_t> grid(4);
  std::memcpy(grid.data(), bytes.data() + m.page_table_position, 32);
  // The second page starts after 100 int32 values, at byte 400. Lengths count values, not bytes.
  EXPECT_EQ(grid, (std::vector<int64_t>{0, 100, 400, 50}));
  EXPECT_FALSE(block_on(fx.writer->finish()).has_value()) << "a finished writer takes no more calls";
}

// The ids 5, 3, 4 run against the schema order, which separates what is ordered by position in the
// schema from what is ordered by id.
TEST(FileWriterFinishTest, WithoutStatisticsAndWithOtherFirstIds) {
  auto schema = col::Schema::make({col::Field::make("c", col::DataType::int32(), true),
                                   col::Field::make("a", col::DataType::int32(), true),
                                   col::Field::make("b", col::DataType::int32(), true)});
  Schema ids = engine_schema(schema);
  ids.fields[0].id = 5;
  ids.fields[1].id = 3;
  ids.fields[2].id = 4;
  testing::TempFiles files;
  // An empty field list turns statistics off, where default settings gather them for every
  // supported field.
  auto w = block_on(FileWriter::try_new(files.store(), files.path("d.vexil"), ids,
                                        FileWriterSettings{std::vector<int32_t>{}}, testing::store_test_manifest))
               .value();
  EXPECT_FALSE(w->has_statistics());
  auto one = col::Int32Array::from_values({1});
  ASSERT_TRUE(block_on(w->write({batch(schema, {one, one, one})})));
  // Takes over the writer, so w is empty from here on. The path given is carried into the data
  // file record as it is; the bytes are in d.vexil of the temporary store.
  LegacyFileWriter legacy{std::move(w), "data/d.vexil"};
  auto done = block_on(finish_file_writer(legacy));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(done->num_rows, 1u);
  EXPECT_EQ(done->data_file.path, "data/d.vexil");
  // Listed by id, not in the schema order 5, 3, 4.
  EXPECT_EQ(done->data_file.fields, (std::vector<int32_t>{3, 4, 5}));
  EXPECT_EQ(done->data_file.file_major_version, 0u);
  EXPECT_EQ(done->data_file.file_minor_version, 2u);
  const std::string bytes = files.contents("d.vexil");
  auto m = stored_metadata(bytes);
  EXPECT_FALSE(m.statistics.has_value());
  std::vector<int64_t> grid(6);
  std::memcpy(grid.data(), bytes.data() + m.page_table_position, 48);
  // Pages are written in schema order, c at 0, a at 4 and b at 8, while the table goes by id from
  // the smallest one used. Its first cell is therefore the position of a, id 3. Three fields with
  // one batch make 6 cells, or 48 bytes.
  EXPECT_EQ(grid[0], 4) << "the table starts at field 3, whose page follows field 5's and 4's";
}

// The first field has the higher id, so schema order and id order disagree about which dictionary
// is stored first.
TEST(FileWriterFinishTest, DictionaryValuesInFieldIdOrder) {
  auto dict_type = col::DataType::dictionary(col::DataType::int32(), col::DataType::utf8());
  auto float_dict = col::DataType::dictionary(col::DataType::int32(), col::DataType::float32());
  auto schema =
      col::Schema::make({col::Field::make("late", dict_type, true), col::Field::make("early", float_dict, true)});
  Schema s = engine_schema(schema);
  s.fields[0].id = 7;
  s.fields[1].id = 2;
  auto words = col::StringArray::from_values({"p", "q"});
  auto floats = col::Float32Array::from_values({0.5f, 1.5f, 2.5f});
  // Offset and length start at 0; finish writes the values and fills both in on the writer's
  // schema.
  s.fields[0].dictionary = vexil_core::datatypes::Dictionary{0, 0, words};
  s.fields[1].dictionary = vexil_core::datatypes::Dictionary{0, 0, floats};
  Fixture fx(s);
  auto keys = col::Int32Array::from_values({1, 0});
  ASSERT_TRUE(fx.write({batch(schema, {col::DictionaryArray::try_new(*keys, words).value(),
                                       col::DictionaryArray::try_new(*keys, floats).value()})}));
  ASSERT_TRUE(block_on(fx.writer->finish()).has_value());
  const auto& late = *fx.writer->schema().fields[0].dictionary;
  const auto& early = *fx.writer->schema().fields[1].dictionary;
  // The numbers of floats and words, which shows that each field kept its own values.
  EXPECT_EQ(early.length, 3u);
  EXPECT_EQ(late.length, 2u);
  // Id 2 is stored before id 7, although its field comes second in the schema.
  EXPECT_LT(early.offset, late.offset);
  float first = 0;
  std::memcpy(&first, fx.bytes().data() + early.offset, 4);
  EXPECT_EQ(first, 0.5f);
}

// Dictionary values are stored by finish, so a bad dictionary passes every write and fails there.
// Unlike a refused write, such a failure is final.
TEST(FileWriterFinishTest, FailuresLeaveTheWriterRefusingCalls) {
  auto bool_dict = col::DataType::dictionary(col::DataType::int32(), col::DataType::boolean());
  auto text_dict = col::DataType::dictionary(col::DataType::int32(), col::DataType::utf8());
  struct Case {
    const char* name;
    col::DataType type;
    // Put on the writer's schema field as it is. No record at all and a record without values are
    // separate cases with separate messages.
    std::optional<vexil_core::datatypes::Dictionary> dictionary;
    std::string message;
  };
  auto flags = col::BooleanArray::from_values({true, false});
  std::vector<Case> cases = {
      {"boolean values", bool_dict, vexil_core::datatypes::Dictionary{0, 0, flags},
       "Does not support Boolean as dictionary value type"},
      {"no value array", text_dict, vexil_core::datatypes::Dictionary{},
       "Vexil field category: is dictionary type, but misses the dictionary value array"},
      {"no record", text_dict, std::nullopt, "Vexil field category misses dictionary info"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto schema = col::Schema::make({col::Field::make("category", c.type, true)});
    Schema s = engine_schema(schema);
    s.fields[0].dictionary = c.dictionary;
    Fixture fx(s);
    // The column's values must match the declared type of the case, or the write would be refused
    // before finish is reached.
    auto values = c.type.dictionary_value().id() == col::TypeId::Boolean
                      ? col::ArrayRef(flags)
                      : col::ArrayRef(col::StringArray::from_values({"v"}));
    // This write must succeed; otherwise the case would not test finish at all.
    ASSERT_TRUE(
        fx.write({batch(schema, {col::DictionaryArray::try_new(*col::Int32Array::from_values({0}), values).value()})}));
    auto r = block_on(fx.writer->finish());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO);
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
    auto again =
        fx.write({batch(schema, {col::DictionaryArray::try_new(*col::Int32Array::from_values({0}), values).value()})});
    ASSERT_FALSE(again.has_value());
    // The writer remembers the failure: a batch it accepted before is now turned away with a
    // message that points back to it.
    EXPECT_NE(again.error().display().find("failed earlier"), std::string::npos);
    EXPECT_FALSE(block_on(fx.writer->finish()).has_value());
  }
  auto plain = col::Schema::make({col::Field::make("n", col::DataType::int32(), true)});
  // Nothing was written, so there is no page table to store. Finish fails and leaves the file
  // empty, without even a footer.
  Fixture empty(engine_schema(plain));
  auto r = block_on(empty.writer->finish());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("empty page table"), std::string::npos);
  EXPECT_TRUE(empty.bytes().empty());
}

// The calls for writing one batch at a time return the position where that batch starts, which a
// caller can keep to find it again.
TEST(IndexFileWriterTest, OffsetsAndMetadata) {
  auto schema = col::Schema::make({col::Field::make("n", col::DataType::int64(), true)});
  Fixture fx(engine_schema(schema));
  auto first = block_on(fx.writer->write_batch(batch(schema, {col::Int64Array::from_values({1, 2, 3})})));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first.value(), 0u);
  auto second = block_on(fx.writer->append_batch(batch(schema, {col::Int64Array::from_values({4})})));
  ASSERT_TRUE(second.has_value());
  // Three int64 values take 24 bytes, and one more brings the next start to 32.
  EXPECT_EQ(second.value(), 24u);
  // A batch with zero rows still counts as a batch: it repeats the last offset, 4. That differs
  // from a write with no batches, which adds nothing.
  auto empty = block_on(fx.writer->write_batch(batch(schema, {col::Int64Array::from_values({})})));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty.value(), 32u);
  EXPECT_EQ(fx.writer->metadata().batch_offsets, (std::vector<int32_t>{0, 3, 4, 4}));
  fx.writer->add_metadata("k", "one");
  fx.writer->add_metadata("k", "two");
  fx.writer->add_metadata("keep", "yes");
  // Entries passed at finish replace those added earlier under the same key and leave the others,
  // so k ends as three and keep stays.
  ASSERT_TRUE(block_on(fx.writer->finish_with_metadata({{"k", "three"}})).has_value());
  EXPECT_EQ(fx.writer->schema().metadata.at("k"), "three");
  EXPECT_EQ(fx.writer->schema().metadata.at("keep"), "yes");
}

}  // namespace
}  // namespace vexil_file::writer

namespace vexil_file::writer {
namespace {

// Returns the data page table as a flat list of position and length pairs, ordered by field id and
// then by batch id. The table has no stored size, so its end is taken from the block that follows.
std::vector<int64_t> grid_of(const std::string& bytes) {
  auto m = stored_metadata(bytes);
  const uint64_t end = m.statistics ? m.statistics->page_table_position : m.manifest_position;
  std::vector<int64_t> cells;
  // Rounds the span down to whole 16-byte pairs, so that up to 15 left-over bytes before the next
  // block are not read as a cell.
  for (uint64_t p = m.page_table_position; p + 8 <= m.page_table_position + ((end - m.page_table_position) / 16) * 16;
       p += 8) {
    int64_t v = 0;
    std::memcpy(&v, bytes.data() + p, 8);
    cells.push_back(v);
  }
  return cells;
}

TEST(FileWriterFinishTest, PageTableGrids) {
  // Without statistics the data page table runs up to the manifest block;
  // the statistics table would otherwise follow it.
  const FileWriterSettings no_stats{std::vector<int32_t>{}};
  auto ab = col::Schema::make(
      {col::Field::make("a", col::DataType::int32(), true), col::Field::make("b", col::DataType::utf8(), true)});
  {
    Fixture fx(engine_schema(ab), no_stats);
    ASSERT_TRUE(fx.write(
        {batch(ab, {col::Int32Array::from_values({1, 2, 3}), col::StringArray::from_values({"x", "y", "z"})})}));
    ASSERT_TRUE(block_on(fx.writer->finish()).has_value());
    const auto cells = grid_of(fx.bytes());
    ASSERT_EQ(cells.size(), 4u) << "two entries, 32 bytes";
    EXPECT_EQ(cells[0], 0);
    // Cell 1 is the length of a's page and cell 3 that of b's, both three rows.
    EXPECT_EQ(cells[1], 3);
    EXPECT_EQ(cells[3], 3);
  }
  {
    Fixture fx(engine_schema(ab), no_stats);
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(fx.write({batch(ab, {col::Int32Array::from_values({1}), col::StringArray::from_values({"x"})})}));
    ASSERT_TRUE(block_on(fx.writer->finish()).has_value());
    const auto cells = grid_of(fx.bytes());
    // With two batches, each field fills four cells: a0's position is cell 0, a1's is 2, b0's is 4
    // and b1's is 6. The table is grouped by field while the pages in the file are grouped by
    // batch.
    ASSERT_EQ(cells.size(), 8u) << "(a, 0), (a, 1), (b, 0), (b, 1)";
    // The pages of batch 0 come first: a0 < b0 < a1 < b1 in the file.
    EXPECT_EQ(cells[0], 0);
    EXPECT_LT(cells[0], cells[4]);
    EXPECT_LT(cells[4], cells[2]);
    EXPECT_LT(cells[2], cells[6]);
  }
  auto nested =
      col::Schema::make({col::Field::make("s", col::DataType::struct_(xy_fields()), true),
                         col::Field::make("v", col::DataType::fixed_size_list_of(col::DataType::float32(), 2), true)});
  {
    Fixture fx(engine_schema(nested), no_stats);
    // The item field is taken from the schema, so the array's type matches the declared one
    // exactly.
    auto v_typed = col::FixedSizeListArray::try_new(nested->field(1).type().item_field(), 2,
                                                    col::Float32Array::from_values({1, 2}), std::nullopt)
                       .value();
    ASSERT_TRUE(fx.write({batch(nested, {xy({1}, {2}), v_typed})}));
    ASSERT_TRUE(block_on(fx.writer->finish()).has_value());
    const auto cells = grid_of(fx.bytes());
    ASSERT_EQ(cells.size(), 8u) << "ids 0 to 3: the item of v (id 4) has no page and ends nothing";
    // The grid has no holes: the struct, id 0, gets a pair of zeros to keep the cells of the later
    // ids in place.
    EXPECT_EQ(cells[0], 0);
    EXPECT_EQ(cells[1], 0) << "the struct has no page";
    // The last length is 1, the number of rows of v, and not the 2 floats they hold.
    EXPECT_EQ(cells[7], 1);
  }
}

// Builds the end of a file by hand, without the writer, and compares it byte for byte.
TEST(FileWriterFinishTest, FooterAndMetadataBlockBytes) {
  testing::TempFiles files;
  auto w = files.create("f");
  // Puts the metadata at byte 1000, so that the position returned and stored in the footer is not
  // 0.
  std::string filler(1000, 'p');
  ASSERT_TRUE(block_on(vexil_io::encodings::write_all_bytes(
      *w, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(filler.data()), filler.size()))));
  format::metadata::Metadata m;
  m.batch_offsets = {0, 3};
  m.page_table_position = 100;
  auto pos = block_on(vexil_io::traits::write_message(*w, format::metadata::metadata_to_pb(m).value()));
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(pos.value(), 1000u);
  // Comes after the message, whose position it has to store.
  ASSERT_TRUE(block_on(vexil_io::traits::write_magics(*w, pos.value(), kMajorVersion, kMinorVersion,
                                                     std::span<const uint8_t>(vexil_io::utils::kMagic, 4))));
  ASSERT_TRUE(block_on(vexil_io::object_writer::object_writer_shutdown(*w)));
  const std::string bytes = files.contents("f");
  // The 26 bytes are a 4-byte length, a 6-byte message and the 16-byte footer. The fields of m
  // that were not set add no bytes. The size is spelled out because of the zero bytes in the
  // literal.
  EXPECT_EQ(bytes.substr(1000), std::string("\x06\x00\x00\x00\x12\x02\x00\x03\x18\x64"
                                            "\xE8\x03\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00VEXL",
                                            26));
}

}  // namespace
}  // namespace vexil_file::writer
