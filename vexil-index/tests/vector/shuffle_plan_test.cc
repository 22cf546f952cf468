#include <gtest/gtest.h>

#include <filesystem>

#include "pv/query/stream.h"
#include "support.h"
#include "vexil_index/vector/ivf/shuffler.h"

namespace vexil_index::vector::ivf::shuffler {
namespace {

using namespace vector::testing;

TEST(PlanSpillRanges, ChunksAcrossFiles) {
  struct Case {
    std::vector<uint64_t> counts;
    uint64_t start, per_chunk;
    std::vector<SpillRange> ranges;
  };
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
  EXPECT_FALSE(plan_spill_ranges({5}, 0, 0));
}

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
  EXPECT_EQ(*lookup, (PartitionLookup{{1, 0}, {2, 3}, {3, 2}}));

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
    auto r = pv::runtime::block_on(read_partition_assignments(assignments({c.batch}), 1, std::nullopt));
    EXPECT_NE(error_text(r).find(c.message), std::string::npos) << error_text(r);
  }

  // Rows the table does not cover are left out of the shuffle.
  auto data = batch_of({{"_rowid", row_ids({3, 9, 1})}, {"vec", f32_vectors({1, 2, 3, 4, 5, 6}, 2)}});
  auto tagged = assign_precomputed_partitions(data, *lookup);
  ASSERT_TRUE(tagged) << error_text(tagged);
  ASSERT_EQ(tagged->num_rows(), 2);
  auto* parts = col::as_primitive<col::UInt32Type>(*tagged->column_by_name("__ivf_part_id"));
  EXPECT_EQ(std::vector<uint32_t>(parts->values().begin(), parts->values().end()), (std::vector<uint32_t>{2, 0}));
}

struct SpillDir {
  std::filesystem::path path;
  SpillDir() {
    path = std::filesystem::temp_directory_path() / ("vexil_spill_" + std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~SpillDir() { std::filesystem::remove_all(path); }
  pv::objectstore::Path store_path() const { return pv::objectstore::Path::from_absolute_path(path).value(); }
};

col::RecordBatch tagged(uint64_t first, uint32_t part) {
  return batch_of({{"_rowid", row_ids({first, first + 1})},
                   {"vec", f32_vectors({1, 2, 3, 4}, 2)},
                   {"__ivf_part_id", col::UInt32Array::from_values({part, part})}});
}

TEST(SpillUnsorted, OneStoredBatchPerInputBatch) {
  SpillDir dir;
  std::vector<col::RecordBatch> batches;
  for (uint32_t i = 0; i < 7; ++i) batches.push_back(tagged(i * 2, i % 3));
  auto names = pv::runtime::block_on(spill_unsorted(dir.store_path(), assignments(batches)));
  ASSERT_TRUE(names) << error_text(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"unsorted.vexil"}));
  auto counts = pv::runtime::block_on(count_spilled_batches(dir.store_path(), *names));
  ASSERT_TRUE(counts) << error_text(counts);
  EXPECT_EQ(*counts, (std::vector<uint64_t>{7}));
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
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO);
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
    EXPECT_FALSE(std::filesystem::exists(dir.path / "unsorted.vexil"));
  }
}

}  // namespace
}  // namespace vexil_index::vector::ivf::shuffler
