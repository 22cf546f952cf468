// Takes through the dataset's scan source keep the fragments they open
// for the version's later takes: rows in the order of the ids, repeats and
// rows of several fragments from kept readers, one reader per fragment and
// projection, deleted rows left out, damaged files refused with an error
// (also through the take node's stream), and stable row ids turned into
// addresses before the read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "dataset_test_support.h"
#include "pv/query/nodes.h"
#include "scan_files.h"
#include "scan_fixture.h"
#include "scan_take_fixture.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil/dataset/fragment/opened_files.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/io/exec/take.h"
#include "vexil_query/exec.h"

namespace vexil::dataset {
namespace {

namespace fs = std::filesystem;
namespace cl = pv::columnar;
namespace q = pv::query;
using io::exec::testing::fixture::fragment_rows;
using io::exec::testing::fixture::ids_of;
using io::exec::testing::fixture::kRows;
using io::exec::testing::fixture::texts_of;
using pv::runtime::block_on;
using scanner::DatasetScanSource;
using vexil_core::Result;

using scan_take_fixture::address;
using scan_take_fixture::columns_of;

// Three fragments of the scan rows (ids fragment * 100 + offset); fragment
// 1 has offsets 2 and 5 deleted.
class TakeReadersTest : public scan_take_fixture::ThreeFragmentsTest {
 protected:
  TakeReadersTest() : ThreeFragmentsTest("take-readers") {}

  Result<cl::RecordBatch> take(const Dataset& ds, std::vector<uint64_t> ids, std::vector<std::string> names) const {
    DatasetScanSource source(ds);
    return block_on(source.take_rows(std::move(ids), columns_of(ds, std::move(names))));
  }
};

// The rows come in the order of the ids, repeats included, whether the
// fragment's reader is opened by this take or kept from an earlier one, and
// whether the fragments are read here or on tasks of their own.
TEST_F(TakeReadersTest, RowsFollowTheIdsFromOpenedAndKeptReaders) {
  // Enough ids for the take to read its fragments on tasks of their own.
  std::vector<uint64_t> many;
  for (uint64_t i = 0; many.size() < fragment::kSmallTakeRows * 3; ++i)
    many.push_back(address(i % 3, (i * 7) % kRows == 2 || (i * 7) % kRows == 5 ? 0 : (i * 7) % kRows));
  // Rows of mapped fragments copied straight from their pages, past the
  // size of a small take.
  std::vector<uint64_t> kept_fragments;
  for (uint64_t i = 0; kept_fragments.size() < fragment::kSmallTakeRows * 3; ++i)
    kept_fragments.push_back(address(i % 2 == 0 ? 2 : 0, (i * 3) % kRows));
  // A take large enough to be copied in parts side by side, out of order
  // and with repeats: each part's rows land in their place.
  std::vector<uint64_t> parts;
  for (uint64_t i = 0; parts.size() < 3 * 2048 + 5; ++i) parts.push_back(address(i % 5 < 3 ? 2 : 0, (i * 7) % kRows));
  const std::vector<std::pair<std::string, std::vector<uint64_t>>> cases = {
      {"one row", {address(2, 9)}},
      {"ascending in one fragment", {address(0, 1), address(0, 4), address(0, 8)}},
      {"descending across fragments", {address(2, 7), address(1, 9), address(1, 0), address(0, 6)}},
      {"repeats", {address(1, 3), address(0, 3), address(1, 3), address(1, 3), address(0, 3)}},
      {"fragments interleaved", {address(0, 9), address(2, 0), address(1, 4), address(0, 0), address(2, 9)}},
      {"a run", {address(2, 3), address(2, 4), address(2, 5), address(2, 6)}},
      {"many ids", many},
      {"many ids of fragments without deletions", kept_fragments},
      {"parts copied side by side", parts},
  };
  for (const auto& [name, ids] : cases) {
    std::vector<int64_t> want;
    for (uint64_t a : ids) want.push_back(int64_t(a >> 32) * 100 + int64_t(a & 0xffffffffu));
    // First on a fresh handle (opened here), then twice on the same one
    // (kept), then on a copy of the handle (kept as well).
    const Dataset handle = files_->open();
    const Dataset copy = handle;
    for (const Dataset* ds : {&handle, &handle, &copy}) {
      auto got = take(*ds, ids, {"id", "text"});
      ASSERT_TRUE(got.has_value()) << name << ": " << got.error().display();
      EXPECT_EQ(ids_of(got.value()), want) << name;
      std::vector<std::string> texts;
      for (int64_t id : want) texts.push_back("t" + std::to_string(id));
      EXPECT_EQ(texts_of(got.value()), texts) << name;
      ASSERT_EQ(got.value().schema()->num_fields(), 2u) << name;
      EXPECT_EQ(got.value().schema()->field(0).name(), "id") << name;
    }
  }
}

// One reader per fragment and projection, opened once: a
// second take of the same columns opens nothing, other columns open a
// reader of their own, and a new version's handle starts with none.
TEST_F(TakeReadersTest, EachFragmentAndProjectionOpensOnce) {
  const auto& opened = ds_->opened_files();
  ASSERT_NE(opened, nullptr);
  ASSERT_TRUE(take(*ds_, {address(0, 1), address(2, 3)}, {"text"}).has_value());
  EXPECT_EQ(opened->take_readers(), 2u);
  EXPECT_EQ(opened->take_reader_misses(), 2u);
  const uint64_t files = opened->misses();

  ASSERT_TRUE(take(*ds_, {address(2, 8), address(0, 0), address(2, 1)}, {"text"}).has_value());
  EXPECT_EQ(opened->take_reader_misses(), 2u) << "the same columns of the same fragments";

  ASSERT_TRUE(take(*ds_, {address(0, 1)}, {"id", "text"}).has_value());
  ASSERT_TRUE(take(*ds_, {address(0, 1)}, {"text", "id"}).has_value());
  EXPECT_EQ(opened->take_reader_misses(), 4u) << "each column list is a projection of its own";
  auto reordered = take(*ds_, {address(0, 1)}, {"text", "id"});
  ASSERT_TRUE(reordered.has_value());
  EXPECT_EQ(reordered.value().schema()->field(0).name(), "text");
  EXPECT_EQ(opened->take_reader_misses(), 4u);

  ASSERT_TRUE(take(*ds_, {address(1, 0)}, {"text"}).has_value());
  EXPECT_EQ(opened->take_reader_misses(), 5u) << "another fragment";
  EXPECT_EQ(opened->misses(), files + 1) << "readers share the files kept for the version";

  // Repeats of one row read as one offset: the same reader.
  std::vector<uint64_t> repeated(fragment::kSmallTakeRows * 2, address(2, 4));
  auto many = take(*ds_, repeated, {"text"});
  ASSERT_TRUE(many.has_value()) << many.error().display();
  EXPECT_EQ(texts_of(many.value()), std::vector<std::string>(repeated.size(), "t204"));
  EXPECT_EQ(opened->take_reader_misses(), 5u);

  Dataset moved = *ds_;
  moved.set_manifest(ds_->manifest_ptr(), ds_->manifest_location().path);
  ASSERT_TRUE(take(moved, {address(0, 1)}, {"text"}).has_value());
  EXPECT_EQ(moved.opened_files()->take_reader_misses(), 1u) << "a handle set to a manifest starts afresh";
  EXPECT_EQ(opened->take_reader_misses(), 5u);
}

// A deleted row is left out of a take, small or large, and no other row
// takes its place; the live rows beside it come in the order asked.
TEST_F(TakeReadersTest, DeletedRowsAreLeftOut) {
  // Large; and larger still, copied in runs by several threads.
  std::vector<uint64_t> large, larger;
  std::vector<int64_t> large_ids, larger_ids;
  while (large.size() < fragment::kSmallTakeRows * 2) {
    large.insert(large.end(), {address(1, 1), address(1, 2), address(1, 6), address(0, 3), address(1, 5)});
    large_ids.insert(large_ids.end(), {101, 106, 3});
  }
  while (larger.size() < 8192) {
    larger.insert(larger.end(), {address(0, 3), address(1, 1), address(1, 6), address(1, 5)});
    larger_ids.insert(larger_ids.end(), {3, 101, 106});
  }
  const std::vector<std::tuple<std::string, std::vector<uint64_t>, std::vector<int64_t>>> cases = {
      {"alone", {address(1, 2)}, {}},
      {"before a live row", {address(1, 2), address(1, 3)}, {103}},
      {"after live rows", {address(0, 4), address(1, 1), address(1, 6), address(1, 5)}, {4, 101, 106}},
      {"large", large, large_ids},
      {"larger, copied in runs", larger, larger_ids},
  };
  for (const auto& [name, ids, want] : cases) {
    for (int again = 0; again < 2; ++again) {
      auto got = take(*ds_, ids, {"id"});
      ASSERT_TRUE(got.has_value()) << name << ": " << got.error().display();
      EXPECT_EQ(ids_of(got.value()), want) << name;
    }
  }
  auto live = take(*ds_, {address(1, 6), address(1, 1), address(1, 3), address(1, 6)}, {"id"});
  ASSERT_TRUE(live.has_value()) << live.error().display();
  EXPECT_EQ(ids_of(live.value()), (std::vector<int64_t>{106, 101, 103, 106}));
}

// A data file that is gone, or cut short, fails the take with an error,
// also through the take node's stream, and a later take tries again
// rather than keep the failure.
TEST_F(TakeReadersTest, DamagedFilesFailThroughTheStream) {
  const fs::path file = dir_ / "data" / "1.vx";
  ASSERT_TRUE(fs::exists(file));
  const fs::path saved = dir_ / "saved.vx";
  fs::copy_file(file, saved);

  fs::remove(file);
  const Dataset gone = files_->open();
  auto missing = take(gone, {address(0, 1), address(1, 3)}, {"text"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().display().find("1.vx"), std::string::npos) << missing.error().display();
  EXPECT_EQ(gone.opened_files()->take_readers(), 1u) << "the fragment read before the failure is kept";

  // Through the take node: the error is the stream's item, after which the
  // stream ends.
  auto source = std::make_shared<const DatasetScanSource>(gone);
  auto schema = cl::Schema::make({vexil_core::row_id_field()});
  auto ids = cl::RecordBatch::try_new(schema, {cl::UInt64Array::from_values({address(2, 0), address(1, 4)})}).value();
  auto input = q::MemoryExec::try_new({{ids}}, schema).value();
  auto projection = vexil_core::datatypes::schema::projection_union_owned_columns(
      vexil_core::datatypes::schema::projection_empty(
          std::make_shared<vexil_core::datatypes::SchemaProjectionBase>(source->schema())),
      {"text"}, vexil_core::datatypes::MissingFieldPolicy::Fail);
  ASSERT_TRUE(projection.has_value());
  auto node = io::exec::take::new_take_exec(source, input, projection.value(), 2);
  ASSERT_TRUE(node.has_value() && node.value());
  auto stream = vexil_query::exec::run_plan_stream(*node.value());
  ASSERT_TRUE(stream.has_value());
  auto out = block_on(q::collect(std::move(stream).value()));
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().display().find("1.vx"), std::string::npos) << out.error().display();

  // The file cut short: an error, not a crash.
  {
    std::ofstream cut(file, std::ios::binary);
    cut << "short";
  }
  const Dataset damaged = files_->open();
  auto short_read = take(damaged, {address(1, 3)}, {"text"});
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(damaged.opened_files()->take_readers(), 0u);

  // Put back, a fresh handle takes the rows, and the handle whose first
  // take failed opens the fragment now.
  fs::remove(file);
  fs::copy_file(saved, file);
  auto back = take(gone, {address(1, 3), address(0, 1)}, {"text"});
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(texts_of(back.value()), (std::vector<std::string>{"t103", "t1"}));
}

// With stable row ids, ids are turned into addresses through the version's
// row-id index before the read; an id the version lacks is refused.
TEST(TakeReadersStableIds, IdsBecomeAddresses) {
  const auto dir = testing::scratch_dir("take-readers-ids");
  write::DatasetWriteParams p;
  p.max_file_rows = 10;
  p.move_stable_row_ids = true;
  auto rows = io::exec::testing::fixture::fragment_rows(0);
  std::vector<cl::RecordBatch> batches{rows, rows};
  auto reader = std::make_unique<cl::VectorRecordBatchReader>(rows.schema(), std::move(batches));
  auto written = block_on(write::write_dataset((dir / "ds").string(), p, std::move(reader)));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  const Dataset& ds = written.value();
  ASSERT_EQ(ds.fragments().size(), 2u);

  DatasetScanSource source(ds);
  // Row ids count the rows written: the second fragment holds ids 10-19.
  auto got = block_on(source.take_rows({13, 2, 19, 13}, columns_of(ds, {"id"})));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(ids_of(got.value()), (std::vector<int64_t>{3, 2, 9, 3}));

  auto unknown = block_on(source.take_rows({3, 20}, columns_of(ds, {"id"})));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().display().find("Row id 20 is not in this version"), std::string::npos)
      << unknown.error().display();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexil::dataset
