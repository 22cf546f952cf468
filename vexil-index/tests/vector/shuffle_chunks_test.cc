/*
 * Runs the IVF shuffle against real files in temporary directories, from the in-memory grouping of
 * rows up to whole shuffles. Input batches get a partition id per row, are spilled unsorted, and
 * are then sorted chunk by chunk into files that come back as one stream per chunk. Test rows
 * carry code bytes computed from their row id, so drain can tell after the round trip whether a
 * row still has its own codes. The helpers build spills by hand to test the sorting alone, while
 * PrivateTmp redirects TMPDIR to watch the directory a shuffle makes for itself.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <set>

#include "pv/query/stream.h"
#include "pv/tracing/tracing.h"
#include "support.h"
#include "vexil_index/vector/ivf/shuffler.h"

namespace vexil_index::vector::ivf::shuffler {
namespace {

using namespace vector::testing;
namespace fs = std::filesystem;

// A scratch directory that lives as long as the object. The process id keeps parallel test runs
// apart, and the tag separates directories within one process, so two objects alive together need
// different tags.
struct TestDir {
  fs::path path;
  explicit TestDir(const std::string& tag) {
    path = fs::temp_directory_path() / ("vexil_chunks_" + tag + "_" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left, so that checks on which files
    // exist start from an empty directory.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TestDir() { fs::remove_all(path); }
  pv::objectstore::Path store_path() const { return pv::objectstore::Path::from_absolute_path(path).value(); }
};

// The values are the rows laid end to end, so their number should be the row count times width.
std::shared_ptr<const col::FixedSizeListArray> u8_codes(std::vector<uint8_t> values, int32_t width) {
  return vectors_of<col::UInt8Type>(std::move(values), width);
}

// Builds a batch in the layout of a spill. The two code bytes are the low 16 bits of the id, low
// byte first: id 300 gives 44, 1. ids and parts must have the same length; both may be empty.
col::RecordBatch spill_batch(std::vector<uint64_t> ids, std::vector<uint32_t> parts) {
  std::vector<uint8_t> codes;
  for (uint64_t id : ids) {
    codes.push_back(uint8_t(id));
    codes.push_back(uint8_t(id >> 8));
  }
  return batch_of({{"_rowid", row_ids(ids)},
                   {"__pq_code", u8_codes(codes, 2)},
                   {"__ivf_part_id", col::UInt32Array::from_values(std::move(parts))}});
}

// Writes `batches` as the spill file `name` in `dir`.
void write_spill(const TestDir& dir, const std::string& name, std::vector<col::RecordBatch> batches) {
  // The schema comes from the first batch, so batches must not be empty, though a batch in it may
  // have no rows.
  auto schema = batches.front().schema();
  auto names = pv::runtime::block_on(spill_unsorted(dir.store_path(), pv::query::memory_stream(schema, batches)));
  ASSERT_TRUE(names) << error_text(names);
  // spill_unsorted writes under a fixed name, so the file is renamed to let one directory hold
  // several spills.
  fs::rename(dir.path / "unsorted.vexil", dir.path / name);
}

// Copies the raw values without looking at the null mask, so a null row yields whatever its slot
// stores.
std::vector<uint64_t> u64s(const col::Array& a) {
  auto v = col::as_primitive<col::UInt64Type>(a)->values();
  return {v.begin(), v.end()};
}
std::vector<uint32_t> u32s(const col::Array& a) {
  auto v = col::as_primitive<col::UInt32Type>(a)->values();
  return {v.begin(), v.end()};
}

// Rows of every stream: partition -> row ids, checking that each batch holds
// one partition, that partitions ascend within a stream and that each row's
// codes are those written for it.
std::map<uint32_t, std::multiset<uint64_t>> drain(std::vector<pv::query::SendableRecordBatchStream>& streams) {
  std::map<uint32_t, std::multiset<uint64_t>> rows;
  for (auto& s : streams) {
    // The stream is moved out and used up here, so a set of streams can be drained only once.
    auto batches = pv::runtime::block_on(pv::query::collect(std::move(s)));
    EXPECT_TRUE(batches);
    if (!batches) continue;
    // Starting at -1 lets partition 0 pass the first comparison, and 64 bits hold every uint32_t
    // id. The comparison is strict, so a partition split over two batches of one stream fails as
    // well.
    int64_t last = -1;
    for (const auto& b : *batches) {
      auto parts = u32s(*b.column_by_name("__ivf_part_id"));
      auto ids = u64s(*b.column_by_name("_rowid"));
      auto* codes = col::as_fixed_size_list(*b.column_by_name("__pq_code"));
      EXPECT_NE(codes, nullptr);
      EXPECT_FALSE(parts.empty());
      EXPECT_GT(int64_t(parts.front()), last);
      last = parts.front();
      for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i], parts.front());
        rows[parts[i]].insert(ids[i]);
        auto code = bytes_of(*codes->value(int64_t(i)));
        // Recomputes the bytes from the row id, which catches codes that were moved to a different
        // row than their id.
        EXPECT_EQ(code, (std::vector<uint8_t>{uint8_t(ids[i]), uint8_t(ids[i] >> 8)}));
      }
    }
  }
  return rows;
}

TEST(PartitionBuffers, GroupsSlicesByTheirFirstRow) {
  // The counts are per partition: three rows for partition 0, none for 1, two for 2 and four for
  // 3. The slices below fill 0 and 2 exactly and leave 3 without a row.
  PartitionBuffers buffers({3, 0, 2, 4});
  // An empty slice has no first row to name a partition, and must be accepted without effect.
  ASSERT_TRUE(buffers.append_partition_slice(spill_batch({}, {})));
  // A slice goes whole to the partition its first row names; a null value
  // comes out as the value stored in its slot.
  auto nulls = col::UInt64Array::from({std::nullopt, 11});
  auto with_null = batch_of({{"_rowid", nulls},
                             {"__pq_code", u8_codes({1, 2, 3, 4}, 2)},
                             {"__ivf_part_id", col::UInt32Array::from_values({0, 2})}});
  ASSERT_TRUE(buffers.append_partition_slice(with_null));
  // The slice starts at row 1 of its batch and holds ids 21 and 22, so the copy has to honour the
  // offset, also in the code bytes, where a row takes two values.
  ASSERT_TRUE(buffers.append_partition_slice(spill_batch({20, 21, 22, 23}, {2, 2, 2, 2}).slice(1, 2)));
  ASSERT_TRUE(buffers.append_partition_slice(spill_batch({5}, {0})));
  auto lists = std::move(buffers).into_partition_lists();
  ASSERT_TRUE(lists) << error_text(lists);
  // Partition 1 counted 0 gives nothing; partition 3 counted but empty gives
  // one empty list.
  ASSERT_EQ(lists->size(), 3u);
  std::vector<int64_t> lengths;
  for (const auto& l : *lists) {
    EXPECT_EQ(l->len(), 1);
    EXPECT_EQ(l->null_count(), 0);
    EXPECT_EQ(l->item_field()->name(), "item");
    lengths.push_back(l->value_length(0));
  }
  // Partition 0 has the two rows of with_null plus id 5, partition 2 has the two sliced rows, and
  // partition 3 has none.
  EXPECT_EQ(lengths, (std::vector<int64_t>{3, 2, 0}));
  auto first = col::RecordBatch::from_struct_array(static_cast<const col::StructArray&>(*(*lists)[0]->value(0)));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->column_by_name("_rowid")->null_count(), 0);
  // The first expected id is read from the source array, so the test assumes nothing about what a
  // null slot stores.
  EXPECT_EQ(u64s(*first->column_by_name("_rowid")), (std::vector<uint64_t>{nulls->value(0), 11, 5}));
  // The second row keeps its own id 2 although it was filed under partition 0: rows after the
  // first are neither checked nor rewritten.
  EXPECT_EQ(u32s(*first->column_by_name("__ivf_part_id")), (std::vector<uint32_t>{0, 2, 0}));
  auto second = col::RecordBatch::from_struct_array(static_cast<const col::StructArray&>(*(*lists)[1]->value(0)));
  ASSERT_TRUE(second);
  EXPECT_EQ(u64s(*second->column_by_name("_rowid")), (std::vector<uint64_t>{21, 22}));
  EXPECT_EQ(bytes_of(*col::as_fixed_size_list(*second->column_by_name("__pq_code"))->visible_values()),
            (std::vector<uint8_t>{21, 0, 22, 0}));

  // With only an empty slice appended there are no lists at all, unlike partition 3 above, which
  // got an empty list once other partitions had data.
  PartitionBuffers untouched({1});
  ASSERT_TRUE(untouched.append_partition_slice(spill_batch({}, {})));
  auto none = std::move(untouched).into_partition_lists();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(PartitionBuffers, RefusesWhatItCannotHold) {
  struct Case {
    std::string name;
    // Appended in order; only the status of the last one is checked, so the earlier ones just set
    // the scene.
    std::vector<col::RecordBatch> batches;
    std::string message;
    // The fixed texts stand alone; the other wordings are only looked for.
    bool whole = false;
  };
  const Case cases[] = {
      {"partition counted zero",
       {spill_batch({1}, {1})},
       "partition size was zero but received data for partition",
       true},
      {"partition beyond the counts", {spill_batch({1}, {7})}, "partition id 7 is not below the 2 partitions"},
      {"float column",
       {batch_of({{"v", col::Float32Array::from_values({1})}, {"__ivf_part_id", col::UInt32Array::from_values({0})}})},
       "Unexpected column type in shuffled file",
       true},
      {"float vectors",
       {batch_of({{"v", f32_vectors({1, 2}, 2)}, {"__ivf_part_id", col::UInt32Array::from_values({0})}})},
       "Unexpected fixed size list item type in shuffled file",
       true},
      {"no partition column", {batch_of({{"_rowid", row_ids({1})}})}, "Partition ID column not found", true},
      // The partition is looked at before the columns are.
      {"float column of a partition counted zero",
       {batch_of({{"v", col::Float32Array::from_values({1})}, {"__ivf_part_id", col::UInt32Array::from_values({1})}})},
       "partition size was zero but received data for partition",
       true},
      {"float column without partition column",
       {batch_of({{"v", col::Float32Array::from_values({1})}})},
       "Partition ID column not found",
       true},
      {"other columns later",
       {spill_batch({1}, {0}),
        batch_of({{"_rowid", row_ids({2})}, {"__ivf_part_id", col::UInt32Array::from_values({0})}})},
       "the chunk's first batch had"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two partitions, the second counted as zero: id 1 is in range but has no room, while id 7 is
    // out of range. The two give different messages.
    PartitionBuffers buffers({4, 0});
    Status last;
    for (const auto& b : c.batches) last = buffers.append_partition_slice(b);
    ASSERT_FALSE(last);
    if (c.whole)
      EXPECT_EQ(last.error().message(), c.message);
    else
      EXPECT_NE(last.error().display().find(c.message), std::string::npos) << last.error().display();
  }
}

TEST(SortingShuffler, MakesAndKeepsItsDirectory) {
  fs::path made;
  {
    // Without a directory or prefix the shuffler makes a directory of its own and uses the prefix
    // "sorted".
    auto s = SortingShuffler::create(8, std::nullopt, true, std::nullopt);
    ASSERT_TRUE(s) << error_text(s);
    EXPECT_EQ(s->buffer_prefix, "sorted");
    EXPECT_TRUE(s->buffer_names.empty());
    // The store path is made absolute again by putting the root slash in front.
    made = fs::path("/" + s->output_dir.as_str());
    // Ten characters are ".tmp" and six more.
    EXPECT_EQ(made.filename().string().size(), 10u);
    EXPECT_EQ(made.filename().string().substr(0, 4), ".tmp");
  }
  // The shuffler went out of scope above, yet its directory is still there, so the test has to
  // remove it.
  EXPECT_TRUE(fs::is_directory(made));
  fs::remove_all(made);

  TestDir dir("given");
  // An empty prefix is not the same as none: it is kept as given, and the file name then begins
  // with the underscore before the batch number.
  auto given = SortingShuffler::create(8, dir.store_path(), true, std::string());
  ASSERT_TRUE(given);
  EXPECT_EQ(given->output_dir, dir.store_path());
  EXPECT_EQ(given->buffer_prefix, "");
  EXPECT_EQ(chunk_file_name(*given, 40), "_40.vexil");
}

TEST(SortSpillChunk, OneRowPerPartitionPresent) {
  TestDir dir("sort");
  // Partitions 2 and 7 of 10, rows of partition 7 spread over two files.
  write_spill(dir, "a.vexil", {spill_batch({1, 2, 3}, {7, 2, 7}), spill_batch({}, {}), spill_batch({4}, {2})});
  write_spill(dir, "b.vexil", {spill_batch({5, 6}, {7, 7})});
  auto s = SortingShuffler::create(10, dir.store_path(), true, std::nullopt).value();
  // The order of the names matters: batches are numbered through the files in turn, so a.vexil
  // holds batches 0 to 2 and b.vexil holds batch 3.
  s.buffer_names = {"a.vexil", "b.vexil"};

  // Takes three batches from the first file and one from the second. Rows 2 and 4 give partition 2
  // its count of 2; rows 1, 3, 5 and 6 give partition 7 its 4.
  auto counts = pv::runtime::block_on(count_partition_rows(s, {{0, 0, 3}, {1, 0, 1}}));
  ASSERT_TRUE(counts) << error_text(counts);
  EXPECT_EQ(*counts, (std::vector<uint64_t>{0, 0, 2, 0, 0, 0, 0, 4, 0, 0}));

  // The arguments are the batch counts per file, the shuffler, the chunk's first batch and its
  // size. A size of 10 reaches past the four batches there are, and the chunk simply ends with the
  // last one. The first batch, 0, goes into the file name.
  auto name = pv::runtime::block_on(sort_spill_chunk({3, 1}, s, 0, 10));
  ASSERT_TRUE(name) << error_text(name);
  ASSERT_TRUE(name->has_value());
  EXPECT_EQ(**name, "sorted_0.vexil");
  EXPECT_TRUE(fs::exists(dir.path / "sorted_0.vexil"));

  // A chunk of only the empty batch writes nothing.
  auto empty = pv::runtime::block_on(sort_spill_chunk({3, 1}, s, 1, 1));
  ASSERT_TRUE(empty) << error_text(empty);
  EXPECT_FALSE(empty->has_value());
  EXPECT_FALSE(fs::exists(dir.path / "sorted_1.vexil"));

  // Read back through the shuffle with the chunk as its spill.
  auto streams = pv::runtime::block_on(
      shuffle_by_partition(pv::query::empty_stream(spill_batch({}, {}).schema()), "vec", nullptr, std::nullopt,
                           ShuffleSettings{.num_partitions = 10, .batches_per_chunk = 2, .concurrent_jobs = 2},
                           PrecomputedSpill{dir.store_path(), {"a.vexil", "b.vexil"}}));
  ASSERT_TRUE(streams) << error_text(streams);
  // Four batches at two per chunk make two chunks. The second takes the last batch of a.vexil and
  // the only one of b.vexil, so a chunk may cross from one file to the next.
  ASSERT_EQ(streams->size(), 2u);
  auto rows = drain(*streams);
  EXPECT_EQ(rows, (std::map<uint32_t, std::multiset<uint64_t>>{{2, {2, 4}}, {7, {1, 3, 5, 6}}}));
  // The caller's directory stays.
  EXPECT_TRUE(fs::exists(dir.path / "a.vexil"));
}

TEST(SortSpillChunk, BadSpillsFail) {
  {
    TestDir dir("bad");
    // With four partitions the valid ids are 0 to 3, so id 4 is the first one out of range.
    write_spill(dir, "s.vexil", {spill_batch({1, 2}, {1, 4})});
    auto s = SortingShuffler::create(4, dir.store_path(), true, std::nullopt).value();
    s.buffer_names = {"s.vexil"};
    auto r = pv::runtime::block_on(sort_spill_chunk({1}, s, 0, 1));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("partition id 4 is not below the 4 partitions"), std::string::npos)
        << r.error().display();
    // The bad id must be found before the chunk file appears, so a failed chunk leaves no output
    // under its name.
    EXPECT_FALSE(fs::exists(dir.path / "sorted_0.vexil"));
    // A plan past the file's batches is refused before any read.
    auto past = pv::runtime::block_on(sort_spill_chunk({3}, s, 0, 3));
    // The plan claims three batches for a file that has one.
    ASSERT_FALSE(past);
    EXPECT_NE(past.error().display().find("holds 1 batches"), std::string::npos) << past.error().display();
  }
  TestDir dir("missing");
  auto s = SortingShuffler::create(4, dir.store_path(), true, std::nullopt).value();
  s.buffer_names = {"absent.vexil"};
  EXPECT_FALSE(pv::runtime::block_on(sort_spill_chunk({1}, s, 0, 1)));
}

// Replaces the float vectors by two code bytes taken from the row id, as a
// quantizer's step would.
class CodesFromRowIds final : public transform::VectorTransformer {
 public:
  std::string debug_text() const override { return "CodesFromRowIds"; }
  // Returns the columns of spill_batch and leaves "vec" out, so drain can check its rows in the
  // same way. It reads "__ivf_part_id", so the partition step has to run before it.
  Result<col::RecordBatch> transform(const col::RecordBatch& batch) const override {
    auto ids = u64s(*batch.column_by_name("_rowid"));
    std::vector<uint8_t> codes;
    for (uint64_t id : ids) {
      codes.push_back(uint8_t(id));
      codes.push_back(uint8_t(id >> 8));
    }
    return batch_of({{"_rowid", batch.column_by_name("_rowid")},
                     {"__pq_code", u8_codes(codes, 2)},
                     {"__ivf_part_id", batch.column_by_name("__ivf_part_id")}});
  }
};

// The factor is odd, so it shares no divisor with 256 and any 256 consecutive rows reach each
// partition exactly once. Row 1, for example, goes to 7919 - 30 * 256 = 239.
uint32_t partition_of(uint64_t row) { return uint32_t((row * 7919) % 256); }

std::shared_ptr<const IvfTransformer> test_chain(std::shared_ptr<const col::FixedSizeListArray> centroids) {
  // The order matters: the first step assigns partitions from "vec", the second drops rows left
  // without one, and the last builds a batch that no longer has the vectors.
  std::vector<TransformerRef> steps{std::make_shared<PartitionTransformer>(centroids, DistanceType::L2, "vec"),
                                    std::make_shared<DropUnassignedRows>("__ivf_part_id"),
                                    std::make_shared<CodesFromRowIds>()};
  return std::make_shared<const IvfTransformer>(std::move(steps), centroids, DistanceType::L2);
}

// Shuffles with TMPDIR pointed at a private directory, so that the
// shuffle's own working directory can be watched.
struct PrivateTmp {
  // Being a member, it is built before the constructor body changes TMPDIR, so it lies in the
  // usual temporary directory. It is removed only after the destructor body has put the variable
  // back.
  TestDir dir{"tmp"};
  std::string old;
  // Tells a variable that was not set from one set to an empty string, so that the destructor
  // restores the exact state.
  bool had = false;
  PrivateTmp() {
    if (const char* t = ::getenv("TMPDIR")) {
      had = true;
      // Copied at once, because the text getenv points to may not survive the setenv below.
      old = t;
    }
    ::setenv("TMPDIR", dir.path.c_str(), 1);
  }
  ~PrivateTmp() {
    if (had)
      ::setenv("TMPDIR", old.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // Counts direct children only, so a shuffle's working directory is one entry however many files
  // it holds.
  size_t entries() const { return size_t(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator())); }
};

TEST(ShuffleByPartition, EveryRowOnceInItsPartition) {
  std::vector<float> c;
  // Centroid p lies at (p, 0). The vectors below have x = p + 0.25, which is 0.25 from their own
  // centroid and 0.75 from the next, so the nearest one is never a tie.
  for (uint32_t p = 0; p < 256; ++p) {
    c.push_back(float(p));
    c.push_back(0);
  }
  auto centroids = f32_vectors(c, 2);
  // kRows must be a multiple of kPerBatch, since the inner loop always fills a whole batch; here
  // that makes 50 batches.
  const uint64_t kRows = 200'000, kPerBatch = 4'000;
  std::vector<col::RecordBatch> input;
  for (uint64_t b = 0; b * kPerBatch < kRows; ++b) {
    std::vector<uint64_t> ids;
    std::vector<float> v;
    for (uint64_t r = b * kPerBatch; r < (b + 1) * kPerBatch; ++r) {
      ids.push_back(r);
      v.push_back(float(partition_of(r)) + 0.25f);
      // A NaN in every 97th row, row 0 included, leaves that row without a partition, so the chain
      // has to drop it.
      v.push_back(r % 97 == 0 ? std::nanf("") : 0.0f);
    }
    input.push_back(batch_of({{"_rowid", row_ids(ids)}, {"vec", f32_vectors(v, 2)}}));
  }
  PrivateTmp tmp;
  auto schema = input.front().schema();
  auto streams = pv::runtime::block_on(shuffle_by_partition(
      pv::query::memory_stream(schema, input), "vec", test_chain(centroids), std::nullopt,
      ShuffleSettings{.num_partitions = 256, .batches_per_chunk = 16, .concurrent_jobs = 2}, std::nullopt));
  ASSERT_TRUE(streams) << error_text(streams);
  EXPECT_EQ(streams->size(), 4u);  // chunks at 0, 16, 32, 48 of 50 batches
  // The one entry is the shuffle's working directory, which has to last while its streams may
  // still read from it.
  EXPECT_EQ(tmp.entries(), 1u);
  auto rows = drain(*streams);
  streams->clear();
  // The directory the shuffle made is gone once its streams are.
  EXPECT_EQ(tmp.entries(), 0u);

  ASSERT_EQ(rows.size(), 256u);
  uint64_t total = 0;
  for (const auto& [p, ids] : rows) {
    total += ids.size();
    for (uint64_t id : ids) {
      ASSERT_EQ(partition_of(id), p) << "row " << id;
      ASSERT_NE(id % 97, 0u) << "a non-finite vector was shuffled";
      // The ids are in a multiset, so a row delivered twice would count 2 here instead of
      // vanishing.
      ASSERT_EQ(ids.count(id), 1u);
    }
  }
  // The quotient rounds up to count the multiples of 97 from 0: 200096 / 97 gives 2062 dropped
  // rows, which leaves 197938.
  EXPECT_EQ(total, kRows - (kRows + 96) / 97);
}

TEST(ShuffleByPartition, PrecomputedPartitionsAndSpills) {
  auto centroids = f32_vectors({0, 0, 100, 100}, 2);
  auto input = batch_of({{"_rowid", row_ids({1, 2, 3, 4})}, {"vec", f32_vectors({1, 1, 2, 2, 99, 99, 98, 98}, 2)}});
  // Given ids take the place of computed ones; rows without one are left out.
  {
    PrivateTmp tmp;
    // The map disagrees with the geometry on purpose: row 1 lies near centroid 0 but is sent to
    // partition 1. Row 3 has a vector near centroid 1 but no entry, so it must not appear.
    auto streams = pv::runtime::block_on(shuffle_by_partition(
        pv::query::memory_stream(input.schema(), {input}), "vec", test_chain(centroids),
        PartitionLookup{{1, 1}, {2, 0}, {4, 1}}, ShuffleSettings{.num_partitions = 2}, std::nullopt));
    ASSERT_TRUE(streams) << error_text(streams);
    EXPECT_EQ(drain(*streams), (std::map<uint32_t, std::multiset<uint64_t>>{{0, {2}}, {1, {1, 4}}}));
    streams->clear();
    EXPECT_EQ(tmp.entries(), 0u);
  }
  // A failing input fails the shuffle and leaves no directory behind.
  {
    PrivateTmp tmp;
    std::vector<pv::query::QResult<col::RecordBatch>> items;
    items.push_back(pv::Err(pv::query::QueryError::execution("reader broke")));
    auto failed = pv::runtime::block_on(shuffle_by_partition(pv::query::items_stream(input.schema(), std::move(items)),
                                                             "vec", test_chain(centroids), std::nullopt,
                                                             ShuffleSettings{.num_partitions = 2}, std::nullopt));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().display().find("reader broke"), std::string::npos) << failed.error().display();
    EXPECT_EQ(tmp.entries(), 0u);
  }
  // A precomputed spill never reads the input; an empty one gives no stream.
  {
    TestDir dir("spill");
    std::vector<pv::query::QResult<col::RecordBatch>> items;
    // Stands as a tripwire: if the shuffle read its input, this error would make it fail.
    items.push_back(pv::Err(pv::query::QueryError::execution("must not be read")));
    auto none = pv::runtime::block_on(
        shuffle_by_partition(pv::query::items_stream(input.schema(), std::move(items)), "vec", nullptr, std::nullopt,
                             ShuffleSettings{.num_partitions = 2}, PrecomputedSpill{dir.store_path(), {}}));
    ASSERT_TRUE(none) << error_text(none);
    EXPECT_TRUE(none->empty());
    // The directory belongs to the caller, so the shuffle must not remove it even when there was
    // nothing to sort.
    EXPECT_TRUE(fs::is_directory(dir.path));
  }
  // A chunk size of zero could never make progress through the batches, so it has to be refused.
  EXPECT_FALSE(pv::runtime::block_on(
      shuffle_by_partition(pv::query::memory_stream(input.schema(), {input}), "vec", test_chain(centroids),
                           std::nullopt, ShuffleSettings{.num_partitions = 2, .batches_per_chunk = 0}, std::nullopt)));
  // Without spill files a transformer is needed.
  EXPECT_FALSE(
      pv::runtime::block_on(shuffle_by_partition(pv::query::memory_stream(input.schema(), {input}), "vec", nullptr,
                                                 std::nullopt, ShuffleSettings{.num_partitions = 2}, std::nullopt)));
}

TEST(ShuffleByPartition, LogsEachPhaseInOrder) {
  // Three batches of three rows; the map leaves row 4 out and puts the rest
  // in partitions 2 and 7 of 10, so the one chunk holds two partitions.
  std::vector<col::RecordBatch> input;
  for (uint64_t b = 0; b < 3; ++b) {
    std::vector<uint64_t> ids{3 * b, 3 * b + 1, 3 * b + 2};
    input.push_back(batch_of({{"_rowid", row_ids(ids)}, {"vec", f32_vectors({0, 0, 1, 1, 2, 2}, 2)}}));
  }
  PartitionLookup map;
  // Even rows go to partition 2 and odd rows to 7. Row 4 gets no entry, so exactly one row is
  // filtered out.
  for (uint64_t r = 0; r < 9; ++r)
    if (r != 4) map[r] = r % 2 == 0 ? 2 : 7;
  // Must come before the shuffle, because the path check below looks for this directory's name in
  // the logged paths.
  PrivateTmp tmp;
  pv::tracing::ScopedCapture capture(pv::tracing::Level::info);
  auto streams = pv::runtime::block_on(shuffle_by_partition(
      pv::query::memory_stream(input.front().schema(), input), "vec", test_chain(f32_vectors({0, 0}, 2)),
      std::move(map),
      ShuffleSettings{.num_partitions = 10, .batches_per_chunk = 10, .concurrent_jobs = 2, .assignment_tasks = 1},
      std::nullopt));
  ASSERT_TRUE(streams) << error_text(streams);
  ASSERT_EQ(streams->size(), 1u);
  EXPECT_EQ(drain(*streams), (std::map<uint32_t, std::multiset<uint64_t>>{{2, {0, 2, 6, 8}}, {7, {1, 3, 5, 7}}}));

  std::vector<std::string> lines, filtered;
  for (const auto& e : capture->find("vexil_index::vector::ivf::shuffler")) {
    EXPECT_EQ(e.level, pv::tracing::Level::info) << e.message;
    // Elapsed times in the short notation of durations.
    std::string m = e.message;
    // "s" has to come last, since the other units end in it too: for "1.2ms" it would leave
    // "1.2m", which fails the digit check.
    for (std::string_view unit : {"ns", "µs", "ms", "s"}) {
      const auto at = m.find(" in ");
      if (at == std::string::npos || !m.ends_with(unit)) continue;
      // Skips the four characters of " in " and cuts off the unit, so "in 1.2ms" leaves "1.2".
      const std::string number = m.substr(at + 4, m.size() - at - 4 - unit.size());
      EXPECT_FALSE(number.empty()) << m;
      EXPECT_EQ(number.find_first_not_of("0123456789."), std::string::npos) << m;
      m = m.substr(0, at + 4) + "{}";
      break;
    }
    // The working directory has a random name; the file names in it are fixed.
    for (std::string_view prefix :
         {"Writing unsorted data to disk at ", "Chunk loaded into memory and sorted, writing to disk at "}) {
      if (!m.starts_with(prefix)) continue;
      const std::string path = m.substr(prefix.size());
      // Shows that the working directory was made under the private TMPDIR before the path is cut
      // down to its file name.
      EXPECT_NE(path.find("/vexil_chunks_tmp_"), std::string::npos) << path;
      m = std::string(prefix) + path.substr(path.find_last_of('/') + 1);
    }
    if (m.starts_with("with schema: ")) {
      EXPECT_NE(m.find("name: \"__ivf_part_id\", data_type: UInt32"), std::string::npos) << m;
      m = "with schema: {}";
    }
    (m.starts_with("Filter out rows") ? filtered : lines).push_back(m);
  }
  // Kept apart from the other lines, so its place among the phases is not fixed. Only the batch
  // with rows 3 to 5 lacks an id, and the batches without a gap log nothing.
  EXPECT_EQ(filtered, std::vector<std::string>{"Filter out rows without valid partition IDs: null_count=1"});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Calculating IVF partitions for vectors (num_partitions=10, precomputed_partitions=true)",
                       "Writing unsorted data to disk at unsorted.vexil",
                       "with schema: {}",
                       "Partition assignment progress 0/?",
                       "wrote partition assignment to unsorted tmp file in {}",
                       "Sorting unsorted data into sorted chunks (batches_per_chunk=10 concurrent_jobs=2)",
                       "Shuffling into memory",
                       "Shuffle Progress 0/3",
                       "Chunk loaded into memory and sorted, writing to disk at sorted_0.vexil",
                       "Writing partition 0/10",
                       "created sorted chunks in {}",
                       "merged partitioned shuffles in {}",
                   }));
}

TEST(ShuffleByPartition, ChunkStreamsComeInChunkOrder) {
  // 25 spilled batches, 10 per chunk: chunks of 10, 10 and 5 batches; each
  // stream holds exactly its chunk's rows whatever task ends first.
  TestDir dir("order");
  std::vector<col::RecordBatch> first, second;
  for (uint64_t b = 0; b < 25; ++b) {
    std::vector<uint64_t> ids;
    std::vector<uint32_t> parts;
    for (uint64_t r = 0; r < 40; ++r) {
      ids.push_back(b * 40 + r);
      // Five rows of each batch go to each of the 8 partitions, so every chunk must hold all of
      // them.
      parts.push_back(uint32_t(r % 8));
    }
    (b < 13 ? first : second).push_back(spill_batch(ids, parts));
  }
  // The first file gets 13 batches and the second 12, so the middle chunk, batches 10 to 19, takes
  // 3 from one and 7 from the other.
  write_spill(dir, "one.vexil", first);
  write_spill(dir, "two.vexil", second);
  // One job sorts the chunks in turn; three let them run side by side, where the order of
  // finishing could differ from the chunk order.
  for (uint64_t jobs : {uint64_t(1), uint64_t(3)}) {
    SCOPED_TRACE(jobs);
    auto streams = pv::runtime::block_on(
        shuffle_by_partition(pv::query::empty_stream(first.front().schema()), "vec", nullptr, std::nullopt,
                             ShuffleSettings{.num_partitions = 8, .batches_per_chunk = 10, .concurrent_jobs = jobs},
                             PrecomputedSpill{dir.store_path(), {"one.vexil", "two.vexil"}}));
    ASSERT_TRUE(streams) << error_text(streams);
    ASSERT_EQ(streams->size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
      // Drained alone, so that the rows seen are those of chunk k and not a mix of streams.
      std::vector<pv::query::SendableRecordBatchStream> one;
      one.push_back(std::move((*streams)[k]));
      auto rows = drain(one);
      ASSERT_EQ(rows.size(), 8u);
      std::set<uint64_t> ids;
      for (const auto& [p, r] : rows) ids.insert(r.begin(), r.end());
      // Ten batches of 40 rows make 400 ids per full chunk. The last one is cut at 1000: it runs
      // from 800 to 999, the 200 rows of five batches.
      const uint64_t lo = k * 400, hi = std::min<uint64_t>((k + 1) * 400, 1000);
      EXPECT_EQ(ids.size(), hi - lo);
      EXPECT_EQ(*ids.begin(), lo);
      EXPECT_EQ(*ids.rbegin(), hi - 1);
    }
  }
  // The third chunk is named after its first batch, 20, not its position. The file is in the
  // caller's directory and remains after the streams are gone.
  EXPECT_TRUE(fs::exists(dir.path / "sorted_20.vexil"));
}

}  // namespace
}  // namespace vexil_index::vector::ivf::shuffler
