/*
 * Tests the steps that prepare rows for an IVF shuffle: cutting spilled files into ranges of
 * stored batches, loading a table from row id to partition, spilling a tagged stream unsorted, and
 * tagging batches with partition ids. Input streams are built in memory from batches or from a
 * list of results, so a failing item can sit at a chosen place, and asynchronous calls are run to
 * completion with block_on. The tests of partitioned streams gather row ids into sets, so they do
 * not depend on the order in which batches arrive.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "pv/query/stream.h"
#include "support.h"
#include "vexil_index/vector/ivf/shuffler.h"

namespace vexil_index::vector::ivf::shuffler {
namespace {

using namespace vector::testing;

TEST(PlanSpillRanges, ChunksAcrossFiles) {
  struct Case {
    // Stored batches per file. The start counts across the files as if they were joined end to
    // end, so with counts {5, 5} a start of 6 would be batch 1 of file 1.
    std::vector<uint64_t> counts;
    uint64_t start, per_chunk;
    // A range is the file index, its first batch and the batch after its last.
    std::vector<SpillRange> ranges;
  };
  // In the first case the chunk of 4 starts at batch 3: file 0 gives batches 3 and 4, and file 1
  // gives the remaining two, 0 and 1. A chunk that runs past the end is cut short, an empty file
  // inside the chunk still gets its own empty range, and a start equal to the total gives an empty
  // plan.
  const Case cases[] = {
      {{5, 5}, 3, 4, {{0, 3, 5}, {1, 0, 2}}},
      {{10}, 8, 4, {{0, 8, 10}}},
      {{7, 0, 3}, 0, 100, {{0, 0, 7}, {1, 0, 0}, {2, 0, 3}}},
      {{4}, 4, 4, {}},
  };
  for (const auto& c : cases) {
    auto r = plan_spill_ranges(c.counts, c.start, c.per_chunk);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, c.ranges) << "start " << c.start;
  }
  // A chunk size of zero is an error, unlike a start at the end, which succeeds with no ranges.
  EXPECT_FALSE(plan_spill_ranges({5}, 0, 0));
}

// Needs at least one batch, because the stream's schema is that of the first. The schema is taken
// before the vector is moved away. Later batches may differ from it, as b2 below does by lacking
// the extra column.
pv::query::SendableRecordBatchStream assignments(std::vector<col::RecordBatch> batches) {
  auto schema = batches.front().schema();
  return pv::query::memory_stream(schema, std::move(batches));
}

TEST(PartitionAssignments, LastRowWinsAndIdsAreChecked) {
  auto b1 = batch_of({{"row_id", row_ids({1, 2, 3})},
                      {"partition", col::UInt32Array::from_values({0, 1, 2})},
                      {"extra", col::Float32Array::from_values({1, 2, 3})}});
  auto b2 = batch_of({{"row_id", row_ids({2})}, {"partition", col::UInt32Array::from_values({3})}});
  auto lookup = pv::runtime::block_on(read_partition_assignments(assignments({b1, b2}), 4, 4));
  ASSERT_TRUE(lookup) << error_text(lookup);
  // Row 2 gets partition 1 from b1 and then 3 from b2, and the later batch wins. The extra column
  // of b1 has no effect.
  EXPECT_EQ(*lookup, (PartitionLookup{{1, 0}, {2, 3}, {3, 2}}));

  // The last argument is an exclusive bound on partition ids: id 3 passed above with a bound of 4
  // and is refused here with 3. The message names the row by its id, not by its position.
  auto beyond = pv::runtime::block_on(read_partition_assignments(assignments({b1, b2}), 4, 3));
  EXPECT_NE(error_text(beyond).find("partition id 3 of row id 2"), std::string::npos) << error_text(beyond);

  struct Case {
    col::RecordBatch batch;
    std::string message;
  };
  const Case cases[] = {
      {batch_of({{"partition", col::UInt32Array::from_values({0})}}), "missing row_id column"},
      {batch_of({{"row_id", row_ids({0})}}), "missing partition column"},
      {batch_of({{"row_id", col::UInt32Array::from_values({0})}, {"partition", col::UInt32Array::from_values({0})}}),
       "not UInt64"},
      {batch_of({{"row_id", row_ids({0})}, {"partition", row_ids({0})}}), "not UInt32"},
  };
  for (const auto& c : cases) {
    // Without a bound the columns are still checked for presence and for their exact integer type.
    auto r = pv::runtime::block_on(read_partition_assignments(assignments({c.batch}), 1, std::nullopt));
    EXPECT_NE(error_text(r).find(c.message), std::string::npos) << error_text(r);
  }

  // Rows the table does not cover are left out of the shuffle.
  auto data = batch_of({{"_rowid", row_ids({3, 9, 1})}, {"vec", f32_vectors({1, 2, 3, 4, 5, 6}, 2)}});
  // Rows 3, 9 and 1 look up to 2, nothing and 0, so two rows remain, in their input order and with
  // partitions {2, 0}.
  auto tagged = assign_precomputed_partitions(data, *lookup);
  ASSERT_TRUE(tagged) << error_text(tagged);
  ASSERT_EQ(tagged->num_rows(), 2);
  auto* parts = col::as_primitive<col::UInt32Type>(*tagged->column_by_name("__ivf_part_id"));
  EXPECT_EQ(std::vector<uint32_t>(parts->values().begin(), parts->values().end()), (std::vector<uint32_t>{2, 0}));
}

// A scratch directory that lives as long as the object. The name depends only on the process id,
// so two objects alive at once in one process would share the directory, and the second would wipe
// the first one's files.
struct SpillDir {
  std::filesystem::path path;
  SpillDir() {
    path = std::filesystem::temp_directory_path() / ("vexil_spill_" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left, so that checks for a file's
    // absence hold.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~SpillDir() { std::filesystem::remove_all(path); }
  pv::objectstore::Path store_path() const { return pv::objectstore::Path::from_absolute_path(path).value(); }
};

// Two rows with consecutive ids, both in the given partition. Callers step the first id by 2 to
// keep ids distinct.
col::RecordBatch tagged(uint64_t first, uint32_t part) {
  return batch_of({{"_rowid", row_ids({first, first + 1})},
                   {"vec", f32_vectors({1, 2, 3, 4}, 2)},
                   {"__ivf_part_id", col::UInt32Array::from_values({part, part})}});
}

TEST(SpillUnsorted, OneStoredBatchPerInputBatch) {
  SpillDir dir;
  std::vector<col::RecordBatch> batches;
  // Partitions run 0, 1, 2, 0, 1, 2, 0, so batches of the same partition are not adjacent. The
  // count of 7 below therefore shows that they were neither merged nor regrouped.
  for (uint32_t i = 0; i < 7; ++i) batches.push_back(tagged(i * 2, i % 3));
  auto names = pv::runtime::block_on(spill_unsorted(dir.store_path(), assignments(batches)));
  ASSERT_TRUE(names) << error_text(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"unsorted.vexil"}));
  auto counts = pv::runtime::block_on(count_spilled_batches(dir.store_path(), *names));
  ASSERT_TRUE(counts) << error_text(counts);
  EXPECT_EQ(*counts, (std::vector<uint64_t>{7}));
  // A file that does not exist is an error, not a count of zero.
  EXPECT_FALSE(pv::runtime::block_on(count_spilled_batches(dir.store_path(), {"missing.vexil"})));
}

TEST(SpillUnsorted, RefusesStreamsItCannotSpill) {
  auto no_part = batch_of({{"_rowid", row_ids({1})}});
  auto no_row = batch_of({{"__ivf_part_id", col::UInt32Array::from_values({1})}});
  struct Case {
    std::string name;
    pv::query::SendableRecordBatchStream stream;
    std::string message;
  };
  std::vector<pv::query::QResult<col::RecordBatch>> failing;
  failing.push_back(pv::Err(pv::query::QueryError::execution("reader broke")));
  // The array is not const because the loop moves each stream out of its case.
  Case cases[] = {
      {"empty", pv::query::empty_stream(no_part.schema()), "empty stream"},
      {"no partition column", assignments({no_part}), "partition ID column not found"},
      {"no row id column", assignments({no_row}), "row ID column not found"},
      {"first item an error", pv::query::items_stream(no_part.schema(), std::move(failing)), "reader broke"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpillDir dir;
    auto r = pv::runtime::block_on(spill_unsorted(dir.store_path(), std::move(c.stream)));
    ASSERT_FALSE(r);
    // The kind is IO whatever the cause, so only the text tells the cases apart.
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO);
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
    // A refused stream must leave no spill file behind, since a reader could take one for a
    // complete spill.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "unsorted.vexil"));
  }
}

TEST(PartitionedBatches, EveryRowOnceFailuresAsIo) {
  // Two centroids, (0, 0) and (100, 100), far enough apart that the vectors near 1 and near 99
  // have an obvious nearest one.
  auto centroids = f32_vectors({0, 0, 100, 100}, 2);
  auto chain = std::make_shared<const IvfTransformer>(
      new_flat_ivf_transformer(centroids, DistanceType::L2, "vec", std::nullopt));
  std::vector<pv::query::QResult<col::RecordBatch>> items;
  std::vector<float> values;
  for (uint64_t b = 0; b < 6; ++b) {
    std::vector<uint64_t> ids;
    std::vector<float> vec;
    for (uint64_t r = 0; r < 5; ++r) {
      ids.push_back(b * 5 + r);
      const float x = (r % 2) ? 99.0f : 1.0f;
      // Odd positions in a batch lie near centroid 1 and even ones near centroid 0. Row id 10, the
      // first row of batch 2, gets a NaN component and so has no nearest centroid.
      vec.push_back(b == 2 && r == 0 ? std::nanf("") : x);
      vec.push_back(x);
    }
    items.push_back(batch_of({{"_rowid", row_ids(ids)}, {"vec", f32_vectors(vec, 2)}}));
  }
  // Taken before the call below moves the items, because the order in which a call's arguments are
  // evaluated is not fixed.
  auto schema = items.front()->schema();
  items.push_back(pv::Err(pv::query::QueryError::execution("disk gone")));
  auto stream =
      partitioned_batches(pv::query::items_stream(schema, std::move(items)), schema, "vec", chain, nullptr, 0);
  std::set<uint64_t> seen;
  int errors = 0;
  // The loop goes on past an error item until the stream ends, so a stream that stopped early or
  // repeated its error would show up in the counts.
  while (auto item = pv::runtime::block_on(stream->next())) {
    auto b = vexil_core::from_query(std::move(*item));
    if (!b) {
      ++errors;
      // The stream carries the IO error's display text (query streams keep
      // no engine kind).
      const std::string io = Error::io(pv::BoxError::msg("@")).display();
      // The prefix is cut from a sample error at the marker, so the test does not have to spell
      // out how an IO error is displayed.
      const std::string io_prefix = io.substr(0, io.find('@'));
      EXPECT_NE(b.error().display().find(io_prefix + "Query Execution error: Execution error: disk gone"),
                std::string::npos)
          << b.error().display() << " | " << io_prefix;
      continue;
    }
    auto* ids = col::as_primitive<col::UInt64Type>(*b->column_by_name("_rowid"));
    auto* parts = col::as_primitive<col::UInt32Type>(*b->column_by_name("__ivf_part_id"));
    for (int64_t i = 0; i < b->num_rows(); ++i) {
      const uint64_t r = ids->values()[i];
      // The insert reports false for an id already present, which catches a row delivered twice.
      EXPECT_TRUE(seen.insert(r).second) << r;
      EXPECT_EQ(parts->values()[i], (r % 5) % 2) << r;
    }
  }
  EXPECT_EQ(errors, 1);
  // Six batches of five rows make 30, less the NaN row.
  EXPECT_EQ(seen.size(), 29u);
  EXPECT_EQ(seen.count(10), 0u) << "the NaN vector has no partition";

  // With a lookup the given partitions stay and uncovered rows leave.
  auto lookup = std::make_shared<const PartitionLookup>(PartitionLookup{{0, 1}, {3, 0}});
  // All three vectors are nearest to centroid 0, yet row 0 must come out in partition 1. That
  // shows the table decides and not the distance. Row 1 is not in the table and is dropped.
  auto one = batch_of({{"_rowid", row_ids({0, 1, 3})}, {"vec", f32_vectors({1, 1, 2, 2, 3, 3}, 2)}});
  auto r = assign_batch_partitions(one, lookup, "vec", *chain);
  ASSERT_TRUE(r) << error_text(r);
  auto* parts = col::as_primitive<col::UInt32Type>(*r->column_by_name("__ivf_part_id"));
  EXPECT_EQ(std::vector<uint32_t>(parts->values().begin(), parts->values().end()), (std::vector<uint32_t>{1, 0}));
  // With a table the row id column is required, as it is the key of the lookup.
  auto no_ids = batch_of({{"vec", f32_vectors({1, 1}, 2)}});
  EXPECT_NE(error_text(assign_batch_partitions(no_ids, lookup, "vec", *chain)).find("column does not exist"),
            std::string::npos);
  // Row ids of another type than UInt64 are a fault of the reader feeding
  // the shuffle, not of its input.
  auto narrow_ids = batch_of({{"_rowid", col::UInt32Array::from_values({0})}, {"vec", f32_vectors({1, 1}, 2)}});
  auto narrow = assign_batch_partitions(narrow_ids, lookup, "vec", *chain);
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().kind(), vexil_core::ErrorKind::Internal) << error_text(narrow);
}

// Copies the ids out, so the result can outlive the batch. The batch must have a _rowid column of
// type UInt64, since the column is dereferenced without a check.
std::vector<uint64_t> row_ids_of(const col::RecordBatch& b) {
  auto v = col::as_primitive<col::UInt64Type>(*b.column_by_name("_rowid"))->values();
  return {v.begin(), v.end()};
}

// A chain step that breaks down (throws) on the batch holding row id 5.
class BreaksOnRowFive final : public transform::VectorTransformer {
 public:
  std::string debug_text() const override { return "BreaksOnRowFive"; }
  Result<col::RecordBatch> transform(const col::RecordBatch& batch) const override {
    // One matching id fails the whole batch, so row 6, which shares a batch with row 5, is lost
    // too.
    for (uint64_t id : row_ids_of(batch))
      if (id == 5) throw std::runtime_error("codebook slot missing");
    return batch;
  }
};

TEST(PartitionedBatches, ATaskThatBreaksDownIsAnIoErrorItem) {
  auto centroids = f32_vectors({0, 0, 100, 100}, 2);
  // The breaking step comes second, after partitions are assigned, and it throws instead of
  // returning an error, so the exception has to be turned into a stream item by the code that runs
  // the chain.
  std::vector<TransformerRef> steps{std::make_shared<PartitionTransformer>(centroids, DistanceType::L2, "vec"),
                                    std::make_shared<BreaksOnRowFive>()};
  auto chain = std::make_shared<const IvfTransformer>(std::move(steps), centroids, DistanceType::L2);
  for (size_t tasks : {size_t(1), size_t(3)}) {
    SCOPED_TRACE(tasks);
    // Built anew for each task count, because the stream consumes the items.
    std::vector<pv::query::QResult<col::RecordBatch>> items;
    for (uint64_t b = 0; b < 4; ++b)
      items.push_back(batch_of({{"_rowid", row_ids({b * 5, b * 5 + 1})}, {"vec", f32_vectors({1, 1, 2, 2}, 2)}}));
    auto schema = items.front()->schema();
    auto stream =
        partitioned_batches(pv::query::items_stream(schema, std::move(items)), schema, "vec", chain, nullptr, tasks);
    std::set<uint64_t> seen;
    std::vector<std::string> failures;
    while (auto item = pv::runtime::block_on(stream->next())) {
      auto b = vexil_core::from_query(std::move(*item));
      if (!b) {
        failures.push_back(b.error().display());
        continue;
      }
      for (uint64_t id : row_ids_of(*b)) seen.insert(id);
    }
    // Four batches hold ids {0, 1}, {5, 6}, {10, 11} and {15, 16}. Only the second breaks, and it
    // must give exactly one error item with either task count.
    ASSERT_EQ(failures.size(), 1u);
    const std::string io = Error::io(pv::BoxError::msg("@")).display();
    EXPECT_NE(failures[0].find(io.substr(0, io.find('@')) + "codebook slot missing"), std::string::npos) << failures[0];
    // The other batches still come through.
    EXPECT_EQ(seen, (std::set<uint64_t>{0, 1, 10, 11, 15, 16}));
  }
}

}  // namespace
}  // namespace vexil_index::vector::ivf::shuffler
