// Data files of version 2.1 on a real local directory: nested columns
// written and read back whole, by ranges, by indices and by projection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <random>

#include "pv/columnar/compute.h"
#include "support.h"
#include "vexil_io/object_store.h"

namespace vexil_file::v2::testing {
namespace {

namespace fs = std::filesystem;
using reader::FileReader;
using vexil_io::RowRangeSelection;

// Joins column `c` of all the batches into one array, so a test compares values and not where
// batches end: 20 rows read 7 at a time equal the same 20 rows cut from the written data. The
// result goes through `from_arrow`, as the `take` results below do, so both sides of a comparison
// have the same form.
col::ArrayRef column_of(const std::vector<col::RecordBatch>& batches, size_t c) {
  std::vector<col::ArrayRef> parts;
  for (const auto& b : batches) parts.push_back(b.column(c));
  return vexil_core::from_arrow(col::concat(parts)).value();
}

// Builds a validity mask of `n` slots where the last slot of each group of `k` is null: with `k` =
// 7 the nulls are 6, 13, 20 and so on. Positions count from the start of the array, so the pattern
// starts again in each batch. `k` must not be 0, and 1 would make all slots null.
col::NullBuffer every(size_t n, size_t k) {
  col::BooleanBufferBuilder b(n);
  for (size_t i = 0; i < n; ++i) b.append(i % k != k - 1);
  return col::NullBuffer(b.finish());
}

// Lists of texts with null and empty lists, a struct with nulls over a
// float, vectors with null rows and a nullable integer column.
// 2.0 files cannot store null struct rows: `struct_nulls` false gives none.
col::RecordBatch nested_batch(int64_t first, int64_t rows, bool struct_nulls = true) {
  // Seeded from `first`, so the same arguments give the same batch. The null and empty patterns of
  // the lists and ids use `first + r`, the row's number in the whole table, and so run on across
  // batches; the masks made by `every` do not.
  std::mt19937 rng(static_cast<uint32_t>(first + 1));
  std::vector<int32_t> offsets{0};
  std::vector<std::optional<std::string>> words;
  std::vector<std::optional<double>> scores;
  std::vector<std::optional<int64_t>> ids;
  std::vector<float> vec;
  for (int64_t r = 0; r < rows; ++r) {
    // Table rows 1, 5, 9 and so on get an empty list, the others 0 to 3 items. The generator is
    // not called for those empty rows, so changing this condition changes all the words after
    // them.
    size_t len = (first + r) % 4 == 1 ? 0 : rng() % 4;
    if ((first + r) % 5 == 3) len = 0;  // null list (below)
    for (size_t i = 0; i < len; ++i)
      words.push_back(i == 1 ? std::nullopt : std::optional<std::string>("mot" + std::to_string(rng() % 50)));
    // One entry more than there are rows: each row ends where the next begins. With no rows the
    // vector stays {0}, which still describes an empty list array.
    offsets.push_back(int32_t(words.size()));
    // Scores are never null themselves; a missing one comes from a null `meta` row alone.
    scores.push_back(double(first + r) / 4);
    ids.push_back((first + r) % 6 == 0 ? std::nullopt : std::optional<int64_t>(first + r));
    // Row 5 holds 5.0, 5.0078125 and so on up to 5.9921875. Steps of 1/128 are exact in a float at
    // these sizes, and no two rows share a value, so a vector read from the wrong row or offset
    // cannot compare equal.
    for (int d = 0; d < 128; ++d) vec.push_back(float(first + r) + float(d) / 128);
  }
  col::BooleanBufferBuilder lv{static_cast<size_t>(rows)};
  // Must use the same condition as the null case in the loop above. Rows 3, 8 and 13 are null; row
  // 13 would also be empty by the rule of four, and null wins.
  for (int64_t r = 0; r < rows; ++r) lv.append((first + r) % 5 != 3);
  auto word_item = col::Field::make("item", col::DataType::utf8(), true);
  col::ArrayRef lists = col::ListArray::try_new(word_item, col::Buffer::from_vector(offsets),
                                                col::StringArray::from(words), col::NullBuffer(lv.finish()))
                            .value();
  // The mask covers the struct's rows, not the scores: in a batch of ten rows, row 6 is a null
  // struct although its score is present in the child array.
  col::ArrayRef meta = col::StructArray::try_new({col::Field::make("score", col::DataType::float64(), true)},
                                                 {col::Float64Array::from(scores)},
                                                 struct_nulls ? std::optional(every(size_t(rows), 7)) : std::nullopt)
                           .value();
  // The child holds 128 floats for null rows too, so its length stays `rows` * 128. Rows 8, 17, 26
  // and so on of the batch are null as whole vectors.
  auto vectors = col::FixedSizeListArray::try_new(col::Field::make("item", col::DataType::float32(), true), 128,
                                                  col::Float32Array::from_values(vec), every(size_t(rows), 9))
                     .value();
  // The tests address these columns by position: words 0, meta 1, vector 2, id 3. A new column in
  // between shifts those numbers.
  std::vector<col::FieldRef> fields = {
      col::Field::make("words", lists->type(), true), col::Field::make("meta", meta->type(), true),
      col::Field::make("vector", vectors->type(), true), col::Field::make("id", col::DataType::int64(), true)};
  return col::RecordBatch::try_new(col::Schema::make(fields), {lists, meta, vectors, col::Int64Array::from(ids)})
      .value();
}

// A directory for one test, deleted with its contents when the object goes out of scope. Declare
// it before the readers of its files: locals are destroyed in reverse order, so the files then
// outlive the readers.
class TempDir {
 public:
  // The random suffix keeps runs at the same time out of each other's directory.
  TempDir() : path_(fs::temp_directory_path() / ("vexil-v21-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A written file and the store it lies in, enough to open it as often as needed. The store is held
// by value.
struct LocalFile {
  vexil_io::ObjectStore store;
  os::Path path;

  std::shared_ptr<FileReader> open() const {
    // Each call makes its own scheduler over its own copy of the store, so the reader does not
    // depend on this object staying alive.
    auto sched = vexil_io::scheduler::scan_scheduler_new(std::make_shared<const vexil_io::ObjectStore>(store), 1 << 26);
    auto file = block_on(vexil_io::scheduler::scan_scheduler_open_file(sched, path, 0)).value();
    auto r = block_on(FileReader::try_open(std::move(file), std::nullopt, {}, {}));
    // An EXPECT and not an ASSERT because the function returns a value, and a fatal assertion
    // needs a void function. The text after `<<` is evaluated on failure alone, so `error()` is
    // not called on a good result.
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value();
  }
};

// Runs one selection through the stream interface and gathers all its batches. Callers join them
// with `column_of` and so do not depend on how many batches come or how long each one is.
std::vector<col::RecordBatch> read(const FileReader& r, RowRangeSelection sel, uint32_t batch_size,
                                   const reader::ReaderProjection& p) {
  auto s = r.read_stream_with_projection(sel, batch_size, 3, p);
  // Checked before the stream is moved into `collect_stream`, so a refused request is reported
  // apart from a failure while decoding.
  EXPECT_TRUE(s.has_value()) << s.error().display();
  auto b = block_on(reader::collect_stream(std::move(s).value()));
  EXPECT_TRUE(b.has_value()) << b.error().display();
  return b.value();
}

// Writes three batches, one of them empty, then reads them back in four ways. The expected values
// are cut from the written batches with `slice` and `take`, never from another read.
TEST(V21File, NestedColumnsThroughALocalFile) {
  TempDir dir;
  auto [store, path] = vexil_io::object_store::object_store_from_path((dir.path() / "nested.vexil").string()).value();
  // The middle batch has no rows: 400 + 0 + 333 gives the 733 expected below, and the row after
  // 399 comes from the third batch.
  std::vector<col::RecordBatch> batches = {nested_batch(0, 400), nested_batch(400, 0), nested_batch(400, 333)};
  auto schema = vd::schema::schema_from_arrow_schema(*batches[0].schema()).value();
  writer::FileWriterOptions o;
  o.file_version = VexilFileVersion::V2_1;
  o.encoder_cache_bytes = 16 * 1024;  // several pages per column
  auto rows = block_on(writer::write_file_from_batches(store, path, schema, batches, std::move(o)));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(rows.value(), 733u);

  LocalFile f{store, path};
  auto r = f.open();
  ASSERT_EQ(r->num_rows(), 733u);
  EXPECT_EQ(reader::file_metadata_version(*r->metadata()).value(), VexilFileVersion::V2_1);
  // Leaves only: words.item, meta.score, vector, id.
  EXPECT_EQ(r->metadata()->column_infos.size(), 4u);

  auto whole = read(*r, RowRangeSelection::full(), 100, r->base_projection());
  for (size_t c = 0; c < 4; ++c) EXPECT_TRUE(col::array_equal(*column_of(whole, c), *column_of(batches, c))) << c;

  // Rows 390 to 409 lie on both sides of the batch edge at 400, and 20 rows do not divide by 7, so
  // the last batch is a short one. A range takes start and end, while `slice` takes start and
  // length, hence 390 and 20.
  auto part = read(*r, RowRangeSelection::range(390, 410), 7, r->base_projection());
  for (size_t c = 0; c < 4; ++c)
    EXPECT_TRUE(col::array_equal(*column_of(part, c), *column_of(batches, c)->slice(390, 20))) << c;

  // Unsorted rows with repeats.
  auto idx = col::UInt32Array::from_values({732, 5, 5, 399, 400, 0});
  // The indices take the last row, the first row, one row twice and both neighbours of the batch
  // edge. Six rows in batches of 4 also split the selection in two.
  auto taken = read(*r, RowRangeSelection::indices(idx), 4, r->base_projection());
  for (size_t c = 0; c < 4; ++c) {
    // `take` keeps the order and the repeats of the indices, and the reader has to do the same:
    // row 5 must come out twice in a row, after row 732.
    auto want = vexil_core::from_arrow(col::take(*column_of(batches, c), *idx)).value();
    EXPECT_TRUE(col::array_equal(*column_of(taken, c), *want)) << c;
  }

  // A projection of one nested leaf and a top-level column, by field ids:
  // the file's columns are its leaves, depth first.
  std::map<uint32_t, uint32_t> columns;
  // The number of the next leaf, counted over the whole walk and so shared by all the recursive
  // calls.
  uint32_t next = 0;
  // A `std::function` because the lambda calls itself by name. It visits fields depth first:
  // words.item gets 0, meta.score 1, vector 2 and id 3.
  std::function<void(const std::vector<vd::Field>&)> number = [&](const std::vector<vd::Field>& fields) {
    for (const auto& f : fields) {
      const auto& t = f.logical_type;
      // A fixed-size list passes this test as a leaf: `vector` owns one column, and its item gets
      // none. Lists and structs get no entry in the map; the walk goes straight on to their
      // children.
      if (!t.is_list() && !t.is_large_list() && !t.is_struct()) {
        columns[uint32_t(f.id)] = next++;
        continue;
      }
      number(f.children);
    }
  };
  number(r->metadata()->file_schema->fields);
  // Ties the walk to the file: it must find as many leaves as the metadata has columns, or the
  // numbers in the map would point at wrong columns.
  EXPECT_EQ(next, 4u);
  // `id` is asked for before `meta.score`, the reverse of the file's order, so that a reader
  // falling back to file order fails below.
  auto projected_schema = vd::schema::schema_project_strings(*r->metadata()->file_schema, {"id", "meta.score"}, true);
  ASSERT_TRUE(projected_schema.has_value());
  auto p = reader::projection_from_field_ids(*r, projected_schema.value(), columns).value();
  auto projected = read(*r, RowRangeSelection::range(100, 300), 64, p);
  ASSERT_FALSE(projected.empty());
  // Fatal, since the comparisons below index columns 0 and 1.
  ASSERT_EQ(projected[0].num_columns(), 2);
  // Columns come in the order asked.
  EXPECT_TRUE(col::array_equal(*column_of(projected, 0), *column_of(batches, 3)->slice(100, 200)));
  // `score` is the one child of `meta`, so projecting the leaf gives back the whole struct, its
  // null rows included, and it can be compared with the written column as it stands.
  EXPECT_TRUE(col::array_equal(*column_of(projected, 1), *column_of(batches, 1)->slice(100, 200)));
}

// Columns chosen by name read the file's own columns in both layouts: in a
// 2.0 file lists and structs own columns, in a 2.1 file only the leaves do.
TEST(V21File, ColumnsByNameInBothLayouts) {
  // The nested columns and a packed struct, which owns one column in both.
  auto with_packed = [](col::RecordBatch b) {
    // Counts from the start of the batch, so both batches hold the same `pos` values: row 2 is (6,
    // -2) in each.
    std::vector<int32_t> x, y;
    for (int64_t r = 0; r < b.num_rows(); ++r) {
      x.push_back(int32_t(r * 3));
      y.push_back(int32_t(-r));
    }
    auto pos =
        col::StructArray::try_new({col::Field::make("x", col::DataType::int32(), false),
                                   col::Field::make("y", col::DataType::int32(), false)},
                                  {col::Int32Array::from_values(x), col::Int32Array::from_values(y)}, std::nullopt)
            .value();
    // Copies, so the inserts below leave the batch passed in as it was.
    auto fields = b.schema()->fields();
    auto columns = b.columns();
    // The metadata on the field is what marks the struct as packed. Field and column go in at the
    // same position, 1, because schema and columns are matched by index.
    fields.insert(fields.begin() + 1, col::Field::make("pos", pos->type(), true, {{"packed", "true"}}));
    columns.insert(columns.begin() + 1, pos);
    return col::RecordBatch::try_new(col::Schema::make(fields), columns).value();
  };
  // words, pos, meta, vector, id
  std::vector<col::RecordBatch> batches = {with_packed(nested_batch(0, 150, false)),
                                           with_packed(nested_batch(150, 150, false))};
  // One schema serves both versions; the batches have no null struct rows, so either version can
  // store them.
  auto schema = vd::schema::schema_from_arrow_schema(*batches[0].schema()).value();
  // A list of names to read and the written columns they must equal. Positions count after `pos`
  // was put in: words 0, pos 1, meta 2, vector 3, id 4. `meta.score` is checked against column 2
  // as a whole, since it is the struct's one child.
  struct Case {
    std::vector<std::string> names;
    std::vector<size_t> sources;  // written columns, in the order read
  };
  const std::vector<Case> cases = {
      {{"id"}, {4}},
      {{"id", "words"}, {4, 0}},
      {{"vector", "meta"}, {3, 2}},
      {{"meta.score", "words", "id"}, {2, 0, 4}},
      {{"pos", "id"}, {1, 4}},
      {{"words", "pos", "meta", "vector", "id"}, {0, 1, 2, 3, 4}},
  };
  for (auto version : {VexilFileVersion::V2_0, VexilFileVersion::V2_1}) {
    SCOPED_TRACE(::testing::Message() << "version " << int(version));
    // A new store for each version, so both files can use the same name.
    MemoryStore m;
    writer::FileWriterOptions o;
    o.file_version = version;
    o.encoder_cache_bytes = 8 * 1024;
    auto written = block_on(
        writer::write_file_from_batches(m.record(), os::Path::parse("n.vexil").value(), schema, batches, std::move(o)));
    ASSERT_TRUE(written.has_value()) << written.error().display();
    auto r = block_on(FileReader::try_open(m.open("n.vexil"), std::nullopt, {}, {})).value();
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}", fmt::join(c.names, ",")));
      // The version is needed because the same name stands for different column numbers: lists and
      // structs before `id` take up columns of their own in a 2.0 file and push its number up.
      auto p = reader::projection_from_column_names(*r->metadata()->file_schema, c.names, version);
      ASSERT_TRUE(p.has_value()) << p.error().display();
      // 220 rows from both batches, whose edge is at row 150. The slice below repeats these bounds
      // as start 40 and length 220.
      auto got = read(*r, RowRangeSelection::range(40, 260), 64, p.value());
      ASSERT_FALSE(got.empty());
      // Fatal, since the loop below indexes the columns read by position.
      ASSERT_EQ(size_t(got[0].num_columns()), c.sources.size());
      for (size_t k = 0; k < c.sources.size(); ++k) {
        EXPECT_TRUE(col::array_equal(*column_of(got, k), *column_of(batches, c.sources[k])->slice(40, 220))) << k;
      }
    }
  }
}

// Documents longer than a mini-block chunk take (a whole report in one
// row) go into full-zip pages and read back by ranges and indices.
TEST(V21File, WideTextRowsThroughALocalFile) {
  TempDir dir;
  auto [store, path] = vexil_io::object_store::object_store_from_path((dir.path() / "wide.vexil").string()).value();
  std::vector<std::optional<std::string>> text;
  for (int i = 0; i < 40; ++i) {
    // Whole sentences are added until the wanted size is reached, so rows 0, 4, 8 and so on have
    // at least 30,000 bytes and the rest at least 40.
    std::string t;
    while (t.size() < size_t(i % 4 == 0 ? 30000 : 40)) t += "Le rapport annuel présente les résultats. ";
    // Rows 4, 13, 22 and 31 are null. Row 4 would have been a long one, so a null also stands
    // among the wide values. The row number at the end makes each text different, which shows up
    // rows that were swapped.
    text.push_back(i % 9 == 4 ? std::nullopt : std::optional<std::string>(t + std::to_string(i)));
  }
  std::vector<col::RecordBatch> batches;
  // Two batches of 20 rows, each with an array of its own, put a batch edge inside the data.
  for (int first : {0, 20}) {
    std::vector<std::optional<std::string>> part(text.begin() + first, text.begin() + first + 20);
    auto a = col::StringArray::from(part);
    batches.push_back(
        col::RecordBatch::try_new(col::Schema::make({col::Field::make("text", a->type(), true)}), {a}).value());
  }
  auto schema = vd::schema::schema_from_arrow_schema(*batches[0].schema()).value();
  writer::FileWriterOptions o;
  o.file_version = VexilFileVersion::V2_1;
  o.encoder_cache_bytes = 64 * 1024;
  auto rows = block_on(writer::write_file_from_batches(store, path, schema, batches, std::move(o)));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  LocalFile f{store, path};
  auto r = f.open();
  ASSERT_EQ(r->num_rows(), 40u);
  auto whole = read(*r, RowRangeSelection::full(), 7, r->base_projection());
  EXPECT_TRUE(col::array_equal(*column_of(whole, 0), *column_of(batches, 0)));
  // Rows 15 to 26 cross the edge at 20 and mix the long rows 16, 20 and 24 with short ones and the
  // null row 22.
  auto part = read(*r, RowRangeSelection::range(15, 27), 5, r->base_projection());
  EXPECT_TRUE(col::array_equal(*column_of(part, 0), *column_of(batches, 0)->slice(15, 12)));
  // Long row 36, null row 4 twice, long row 0 and short row 21: out of order, and from both
  // batches.
  auto idx = col::UInt32Array::from_values({36, 4, 4, 0, 21});
  auto taken = read(*r, RowRangeSelection::indices(idx), 3, r->base_projection());
  auto want = vexil_core::from_arrow(col::take(*column_of(batches, 0), *idx)).value();
  EXPECT_TRUE(col::array_equal(*column_of(taken, 0), *want));
}

// Lists of packed rows and of booleans (neither has a full-zip form) with
// runs of empty and null lists longer than a mini-block chunk's levels can
// carry: written, and read back whole, by ranges and by indices.
TEST(V21File, SparseListsOfPackedRowsAndBooleansThroughALocalFile) {
  TempDir dir;
  auto [store, path] = vexil_io::object_store::object_store_from_path((dir.path() / "sparse.vexil").string()).value();
  const int32_t rows = 30000;
  std::vector<int32_t> offsets{0};
  col::BooleanBufferBuilder valid(rows);
  for (int32_t r = 0; r < rows; ++r) {
    // Three rows out of 30,000 have items: two neighbours, and one at the far end of a run of
    // 16,998 rows without any.
    const bool value_row = r == 12000 || r == 12001 || r == 29000;
    // Two items for each of the three rows makes six in all, the length of the child arrays below.
    // The offsets stay 0 up to row 12000, then become 2, 4 and, after row 29000, 6.
    offsets.push_back(offsets.back() + (value_row ? 2 : 0));
    // Rows without items are null when `r % 5` is 3 and empty otherwise, so both kinds alternate
    // through the long runs. None of the three value rows has that remainder now; naming them
    // first keeps them valid if they are moved.
    valid.append(value_row || r % 5 != 3);
  }
  // Shared by both list columns, as the offsets are, so they differ in their items alone.
  const col::NullBuffer nulls(valid.finish());
  auto row_type = col::Schema::make(
      {col::Field::make("a", col::DataType::int32(), false), col::Field::make("b", col::DataType::int16(), false)});
  auto packed_rows = col::StructArray::try_new(row_type->fields(),
                                               {col::Int32Array::from_values({1, -2, 3, -4, 5, -6}),
                                                col::Int16Array::from_values({10, 20, 30, 40, 50, 60})},
                                               std::nullopt)
                         .value();
  // The packed mark sits on the list's item field, not on the list itself.
  auto packed = col::ListArray::try_new(col::Field::make("item", packed_rows->type(), false, {{"packed", "true"}}),
                                        col::Buffer::from_vector(offsets), packed_rows, nulls)
                    .value();
  // Row 12000 holds true and false, row 12001 null and true, row 29000 false and true. The null is
  // one item inside a valid list, a third case beside null and empty lists.
  auto flags = col::ListArray::try_new(col::Field::make("item", col::DataType::boolean(), true),
                                       col::Buffer::from_vector(offsets),
                                       col::BooleanArray::from({true, false, std::nullopt, true, false, true}), nulls)
                   .value();
  auto schema_of = col::Schema::make(
      {col::Field::make("packed", packed->type(), true), col::Field::make("flags", flags->type(), true)});
  std::vector<col::RecordBatch> batches;
  batches.push_back(col::RecordBatch::try_new(schema_of, {packed, flags}).value());
  auto schema = vd::schema::schema_from_arrow_schema(*schema_of).value();
  writer::FileWriterOptions o;
  o.file_version = VexilFileVersion::V2_1;
  auto written = block_on(writer::write_file_from_batches(store, path, schema, batches, std::move(o)));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  LocalFile f{store, path};
  auto r = f.open();
  ASSERT_EQ(r->num_rows(), uint64_t(rows));
  // Two value rows out of order, the null row 3 between them, then row 12000 and the empty last
  // row 29999.
  auto idx = col::UInt32Array::from_values({29000, 3, 12001, 12000, 29999});
  for (size_t c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    auto whole = read(*r, RowRangeSelection::full(), 1024, r->base_projection());
    EXPECT_TRUE(col::array_equal(*column_of(whole, c), *column_of(batches, c)));
    // Starts ten rows before the first value row and ends after the last one, so the whole long
    // run lies inside the range and is crossed in steps of 700 rows.
    auto part = read(*r, RowRangeSelection::range(11990, 29010), 700, r->base_projection());
    EXPECT_TRUE(col::array_equal(*column_of(part, c), *column_of(batches, c)->slice(11990, 29010 - 11990)));
    auto taken = read(*r, RowRangeSelection::indices(idx), 2, r->base_projection());
    auto want = vexil_core::from_arrow(col::take(*column_of(batches, c), *idx)).value();
    EXPECT_TRUE(col::array_equal(*column_of(taken, c), *want));
  }
}

// Strings and binaries with 64-bit offsets: pages whose longest value has
// 256 bytes or more are written full-zip, each value behind its length;
// pages of short values with many distinct ones are mini-block chunks of
// variable-width values, without a page dictionary. Both read back whole,
// by ranges and by indices, nulls and empty values included.
TEST(V21File, LargeStringsAndBinariesThroughALocalFile) {
  using Values = std::vector<std::optional<std::string>>;
  Values long_values, short_values;
  for (int i = 0; i < 120; ++i) {
    std::string v;
    // Lengths from none to past what one mini-block chunk can hold.
    const size_t len = i % 10 == 0 ? 40000 : i % 7 == 2 ? 0 : size_t(3 + (i * 37) % 700);
    while (v.size() < len) v += "Les chiffres du trimestre " + std::to_string(i) + ". ";
    // Cuts to the exact length; the loop above made the text at least that long, so nothing is
    // padded. The text is plain ASCII, so the cut cannot split a character and the value stays
    // valid as a string.
    v.resize(len);
    // Null wins over any length: row 40 would have had 40,000 bytes and is null instead.
    long_values.push_back(i % 9 == 4 ? std::nullopt : std::optional<std::string>(v));
  }
  // The numbers are all different, because 7919 and 100003 have no common factor and 6000 is less
  // than 100003: row 1 is "mot 7919", row 14 wraps round to "mot 10863". Many distinct values are
  // what the check for a missing dictionary needs. Null is tested first, then empty.
  for (int i = 0; i < 6000; ++i)
    short_values.push_back(i % 9 == 4    ? std::nullopt
                           : i % 13 == 6 ? std::optional<std::string>("")
                                         : std::optional<std::string>("mot " + std::to_string(i * 7919 % 100003)));
  enum class Layout { SomeFullZip, MiniBlockWithoutDictionary };
  // Holds a reference to its values, so the vectors above must outlive the list of sets.
  struct ValueSet {
    const char* name;
    const Values& values;
    uint64_t cache_bytes;  // several pages
    Layout layout;
  };
  const std::vector<ValueSet> sets = {
      {"values of up to 40,000 bytes", long_values, 64 * 1024, Layout::SomeFullZip},
      {"short distinct values", short_values, 16 * 1024, Layout::MiniBlockWithoutDictionary},
  };
  struct Type {
    const char* name;
    std::function<col::ArrayRef(const Values&)> make;
  };
  const std::vector<Type> types = {
      {"large strings", [](const auto& v) -> col::ArrayRef { return col::LargeStringArray::from(v); }},
      {"large binaries", [](const auto& v) -> col::ArrayRef { return col::LargeBinaryArray::from(v); }},
  };
  for (const auto& set : sets) {
    for (const auto& type : types) {
      SCOPED_TRACE(::testing::Message() << set.name << " as " << type.name);
      // Both sets divide by three, 120 into 40s and 6000 into 2000s. With another size the rows
      // left over would not be written, and the row count below would fail.
      const uint32_t n = uint32_t(set.values.size()), third = n / 3;
      TempDir dir;
      auto [store, path] = vexil_io::object_store::object_store_from_path((dir.path() / "l.vexil").string()).value();
      std::vector<col::RecordBatch> batches;
      for (uint32_t first : {0u, third, 2 * third}) {
        Values part(set.values.begin() + first, set.values.begin() + first + third);
        auto a = type.make(part);
        // A second column that is not null, with the batch's first row number in all its rows. The
        // comparisons below use column 0.
        auto ids = col::Int32Array::from_values(std::vector<int32_t>(third, int32_t(first)));
        batches.push_back(col::RecordBatch::try_new(col::Schema::make({col::Field::make("texte", a->type(), true),
                                                                       col::Field::make("id", ids->type(), false)}),
                                                    {a, ids})
                              .value());
      }
      auto schema = vd::schema::schema_from_arrow_schema(*batches[0].schema()).value();
      writer::FileWriterOptions o;
      o.file_version = VexilFileVersion::V2_1;
      o.encoder_cache_bytes = set.cache_bytes;
      auto rows = block_on(writer::write_file_from_batches(store, path, schema, batches, std::move(o)));
      ASSERT_TRUE(rows.has_value()) << rows.error().display();
      LocalFile f{store, path};
      auto r = f.open();
      ASSERT_EQ(r->num_rows(), n);
      // Column 0 belongs to `texte`. The reference points into the metadata of `r`, which
      // therefore has to stay alive while the pages are looked at.
      const auto& pages = r->metadata()->column_infos.at(0)->page_infos;
      // With a single page the reads below would never cross from one page to another.
      ASSERT_GT(pages.size(), 1u);
      size_t full_zip = 0;
      for (const auto& page : pages) {
        const auto* layout = page.encoding.as_structural();
        ASSERT_NE(layout, nullptr);
        // Adds 1 for a full-zip page and 0 for another. For the long values one such page is
        // enough, since the layout follows from the values that fall into each page.
        full_zip += std::holds_alternative<::pb::vexil::encodings::FullZipLayout>(layout->layout);
        const auto* mini = std::get_if<::pb::vexil::encodings::MiniBlockLayout>(&layout->layout);
        // For the short values each page is held to the layout: one page in another form, or one
        // with a dictionary, fails the test.
        if (set.layout == Layout::MiniBlockWithoutDictionary) {
          ASSERT_NE(mini, nullptr);
          EXPECT_FALSE(mini->dictionary.has_value());
        }
      }
      if (set.layout == Layout::SomeFullZip) EXPECT_GT(full_zip, 0u);
      const auto want = column_of(batches, 0);
      auto whole = read(*r, RowRangeSelection::full(), 7, r->base_projection());
      // The type is compared on its own, so a column that came back with another offset width is
      // reported as such.
      EXPECT_EQ(column_of(whole, 0)->type(), want->type());
      EXPECT_TRUE(col::array_equal(*column_of(whole, 0), *want));
      // Crosses both batch edges: rows 35 to 92 with edges at 40 and 80 for the long values, rows
      // 1995 to 5972 with edges at 2000 and 4000 for the short ones.
      const uint32_t from = third - 5, to = n - 27;
      auto part = read(*r, RowRangeSelection::range(from, to), 11, r->base_projection());
      EXPECT_TRUE(col::array_equal(*column_of(part, 0), *want->slice(from, to - from)));
      // For the long values these are rows 110, 4, 4, 0, 50, 119 and 13: three of 40,000 bytes,
      // one of 206, and the nulls 4 (twice) and 13.
      auto idx = col::UInt32Array::from_values({n - 10, 4, 4, 0, third + 10, n - 1, 13});
      auto taken = read(*r, RowRangeSelection::indices(idx), 3, r->base_projection());
      EXPECT_TRUE(col::array_equal(*column_of(taken, 0), *vexil_core::from_arrow(col::take(*want, *idx)).value()));
    }
  }
}

// Vectors that only 2.0 files store: a 2.0 file keeps them and reads them
// back whole and by a range; a 2.1 write is refused as not supported, naming
// what it cannot store, rather than written without their nulls or in a form
// no reader takes. 2.1 pages keep the nulls of whole vectors only, and one
// level of fixed-size list per value.
TEST(V21File, VectorsOnly20FilesStoreInBothVersions) {
  // `items` must hold `dim` * `rows` values; `rows` itself is used for the null mask alone. With
  // `nulls`, vectors 4, 9, 14 and so on are null.
  auto vectors_of = [](int32_t dim, int32_t rows, col::ArrayRef items, bool nulls) -> col::ArrayRef {
    return col::FixedSizeListArray::try_new(col::Field::make("item", items->type(), true), dim, items,
                                            nulls ? std::optional(every(size_t(rows), 5)) : std::nullopt)
        .value();
  };
  std::vector<std::optional<float>> some_null;
  // 64 floats make 16 vectors of 4. Items 2, 7, 12 and so on are null, so nulls fall inside
  // vectors that are themselves valid.
  for (int i = 0; i < 64; ++i) some_null.push_back(i % 5 == 2 ? std::nullopt : std::optional<float>(float(i) / 2));
  std::vector<float> floats;
  for (int i = 0; i < 40 * 3 * 4; ++i) floats.push_back(float(i) / 4);
  // Grids of 3 vectors of 4 floats, some grids null, with or without null
  // vectors inside.
  auto grids = [&](bool null_vectors) {
    // 120 vectors of 4 floats use up the 480 above and make 40 grids of 3. Null vector 4 lies in
    // grid 1, which is valid, so its null is not hidden by the grid's own; grids 6, 13, 20 and so
    // on are null.
    auto vectors = vectors_of(4, 120, col::Float32Array::from_values(floats), null_vectors);
    return col::FixedSizeListArray::try_new(col::Field::make("item", vectors->type(), true), 3, vectors, every(40, 7))
        .value();
  };
  // One column and a part of the message that must refuse it. Null vectors inside a grid are the
  // null items of the outer list, so the third case expects the wording of the first and not the
  // one about nesting.
  struct Case {
    const char* name;
    col::ArrayRef column;
    const char* refusal;  // of a 2.1 write
  };
  const Case cases[] = {
      {"vectors with null items", vectors_of(4, 16, col::Float32Array::from(some_null), true),
       "the fixed-size list column `embedding` has null items"},
      {"vectors of whole vectors", grids(false), "Nested fixed-size lists in full-zip pages"},
      {"vectors of null vectors", grids(true), "the fixed-size list column `embedding` has null items"},
  };
  TempDir dir;
  // Numbers the files, 0 to 5 for three cases in two versions, so that they do not share a name in
  // the one directory.
  int file = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = col::RecordBatch::try_new(col::Schema::make({col::Field::make("embedding", c.column->type(), true)}),
                                           {c.column})
                     .value();
    auto schema = vd::schema::schema_from_arrow_schema(*batch.schema()).value();
    for (auto v : {VexilFileVersion::V2_0, VexilFileVersion::V2_1}) {
      SCOPED_TRACE(v == VexilFileVersion::V2_0 ? "2.0" : "2.1");
      auto [store, path] =
          vexil_io::object_store::object_store_from_path((dir.path() / (std::to_string(file++) + ".vexil")).string())
              .value();
      writer::FileWriterOptions o;
      o.file_version = v;
      auto written = block_on(writer::write_file_from_batches(store, path, schema, {batch}, std::move(o)));
      // The refusal has to come as an error value with the right kind and wording. There is then
      // nothing to read, so the loop goes on to the next version.
      if (v == VexilFileVersion::V2_1) {
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind(), vexil_core::ErrorKind::NotSupported) << written.error().display();
        EXPECT_NE(written.error().display().find(c.refusal), std::string::npos) << written.error().display();
        continue;
      }
      ASSERT_TRUE(written.has_value()) << written.error().display();
      LocalFile f{store, path};
      auto r = f.open();
      auto whole = read(*r, RowRangeSelection::full(), 6, r->base_projection());
      EXPECT_TRUE(col::array_equal(*column_of(whole, 0), *c.column)) << column_of(whole, 0)->to_string();
      const uint32_t n = uint32_t(c.column->len());
      // Leaves out 5 rows at the start and 7 at the end, hence `n - 12` below: 4 of 16 vectors, 28
      // of 40 grids. A column of 12 rows or fewer would make the range empty or wrap the unsigned
      // sum.
      auto part = read(*r, RowRangeSelection::range(5, n - 7), 4, r->base_projection());
      EXPECT_TRUE(col::array_equal(*column_of(part, 0), *c.column->slice(5, n - 12)))
          << column_of(part, 0)->to_string();
    }
  }
}

// Strings and binaries with 64-bit offsets holding few distinct values,
// alone, inside a list and inside a struct, with and without nulls, in
// files of both versions: read back whole, by a range and by indices. In a
// 2.1 file every page of them keeps its values in a page dictionary.
TEST(V21File, LargeStringsAndBinariesOfFewValuesInBothVersions) {
  using Values = std::vector<std::optional<std::string>>;
  auto few = [](int64_t n, bool nulls, size_t long_len) {
    // A `long_len` other than 0 replaces the third word by a run of that many letters, so there
    // are three distinct values either way.
    const std::vector<std::string> words = {"oui", "non", long_len ? std::string(long_len, 'x') : "peut-être"};
    Values out;
    // The `i / 3` term shifts the order after each three rows, so the words do not simply repeat
    // by threes: without nulls the picks start 0, 2, 1, 1, 0, 2. With nulls, rows 3, 10, 17 and so
    // on are null.
    for (int64_t i = 0; i < n; ++i)
      out.push_back(nulls && i % 7 == 3 ? std::nullopt : std::optional<std::string>(words[size_t(i * 5 + i / 3) % 3]));
    return out;
  };
  using Leaf = std::function<col::ArrayRef(const Values&)>;
  const std::vector<std::pair<const char*, Leaf>> leaves = {
      {"LargeUtf8", [](const Values& v) -> col::ArrayRef { return col::LargeStringArray::from(v); }},
      {"LargeBinary", [](const Values& v) -> col::ArrayRef { return col::LargeBinaryArray::from(v); }},
  };
  // Builds a column of `n` rows around a leaf type. `nulls` reaches the values and the lists;
  // `struct_nulls` is looked at by the struct shape alone, and counts there only together with
  // `nulls`.
  struct Shape {
    const char* name;
    std::function<col::ArrayRef(int64_t n, bool nulls, bool struct_nulls, const Leaf&)> make;
  };
  const std::vector<Shape> shapes = {
      {"flat", [&](int64_t n, bool nulls, bool, const Leaf& leaf) { return leaf(few(n, nulls, 0)); }},
      {"values of 300 bytes", [&](int64_t n, bool nulls, bool, const Leaf& leaf) { return leaf(few(n, nulls, 300)); }},
      {"list",
       [&](int64_t n, bool nulls, bool, const Leaf& leaf) -> col::ArrayRef {
         // Rows of 0 to 3 items, some lists null.
         std::vector<int32_t> offsets{0};
         // Four rows add 0 + 1 + 2 + 3 = 6 items, so 2500 rows need 3750 leaf values. A null list
         // may still span items: row 9 is null with one item, and the comparison has to hold in
         // spite of it.
         for (int64_t r = 0; r < n; ++r) offsets.push_back(offsets.back() + int32_t(r % 4));
         auto items = leaf(few(offsets.back(), nulls, 0));
         return col::ListArray::try_new(col::Field::make("item", items->type(), true),
                                        col::Buffer::from_vector(offsets), items,
                                        nulls ? std::optional(every(size_t(n), 5)) : std::nullopt)
             .value();
       }},
      {"struct",
       [&](int64_t n, bool nulls, bool struct_nulls, const Leaf& leaf) -> col::ArrayRef {
         auto child = leaf(few(n, nulls, 0));
         return col::StructArray::try_new({col::Field::make("valeur", child->type(), true)}, {child},
                                          nulls && struct_nulls ? std::optional(every(size_t(n), 11)) : std::nullopt)
             .value();
       }},
  };
  for (auto version : {VexilFileVersion::V2_0, VexilFileVersion::V2_1}) {
    // Also passed as `struct_nulls` below, so a 2.0 file is never given null struct rows.
    const bool v21 = version == VexilFileVersion::V2_1;
    for (const auto& shape : shapes) {
      for (const auto& [leaf_name, leaf] : leaves) {
        for (bool nulls : {false, true}) {
          SCOPED_TRACE(::testing::Message() << "version " << int(version) << ", " << shape.name << " of " << leaf_name
                                            << (nulls ? ", with nulls" : ""));
          // 10,000 rows in four batches; 2.0 files hold no null struct rows.
          std::vector<col::RecordBatch> batches;
          for (int64_t first = 0; first < 10000; first += 2500) {
            // `few` counts from 0 each time, so the four batches hold the same values; the `id`
            // column tells them apart.
            auto a = shape.make(2500, nulls, v21, leaf);
            auto ids = col::Int64Array::from_values(std::vector<int64_t>(2500, first));
            batches.push_back(col::RecordBatch::try_new(col::Schema::make({col::Field::make("v", a->type(), true),
                                                                           col::Field::make("id", ids->type(), false)}),
                                                        {a, ids})
                                  .value());
          }
          auto schema = vd::schema::schema_from_arrow_schema(*batches[0].schema()).value();
          MemoryStore m;
          writer::FileWriterOptions o;
          o.file_version = version;
          auto rows = block_on(writer::write_file_from_batches(m.record(), os::Path::parse("f.vexil").value(), schema,
                                                               batches, std::move(o)));
          ASSERT_TRUE(rows.has_value()) << rows.error().display();
          auto r = block_on(FileReader::try_open(m.open("f.vexil"), std::nullopt, {}, {}));
          ASSERT_TRUE(r.has_value()) << r.error().display();
          // In a 2.1 file column 0 is the leaf for the list and struct shapes too, since only
          // leaves own columns there, so its pages are the ones that hold the texts.
          const auto& pages = r.value()->metadata()->column_infos.at(0)->page_infos;
          ASSERT_FALSE(pages.empty());
          if (v21) {
            for (const auto& page : pages) {
              const auto* layout = page.encoding.as_structural();
              ASSERT_NE(layout, nullptr);
              const auto* mini = std::get_if<::pb::vexil::encodings::MiniBlockLayout>(&layout->layout);
              // Holds for the values of 300 bytes as well: with few distinct values the dictionary
              // is used where the length alone would lead to full-zip pages.
              ASSERT_NE(mini, nullptr);
              EXPECT_TRUE(mini->dictionary.has_value());
            }
          }
          const auto want = column_of(batches, 0);
          const auto& p = r.value()->base_projection();
          auto whole = read(*r.value(), RowRangeSelection::full(), 1024, p);
          ASSERT_FALSE(whole.empty());
          EXPECT_EQ(column_of(whole, 0)->type(), want->type());
          EXPECT_TRUE(col::array_equal(*column_of(whole, 0), *want));
          // 4921 rows that start 100 before the edge at 2500 and run past the one at 5000.
          auto part = read(*r.value(), RowRangeSelection::range(2400, 7321), 1000, p);
          ASSERT_FALSE(part.empty());
          EXPECT_TRUE(col::array_equal(*column_of(part, 0), *want->slice(2400, 4921)));
          // The last row, row 3 twice (a null value in the flat shapes with nulls), the first row,
          // the first row of the second batch and two more, out of order.
          auto idx = col::UInt32Array::from_values({9999, 3, 3, 0, 2500, 7777, 12});
          auto taken = read(*r.value(), RowRangeSelection::indices(idx), 4, p);
          ASSERT_FALSE(taken.empty());
          EXPECT_TRUE(
              col::array_equal(*column_of(taken, 0), *vexil_core::from_arrow(col::take(*want, *idx)).value()));
        }
      }
    }
  }
}

// Readers of one file's metadata share the set-up of its 2.1 columns: the
// first read reads every page's metadata, later reads of any reader of it
// read the rows they need and nothing more.
TEST(V21File, LaterReadsOfAFileReadNoPageMetadata) {
  TempDir dir;
  auto [store, path] = vexil_io::object_store::object_store_from_path((dir.path() / "k.vexil").string()).value();
  std::vector<col::RecordBatch> batches;
  // Ten batches of 200 rows, so the two places read below lie in batches far apart.
  for (int64_t first = 0; first < 2000; first += 200) batches.push_back(nested_batch(first, 200));
  auto schema = vd::schema::schema_from_arrow_schema(*batches[0].schema()).value();
  writer::FileWriterOptions o;
  o.file_version = VexilFileVersion::V2_1;
  o.encoder_cache_bytes = 4 * 1024;  // many pages a column
  ASSERT_TRUE(block_on(writer::write_file_from_batches(store, path, schema, batches, std::move(o))).has_value());
  LocalFile f{store, path};
  // No rows are read through this reader. It lends its metadata to the others, and a read here
  // would do the set-up that the first measured read has to pay for.
  auto opened = f.open();
  ASSERT_GT(opened->metadata()->column_infos.at(0)->page_infos.size(), 4u);
  // Opened as binary so that no byte is translated on the way in: page offsets must match the file
  // exactly. The extra parentheses below keep the declaration from being parsed as a function.
  std::ifstream in(dir.path() / "k.vexil", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto image = pv::Bytes::from_vector(std::move(bytes));
  const auto want = col::concat_batches(batches[0].schema(), batches).value();
  // Each read through a reader of its own over the same metadata.
  auto read_rows = [&](uint64_t start, uint64_t end) {
    // A new request counter for each call, over the same bytes, so the number returned belongs to
    // this read alone.
    auto io = vexil_encoding::io::InMemoryEncodingsIo::make(image);
    auto sched = vexil_io::scheduler::scan_scheduler_new(std::make_shared<const vexil_io::ObjectStore>(store), 1 << 26);
    auto file = block_on(vexil_io::scheduler::scan_scheduler_open_file(sched, path, 0)).value();
    // All the readers get the same metadata object from `opened`; the scheduler, file and `io` are
    // new each time, so what one read saves the next can come through the metadata alone.
    auto r = FileReader::open_from_metadata_with_io(std::move(file), io, std::nullopt, {}, {}, opened->metadata());
    EXPECT_TRUE(r.has_value()) << r.error().display();
    auto got = read(*r.value(), RowRangeSelection::range(start, end), 64, r.value()->base_projection());
    // `at(0)` throws when nothing was read, so an empty result cannot pass for an equal one.
    auto one = col::concat_batches(got.at(0).schema(), got).value();
    for (size_t c = 0; c < size_t(want.num_columns()); ++c)
      EXPECT_TRUE(col::array_equal(*one.column(c), *want.column(c)->slice(int64_t(start), int64_t(end - start))));
    return io->num_requests();
  };
  // The order of the three calls matters: this one has to be the first read over the metadata, as
  // it is the one that does the set-up.
  const size_t first = read_rows(1210, 1220);
  const size_t again = read_rows(1210, 1220);
  // Rows in the first batch, which no earlier call asked for. Fewer requests here show that the
  // set-up covers whole columns and not just the pages the first read touched.
  const size_t elsewhere = read_rows(5, 15);
  EXPECT_LT(again, first);
  EXPECT_LT(elsewhere, first);
  // Both reads ask for the same rows, so the difference is the set-up, and it must come to at
  // least one request for each page of the first column.
  EXPECT_GE(first - again, opened->metadata()->column_infos.at(0)->page_infos.size());
}

}  // namespace
}  // namespace vexil_file::v2::testing
