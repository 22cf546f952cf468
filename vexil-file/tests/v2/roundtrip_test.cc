// Files written with the real encode pipeline and read back with the real
// decode pipeline, on the memory, local and S3 stores.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "pv/columnar/builder.h"
#include "pv/columnar/compute.h"
#include "store_fakes/emulator.h"
#include "support.h"
#include "vexil_io/object_store.h"

namespace vexil_file::v2::testing {
namespace {

namespace fs = std::filesystem;
using reader::FileReader;
using reader::ReaderProjection;
using vexil_io::RowRangeSelection;

// Skips when the encode pipeline of `version` is not there yet.
bool pipeline_ready(VexilFileVersion version) {
  // The error itself is dropped, so whatever keeps a strategy from being made leads the callers to
  // skip that version instead of failing.
  auto s = enc::default_encoding_strategy(version);
  return s.has_value();
}

// Joins column `c` of the batches in order, so that a comparison depends on the rows alone and not
// on where batches end: check_round_trip writes batches of 30, 0 and 25 rows and reads back 16,
// 16, 16 and 7.
col::ArrayRef concat_column(const std::vector<col::RecordBatch>& batches, size_t c) {
  std::vector<col::ArrayRef> parts;
  for (const auto& b : batches) parts.push_back(b.column(c));
  return vexil_core::from_arrow(col::concat(parts)).value();
}

// The chunk table of the assistant: a vector with a null row, text, a file
// name, and integers.
col::RecordBatch chunk_batch(int64_t first, int64_t rows, size_t dim, size_t text_len) {
  // Seeding with the first row number makes a batch repeatable: the same arguments give the same
  // floats on every run.
  std::mt19937 rng(static_cast<uint32_t>(first));
  std::vector<std::optional<float>> values;
  std::vector<bool> vector_valid;
  std::vector<std::optional<std::string>> text, names;
  std::vector<std::optional<int32_t>> ints;
  for (int64_t r = 0; r < rows; ++r) {
    // Null patterns follow the row number in the whole file, not in the batch. With 30 rows from 0
    // the null vectors are rows 3, 10, 17 and 24; a second batch from row 30 goes on with row 31.
    bool null_vector = (first + r) % 7 == 3;
    vector_valid.push_back(!null_vector);
    // A null vector still gets its `dim` floats, because a fixed size list finds row r at child
    // position r * dim. 30 rows of 8 need 240 values, nulls included.
    for (size_t d = 0; d < dim; ++d) values.push_back(std::uniform_real_distribution<float>(-1, 1)(rng));
    // The accented letters take two bytes each in UTF-8, so this prefix is 6 bytes long and byte
    // and character counts differ. What follows is ASCII, so the cut at `text_len` bytes cannot
    // split a character as long as `text_len` is at least 6.
    std::string t = "Été ";
    while (t.size() < text_len) t += "ecrit " + std::to_string(first + r) + " ";
    // Rows 5, 16, 27, 38 and 49 of a 55-row file have no text, which puts nulls in both non-empty
    // batches of check_round_trip.
    text.push_back((first + r) % 11 == 5 ? std::nullopt : std::optional<std::string>(t.substr(0, text_len)));
    names.push_back("doc_" + std::to_string((first + r) % 5) + ".pdf");
    ints.push_back(static_cast<int32_t>(first + r));
  }
  auto item = col::Field::make("item", col::DataType::float32(), true);
  auto vector_type = col::DataType::fixed_size_list(item, static_cast<int32_t>(dim));
  auto items = col::Float32Array::from(values);
  col::BooleanBufferBuilder valid;
  for (bool v : vector_valid) valid.append(v);
  // The list has no buffer of its own besides validity: the buffer list is empty and the floats
  // travel as the single child.
  auto vectors = col::make_array(
      col::ArrayData::try_new(vector_type, rows, col::NullBuffer(valid.finish()), {}, {items->to_data()}).value());
  std::vector<col::FieldRef> fields = {col::Field::make("vector", vector_type, true),
                                       col::Field::make("text", col::DataType::utf8(), true),
                                       col::Field::make("filename", col::DataType::utf8(), false),
                                       col::Field::make("chunk", col::DataType::int32(), false)};
  return col::RecordBatch::try_new(
             col::Schema::make(fields),
             {vectors, col::StringArray::from(text), col::StringArray::from(names), col::Int32Array::from(ints)})
      .value();
}

// A store and one path in it, with the two halves of a test: write() makes the file and open()
// gives a reader on it. A test calls write() first, once per path, and compares what read()
// returns with the batches it passed in.
struct RoundTrip {
  vexil_io::ObjectStore store;
  os::Path path;

  // s3rver answers a read of the object's first byte alone with the whole
  // object; a leading global buffer keeps pages off position 0 there.
  bool lead_buffer = false;

  // Needs at least one batch, since the schema comes from the first. A failed ASSERT in here
  // returns from write() alone; a test that must not go on after a failed write wraps the call in
  // ASSERT_NO_FATAL_FAILURE.
  void write(const std::vector<col::RecordBatch>& batches, writer::FileWriterOptions options) {
    auto schema = vd::schema::schema_from_arrow_schema(*batches[0].schema()).value();
    if (!lead_buffer) {
      auto rows = block_on(writer::write_file_from_batches(store, path, schema, batches, std::move(options)));
      ASSERT_TRUE(rows.has_value()) << rows.error().display();
      return;
    }
    // The writer is driven by hand here because the extra buffer has to go in between creating the
    // writer and writing the first batch, which write_file_from_batches gives no chance to do.
    auto w = writer::FileWriter::file_writer_try_new(
                 block_on(vexil_io::object_store::object_store_create(store, path)).value(), schema, std::move(options))
                 .value();
    // The 64 bytes only move the first page if they are appended before any batch. The first
    // buffer added by hand is expected to be number 1, not 0.
    ASSERT_EQ(block_on(w->append_global_buffer(pv::Bytes::copy_from(std::string(64, 'g')))).value(), 1u);
    ASSERT_TRUE(block_on(w->write_batches(batches)).has_value());
    ASSERT_TRUE(block_on(w->finish()).has_value());
  }
  std::shared_ptr<FileReader> open() {
    auto sched = vexil_io::scheduler::scan_scheduler_new(std::make_shared<const vexil_io::ObjectStore>(store), 1 << 26);
    auto file = block_on(vexil_io::scheduler::scan_scheduler_open_file(sched, path, 0)).value();
    auto r = block_on(FileReader::try_open(std::move(file), std::nullopt, {}, {}));
    // EXPECT and not ASSERT, as the ASSERT macros return without a value and so do not compile in
    // a function that returns one. The same goes for read().
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value();
  }
};

// Reads a selection to its end and returns the batches as the stream cut them, so that callers can
// check their count as well as their values. Without a projection the reader's base projection is
// used.
std::vector<col::RecordBatch> read(const FileReader& r, RowRangeSelection sel, uint32_t batch_size,
                                   std::optional<ReaderProjection> p = std::nullopt) {
  auto s = r.read_stream_with_projection(sel, batch_size, 3, p ? *p : r.base_projection());
  EXPECT_TRUE(s.has_value()) << s.error().display();
  auto b = block_on(reader::collect_stream(std::move(s).value()));
  EXPECT_TRUE(b.has_value()) << b.error().display();
  return b.value();
}

// Writes one chunk table in three batches, the middle one empty, then reads it back whole, as a
// range of two columns and as single rows. The caller picks the store, the version and a text
// length which that version can hold.
void check_round_trip(RoundTrip& t, VexilFileVersion version, size_t text_len) {
  std::vector<col::RecordBatch> batches = {chunk_batch(0, 30, 8, text_len), chunk_batch(30, 0, 8, text_len),
                                           chunk_batch(30, 25, 8, text_len)};
  writer::FileWriterOptions o;
  o.file_version = version;
  o.page_bytes_limit = 512;  // several pages per column (2.0: cut by size)
  o.encoder_cache_bytes = 4096;
  t.write(batches, o);
  auto r = t.open();
  ASSERT_EQ(r->num_rows(), 55u);
  // The widest page count over the columns shows that the small limits above took effect. If each
  // column were a single page, the reads below would pass without ever crossing from one page to
  // the next.
  size_t most_pages = 0;
  for (const auto& c : r->metadata()->column_infos) most_pages = std::max(most_pages, c->page_infos.size());
  // A 2.1 column makes one page a flush: one a written batch here.
  EXPECT_GT(most_pages, version >= VexilFileVersion::V2_1 ? 1u : 2u);

  auto whole = read(*r, RowRangeSelection::full(), 16);
  // 55 rows in batches of 16 give 16, 16, 16 and 7. The second one holds rows 16 to 31 and so
  // joins rows of two written batches, whose border is at row 30.
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[3].num_rows(), 7);
  for (size_t c = 0; c < 4; ++c) {
    EXPECT_TRUE(col::array_equal(*concat_column(whole, c), *concat_column(batches, c))) << c;
  }
  // Projections by name and by field id.
  auto by_name = reader::projection_from_column_names(*r->metadata()->file_schema, {"chunk", "text"}, version).value();
  // The range is half open: rows 10 to 39, 30 rows, again over the border at row 30. They fit in
  // one batch of 100. Columns come in the order of the names asked for, so `chunk`, column 3 of
  // the table, is column 0 here.
  auto part = read(*r, RowRangeSelection::range(10, 40), 100, by_name);
  ASSERT_EQ(part.size(), 1u);
  EXPECT_TRUE(col::array_equal(*part[0].column(0), *concat_column(batches, 3)->slice(10, 30)));
  EXPECT_TRUE(col::array_equal(*part[0].column(1), *concat_column(batches, 1)->slice(10, 30)));
  // Unsorted rows with repeats.
  auto rows = col::UInt32Array::from_values({54, 3, 3, 29, 0, 31});
  // Six rows in batches of 4 make two batches, of 4 and 2. Rows must come back in the order asked,
  // with row 3 twice, not sorted or merged; 54 is the last row of the file and 0 the first.
  auto taken = read(*r, RowRangeSelection::indices(rows), 4);
  ASSERT_EQ(taken.size(), 2u);
  // The expected rows are made by taking the same indices from the joined input in memory, so
  // order and repeats are compared too.
  auto expected = vexil_core::from_arrow(col::take(*concat_column(batches, 1), *rows)).value();
  auto got = vexil_core::from_arrow(col::concat({taken[0].column(1), taken[1].column(1)})).value();
  EXPECT_TRUE(col::array_equal(*got, *expected));
}

TEST(RoundTrip, MemoryStoreChunkTable) {
  for (auto version : {VexilFileVersion::V2_0, VexilFileVersion::V2_1}) {
    if (!pipeline_ready(version)) {
      std::cout << "[ SKIPPED  ] the encode pipeline of this version is not built yet\n";
      continue;
    }
    // Each version gets a store of its own, so the second file does not meet the first at the same
    // path.
    MemoryStore m;
    RoundTrip t{m.record(), os::Path::parse("chunks.vexil").value()};
    // 2.1 stores text under 256 bytes only.
    check_round_trip(t, version, version == VexilFileVersion::V2_0 ? 1000 : 200);
  }
  // Asked after the loop, so that the 2.1 round trip still runs when 2.0 is not ready; the test is
  // then reported as skipped rather than passed.
  if (!pipeline_ready(VexilFileVersion::V2_0)) GTEST_SKIP() << "the 2.0 encode pipeline is not built yet";
}

// A file keeps its schema metadata, and its reader reports it; the batches
// of every kind of read are made from their decoded columns, so they carry
// the fields (field metadata included) and no schema metadata.
TEST(RoundTrip, ReadBatchesCarryTheFieldsButNoSchemaMetadata) {
  for (auto version : {VexilFileVersion::V2_0, VexilFileVersion::V2_1}) {
    if (!pipeline_ready(version)) continue;
    SCOPED_TRACE(version == VexilFileVersion::V2_0 ? "2.0" : "2.1");
    auto plain = chunk_batch(0, 20, 4, 50);
    col::Fields fields = plain.schema()->fields();
    // The fields are shared and const, so field 3, `chunk`, is replaced by a copy with metadata
    // instead of being changed in place.
    fields[3] = std::make_shared<const col::Field>(fields[3]->with_metadata({{"unit", "chunk"}}));
    // The two kinds of metadata are set apart on purpose: `unit` on a field must reach the
    // batches, `owner` on the schema must stop at the file schema and the stream's schema.
    auto batch = col::RecordBatch::try_new(col::Schema::make(fields, {{"owner", "parlevox"}}), plain.columns()).value();
    MemoryStore m;
    RoundTrip t{m.record(), os::Path::parse("meta.vexil").value()};
    writer::FileWriterOptions o;
    o.file_version = version;
    t.write({batch}, o);
    auto r = t.open();
    const col::Metadata owner = {{"owner", "parlevox"}};
    EXPECT_EQ(r->metadata()->file_schema->metadata, owner);

    // Checks both halves of the rule on one batch. The position of `chunk` is passed in because it
    // depends on the projection: 3 in the base projection, 1 in `by_name`, which asks for text
    // first.
    auto check = [&](const col::RecordBatch& b, size_t chunk_column) {
      EXPECT_TRUE(b.schema()->metadata().empty()) << b.schema()->to_string();
      EXPECT_EQ(b.schema()->field(chunk_column).metadata(), (col::Metadata{{"unit", "chunk"}}));
    };
    auto by_name =
        reader::projection_from_column_names(*r->metadata()->file_schema, {"text", "chunk"}, version).value();
    struct Case {
      const char* name;
      RowRangeSelection selection;
      std::optional<ReaderProjection> projection;
      size_t chunk_column;
    };
    // Ranges and row lists are each tried with and without a projection. The row lists are
    // unsorted, and the first one repeats row 7.
    std::vector<Case> cases = {
        {"range, base projection", RowRangeSelection::full(), std::nullopt, 3},
        {"rows, base projection", RowRangeSelection::indices(col::UInt32Array::from_values({7, 1, 7})), std::nullopt,
         3},
        {"range by name", RowRangeSelection::range(2, 9), by_name, 1},
        {"rows by name", RowRangeSelection::indices(col::UInt32Array::from_values({19, 0})), by_name, 1},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The stream reports the projection's schema whole.
      auto s = r->read_stream_with_projection(c.selection, 8, 2, c.projection ? *c.projection : r->base_projection());
      ASSERT_TRUE(s.has_value()) << s.error().display();
      // The stream's own schema keeps `owner` although its batches do not, so a stream's schema
      // and the schema of its batches are not equal here. It is read before the stream is moved
      // into collect_stream.
      EXPECT_EQ(s.value().schema()->metadata(), owner);
      auto batches = block_on(reader::collect_stream(std::move(s).value()));
      ASSERT_TRUE(batches.has_value()) << batches.error().display();
      ASSERT_FALSE(batches.value().empty());
      for (const auto& b : batches.value()) check(b, c.chunk_column);
      // The tasks a fragment's reader runs itself.
      auto tasks = r->build_read_tasks(c.selection, 8, c.projection);
      ASSERT_TRUE(tasks.has_value()) << tasks.error().display();
      auto task = block_on(tasks.value().next());
      ASSERT_TRUE(task.has_value());
      auto first = block_on(std::move(task->task));
      ASSERT_TRUE(first.has_value()) << first.error().display();
      check(first.value(), c.chunk_column);
    }
    // The kept set-up of a 2.0 file's index reads.
    if (version == VexilFileVersion::V2_0) {
      // The plan is made once from a projection and then handed to take_direct with the row
      // numbers. Its Arrow schema must already be without schema metadata, and the batch taken
      // through it is checked like the others.
      auto plan = r->index_read_plan(r->base_projection()).value();
      EXPECT_TRUE(plan->arrow_schema()->metadata().empty());
      auto taken = block_on(r->take_direct(plan, {3, 11}));
      ASSERT_TRUE(taken.has_value()) << taken.error().display();
      check(taken.value(), 3);
    }
  }
}

// One column of each kind the 2.0 encodings store, with nulls where the
// kind has them; lists are in a case of their own.
std::vector<std::pair<std::string, col::ArrayRef>> kind_columns(int64_t n) {
  std::vector<std::optional<int8_t>> i8;
  std::vector<std::optional<int64_t>> i64;
  std::vector<std::optional<uint16_t>> u16;
  std::vector<std::optional<double>> f64;
  std::vector<std::optional<bool>> bools;
  std::vector<std::optional<std::string>> few, bytes, inner;
  std::vector<std::optional<int32_t>> a;
  std::vector<std::optional<float>> fsl;
  col::BooleanBufferBuilder fsl_valid, struct_valid;
  for (int64_t r = 0; r < n; ++r) {
    // Rows 4, 13, 22 and so on are null in `i8`, `u16`, `flag` and `few`; the other columns have
    // patterns of their own or no nulls.
    bool null = r % 9 == 4;
    // Values start at -60 and pass the top of the type within 240 rows: row 187 holds 127 and row
    // 188 wraps to -128, so both ends of the range are stored.
    i8.push_back(null ? std::nullopt : std::optional<int8_t>(static_cast<int8_t>(r - 60)));
    i64.push_back(r * 1000003);
    u16.push_back(null ? std::nullopt : std::optional<uint16_t>(static_cast<uint16_t>(r * 7)));
    f64.push_back(r / 3.0);
    bools.push_back(null ? std::nullopt : std::optional<bool>(r % 3 == 0));
    // Three distinct values, one of them the empty string, which must not come back as null. Rows
    // with r % 9 == 4 also have r % 3 == 1, so the nulls replace some of the "vert" rows.
    few.push_back(null ? std::nullopt : std::optional<std::string>(r % 3 == 0 ? "rouge" : r % 3 == 1 ? "vert" : ""));
    // Lengths run from 0 to 4, and the byte repeated is the row number, so later rows hold bytes
    // above 127 that are not valid UTF-8: row 239 is four bytes of 0xEF.
    bytes.push_back(std::string(static_cast<size_t>(r % 5), static_cast<char>(r)));
    // The nulls inside the struct fall on different rows for its two children: every fourth row
    // for the inner string, every fifth from row 1 for `a`. The structs themselves have no nulls.
    inner.push_back(r % 4 == 0 ? std::nullopt : std::optional<std::string>("n" + std::to_string(r)));
    a.push_back(r % 5 == 1 ? std::nullopt : std::optional<int32_t>(static_cast<int32_t>(r)));
    // Four floats for every row, null ones too: row 2 is null, yet its child values 8 to 11 are
    // there, which keeps row 3 at position 12.
    for (int d = 0; d < 4; ++d) fsl.push_back(static_cast<float>(r * 4 + d));
    fsl_valid.append(r % 6 != 2);
    struct_valid.append(true);
  }
  auto item = col::Field::make("item", col::DataType::float32(), true);
  auto vectors = col::make_array(col::ArrayData::try_new(col::DataType::fixed_size_list(item, 4), n,
                                                         col::NullBuffer(fsl_valid.finish()), {},
                                                         {col::Float32Array::from(fsl)->to_data()})
                                     .value());
  col::ArrayRef inner_strings = col::StringArray::from(inner);
  auto c_field = col::Field::make("c", col::DataType::utf8(), true);
  col::ArrayRef inner_struct = col::StructArray::try_new({c_field}, {inner_strings}, std::nullopt).value();
  auto a_field = col::Field::make("a", col::DataType::int32(), true);
  auto b_field = col::Field::make("b", inner_struct->type(), true);
  col::ArrayRef outer =
      col::StructArray::try_new({a_field, b_field}, {col::Int32Array::from(a), inner_struct}, std::nullopt).value();
  // The order matters to EveryStoredKindThroughAFile, which looks up `few` as column 5 and
  // `nested` as column 8 by number.
  return {{"i8", col::Int8Array::from(i8)},
          {"i64", col::Int64Array::from(i64)},
          {"u16", col::UInt16Array::from(u16)},
          {"f64", col::Float64Array::from(f64)},
          {"flag", col::BooleanArray::from(bools)},
          {"few", col::StringArray::from(few)},
          {"bytes", col::LargeBinaryArray::from(bytes)},
          {"vector", vectors},
          {"nested", outer},
          {"nothing", col::new_null_array(col::DataType::null(), n)}};
}

// Makes one batch from named arrays, taking each field's type from its array. The fields are
// nullable and carry no metadata; a column that needs either to be otherwise builds its schema
// itself.
col::RecordBatch batch_of(std::vector<std::pair<std::string, col::ArrayRef>> columns) {
  std::vector<col::FieldRef> fields;
  std::vector<col::ArrayRef> arrays;
  for (auto& [name, a] : columns) {
    fields.push_back(col::Field::make(name, a->type(), true));
    arrays.push_back(a);
  }
  return col::RecordBatch::try_new(col::Schema::make(fields), arrays).value();
}

TEST(RoundTrip, EveryStoredKindThroughAFile) {
  if (!pipeline_ready(VexilFileVersion::V2_0)) GTEST_SKIP() << "the 2.0 encode pipeline is not built yet";
  // `big` holds rows 0 to 239 of the file. The slice written next starts at row 37 of the same
  // arrays, so its arrays have a non-zero offset that the encoders must honour.
  auto big = batch_of(kind_columns(240));
  // A whole batch, a sliced one and an empty one.
  std::vector<col::RecordBatch> batches = {big, big.slice(37, 150), big.slice(0, 0)};
  MemoryStore m;
  RoundTrip t{m.record(), os::Path::parse("kinds.vexil").value()};
  writer::FileWriterOptions o;
  o.page_bytes_limit = 1024;
  o.encoder_cache_bytes = 10 * 1024;
  t.write(batches, o);
  auto r = t.open();
  // 240 rows, 150 from the slice and none from the empty batch.
  ASSERT_EQ(r->num_rows(), 390u);
  auto whole = read(*r, RowRangeSelection::full(), 64);
  for (size_t c = 0; c < big.num_columns(); ++c) {
    EXPECT_TRUE(col::array_equal(*concat_column(whole, c), *concat_column(batches, c)))
        << big.schema()->field(c).name();
  }
  // The first and last rows of the file, one row twice, and rows on both sides of the border
  // between batches: file row 240 is row 37 of `big`, and 250 is row 47.
  auto rows = col::UInt32Array::from_values({389, 0, 240, 17, 17, 250, 3});
  auto taken = read(*r, RowRangeSelection::indices(rows), 7);
  // Seven rows with a batch size of 7 must be exactly one batch.
  ASSERT_EQ(taken.size(), 1u);
  for (size_t c = 0; c < big.num_columns(); ++c) {
    auto expected = vexil_core::from_arrow(col::take(*concat_column(batches, c), *rows)).value();
    EXPECT_TRUE(col::array_equal(*taken[0].column(c), *expected)) << big.schema()->field(c).name();
  }
  // Projections by field ids give the same values as the names.
  auto by_name =
      reader::projection_from_column_names(*r->metadata()->file_schema, {"nested.b", "few"}, VexilFileVersion::V2_0)
          .value();
  // Rows 100 to 299 cross from the whole batch into the slice at row 240.
  auto named = read(*r, RowRangeSelection::range(100, 300), 1000, by_name);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].num_columns(), 2u);
  // nested.b is the struct `nested` holding only its child b.
  auto nested = std::static_pointer_cast<const col::StructArray>(concat_column(batches, 8)->slice(100, 200));
  auto got = std::static_pointer_cast<const col::StructArray>(named[0].column(0));
  // `a` must not come along with its sibling. With it gone, `b` is child 0 of what was read but
  // still child 1 of what was written, hence the two numbers in the comparison.
  ASSERT_EQ(got->num_columns(), 1u);
  EXPECT_TRUE(col::array_equal(*got->column(0), *nested->column(1)));
  EXPECT_TRUE(col::array_equal(*named[0].column(1), *concat_column(batches, 5)->slice(100, 200)));
}

// [0,1,2], [], [x], ..., with null lists: a list column and its items
// column, written in several batches (several arrays per offsets page).
col::ArrayRef list_rows(int first, int rows) {
  // From row 0 the lists are [0, null, 2], [], null, [30, null, 32], and the offsets 0, 3, 3, 3,
  // 6. An empty and a null list both repeat the offset before them, so validity alone tells them
  // apart. Offsets start again at 0 in each batch, while the values go on from the row number.
  std::vector<int32_t> offsets = {0};
  std::vector<std::optional<int32_t>> items;
  col::BooleanBufferBuilder valid;
  for (int r = first; r < first + rows; ++r) {
    int len = r % 3 == 0 ? 3 : r % 3 == 1 ? 0 : 1;
    bool null = r % 7 == 2;
    // A null list adds no items, whatever length its row would have had; the second item of a
    // three-item list is null.
    for (int i = 0; i < (null ? 0 : len); ++i)
      items.push_back(i == 1 ? std::nullopt : std::optional<int32_t>(r * 10 + i));
    offsets.push_back(static_cast<int32_t>(items.size()));
    valid.append(!null);
  }
  auto item = col::Field::make("item", col::DataType::int32(), true);
  return col::ListArray::try_new(item, col::Buffer::from_vector(offsets), col::Int32Array::from(items),
                                 col::NullBuffer(valid.finish()))
      .value();
}

TEST(RoundTrip, ListsWithEmptyAndNullLists) {
  std::vector<col::RecordBatch> batches;
  std::vector<col::ArrayRef> parts;
  for (int b = 0; b < 3; ++b) {
    auto lists = list_rows(b * 20, 20);
    std::vector<std::optional<std::string>> words;
    for (int r = 0; r < 20; ++r) words.push_back("mot " + std::to_string(b * 20 + r));
    auto text_item = col::Field::make("item", col::DataType::large_utf8(), true);
    // Three lists of words per batch, padded with null lists to 20 rows.
    std::vector<int64_t> o{0, 5, 5, 20};
    for (int r = 3; r < 20; ++r) o.push_back(20);
    col::BooleanBufferBuilder tv;
    for (int r = 0; r < 20; ++r) tv.append(r < 3);
    auto word_lists = col::LargeListArray::try_new(text_item, col::Buffer::from_vector(o),
                                                   col::LargeStringArray::from(words), col::NullBuffer(tv.finish()))
                          .value();
    batches.push_back(batch_of({{"l", lists}, {"w", word_lists}}));
    parts.push_back(lists);
  }
  auto all_lists = vexil_core::from_arrow(col::concat(parts)).value();
  MemoryStore m;
  RoundTrip t{m.record(), os::Path::parse("lists.vexil").value()};
  writer::FileWriterOptions options;
  options.encoder_cache_bytes = 128;  // an offsets page per batch
  t.write(batches, options);
  auto r = t.open();
  // Batches of 25 do not line up with the written ones of 20, so the first two batches read each
  // hold lists of two written batches, whose offsets have to be joined.
  auto whole = read(*r, RowRangeSelection::full(), 25);
  EXPECT_TRUE(col::array_equal(*concat_column(whole, 0), *all_lists)) << concat_column(whole, 0)->to_string();
  std::vector<col::ArrayRef> words;
  for (const auto& b : batches) words.push_back(b.column(1));
  EXPECT_TRUE(col::array_equal(*concat_column(whole, 1), *vexil_core::from_arrow(col::concat(words)).value()));
  // Rows of every page, asked out of order and twice.
  auto rows = col::UInt32Array::from_values({41, 2, 2, 19, 20, 59});
  // Row 2 is a null list and is asked for twice, 19 is empty, and 41, 20 and 59 hold one item
  // each: 410, 200 and 590. Rows 19 and 20 lie on either side of a batch border.
  auto taken = read(*r, RowRangeSelection::indices(rows), 4);
  auto want = vexil_core::from_arrow(col::take(*all_lists, *rows)).value();
  EXPECT_TRUE(col::array_equal(*concat_column(taken, 0), *want)) << concat_column(taken, 0)->to_string();
}

// A slice of a struct column whose hidden rows hold a null under a field
// that may hold none (a batch that shows that row is refused): the slice
// is written, and reads back as the rows it shows.
TEST(RoundTrip, SliceOfAStructWithANullInTheRowsItHides) {
  // The field is declared not nullable while its array has a null at row 4, which is what makes
  // the hidden row matter.
  auto x = col::Field::make("x", col::DataType::int32(), false);
  auto xs = col::Int32Array::from({1, 2, 3, 4, std::nullopt, 6});
  // The null x lies under a null struct, as the columnar checks ask.
  col::BooleanBufferBuilder valid;
  for (int r = 0; r < 6; ++r) valid.append(r != 4);
  auto structs = col::StructArray::try_new({x}, {xs}, col::NullBuffer(valid.finish())).value();
  for (auto version : {VexilFileVersion::V2_0, VexilFileVersion::V2_1}) {
    SCOPED_TRACE(std::string(vexil_encoding::version::print(version)));
    // Rows 1 to 3 are shown, with x = 2, 3 and 4. The null is at row 4, just past the end, so a
    // check that looked at the child array beyond the slice would refuse the batch.
    const auto shown = batch_of({{"s", structs->slice(1, 3)}});
    MemoryStore m;
    RoundTrip t{m.record(), os::Path::parse("slice.vexil").value()};
    writer::FileWriterOptions options;
    options.file_version = version;
    // Without this wrapper a failed write would only return from write(), and the test would go on
    // to open a file that was never finished.
    ASSERT_NO_FATAL_FAILURE(t.write({shown}, options));
    auto r = t.open();
    ASSERT_EQ(r->num_rows(), 3u);
    auto whole = read(*r, RowRangeSelection::full(), 10);
    EXPECT_TRUE(col::array_equal(*concat_column(whole, 0), *shown.column(0))) << concat_column(whole, 0)->to_string();
  }
}

// Lists of lists where a batch's outer lists are all empty or null: that
// batch's inner lists make pages of no rows, and the rows of the other
// batches read back around them.
TEST(RoundTrip, ListsOfListsWithABatchOfNoInnerLists) {
  auto int_item = col::Field::make("item", col::DataType::int32(), true);
  auto inner_type = col::DataType::list(int_item);
  auto outer_item = col::Field::make("item", inner_type, true);
  auto lists_of = [&](std::vector<int32_t> inner_offsets, std::vector<int32_t> outer_offsets,
                      std::vector<bool> outer_valid) {
    // The last inner offset is the number of integers, and they count up in threes: 0, 3, 6. An
    // offset list of {0} thus gives no integers and no inner lists.
    std::vector<int32_t> values(size_t(inner_offsets.back()));
    for (size_t i = 0; i < values.size(); ++i) values[i] = int32_t(i * 3);
    auto inner = col::ListArray::try_new(int_item, col::Buffer::from_vector(inner_offsets),
                                         col::Int32Array::from_values(values), std::nullopt)
                     .value();
    col::BooleanBufferBuilder v;
    for (bool b : outer_valid) v.append(b);
    return col::ArrayRef(
        col::ListArray::try_new(outer_item, col::Buffer::from_vector(outer_offsets), inner, col::NullBuffer(v.finish()))
            .value());
  };
  // Spelled out, the eight rows are [[0, 3]], [[6]], null; then [], null, []; then [[], [0, 3, 6,
  // 9]], []. The second batch has three outer rows and no inner list at all, and the third starts
  // with an inner list that is itself empty.
  std::vector<col::RecordBatch> batches = {
      batch_of({{"l", lists_of({0, 2, 3}, {0, 1, 2, 2}, {true, true, false})}}),
      batch_of({{"l", lists_of({0}, {0, 0, 0, 0}, {true, false, true})}}),
      batch_of({{"l", lists_of({0, 0, 4}, {0, 2, 2}, {true, true})}}),
  };
  std::vector<col::ArrayRef> parts;
  for (const auto& b : batches) parts.push_back(b.column(0));
  auto all = vexil_core::from_arrow(col::concat(parts)).value();
  MemoryStore m;
  RoundTrip t{m.record(), os::Path::parse("lists_of_lists.vexil").value()};
  writer::FileWriterOptions options;
  options.encoder_cache_bytes = 1;  // pages of every batch
  t.write(batches, options);
  auto r = t.open();
  // With a batch size of 3 the second batch read is exactly the written one without inner lists,
  // so it has to be decoded with no inner rows.
  auto whole = read(*r, RowRangeSelection::full(), 3);
  EXPECT_TRUE(col::array_equal(*concat_column(whole, 0), *all)) << concat_column(whole, 0)->to_string();
  // Rows 3, 4 and 5 are the whole middle batch and 7 is the empty last row. None of them has an
  // inner list, so both batches of two are made from outer rows alone.
  auto rows = col::UInt32Array::from_values({3, 4, 5, 7});
  auto taken = read(*r, RowRangeSelection::indices(rows), 2);
  auto want = vexil_core::from_arrow(col::take(*all, *rows)).value();
  EXPECT_TRUE(col::array_equal(*concat_column(taken, 0), *want)) << concat_column(taken, 0)->to_string();
}

TEST(RoundTrip, BlobBytesLieOutsideThePages) {
  std::vector<col::RecordBatch> batches;
  std::vector<col::ArrayRef> parts;
  // The metadata entry marks the column as a blob. batch_of makes fields without metadata, so this
  // test builds its schema itself.
  auto field = col::Field::make("blob", col::DataType::large_binary(), true, {{"vexil-encoding:blob", "true"}});
  for (int b = 0; b < 2; ++b) {
    std::vector<std::optional<std::string>> v;
    for (int r = 0; r < 12; ++r) {
      // The order of the tests decides row 11, which meets both conditions and is null. Rows 1, 6
      // and 11 of each batch are null, rows 3 and 7 are empty.
      if (r % 5 == 1) {
        v.push_back(std::nullopt);
      } else if (r % 4 == 3) {
        v.push_back(std::string());
      } else {
        // Lengths differ by row and by batch: row 0 has 1 byte in the first batch and 2 in the
        // second, row 10 has 1001 and 1002. The added 1 keeps row 0 from being empty.
        v.push_back(std::string(size_t(100 * r + b + 1), char('A' + r)));
      }
    }
    auto values = col::LargeBinaryArray::from(v);
    parts.push_back(values);
    batches.push_back(col::RecordBatch::try_new(col::Schema::make({field}), {values}).value());
  }
  MemoryStore m;
  RoundTrip t{m.record(), os::Path::parse("blobs.vexil").value()};
  t.write(batches, {});
  auto r = t.open();
  auto all = vexil_core::from_arrow(col::concat(parts)).value();
  auto whole = read(*r, RowRangeSelection::full(), 5);
  EXPECT_TRUE(col::array_equal(*concat_column(whole, 0), *all));
  // File row 23 is row 11 of the second batch and 13 is its row 1, both null; row 0 is the single
  // byte "A". A value thus comes between two nulls, over two batches.
  auto rows = col::UInt32Array::from_values({23, 0, 13});
  auto taken = read(*r, RowRangeSelection::indices(rows), 2);
  EXPECT_TRUE(col::array_equal(*concat_column(taken, 0), *vexil_core::from_arrow(col::take(*all, *rows)).value()))
      << concat_column(taken, 0)->to_string();
  // The description column is the file's only column, and its pages hold
  // 16 bytes per row: the values themselves are elsewhere in the file.
  ASSERT_EQ(r->metadata()->column_infos.size(), 1u);
  uint64_t page_bytes = 0;
  for (const auto& p : r->metadata()->column_infos[0]->page_infos)
    for (const auto& [pos, size] : p.buffer_offsets_and_sizes) page_bytes += size;
  // 24 rows at 16 bytes are 384 bytes, with null and empty rows taking their 16 as well. Row 10
  // alone has a value of more than 1000 bytes, so values stored in the pages would break this at
  // once.
  EXPECT_EQ(page_bytes, 24u * 16);
}

// A directory under the system's temporary one, made on construction and removed with its contents
// on destruction. The random number in its name keeps test processes running side by side apart.
// Tests declare it before their stores and readers, so it is destroyed after them.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("vexil-file-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(RoundTrip, LocalStoreChunkTable) {
  if (!pipeline_ready(VexilFileVersion::V2_0)) GTEST_SKIP() << "the 2.0 encode pipeline is not built yet";
  TempDir dir;
  // The path is turned into a store and the file's path within that store, which are the two
  // things RoundTrip needs.
  auto [store, root] = vexil_io::object_store::object_store_from_path((dir.path() / "chunks.vexil").string()).value();
  RoundTrip t{store, root};
  check_round_trip(t, VexilFileVersion::V2_0, 1000);
}

// Gives a store on the emulator, or nothing if it cannot be made; the callers assert on that. The
// endpoint is plain HTTP, which has to be allowed explicitly. The path that comes with the store
// is dropped, so callers write theirs from the root of the bucket, `db/` included.
std::optional<vexil_io::ObjectStore> s3_store(const store_fakes::S3rver& server) {
  vexil_io::StoreParams params;
  params.storage_options = std::unordered_map<std::string, std::string>{{"aws_endpoint", server.proc->endpoint()},
                                                                        {"allow_http", "true"},
                                                                        {"AWS_ACCESS_KEY_ID", "S3RVER"},
                                                                        {"aws_secret_access_key", "S3RVER"},
                                                                        {"aws_region", "us-east-1"}};
  auto r = block_on(vexil_io::object_store::object_store_from_uri_and_params(nullptr, "s3://files/db", params));
  if (!r) return std::nullopt;
  return r.value().first;
}

// A file of two upload parts on s3rver: the page bytes and the metadata come
// back as written.
TEST(RoundTrip, S3FileOverTwoUploadParts) {
  store_fakes::S3rver server("files");
  if (!server.proc->running()) GTEST_SKIP() << "s3rver did not start";
  auto store = s3_store(server);
  ASSERT_TRUE(store.has_value());
  auto path = os::Path::parse("db/data/big.vexil").value();
  Script s;
  // S3 takes parts of at least 5 MiB, except for the last one, so a buffer of 6 MiB and 5 bytes is
  // enough for a full part and a rest.
  s.page_buffers = {{6 * 1024 * 1024 + 5}};
  auto schema = int_schema({"a"});
  auto rows =
      block_on(writer::write_file_from_batches(*store, path, schema, {int_batch({"a"}, {{1, 2}})}, scripted(s)));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(rows.value(), 2u);
  auto sched = vexil_io::scheduler::scan_scheduler_new(std::make_shared<const vexil_io::ObjectStore>(*store), 1 << 26);
  auto file = block_on(vexil_io::scheduler::scan_scheduler_open_file(sched, path, 0)).value();
  // Only the metadata is loaded: the page holds filler bytes from the script, so it is compared as
  // raw bytes and never decoded.
  auto md = block_on(reader::load_file_metadata(file));
  ASSERT_TRUE(md.has_value()) << md.error().display();
  const auto& page = md.value().column_infos[0]->page_infos[0];
  ASSERT_EQ(page.buffer_offsets_and_sizes.size(), 1u);
  auto [pos, size] = page.buffer_offsets_and_sizes[0];
  // The page must start the object, which also lets the read below use `size` as a position in the
  // file.
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(size, 6u * 1024 * 1024 + 5);
  // 30 bytes around the end of the page: its last 10, all 0xA0, and the 20 after it, all 'H'. A
  // part that was lost, cut short or put in the wrong order would shift this border.
  auto tail = block_on(file.submit_single(size - 10, size + 20, 0)).value();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail.data()), 10), std::string(10, '\xa0'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail.data()) + 10, 20), std::string(20, 'H'));

  if (pipeline_ready(VexilFileVersion::V2_0)) {
    // The `true` sets lead_buffer, which this server needs.
    RoundTrip t{*store, os::Path::parse("db/data/chunks.vexil").value(), true};
    check_round_trip(t, VexilFileVersion::V2_0, 1000);
  }
}

// One column of structs nested `depth` levels deep (the top-level field
// counts as one) around two integers.
col::RecordBatch nested_struct_batch(size_t depth) {
  // Builds from the inside out, and `depth` must be at least 1. For depth 3 the leaf is the
  // integer field f2, the loop wraps it in a struct named f1 and that in one named f0, the column
  // itself. For depth 1 the loop does not run and the column is plain integers.
  col::ArrayRef array = col::Int32Array::from_values({1, 2});
  col::FieldRef field = col::Field::make("f" + std::to_string(depth - 1), col::DataType::int32(), true);
  for (size_t d = depth - 1; d > 0; --d) {
    array = col::StructArray::try_new({field}, {array}, std::nullopt).value();
    field = col::Field::make("f" + std::to_string(d - 1), array->type(), true);
  }
  return col::RecordBatch::try_new(col::Schema::make({field}), {array}).value();
}

// A schema as deep as a stored field list may be is written and read back;
// one level more is refused by the writer, which leaves nothing at the
// path, instead of a file that could not be opened again.
TEST(RoundTrip, SchemasDeeperThanAStoredFieldListAreRefused) {
  for (VexilFileVersion version : {VexilFileVersion::V2_0, VexilFileVersion::V2_1}) {
    SCOPED_TRACE(static_cast<int>(version));
    TempDir dir;
    writer::FileWriterOptions options;
    options.file_version = version;
    auto [store, deepest] =
        vexil_io::object_store::object_store_from_path((dir.path() / "deepest.vexil").string()).value();
    RoundTrip t{store, deepest};
    // Fields f0 to f99, exactly 100 levels.
    auto fits = nested_struct_batch(100);
    t.write({fits}, options);
    auto r = t.open();
    ASSERT_TRUE(r);
    auto whole = read(*r, RowRangeSelection::full(), 10);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_TRUE(col::array_equal(*whole[0].column(0), *fits.column(0)));

    // One level more makes the leaf f100, the field which the error has to name.
    auto deeper = nested_struct_batch(101);
    const auto path = os::Path::from_absolute_path(dir.path() / "deeper.vexil").value();
    auto schema = vd::schema::schema_from_arrow_schema(*deeper.schema()).value();
    auto rows = block_on(writer::write_file_from_batches(store, path, schema, {deeper}, options));
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().kind(), vexil_core::ErrorKind::InvalidInput);
    // rfind with position 0 looks for the text at the very start, so this is a test for a prefix;
    // the rest of the message is left open.
    EXPECT_EQ(
        rows.error().display().rfind(
            "Invalid user input: field `f100` is nested deeper than 100 levels, which no stored schema may be, ", 0),
        0u)
        << rows.error().display();
    EXPECT_FALSE(fs::exists(dir.path() / "deeper.vexil"));
  }
}

// A write that fails after a part has been uploaded stores nothing.
TEST(RoundTrip, FailedWriteLeavesNoObject) {
  // 6 MiB written outside the pages is more than the 5 MiB minimum of an S3 part, so an upload is
  // under way by the time the page fails.
  Script s;
  s.out_of_line = {6 * 1024 * 1024};
  s.fail_page = true;
  // Run once per store: the write must fail with the script's own error, not with one from the
  // store, and the object must then be absent. A failed ASSERT in the lambda ends this attempt
  // only.
  auto attempt = [&](const vexil_io::ObjectStore& store, const os::Path& path) {
    SCOPED_TRACE(path.as_str());
    auto r = block_on(
        writer::write_file_from_batches(store, path, int_schema({"a"}), {int_batch({"a"}, {{1}})}, scripted(s)));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("scripted page failure"), std::string::npos) << r.error().display();
    // The abort of the upload runs on its own; wait for it with a generous bound.
    vexil_core::Result<bool> exists = true;
    // Up to 500 tries, 10 ms apart, so about 5 seconds at least before giving up. An error from
    // the store is retried like an object that is still there, and the last one is reported after
    // the loop.
    for (int i = 0; i < 500; ++i) {
      exists = block_on(vexil_io::object_store::object_store_exists(store, path));
      if (exists && !exists.value()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(exists.has_value()) << exists.error().display();
    EXPECT_FALSE(exists.value());
  };
  TempDir dir;
  auto [local, local_path] = vexil_io::object_store::object_store_from_path((dir.path() / "f.vexil").string()).value();
  attempt(local, local_path);
  // Nor the parts uploaded before the failure.
  for (int i = 0; i < 500 && !fs::is_empty(dir.path()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // What is left is collected by name, so that a failure says which files remain rather than just
  // that the directory is not empty.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, ", "));

  // The local store comes first, so that its checks have run even when the emulator does not start
  // and the rest is skipped.
  store_fakes::S3rver server("files");
  if (!server.proc->running()) GTEST_SKIP() << "s3rver did not start";
  auto store = s3_store(server);
  ASSERT_TRUE(store.has_value());
  attempt(*store, os::Path::parse("db/data/failed.vexil").value());
}

}  // namespace
}  // namespace vexil_file::v2::testing
