// Damaged and hostile first-format files end in engine errors, never in a
// crash, an out-of-bounds access or an allocation the file cannot back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../fuzz/v1_file_schema.h"
#include "proto/file.pv.h"
#include "v1_fixture.h"
#include "vexil_file/reader.h"

namespace vexil_file::reader {
namespace {

namespace schema_ops = vexil_core::datatypes::schema;
using testing::block_on;

// Opens the bytes and reads everything; true when every step succeeded.
bool open_and_read(std::string bytes, const Schema& schema) {
  auto reader = std::make_shared<const testing::MemoryReader>(std::move(bytes), 512);
  auto r = block_on(FileReader::open_with_object_reader("f", reader, nullptr, schema, 0, 0,
                                                        *schema_ops::schema_max_field_id(schema), nullptr));
  if (!r) return false;
  const uint64_t rows = r->num_rows();
  auto all = block_on(r->read_range(0, rows, schema));
  if (all) {
    EXPECT_EQ(uint64_t(all->num_rows()), rows) << "a read that succeeds returns what it was asked";
  }
  bool ok = all.has_value();
  // Each call stands to the left of ok so that it runs even after an earlier failure and damaged
  // bytes reach every read path. The take asks for the last row before the first, and is skipped
  // for an empty file, where rows - 1 would wrap around.
  if (rows > 0) ok = block_on(r->take({uint32_t(rows - 1), 0}, schema)).has_value() && ok;
  ok = block_on(r->read_page_stats({0, 1, 2, 3})).has_value() && ok;
  return ok;
}

TEST(HostileFileTest, TruncationsAndBitFlips) {
  testing::TempFiles files;
  auto file = testing::AllTypesFile::write(files.store(), files.path("f.vexil"), {3, 2});
  const std::string bytes = files.contents("f.vexil");
  ASSERT_TRUE(open_and_read(bytes, file.schema));
  // Cut short, the footer is whatever bytes end the file; reads either fail
  // or return consistent batches (a random footer can name an empty file).
  for (size_t cut = 0; cut < bytes.size(); cut += 23) open_and_read(bytes.substr(0, cut), file.schema);
  // Within the last 64 bytes every cut must fail, so here the result is checked; the coarse cuts
  // above just have to return.
  for (size_t cut = bytes.size() - 64; cut < bytes.size(); ++cut)
    EXPECT_FALSE(open_and_read(bytes.substr(0, cut), file.schema)) << cut;
  for (size_t at = 0; at < bytes.size(); at += 29) {
    std::string flipped = bytes;
    // Flips bit at % 8 of the byte: offset 29 flips bit 5, offset 58 bit 2. As the step is odd,
    // the bit number runs through all eight.
    flipped[at] = char(flipped[at] ^ (1 << (at % 8)));
    open_and_read(std::move(flipped), file.schema);
  }
}

// Low byte first: le(258, 4) gives 02 01 00 00. n must not exceed 8, because shifting a 64-bit
// value by 64 is undefined.
std::string le(uint64_t v, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = char(v >> (8 * i));
  return out;
}

std::string with_metadata(std::string body, const pb::vexil::file::Metadata& m) {
  // Taken before anything is appended, so it points at the length prefix of the message. The file
  // ends in a 16-byte tail: this position in 8 bytes, two 2-byte numbers and 4 characters.
  const uint64_t pos = body.size();
  auto encoded = m.encode();
  body += le(encoded.size(), 4);
  body.append(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  return body + le(pos, 8) + le(0, 2) + le(2, 2) + "VEXL";
}

TEST(HostileFileTest, GeometryBeyondTheFileIsRefusedBeforeReading) {
  auto schema =
      schema_ops::schema_from_arrow_schema(*col::Schema::make({col::Field::make("v", col::DataType::int64(), true),
                                                               col::Field::make("t", col::DataType::utf8(), true)}))
          .value();
  struct Case {
    const char* name;
    pb::vexil::file::Metadata metadata;
    std::string body;
  };
  pb::vexil::file::Metadata many_batches;
  // 200000 offsets stand for 199999 batches. With two columns and 16 bytes per table entry, the
  // page table would need about 6.4 million bytes.
  many_batches.batch_offsets.resize(200000);
  pb::vexil::file::Metadata far_table;
  far_table.batch_offsets = {0, 2};
  far_table.page_table_position = uint64_t(1) << 62;
  // Offsets 0 and 2 make one batch of two rows, so the table below has one entry per column. The
  // 2^40 values of 8 bytes claimed for v would take 2^43 bytes.
  pb::vexil::file::Metadata huge_page;
  huge_page.batch_offsets = {0, 2};
  // Page table at 0: v at position 0 with 2^40 values, t at 0 with 2 values.
  std::string table = le(0, 8) + le(uint64_t(1) << 40, 8) + le(0, 8) + le(2, 8);
  pb::vexil::file::Metadata stats_without_fields;
  stats_without_fields.batch_offsets = {0, 2};
  stats_without_fields.statistics = pb::vexil::file::StatisticsMetadata{};
  pb::vexil::file::Metadata decreasing;
  // The second batch would have 4 - 9 = -5 rows.
  decreasing.batch_offsets = {0, 9, 4};
  std::vector<Case> cases = {
      {"a page table larger than the file", many_batches, ""},
      {"a page table past the end", far_table, ""},
      {"a page longer than the file", huge_page, table},
      {"statistics naming no field", stats_without_fields, table},
      {"batch offsets that go down", decreasing, table},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = with_metadata(c.body, c.metadata);
    auto counting = std::make_shared<testing::CountingReader>(std::make_shared<testing::MemoryReader>(bytes));
    auto r = block_on(FileReader::open_with_object_reader("f", counting, nullptr, schema, 0, 0, 1, nullptr));
    // Some damage shows when the file is opened, other damage when a page is read. Either step may
    // refuse, but the kind must be IO.
    if (r) {
      auto read = block_on(r->read_range(0, r->num_rows(), schema));
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind(), vexil_core::ErrorKind::IO) << read.error().display();
    } else {
      EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO) << r.error().display();
    }
    // Even a request made before the refusal must end inside the file, so sizes taken from the
    // metadata have to be checked before they are used for a read.
    for (auto [start, end] : counting->reads()) EXPECT_LE(end, bytes.size());
  }
}

TEST(HostileFileTest, DeepStatisticsSchemaIsRefused) {
  pb::vexil::file::Metadata m;
  m.batch_offsets = {0, 1};
  pb::vexil::file::StatisticsMetadata s;
  // Each field names the one before it as its parent and s0 gets -1, so the statistics schema is a
  // chain of 150 levels. Reading the metadata by itself must already fail.
  for (int32_t i = 0; i < 150; ++i) {
    pb::vexil::file::Field f;
    f.name = "s" + std::to_string(i);
    f.id = i;
    f.parent_id = i - 1;
    f.logical_type = "struct";
    s.schema.push_back(f);
    s.fields.push_back(i);
  }
  m.statistics = s;
  auto r = block_on(read_file_metadata(std::make_shared<testing::MemoryReader>(with_metadata("", m))));
  ASSERT_FALSE(r.has_value());
}

std::filesystem::path seed_dir() {
  return std::filesystem::path(PV_TEST_DIR).parent_path() / "fuzz" / "corpus" / "v1_file";
}

// Seeds of the first-format file harness are real files of its schema.
// VEXIL_FILE_WRITE_SEEDS=1 writes them anew.
TEST(FuzzSeedTest, CommittedSeedsAreReadableFiles) {
  auto schema = schema_ops::schema_from_arrow_schema(*fuzzing::harness_arrow_schema()).value();
  // The schema is given its dictionaries before it is used to write or read seeds; a one-row batch
  // supplies them.
  ASSERT_TRUE(schema_ops::schema_set_dictionaries_from_batch(schema, fuzzing::harness_batch(0, 1)));
  if (std::getenv("VEXIL_FILE_WRITE_SEEDS")) {
    std::filesystem::create_directories(seed_dir());
    struct Seed {
      const char* name;
      std::vector<int32_t> batches;
      writer::FileWriterSettings settings;
    };
    // The seed without statistics passes an explicitly empty list, while {} leaves the settings at
    // their defaults.
    std::vector<Seed> seeds = {{"two_batches_with_statistics", {4, 3}, {}},
                               {"one_batch_no_statistics", {5}, writer::FileWriterSettings{std::vector<int32_t>{}}},
                               {"empty_batch_between", {2, 0, 2}, {}}};
    for (auto& seed : seeds) {
      testing::TempFiles files;
      auto w = block_on(writer::FileWriter::try_new(files.store(), files.path("s"), schema, seed.settings,
                                                    testing::store_test_manifest))
                   .value();
      int32_t start = 0;
      for (int32_t n : seed.batches) {
        // The start value runs on across batches: sizes 4 and 3 start at 0 and 4, and sizes 2, 0,
        // 2 start at 0, 2 and 2.
        ASSERT_TRUE(block_on(w->write({fuzzing::harness_batch(start, n)})));
        start += n;
      }
      ASSERT_TRUE(block_on(w->finish()));
      std::ofstream(seed_dir() / seed.name, std::ios::binary) << files.contents("s");
    }
  }
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seed_dir())) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto reader = std::make_shared<const testing::MemoryReader>(bytes);
    auto r = block_on(FileReader::open_with_object_reader("seed", reader, nullptr, schema, 0, 0,
                                                          *schema_ops::schema_max_field_id(schema), nullptr));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto all = block_on(r->read_range(0, r->num_rows(), schema));
    ASSERT_TRUE(all.has_value()) << all.error().display();
    EXPECT_GT(all->num_rows(), 0);
    ++seen;
  }
  // Without this count an empty directory would pass with nothing checked. Adding or removing a
  // seed means changing the number.
  EXPECT_EQ(seen, 3u);
}

}  // namespace
}  // namespace vexil_file::reader
