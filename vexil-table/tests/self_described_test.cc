/*
 * Writes small files with the file writer and opens them again from nothing but their own
 * contents, checking that schema, dictionary values and rows come back. The tests share a
 * temporary directory with a local store and a sample batch holding an integer, a dictionary and a
 * struct column. The usual path is to convert the schema, attach dictionaries from a batch, write
 * batches, finish, then open. One test reads the raw bytes to fix the order of the blocks at the
 * end of a file, and others cover schemas that are too deep and inputs that cannot be opened.
 */
#include "vexil_table/format/self_described.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "pv/columnar/compute.h"

namespace vexil_table::format {
namespace {

namespace col = pv::columnar;
namespace os = pv::objectstore;
namespace schema_ops = vexil_core::datatypes::schema;
using pv::runtime::block_on;

// Gives a test its own directory, with a random number in the name so that parallel runs do not
// meet, and removes it with everything inside when the test ends, also after a failed assertion
// returns early.
struct TempDir {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vexil-selfdesc-" + std::to_string(std::random_device{}()));
  vexil_io::ObjectStore store = vexil_io::object_store::new_local_object_store();
  TempDir() { std::filesystem::create_directories(dir); }
  ~TempDir() { std::filesystem::remove_all(dir); }
  os::Path path(const std::string& n) const { return os::Path::from_absolute_path(dir / n).value(); }
};

// Makes three rows whose ids count up from start, so rows of different batches can be told apart.
// The dictionary keys are start % 2, 1 and 0; with an even start and the palette used here the
// column reads ouest, est, ouest. The schema must have a struct as its third field, since the
// struct's child fields are taken from there.
col::RecordBatch sample(const col::SchemaRef& schema, const col::ArrayRef& palette, int32_t start) {
  auto keys = col::Int16Array::from_values({int16_t(start % 2), 1, 0});
  return col::RecordBatch::try_new(
             schema, {col::Int32Array::from_values({start, start + 1, start + 2}),
                      col::DictionaryArray::try_new(*keys, palette).value(),
                      col::StructArray::try_new(schema->field(2).type().fields(),
                                                {col::StringArray::from_values({"a", "bb", "ccc"})}, std::nullopt)
                          .value()})
      .value();
}

TEST(SelfDescribedFileTest, OpensWithTheStoredSchemaAndDictionaries) {
  TempDir tmp;
  auto palette = col::StringArray::from_values({"ouest", "est"});
  auto schema = col::Schema::make(
      {col::Field::make("id", col::DataType::int32(), false),
       col::Field::make("side", col::DataType::dictionary(col::DataType::int16(), col::DataType::utf8())),
       col::Field::make("s", col::DataType::struct_({col::Field::make("label", col::DataType::utf8())}))},
      {{"origin", "test"}});
  auto engine = schema_ops::schema_from_arrow_schema(*schema).value();
  // The column type names only the key and value types, so the dictionary values have to be taken
  // from a batch. This happens before the writer is made, because the writer receives this schema.
  ASSERT_TRUE(schema_ops::schema_set_dictionaries_from_batch(engine, sample(schema, palette, 0)));
  auto w = block_on(vexil_file::writer::FileWriter::try_new(tmp.store, tmp.path("idx.vexil"), engine, {},
                                                            first_format_schema_manifest()))
               .value();
  auto b0 = sample(schema, palette, 0), b1 = sample(schema, palette, 10);
  ASSERT_TRUE(block_on(w->write({b0})));
  ASSERT_TRUE(block_on(w->write({b1})));
  // The legacy writer takes over the file writer, so from here on w is empty and the schema is
  // read through legacy.writer. The second argument is the path to record, which differs from the
  // path the bytes are written to.
  vexil_file::writer::LegacyFileWriter legacy{std::move(w), "data/idx.vexil"};
  auto done = block_on(vexil_file::writer::finish_file_writer(legacy));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  DataFile df = legacy_data_file(done.value(), legacy.writer->schema());
  EXPECT_EQ(df.path, "data/idx.vexil");
  // Ids are given to nested fields as well: id is 0, side 1, s 2 and its child label 3.
  EXPECT_EQ(df.fields, (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(df.file_major_version, 0u);
  EXPECT_EQ(df.file_minor_version, 2u);

  auto cache = vexil_core::cache::metadata_cache_new(16);
  auto r = block_on(open_self_described_file(tmp.store, tmp.path("idx.vexil"), &cache));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->fragment_id(), 0u);
  const auto& s = r->schema();
  ASSERT_EQ(s.fields.size(), 3u);
  EXPECT_EQ(s.fields[1].name, "side");
  EXPECT_EQ(s.metadata.at("origin"), "test");
  ASSERT_TRUE(s.fields[1].dictionary && s.fields[1].dictionary->values);
  EXPECT_TRUE(col::array_equal(**s.fields[1].dictionary->values, *palette));
  // The range excludes its end, so rows 1 to 4 are read: the last two of the first batch and the
  // first two of the second. That makes the read cross a batch boundary.
  auto all = block_on(r->read_range(1, 5, s));
  ASSERT_TRUE(all.has_value()) << all.error().display();
  // Here slice takes an offset and a length, so (1, 4) covers the same rows as the range 1 to 5
  // above.
  auto want = col::concat_batches(schema, {b0, b1}).value().slice(1, 4);
  ASSERT_EQ(all->num_rows(), 4);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(col::array_equal(*all->column(i), *want.column(i))) << i;
  auto again = block_on(open_self_described_file(tmp.store, tmp.path("idx.vexil"), &cache));
  ASSERT_TRUE(again.has_value());
  // The pointers are compared, not the contents: the second open must get the very page table the
  // cache already holds.
  EXPECT_EQ(again->page_table().get(), r->page_table().get());
}

// Reads eight bytes with the lowest first, starting from the last byte and shifting upwards; 01 02
// followed by six zeros gives 0x0201, or 513. The cast to uint8_t matters, since a negative char
// would be sign-extended and overwrite the upper bits. The caller must make sure that at + 7 lies
// inside the string.
uint64_t le64(const std::string& bytes, uint64_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | uint8_t(bytes[at + i]);
  return v;
}

// The tail of a finished file with one dictionary field: its value page
// (the values, then their positions), the manifest block right after it,
// whose schema points at that page, then the metadata block and the footer.
TEST(SelfDescribedFileTest, DictionaryValuesAreStoredOnceBeforeTheManifest) {
  TempDir tmp;
  auto palette = col::StringArray::from_values({"ouest", "est"});
  auto schema = col::Schema::make(
      {col::Field::make("id", col::DataType::int32(), false),
       col::Field::make("side", col::DataType::dictionary(col::DataType::int16(), col::DataType::utf8())),
       col::Field::make("s", col::DataType::struct_({col::Field::make("label", col::DataType::utf8())}))});
  auto engine = schema_ops::schema_from_arrow_schema(*schema).value();
  ASSERT_TRUE(schema_ops::schema_set_dictionaries_from_batch(engine, sample(schema, palette, 0)));
  auto w = block_on(vexil_file::writer::FileWriter::try_new(tmp.store, tmp.path("d.vexil"), engine, {},
                                                            first_format_schema_manifest()))
               .value();
  ASSERT_TRUE(block_on(w->write({sample(schema, palette, 0)})));
  ASSERT_TRUE(block_on(w->finish()).has_value());
  // Taken from the writer's own schema after finish, when the place of the dictionary page is
  // known. The offset points at the positions in the page, not at the text that precedes them.
  const uint64_t page = w->schema().fields[1].dictionary->offset;
  EXPECT_EQ(w->schema().fields[1].dictionary->length, 2u);

  std::ifstream in(tmp.dir / "d.vexil", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // Without this check a small offset would wrap around in page - 8 below.
  ASSERT_GE(page, 8u);
  // The two values take 5 + 3 = 8 bytes with nothing between them. Two values need three
  // positions: the start of ouest at page - 8, the start of est at page - 3, and the end of the
  // text at page.
  EXPECT_EQ(bytes.substr(page - 8, 8), "ouestest");
  EXPECT_EQ(le64(bytes, page), page - 8);
  EXPECT_EQ(le64(bytes, page + 8), page - 3);
  EXPECT_EQ(le64(bytes, page + 16), page);

  // The footer is the last 16 bytes of the file, and its first eight hold the position of the
  // metadata block.
  const uint64_t footer = bytes.size() - 16;
  const uint64_t metadata_at = le64(bytes, footer);
  auto object = block_on(vexil_io::object_store::object_store_open(tmp.store, tmp.path("d.vexil")));
  ASSERT_TRUE(object.has_value());
  auto metadata = block_on(vexil_file::reader::read_file_metadata(std::move(object).value()));
  ASSERT_TRUE(metadata.has_value()) << metadata.error().display();
  const uint64_t manifest_at = metadata->manifest_position.value();
  // Three positions of 8 bytes each make 24 bytes, so any gap or second copy of the dictionary
  // would move the manifest.
  EXPECT_EQ(manifest_at, page + 24) << "the manifest block follows the dictionary page";
  // The block starts with a four-byte length. Eight bytes are read, and the cast keeps the lower
  // four, which are the first four in the file.
  const uint32_t manifest_len = uint32_t(le64(bytes, manifest_at));
  EXPECT_EQ(metadata_at, manifest_at + 4 + manifest_len) << "the metadata block follows the manifest block";

  auto r = block_on(open_self_described_file(tmp.store, tmp.path("d.vexil"), nullptr));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_TRUE(r->schema().fields[1].dictionary.has_value());
  EXPECT_EQ(r->schema().fields[1].dictionary->offset, page);
  EXPECT_EQ(r->schema().fields[1].dictionary->length, 2u);
  ASSERT_TRUE(r->schema().fields[1].dictionary->values);
  EXPECT_TRUE(col::array_equal(**r->schema().fields[1].dictionary->values, *palette));
}

// A schema as deep as a stored field list may be (the top-level field at
// depth 1) is written and read back; one level more is refused when the
// file is finished, and nothing is left at the path: such a file could not
// be opened again.
TEST(SelfDescribedFileTest, SchemasDeeperThanAStoredFieldListAreRefused) {
  // Builds a one-column batch from the inside out. The leaf is an integer called f(depth - 1), and
  // every round wraps it in one more struct, ending with f0 at the top. With depth 3 that gives f0
  // holding f1 holding the integer f2.
  auto nested = [](size_t depth) {
    col::ArrayRef array = col::Int32Array::from_values({4, 5});
    col::FieldRef field = col::Field::make("f" + std::to_string(depth - 1), col::DataType::int32(), true);
    for (size_t d = depth - 1; d > 0; --d) {
      array = col::StructArray::try_new({field}, {array}, std::nullopt).value();
      field = col::Field::make("f" + std::to_string(d - 1), array->type(), true);
    }
    return col::RecordBatch::try_new(col::Schema::make({field}), {array}).value();
  };
  TempDir tmp;
  // Returns the result of finish and expects the write before it to succeed, so a refusal is shown
  // to come at the end and not while rows are written.
  auto write = [&](const col::RecordBatch& b, const std::string& name) {
    auto engine = schema_ops::schema_from_arrow_schema(*b.schema()).value();
    auto w = block_on(vexil_file::writer::FileWriter::try_new(tmp.store, tmp.path(name), engine, {},
                                                              first_format_schema_manifest()))
                 .value();
    EXPECT_TRUE(block_on(w->write({b})));
    return block_on(w->finish());
  };
  auto fits = nested(100);
  auto done = write(fits, "deepest.vexil");
  ASSERT_TRUE(done.has_value()) << done.error().display();
  auto r = block_on(open_self_described_file(tmp.store, tmp.path("deepest.vexil"), nullptr));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto back = block_on(r->read_range(0, 2, r->schema()));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_TRUE(col::array_equal(*back->column(0), *fits.column(0)));

  auto refused = write(nested(101), "deeper.vexil");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::InvalidInput);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test. The field named is the leaf of the 101 levels, f100.
  EXPECT_EQ(
      refused.error().display().rfind(
          "Invalid user input: field `f100` is nested deeper than 100 levels, which no stored schema may be, ", 0),
      0u)
      << refused.error().display();
  EXPECT_FALSE(std::filesystem::exists(tmp.dir / "deeper.vexil"));
}

TEST(SelfDescribedFileTest, FilesThatAreNotFirstFormatFail) {
  TempDir tmp;
  // Four bytes are fewer than the 16 of a footer, so the open has to fail on the length before it
  // can look for any position in the file.
  ASSERT_TRUE(block_on(vexil_io::object_store::object_store_put(tmp.store, tmp.path("short"),
                                                                pv::Bytes::copy_from(std::string_view("tiny")))));
  auto r = block_on(open_self_described_file(tmp.store, tmp.path("short"), nullptr));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("does not have sufficient data, len: 4"), std::string::npos)
      << r.error().display();
  auto missing = block_on(open_self_described_file(tmp.store, tmp.path("absent"), nullptr));
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace vexil_table::format
