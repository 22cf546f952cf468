/*
 * Checks how vectors are gathered for training an index: a request for at least as many rows as
 * are live reads the whole column with a scan, and a smaller one draws distinct live rows. The
 * tests build a dataset, publish it and ask for sizes on both sides of that limit, so each
 * expectation is made for both ways of reading. They compare the vectors, the errors, the tracing
 * spans and a vector column nested in a struct.
 */
#include <gtest/gtest.h>

#include <set>

#include "../../testing/span_recorder/span_recorder.h"
#include "dataset_test_support.h"
#include "pv/tracing/tracing.h"
#include "take_fixture.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/index/vector/utils.h"

namespace vexil::index::vector::utils {
namespace {

using pv::runtime::block_on;
using vexil_core::ErrorKind;
namespace colr = pv::columnar;

// Turns each vector into one number that identifies its row, as the fixture's vectors start with
// the id of their row. The values are expected to be float32.
std::vector<int64_t> first_components(const colr::FixedSizeListArray& a) {
  auto values = colr::as_primitive<colr::Float32Type>(*a.values());
  std::vector<int64_t> out;
  // The list array may be a slice of a longer one, so its offset is added before scaling by the
  // dimension. With offset 2 and dimension 4, list 0 starts at value 8.
  for (int64_t i = 0; i < a.len(); ++i)
    out.push_back(int64_t(values->value((a.offset() + i) * dataset::testing::kDim)));
  return out;
}

class TrainingVectors : public dataset::testing::ModelDataset {};

TEST_F(TrainingVectors, WholeColumnOrSample) {
  std::vector<int64_t> a, b;
  for (int64_t i = 0; i < 6; ++i) a.push_back(i);
  for (int64_t i = 10; i < 16; ++i) b.push_back(i);
  add_fragment(0, a);
  add_fragment(1, b);
  // Removes the ids 1 and 4, which leaves 10 of 12 rows, so a limit taken from the physical rows
  // would be noticed at size 10.
  mark_deleted(0, {1, 4});
  auto ds = publish();
  std::vector<int64_t> live;
  for (const auto& r : live_rows()) live.push_back(r.id);
  ASSERT_EQ(live.size(), 10u);

  // Size 10 equals the live rows and is the smallest request that reads the whole column; 50 shows
  // that asking for more gives no error and no repeated rows.
  for (uint64_t size : {uint64_t{10}, uint64_t{50}}) {
    SCOPED_TRACE(size);
    auto whole = block_on(sample_training_vectors(ds, "vec", size));
    ASSERT_TRUE(whole.has_value()) << whole.error().display();
    EXPECT_EQ(whole.value()->type(), colr::DataType::fixed_size_list_of(colr::DataType::float32(), 4));
    EXPECT_EQ(first_components(*whole.value()), live);  // scan order, no draw
  }
  // Size 9 is the largest request that is still sampled, and 0 must give an empty array and not an
  // error.
  for (uint64_t size : {uint64_t{9}, uint64_t{3}, uint64_t{0}}) {
    SCOPED_TRACE(size);
    auto s = block_on(sample_training_vectors(ds, "vec", size));
    ASSERT_TRUE(s.has_value()) << s.error().display();
    auto got = first_components(*s.value());
    EXPECT_EQ(got.size(), size);
    std::set<int64_t> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), got.size());
    // The draw may return its rows in any order, so membership is tested and not position.
    for (int64_t id : got) EXPECT_NE(std::find(live.begin(), live.end(), id), live.end()) << id;
  }
}

TEST_F(TrainingVectors, EmptyDatasetAndBadColumns) {
  // Published without any fragment: with zero live rows the request for 5 vectors must succeed
  // with an empty array.
  auto empty = publish();
  auto e = block_on(sample_training_vectors(empty, "vec", 5));
  ASSERT_TRUE(e.has_value()) << e.error().display();
  EXPECT_EQ(e.value()->len(), 0);

  add_fragment(0, {1, 2, 3});
  auto ds = publish();
  // A sample is projected from the schema; the whole column is read
  // through the scanner, whose planner refuses the name.
  const std::pair<uint64_t, const char*> sizes[] = {
      {1, "Column nope does not exist"},
      {100, "Schema error: No field named nope. Valid fields are id, text, vec, _rowid."}};
  for (const auto& [size, message] : sizes) {
    auto missing = block_on(sample_training_vectors(ds, "nope", size));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::Schema);
    EXPECT_EQ(missing.error().message(), message);
  }
  // The column exists but holds integers, not vectors, and that has an error kind of its own.
  auto scalar = block_on(sample_training_vectors(ds, "id", 100));
  ASSERT_FALSE(scalar.has_value());
  EXPECT_EQ(scalar.error().kind(), ErrorKind::Index);
}

// Both roads count the rows as the dataset's count does, in its span (a
// sample counts them once more to draw its rows); the whole column is
// planned once, inside the span of the scan's stream.
TEST_F(TrainingVectors, TheCountAndTheScanAreTraced) {
  std::vector<int64_t> ids;
  for (int64_t i = 0; i < 6; ++i) ids.push_back(i);
  add_fragment(0, ids);
  auto ds = publish();
  const std::string scanner = "vexil::dataset::scanner ";
  struct Case {
    uint64_t size;
    size_t counts;
    size_t takes;
    size_t streams;
  };
  // With six rows, size 6 reads the whole column: one count, no take and one stream. Size 2 is
  // sampled: two counts, one take and no stream.
  for (const Case& c : {Case{6, 1, 0, 1}, Case{2, 2, 1, 0}}) {
    SCOPED_TRACE(c.size);
    auto log = std::make_shared<pvtest::SpanParents>();
    {
      // The inner block ends the capture and removes the subscriber before the log is examined, so
      // the checks see the spans of this one call.
      pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
      pv::tracing::ScopedSubscriber installed(log);
      auto got = block_on(sample_training_vectors(ds, "vec", c.size));
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(got.value()->len(), int64_t(c.size));
    }
    EXPECT_EQ(log->parents_of("vexil::dataset count_rows").size(), c.counts);
    EXPECT_EQ(log->parents_of("vexil::dataset take").size(), c.takes);
    EXPECT_EQ(log->parents_of(scanner + "try_into_stream").size(), c.streams);
    // The expected list has one entry for each stream, so it is empty for the sample, which must
    // not plan a scan at all.
    EXPECT_EQ(log->parents_of(scanner + "create_plan"),
              std::vector<std::string>(c.streams, scanner + "try_into_stream"));
  }
}

// A vector inside a struct column, named by its dotted path, is found on
// both roads: in the scan's column of that name, and inside its struct in
// the rows of a sample.
TEST(TrainingVectorsOfAStruct, NestedColumnOnBothRoads) {
  auto dir = dataset::testing::scratch_dir("training-nested");
  auto item = colr::Field::make("item", colr::DataType::float32(), true);
  auto vec_type = colr::DataType::fixed_size_list(item, 2);
  colr::Fields children{colr::Field::make("v", vec_type, true)};
  std::vector<float> flat;
  // Row i holds the pair i and -i, so the 16 values make 8 vectors of dimension 2.
  for (int i = 0; i < 8; ++i) {
    flat.push_back(float(i));
    flat.push_back(-float(i));
  }
  auto vectors =
      colr::FixedSizeListArray::try_new(item, 2, colr::Float32Array::from_values(flat), std::nullopt).value();
  auto s = colr::StructArray::try_new(children, {vectors}, std::nullopt).value();
  auto schema = colr::Schema::make({colr::Field::make("id", colr::DataType::int64(), false),
                                    colr::Field::make("s", colr::DataType::struct_(children), true)});
  auto batch = colr::RecordBatch::try_new(schema, {colr::Int64Array::from_values({0, 1, 2, 3, 4, 5, 6, 7}), s}).value();
  auto written = block_on(dataset::write::write_dataset(
      (dir / "ds.vexil").string(), dataset::write::DatasetWriteParams{},
      std::make_unique<colr::VectorRecordBatchReader>(schema, std::vector<colr::RecordBatch>{batch})));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  auto ds = std::make_shared<const dataset::Dataset>(std::move(written).value());
  // Size 8 takes the whole column and 3 takes a sample, so the dotted name is resolved once in
  // each way.
  for (uint64_t size : {uint64_t{8}, uint64_t{3}}) {
    SCOPED_TRACE(size);
    auto got = block_on(sample_training_vectors(ds, "s.v", size));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got.value()->len(), int64_t(size));
    // The full type is compared, including the item field, so the vector must come out of its
    // struct unchanged.
    EXPECT_EQ(got.value()->type(), vec_type);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexil::index::vector::utils
