/*
 * Tests the shuffler that writes one file per partition and the reader that streams those files
 * back. The input helper derives each row's vector and partition from its row id, so a row read
 * back can be checked without keeping the input. Most tests run a stream through PartitionShuffler
 * and read partitions from the reader it returns, while two build a reader directly over files
 * they placed themselves, to control the file format or the store beneath. The rest cover refused
 * input and the choice of columns to read.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "../../../testing/fault_store/reads_after_open.h"
#include "pv/query/stream.h"
#include "pv/tracing/tracing.h"
#include "support.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_file/v2/reader.h"
#include "vexil_file/writer.h"
#include "vexil_index/vector/v3/shuffler.h"
#include "vexil_io/scheduler_store.h"
#include "vexil_table/format/self_described.h"

namespace vexil_index::vector::v3::shuffler {
namespace {

using namespace vector::testing;
namespace fs = std::filesystem;

// A scratch directory that is emptied on creation and removed on destruction. The object's address
// is part of the name, so several can be alive at once in one process, even with the same tag.
struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& tag) {
    path = fs::temp_directory_path() / ("vexil_" + tag + "_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  pv::objectstore::Path store_path() const { return pv::objectstore::Path::from_absolute_path(path).value(); }
};

// Rows with row id r, vector (r, -r) and partition (r * 7919) % partitions.
std::vector<col::RecordBatch> input(uint64_t rows, uint64_t per_batch, uint32_t partitions) {
  std::vector<col::RecordBatch> out;
  for (uint64_t start = 0; start < rows; start += per_batch) {
    // The last batch may be short: 10000 rows in batches of 3000 give three full batches and one
    // of 1000.
    const uint64_t end = std::min(rows, start + per_batch);
    std::vector<uint64_t> ids;
    std::vector<float> vec;
    std::vector<uint32_t> parts;
    for (uint64_t r = start; r < end; ++r) {
      ids.push_back(r);
      vec.push_back(float(r));
      vec.push_back(-float(r));
      // 7919 is odd, so for a power of two such as 256, 8 or 4 every partition is reached and
      // neighbouring rows land in different ones. With 256 partitions row 1 goes to 239 and row 2
      // to 222.
      parts.push_back(uint32_t((r * 7919) % partitions));
    }
    out.push_back(batch_of({{"_rowid", row_ids(ids)},
                            {"vec", f32_vectors(vec, 2)},
                            {"__ivf_part_id", col::UInt32Array::from_values(parts)}}));
  }
  return out;
}

SendableRecordBatchStream stream_of(std::vector<col::RecordBatch> batches) {
  // With no batches there is no first one to ask for a schema, so an empty schema stands in and
  // the stream simply ends at once.
  auto schema = batches.empty() ? col::Schema::make({}, {}) : batches.front().schema();
  return pv::query::memory_stream(schema, std::move(batches));
}

std::vector<col::RecordBatch> read_all(const ShuffleReader& reader, uint64_t p) {
  auto s = pv::runtime::block_on(reader.read_partition(p));
  // A function that returns a value cannot use the ASSERT macros, so failures are recorded here
  // and an empty list is returned.
  EXPECT_TRUE(s) << error_text(s);
  // Tells a failed read from a successful one that has no stream to give. Both return an empty
  // list, but only the first marks the test as failed.
  if (!s || !*s) return {};
  auto batches = pv::runtime::block_on(pv::query::collect(std::move(**s)));
  EXPECT_TRUE(batches);
  return batches ? *batches : std::vector<col::RecordBatch>{};
}

std::string file_bytes(const fs::path& p) {
  // Binary mode keeps the bytes unchanged on every platform. A file that cannot be opened reads as
  // an empty string, so callers that compare files should check first that they exist.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PartitionShuffler, EveryRowOnceInItsPartition) {
  constexpr uint32_t kParts = 256;
  constexpr uint64_t kRows = 200000;
  TempDir dir("shuffle_v3");
  // Flushes after 4 batches. The byte budget of 2^40 is far beyond this input, so only the batch
  // count can trigger a flush.
  PartitionShuffler shuffler(dir.store_path(), kParts, ShufflerSettings{4, uint64_t(1) << 40});
  auto reader = pv::runtime::block_on(shuffler.shuffle(stream_of(input(kRows, 10000, kParts))));
  ASSERT_TRUE(reader) << error_text(reader);
  EXPECT_EQ(shuffler.flushes(), 5u);  // after batches 4, 8, 12, 16, 20
  // One flag per row id, shared by the loop over partitions, so a row that turns up in two
  // partitions is caught as well as one repeated within a partition.
  std::vector<bool> seen(kRows, false);
  uint64_t total = 0;
  for (uint32_t p = 0; p < kParts; ++p) {
    auto batches = read_all(**reader, p);
    uint64_t rows = 0;
    uint64_t last = 0;
    for (const auto& b : batches) {
      // A partition holds about 781 rows here, so this is only an upper limit. The exact batch
      // sizes are checked in a later test.
      EXPECT_LE(b.num_rows(), int64_t(kReadBatchRows));
      ASSERT_EQ(b.num_columns(), 2) << "the partition id column is dropped";
      auto* ids = col::as_primitive<col::UInt64Type>(*b.column_by_name("_rowid"));
      auto* vec = col::as_fixed_size_list(*b.column_by_name("vec"));
      auto values = typed_values<col::Float32Type>(*vec->visible_values());
      for (int64_t i = 0; i < b.num_rows(); ++i) {
        uint64_t r = ids->values()[i];
        ASSERT_EQ((r * 7919) % kParts, p);
        ASSERT_FALSE(seen[r]) << "row " << r << " twice";
        seen[r] = true;
        // Row ids stay below 2^24, so their conversion to float is exact and an equality check is
        // sound.
        EXPECT_EQ(values[i * 2], float(r));
        // The first row has nothing to compare with: row 0 opens partition 0, and it is not
        // greater than the initial value of last. Flushes append to a partition in input order, so
        // ids must rise across them too.
        if (rows > 0) EXPECT_GT(r, last) << "input order kept within a partition";
        last = r;
        ++rows;
      }
    }
    // The size reported by the reader must agree with the rows actually in the file.
    EXPECT_EQ(rows, *(*reader)->partition_size(p));
    total += rows;
  }
  // No row was seen twice, so reaching the full count means that none is missing.
  EXPECT_EQ(total, kRows);
  // Sizes exist for partitions 0 to 255 only, and asking for 256 is an error rather than zero.
  EXPECT_FALSE((*reader)->partition_size(kParts));
}

TEST(PartitionShuffler, FilesAreIdenticalAcrossRunsAndEmptyPartitionsReadNothing) {
  // Two directories hold the results of two separate runs over equal input.
  TempDir a("shuffle_a"), b("shuffle_b");
  for (auto* d : {&a, &b}) {
    PartitionShuffler s(d->store_path(), 9);
    // Partitions 0..7 only: partition 8 stays empty.
    auto r = pv::runtime::block_on(s.shuffle(stream_of(input(3000, 700, 8))));
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*(*r)->partition_size(8), 0u);
    EXPECT_TRUE(read_all(**r, 8).empty());
  }
  for (uint32_t p = 0; p < 9; ++p) {
    auto name = partition_file_name(p);
    // Partition 8 is included, so an empty partition still gets a file. Without this check two
    // missing files would compare as equal.
    ASSERT_TRUE(fs::exists(a.path / name)) << name;
    EXPECT_EQ(file_bytes(a.path / name), file_bytes(b.path / name)) << name;
  }
}

TEST(PartitionShuffler, HeldRowsAreFlushedByTheirSize) {
  TempDir dir("shuffle_size_flush");
  auto batches = input(1000, 250, 4);
  // Every batch is above a one-byte budget: each one is flushed.
  PartitionShuffler s(dir.store_path(), 4, ShufflerSettings{kFlushBatches, 1});
  auto r = pv::runtime::block_on(s.shuffle(stream_of(batches)));
  ASSERT_TRUE(r) << error_text(r);
  // Four input batches of 250 rows give four flushes, one each.
  EXPECT_EQ(s.flushes(), 4u);
  uint64_t total = 0;
  for (uint32_t p = 0; p < 4; ++p) total += *(*r)->partition_size(p);
  // Sizes must add up over flushes, not reflect just the last one.
  EXPECT_EQ(total, 1000u);
  // A partition with no file is the store's error, past the count too.
  auto missing = pv::runtime::block_on((*r)->read_partition(4));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find(partition_file_name(4)), std::string::npos) << missing.error().display();
}

// A partition is one decode stream over its whole file: batches of 4096
// rows, the reader's one "Reading range" line for all of them, and no
// partition-id column.
TEST(PartitionShuffleReader, StreamsAPartitionWholeInBatchesOf4096Rows) {
  TempDir dir("shuffle_stream");
  PartitionShuffler shuffler(dir.store_path(), 1);
  auto reader = pv::runtime::block_on(shuffler.shuffle(stream_of(input(10000, 3000, 1))));
  ASSERT_TRUE(reader) << error_text(reader);
  // The reader's read is the read-back of its partition file.
  const auto* own = dynamic_cast<const PartitionShuffleReader*>(reader->get());
  ASSERT_NE(own, nullptr);
  auto direct = pv::runtime::block_on(read_shuffled_partition(*own, 0));
  ASSERT_TRUE(direct) << error_text(direct);
  const auto direct_schema = (*direct)->schema();
  ASSERT_EQ(direct_schema->num_fields(), 2u);
  EXPECT_EQ(direct_schema->field(0).name(), "_rowid");
  EXPECT_EQ(direct_schema->field(1).name(), "vec");
  auto absent = pv::runtime::block_on(read_shuffled_partition(*own, 1));
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().display().find(partition_file_name(1)), std::string::npos) << absent.error().display();
  // Capture starts after the direct reads above, so their log lines cannot mix with those of the
  // read under test.
  pv::tracing::ScopedCapture capture(pv::tracing::Level::debug);
  auto batches = read_all(**reader, 0);
  std::vector<int64_t> sizes;
  for (const auto& b : batches) sizes.push_back(b.num_rows());
  // 10000 is 4096 + 4096 + 1808. The input batches of 3000 rows leave no trace in how the rows are
  // read back.
  EXPECT_EQ(sizes, (std::vector<int64_t>{4096, 4096, 1808}));
  ASSERT_FALSE(batches.empty());
  ASSERT_EQ(batches[0].num_columns(), 2);
  EXPECT_EQ(batches[0].schema()->field(0).name(), "_rowid");
  EXPECT_EQ(batches[0].schema()->field(1).name(), "vec");
  std::vector<std::string> reads;
  for (const auto& e : capture->find("vexil_file::v2::reader", pv::tracing::Level::debug))
    if (e.message.rfind("Reading range", 0) == 0 || e.message.rfind("Taking", 0) == 0) reads.push_back(e.message);
  // The file has three columns and the read asks for two: the partition id is left out of the read
  // itself rather than dropped from the batches afterwards.
  EXPECT_EQ(reads, (std::vector<std::string>{"Reading range 0..10000 with batch_size 4096 from file with 10000 rows "
                                             "and 3 columns into schema with 2 columns"}));
}

// Spill files are always of the second format: one of the first format is
// refused with the reader's version conflict rather than read another way.
TEST(PartitionShuffleReader, RefusesFirstFormatSpillFiles) {
  TempDir dir("shuffle_spill_formats");
  auto store = vexil_io::object_store::new_local_object_store();
  auto rows = batch_of({{"_rowid", row_ids({7, 8, 9})}, {"vec", f32_vectors({1, 2, 3, 4, 5, 6}, 2)}});
  auto engine = vexil_core::datatypes::schema::schema_from_arrow_schema(*rows.schema()).value();
  auto legacy = pv::runtime::block_on(
      vexil_file::writer::FileWriter::try_new(store, dir.store_path().child(partition_file_name(0)), engine, {},
                                              vexil_table::format::first_format_schema_manifest()));
  ASSERT_TRUE(legacy) << error_text(legacy);
  ASSERT_TRUE(pv::runtime::block_on((*legacy)->write({rows})));
  // Finishing completes the file, so the reader meets a whole file of the older format and not a
  // truncated one.
  ASSERT_TRUE(pv::runtime::block_on((*legacy)->finish()));
  // No shuffle has run here, so the partition sizes are given by hand: one partition of 3 rows.
  auto reader = new_shuffle_reader(store, dir.store_path(), {3});
  auto refused = pv::runtime::block_on(reader->read_partition(0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::VersionConflict) << refused.error().display();
}

// A read that fails while a partition streams reaches the stream's reader
// as the error the file reader gave, kind and text unchanged, not as a
// query-engine error of another kind.
TEST(PartitionShuffleReader, AReadFailingMidStreamIsTheFileReadersError) {
  TempDir dir("shuffle_fault");
  PartitionShuffler shuffler(dir.store_path(), 1);
  // The spill file is produced on local disk by a normal shuffle, then copied into the memory
  // store behind the fault store, where gets can be made to fail.
  ASSERT_TRUE(pv::runtime::block_on(shuffler.shuffle(stream_of(input(10000, 3000, 1)))));
  auto fault = std::make_shared<vexil_io::testing::FaultStore>();
  const auto spill_dir = pv::objectstore::Path::parse("spill").value();
  const auto spill = spill_dir.child(partition_file_name(0));
  ASSERT_TRUE(pv::runtime::block_on(
      fault->mem->put(spill, pv::Bytes::copy_from(std::string_view(file_bytes(dir.path / partition_file_name(0)))))));
  const vexil_io::ObjectStore store = vexil_io::testing::store_through(fault);
  // Finds out how many gets opening the file takes, and which error the file reader itself gives
  // when a later read fails. That error is the reference for the comparison below.
  auto failing = vexil_io::testing::reads_after_open(*fault, store, spill);
  ASSERT_TRUE(failing) << error_text(failing);
  const vexil_core::Error& expected = failing->error;

  // Allows just the gets that opening needs. The partition therefore opens without error, and the
  // failure comes only when the stream is drained.
  fault->gets_left = failing->open_gets;
  auto reader = new_shuffle_reader(store, spill_dir, {10000});
  auto stream = pv::runtime::block_on(reader->read_partition(0));
  ASSERT_TRUE(stream && *stream) << error_text(stream);
  auto items = pv::runtime::block_on(pv::query::collect(std::move(**stream)));
  ASSERT_FALSE(items);
  // The stream's error type belongs to the query library, so the engine's own error has to be
  // taken back out of it before kind and message can be compared.
  const vexil_core::Error got = vexil_core::carried_engine_error(std::move(items).error());
  EXPECT_EQ(got.kind(), expected.kind()) << got.display();
  EXPECT_EQ(got.message(), expected.message());
  EXPECT_NE(got.display().find("injected get failure at spill/ivf_0.vexil"), std::string::npos) << got.display();
}

TEST(PartitionShuffler, RefusesBadInput) {
  auto good = input(10, 10, 4).front();
  // A batch with the right columns but zero rows.
  auto no_rows = good.slice(0, 0);
  auto nulls = batch_of({{"_rowid", row_ids({1, 2})}, {"__ivf_part_id", col::UInt32Array::from({1, std::nullopt})}});
  auto beyond = batch_of({{"_rowid", row_ids({1})}, {"__ivf_part_id", col::UInt32Array::from_values({4})}});
  auto no_column = batch_of({{"_rowid", row_ids({1})}});
  auto wrong_type = batch_of({{"__ivf_part_id", row_ids({1})}});
  struct Case {
    std::string name;
    std::vector<col::RecordBatch> batches;
    std::string message;
  };
  // Rows in the messages are positions within a batch, not row ids: the null belongs to row id 2
  // and is reported as row 1, and the id beyond the range belongs to row id 1 and is reported as
  // row 0. An empty first batch is refused even when a batch with rows follows.
  const Case cases[] = {
      {"no batch", {}, "there should be at least one batch"},
      {"no rows", {no_rows, no_rows}, "there should be at least one batch"},
      {"empty first batch", {no_rows, good}, "there should be at least one batch"},
      {"null id", {good, nulls}, "row 1 has no partition id"},
      {"id beyond", {beyond}, "partition id 4 of row 0 is not below the 4 partitions"},
      {"no id column", {no_column}, "Partition ID column not found"},
      {"id not UInt32", {wrong_type}, "not UInt32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and shuffler for each case, so no files or state carry over from the one
    // before.
    TempDir dir("shuffle_bad");
    PartitionShuffler s(dir.store_path(), 4);
    auto r = pv::runtime::block_on(s.shuffle(stream_of(c.batches)));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
  }
}

}  // namespace
}  // namespace vexil_index::vector::v3::shuffler

namespace vexil_index::vector::v3::shuffler {
namespace {

TEST(ColumnsWithoutPartId, ExactNameOnly) {
  auto f = [](const char* n) { return col::Field::make(n, col::DataType::uint32(), true); };
  // The result lists the positions of the columns to keep. Only position 1 goes: the match is
  // case-sensitive and covers the whole name, so the upper-case and the longer name stay.
  EXPECT_EQ(columns_without_part_id({f("a"), f("__ivf_part_id"), f("__IVF_PART_ID"), f("__ivf_part_id2")}),
            (std::vector<size_t>{0, 2, 3}));
  EXPECT_TRUE(columns_without_part_id({}).empty());
}

}  // namespace
}  // namespace vexil_index::vector::v3::shuffler
