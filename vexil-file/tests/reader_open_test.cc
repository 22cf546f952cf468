/*
 * Drives the opening of files and the loading of their metadata and statistics, through readers
 * that log size requests and ranges and over damaged or hand-built files. A metadata load reads
 * the last block of the file, takes the metadata's position from the 16-byte footer, and reads
 * again when the metadata starts before that tail. An open also loads the page table and, where
 * there are statistics, their page table; a cache shares these between opens. The helpers are
 * exact to the byte because the expected ranges depend on it.
 */
#include <gtest/gtest.h>

#include "proto/file.pv.h"
#include "v1_fixture.h"
#include "vexil_file/reader.h"

namespace vexil_file::reader {
namespace {

namespace schema_ops = vexil_core::datatypes::schema;
using testing::block_on;
using testing::Range;

// Writes the low byte first, so le(300, 4) is 0x2C, 0x01, 0, 0. `n` may be at most 8, as a shift
// by 64 or more is undefined.
std::string le(uint64_t v, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = char(v >> (8 * i));
  return out;
}

// A file of `size` bytes whose metadata block (zero batch offsets padding
// the message to fit) starts at `position`.
std::string file_with_metadata_at(size_t size, size_t position) {
  // 4 is the length prefix and 16 the footer, so `size` must exceed `position` by more than 20 or
  // the unsigned subtraction wraps. A size of 300 with position 200 leaves 80.
  const size_t message_len = size - position - 4 - 16;
  pb::vexil::file::Metadata m;
  m.page_table_position = 0;
  // A zero offset packs into one byte, so the number of offsets is the payload size. In front go a
  // tag byte and a length, which takes one byte below 128 and two from there: 80 gives 78 offsets,
  // 4076 gives 4073. A message of 130 bytes cannot be made, as 127 offsets encode to 129 bytes and
  // 128 to 131.
  size_t payload = message_len - 2;
  if (payload >= 128) payload = message_len - 3;
  m.batch_offsets.assign(payload, 0);
  auto bytes = m.encode();
  EXPECT_EQ(bytes.size(), message_len);
  std::string file(position, 'x');
  file += le(bytes.size(), 4);
  file.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  file += le(position, 8) + le(0, 2) + le(2, 2) + "VEXL";
  EXPECT_EQ(file.size(), size);
  return file;
}

TEST(FileMetadataLoadTest, TailReads) {
  struct Case {
    const char* name;
    size_t size, position;
    size_t size_requests;
    std::vector<Range> reads;
  };
  // With 4096-byte blocks the tail of 5000 bytes starts at 904. Metadata at 903 is outside by one
  // byte, so a second read covers 903 to 903 + 4096 = 4999, and the size is asked for again.
  // Metadata at 600 has a message of 4380 bytes ending at 4984, where the footer starts, so a
  // third read takes the rest, 4696..4984.
  std::vector<Case> cases = {
      {"block inside the tail", 5000, 4900, 1, {{904, 5000}}},
      {"block at the tail's first byte", 5000, 904, 1, {{904, 5000}}},
      {"block one byte before the tail", 5000, 903, 2, {{904, 5000}, {903, 4999}}},
      {"long block", 5000, 600, 2, {{904, 5000}, {600, 4696}, {4696, 4984}}},
      {"file smaller than a block", 3000, 2900, 1, {{0, 3000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFiles files;
    files.put("f", file_with_metadata_at(c.size, c.position));
    auto counting = std::make_shared<testing::CountingReader>(files.open("f"));
    counting->with_block_size(4096);
    auto m = block_on(read_file_metadata_uncached(counting));
    ASSERT_TRUE(m.has_value()) << m.error().display();
    // The builder sets neither value: the manifest position comes back as 0, and the file size is
    // filled in by the load.
    EXPECT_EQ(m->manifest_position, std::optional<uint64_t>(0));
    EXPECT_EQ(m->file_size, std::optional<uint64_t>(c.size));
    EXPECT_EQ(counting->size_requests(), c.size_requests);
    EXPECT_EQ(counting->reads(), c.reads);
  }
}

TEST(FileMetadataLoadTest, DamagedTailsAreErrors) {
  const std::string good = file_with_metadata_at(300, 200);
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  std::string past_end = good;
  // The footer starts 16 bytes from the end and begins with the position, so these edits change
  // where the metadata is looked for: 301 is past the end and 300 exactly at it.
  past_end.replace(good.size() - 16, 8, le(301, 8));
  std::string at_end = good;
  at_end.replace(good.size() - 16, 8, le(good.size(), 8));
  std::string long_prefix = good;
  long_prefix.replace(200, 4, le(1u << 30, 4));
  std::string bad_magic = good;
  // The length of 8 is passed because the literal holds zero bytes, at which the string would
  // otherwise end.
  bad_magic.replace(good.size() - 8, 8, std::string("\x07\x00\x09\x00XXXX", 8));
  std::string garbage = good;
  garbage.replace(204, 6, "\xff\xff\xff\xff\xff\xff");
  std::vector<Case> cases = {
      {"ten bytes", "0123456789", "does not have sufficient data, len: 10, bytes: "},
      {"position past the end", past_end, "file size is too small"},
      {"position at the end", at_end, ""},
      {"length past the end", long_prefix, ""},
      {"undecodable message", garbage, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFiles files;
    files.put("f", c.bytes);
    auto m = block_on(read_file_metadata(files.open("f")));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), vexil_core::ErrorKind::IO) << m.error().display();
    EXPECT_NE(m.error().display().find(c.message), std::string::npos) << m.error().display();
  }
  testing::TempFiles files;
  files.put("f", bad_magic);
  EXPECT_TRUE(block_on(read_file_metadata(files.open("f"))).has_value())
      << "the footer's version and magic are not read";
}

TEST(FileReaderOpenTest, CachedReopensReadNothing) {
  testing::TempFiles files;
  auto file = testing::AllTypesFile::write(files.store(), files.path("f.vexil"), {4, 6});
  auto counting = std::make_shared<testing::CountingReader>(files.open("f.vexil"));
  auto cache = vexil_core::cache::metadata_cache_new(100);
  const int32_t max_id = *schema_ops::schema_max_field_id(file.schema);
  auto first =
      block_on(FileReader::open_with_object_reader("f.vexil", counting, nullptr, file.schema, 7, 0, max_id, &cache));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_FALSE(counting->reads().empty());
  counting->clear();
  // The id range plays no part in finding the cached page table: this open asks for ids up to 3
  // and gets the table of the first. With differing ranges, the first open decides which fields
  // are there.
  auto second =
      block_on(FileReader::open_with_object_reader("f.vexil", counting, nullptr, file.schema, 7, 0, 3, &cache));
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_TRUE(counting->reads().empty());
  EXPECT_EQ(counting->size_requests(), 0u);
  EXPECT_EQ(first->metadata().get(), second->metadata().get());
  EXPECT_EQ(first->page_table().get(), second->page_table().get()) << "the table loaded first, whatever the range";
  ASSERT_NE(first->stats_page_table(), nullptr);
  EXPECT_EQ(first->stats_page_table().get(), second->stats_page_table().get());
  // Table rows run from id 0 to the largest id, hence the + 1. The inner size of 1 shows that the
  // statistics form one batch, though the file has two.
  EXPECT_EQ(first->stats_page_table()->size(),
            size_t(*schema_ops::schema_max_field_id(first->metadata()->statistics->schema) + 1));
  EXPECT_EQ(first->stats_page_table()->begin()->second.size(), 1u);

  // Without a cache the metadata is read twice: by the open and by the statistics load.
  counting->clear();
  ASSERT_TRUE(
      block_on(FileReader::open_with_object_reader("f.vexil", counting, nullptr, file.schema, 0, 0, max_id, nullptr)));
  const auto reads = counting->reads();
  // The first read is the tail read of a metadata load, so its count tells how often the metadata
  // was loaded.
  EXPECT_EQ(std::count(reads.begin(), reads.end(), reads.front()), 2);
}

TEST(FileReaderOpenTest, OpenFailuresAndAbsentStatistics) {
  testing::TempFiles files;
  // The empty list of field ids makes a file without statistics.
  auto file = testing::AllTypesFile::write(files.store(), files.path("f.vexil"), {4},
                                           writer::FileWriterSettings{std::vector<int32_t>{}});
  auto cache = vexil_core::cache::metadata_cache_new(100);
  auto bad = block_on(
      FileReader::try_new_with_fragment_id(files.store(), files.path("f.vexil"), file.schema, 0, 5, 2, &cache));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), vexil_core::ErrorKind::Internal);
  EXPECT_NE(bad.error().display().find("max_field_id 2 is less than min_field_id 5"), std::string::npos);
  EXPECT_NE(vexil_core::cache::metadata_cache_get<Metadata>(cache, files.path("f.vexil").as_str()), nullptr)
      << "the metadata loaded before the failure stays cached";

  // The largest 32-bit fragment id must print as 4294967295, which a signed 32-bit number could
  // not hold. This open uses the cache that the failed one filled.
  auto r = block_on(FileReader::try_new_with_fragment_id(files.store(), files.path("f.vexil"), file.schema, UINT32_MAX,
                                                         0, 40, &cache));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->stats_page_table(), nullptr);
  EXPECT_EQ(r->fragment_id(), uint64_t(UINT32_MAX));
  // The path is the object reader's, in its own debug form.
  EXPECT_EQ(r->debug(), "FileReader { fragment: 4294967295, path: Path { raw: \"" +
                            std::string(files.path("f.vexil").as_str()) + "\" } }");
  EXPECT_EQ(r->page_stats_schema({1}), std::nullopt);
  // Absent statistics are a success holding an empty optional, so a caller has to check both
  // levels.
  auto stats = block_on(r->read_page_stats({1}));
  ASSERT_TRUE(stats.has_value());
  EXPECT_FALSE(stats->has_value());
}

// The statistics table of a file whose statistics name the given field ids:
// the file's own metadata block with those ids, stored again after the
// footer with a footer of its own.
TEST(FileReaderOpenTest, StatisticsFieldIdsThatGiveNoTable) {
  struct Case {
    const char* name;
    std::vector<int32_t> field_ids;
    vexil_core::ErrorKind kind;
    std::string message;
  };
  // The table's range runs from a fixed 0 to the largest id named, so {-3, -1} gives 0..-1, which
  // is refused as backwards. An empty list has no largest id and gets an error of its own.
  const std::vector<Case> cases = {
      {"ids below 0", {-3, -1}, vexil_core::ErrorKind::Internal, "max_field_id -1 is less than min_field_id 0"},
      {"no id", {}, vexil_core::ErrorKind::IO, "the statistics metadata names no field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFiles files;
    testing::AllTypesFile::write(files.store(), files.path("f.vexil"), {4});
    auto metadata = block_on(read_file_metadata(files.open("f.vexil")));
    ASSERT_TRUE(metadata.has_value()) << metadata.error().display();
    ASSERT_TRUE(metadata->statistics.has_value());
    metadata->statistics->field_ids = c.field_ids;
    auto message = format::metadata::metadata_to_pb(*metadata).value().encode();
    std::string bytes = files.contents("f.vexil");
    // Appending keeps the old bytes in place, so page positions in the metadata stay right. The
    // new footer is the one used, because loads start from the end of the file.
    const size_t position = bytes.size();
    bytes += le(message.size(), 4);
    bytes.append(reinterpret_cast<const char*>(message.data()), message.size());
    bytes += le(position, 8) + le(0, 2) + le(2, 2) + "VEXL";
    files.put("g.vexil", bytes);
    auto table = block_on(FileReader::load_stats_page_table(files.open("g.vexil"), nullptr));
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().kind(), c.kind) << table.error().display();
    EXPECT_NE(table.error().display().find(c.message), std::string::npos) << table.error().display();
  }
}

TEST(FileReaderStatisticsTest, PageStatisticsOfTwoBatches) {
  testing::TempFiles files;
  auto file = testing::AllTypesFile::write(files.store(), files.path("f.vexil"), {10, 15});
  auto r = block_on(FileReader::try_new_with_fragment_id(files.store(), files.path("f.vexil"), file.schema, 0, 0,
                                                         *schema_ops::schema_max_field_id(file.schema), nullptr))
               .value();
  const int32_t i32 = schema_ops::schema_field_id(file.schema, "i32").value();
  const int32_t text = schema_ops::schema_field_id(file.schema, "text").value();
  // Asked for as text then i32, yet the fields come in the order of the statistics schema, each
  // named by its field id in decimal.
  auto schema = r.page_stats_schema({text, i32});
  ASSERT_TRUE(schema.has_value());
  ASSERT_EQ(schema->fields.size(), 2u);
  EXPECT_EQ(schema->fields[0].name, std::to_string(i32));
  EXPECT_EQ(schema->fields[0].children.size(), 3u);
  auto stats = block_on(r.read_page_stats({i32, text}));
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  ASSERT_TRUE(stats->has_value());
  const auto& b = **stats;
  // There is one row per batch of the file, so value(1) is the second batch, rows 10 to 24. Each
  // column is a struct of null count, minimum and maximum, in that order.
  ASSERT_EQ(b.num_rows(), 2);
  const auto& ints = static_cast<const col::StructArray&>(*b.column(0));
  EXPECT_EQ(static_cast<const col::Int32Array&>(*ints.column(1)).value(1), 10);
  EXPECT_EQ(static_cast<const col::Int32Array&>(*ints.column(2)).value(1), 24);
  const auto& texts = static_cast<const col::StructArray&>(*b.column(1));
  EXPECT_EQ(static_cast<const col::Int64Array&>(*texts.column(0)).value(0), 2) << "rows 4 and 9 are null";
}

TEST(FileReaderStatisticsTest, StatisticsSchemaByName) {
  Metadata m;
  m.batch_offsets = {0, 1};
  auto f = [](const char* name, int32_t id) {
    auto x = vexil_core::datatypes::field::field_new_arrow(name, col::DataType::struct_({}), false).value();
    x.id = id;
    auto c = vexil_core::datatypes::field::field_new_arrow("null_count", col::DataType::int64(), false).value();
    c.id = id + 1;
    x.children.push_back(c);
    return x;
  };
  // Fields are chosen by their name read as a number, not by their id: "+3" matches 3 though its
  // id is 2. "x" is not a number and is passed over without an error. A chosen field brings its
  // children with it.
  m.statistics =
      format::metadata::StatisticsMetadata{Schema{{f("1", 0), f("+3", 2), f("x", 4), f("-2", 6)}, {}}, {}, 0};
  auto s = page_stats_schema(m, {3, -2});
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->fields.size(), 2u);
  EXPECT_EQ(s->fields[0].name, "+3");
  EXPECT_EQ(s->fields[1].name, "-2");
  EXPECT_EQ(s->fields[1].children.size(), 1u);
}

}  // namespace
}  // namespace vexil_file::reader
