// Scans of datasets written to a local directory: data files of both
// formats, deletion files, a published manifest, opened by the builder.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "dataset_test_support.h"
#include "scan_fixture.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/query_table.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil_file/v2/writer.h"
#include "vexil_file/writer.h"
#include "vexil_query/exec.h"
#include "vexil_table/format/self_described.h"
#include "vexil_table/io/deletion.h"

namespace vexil::dataset::scanner {
namespace {

namespace fs = std::filesystem;
namespace vd = vexil_core::datatypes;
namespace tf = vexil_table::format;
using namespace io::exec::testing::fixture;
using pv::runtime::block_on;

class ScanDatasetTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = testing::scratch_dir("scan");
    auto [store, base] = vexil_io::object_store::object_store_from_path(dir_.string()).value();
    store_ = std::make_shared<const vexil_io::ObjectStore>(std::move(store));
    base_ = base;
    schema_ = vd::schema::schema_from_arrow_schema(*table_schema()).value();
    vd::schema::schema_set_field_ids(schema_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  bool legacy() const { return GetParam(); }

  tf::DataFile write_file(uint64_t frag, const cl::RecordBatch& rows) {
    std::string name = fmt::format("{}.vx", frag);
    auto path = base_.child("data").child(name);
    tf::DataFile f;
    f.path = name;
    for (const auto& field : schema_.fields) f.fields.push_back(field.id);
    if (legacy()) {
      auto writer = block_on(vexil_file::writer::FileWriter::try_new(
          *store_, path, vd::schema::schema_try_copy(schema_), {}, tf::first_format_schema_manifest()));
      EXPECT_TRUE(writer.has_value()) << writer.error().display();
      // Two batches per file: reads cross a batch boundary.
      for (auto part : {rows.slice(0, 6), rows.slice(6, rows.num_rows() - 6)}) {
        auto st = block_on(writer.value()->write({part}));
        EXPECT_TRUE(st.has_value()) << st.error().display();
      }
      auto done = block_on(writer.value()->finish());
      EXPECT_TRUE(done.has_value()) << done.error().display();
      f.file_major_version = 0;
      f.file_minor_version = 2;
    } else {
      auto written = block_on(vexil_file::v2::writer::write_file_from_batches(
          *store_, path, vd::schema::schema_try_copy(schema_), {rows}, {}));
      EXPECT_TRUE(written.has_value()) << written.error().display();
      for (size_t i = 0; i < schema_.fields.size(); ++i) f.column_indices.push_back(int32_t(i));
      f.file_major_version = 2;
      f.file_minor_version = 0;
    }
    return f;
  }

  Dataset write_dataset() {
    std::vector<tf::Fragment> frags;
    for (uint64_t id = 0; id < 3; ++id) {
      tf::Fragment f;
      f.id = id;
      f.files.push_back(write_file(id, fragment_rows(id, !legacy())));
      f.physical_rows = 10;
      auto del = deleted_in(id);
      if (!del.empty()) {
        auto dv = vexil_core::utils::deletion::DeletionVector::set({del.begin(), del.end()});
        auto saved =
            block_on(vexil_table::io::deletion::save_deletion_vector_with_id(base_, id, 1, 40 + id, dv, *store_));
        EXPECT_TRUE(saved.has_value() && saved.value());
        f.deletion_file = *saved.value();
      }
      frags.push_back(f);
    }
    auto m = tf::manifest_new(
        vd::schema::schema_try_copy(schema_), tf::make_fragments(std::move(frags)),
        legacy() ? tf::data_storage_format_new(tf::VexilFileVersion::Legacy) : tf::data_storage_format_default(),
        std::nullopt);
    m.version = 1;
    EXPECT_TRUE(testing::publish_by_hand(store_, base_, std::move(m)).has_value());
    auto ds = block_on(DatasetBuilder::from_uri(dir_.string()).load());
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }

  fs::path dir_;
  vexil_io::ObjectStorePtr store_;
  os::Path base_;
  vd::Schema schema_;
};

TEST_P(ScanDatasetTest, ScansBackEqualWithRowColumnsAndDeletions) {
  auto ds = write_dataset();
  auto s = scan(ds);
  s.with_row_id().with_row_address();
  ASSERT_TRUE(s.batch_size(4).has_value());
  auto b = collect(s);
  std::vector<int64_t> ids;
  std::vector<uint64_t> rowids;
  for (const auto& r : live_rows()) {
    ids.push_back(r.id);
    rowids.push_back(r.rowid);
  }
  EXPECT_EQ(ids_of(b), ids);
  EXPECT_EQ(u64_of(b, "_rowid"), rowids);
  EXPECT_EQ(u64_of(b, "_rowaddr"), rowids);
  auto text = std::dynamic_pointer_cast<const cl::StringArray>(b.column_by_name("text"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->value(0), "t0");
  EXPECT_EQ(text->value(int64_t(ids.size()) - 1), "t209");
  EXPECT_EQ(block_on(s.count_rows()).value(), ids.size());
}

TEST_P(ScanDatasetTest, RangeSkipsDeletedRows) {
  auto ds = write_dataset();
  auto s = scan(ds);
  ASSERT_TRUE(s.project({"id"}).has_value());
  ASSERT_TRUE(s.limit(4, 5).has_value());
  // Skipping 5 live rows past the deleted row 2 starts at row 6; the four
  // rows then cross into the second fragment.
  EXPECT_EQ(ids_of(collect(s)), (std::vector<int64_t>{6, 7, 8, 9}));
  ASSERT_TRUE(s.limit(3, 8).has_value());
  EXPECT_EQ(ids_of(collect(s)), (std::vector<int64_t>{9, 100, 101}));
}

TEST_P(ScanDatasetTest, FilterOrderingAndFragments) {
  auto ds = write_dataset();
  auto s = scan(ds);
  ASSERT_TRUE(s.project({"text", "id"}).has_value());
  ASSERT_TRUE(s.filter("category = 1 AND id > 5").has_value());
  ASSERT_TRUE(s.order_by(std::vector{ColumnOrdering::desc_nulls_last("id")}).has_value());
  std::vector<int64_t> want;
  for (const auto& r : live_rows(!legacy()))
    if (r.category == 1 && r.id > 5) want.push_back(r.id);
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(ids_of(collect(s)), want);

  auto only = scan(ds);
  only.with_fragments({ds.fragments()[2], ds.fragments()[0]});
  ASSERT_TRUE(only.project({"id"}).has_value());
  ASSERT_TRUE(only.filter("id % 3 = 0").has_value());
  EXPECT_EQ(ids_of(collect(only)), (std::vector<int64_t>{201, 204, 207, 0, 3, 6, 9}));
}

TEST_P(ScanDatasetTest, FlatSearchSkipsDeletedRowsAndNullVectors) {
  auto ds = write_dataset();
  auto s = scan(ds);
  ASSERT_TRUE(s.project({"id", "text"}).has_value());
  ASSERT_TRUE(s.nearest("vec", cl::Float32Array::from_values({0.1f, 0.2f}), 100).has_value());
  auto b = collect(s);
  auto ids = ids_of(b);
  // Every live row with a vector, nearest first.
  size_t want = 0;
  for (const auto& r : live_rows()) want += legacy() || r.id % 7 != 3;
  EXPECT_EQ(ids.size(), want);
  auto d = std::dynamic_pointer_cast<const cl::Float32Array>(b.column_by_name("_distance"));
  ASSERT_TRUE(d);
  for (int64_t i = 1; i < d->len(); ++i) EXPECT_LE(d->value(i - 1), d->value(i));
  for (int64_t id : ids) EXPECT_TRUE(id != 2 && id != 200 && id != 205 && (legacy() || id % 7 != 3)) << id;
  auto text = std::dynamic_pointer_cast<const cl::StringArray>(b.column_by_name("text"));
  ASSERT_TRUE(text);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(text->value(int64_t(i)), "t" + std::to_string(ids[i]));
}

TEST_P(ScanDatasetTest, QueryEngineTables) {
  namespace df = vexil::query::dataframe;
  namespace q = pv::query;
  auto ds = write_dataset();
  auto frame = df::read_dataset(q::SessionContext(), ds, true, true).value();
  auto rows = block_on(frame.collect());
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  auto all = cl::concat_batches(rows.value()[0].schema(), rows.value()).value();
  std::vector<std::string> names;
  for (const auto& f : all.schema()->fields()) names.push_back(f->name());
  EXPECT_EQ(names, (std::vector<std::string>{"id", "category", "vec", "text", "_rowid", "_rowaddr"}));
  EXPECT_EQ(all.num_rows(), int64_t(live_rows().size()));

  // Positions in another order, the row-id position as a flag, three
  // filters joined by AND, a limit.
  df::DatasetTable table(std::make_shared<const DatasetScanSource>(ds), true, false);
  EXPECT_EQ(table.row_id_index(), std::optional<size_t>(4));
  std::vector<q::ExprRef> filters{
      q::binary(q::col("id"), q::Operator::Gt, q::lit(cl::ScalarValue::int64(3))),
      q::binary(q::col("id"), q::Operator::Lt, q::lit(cl::ScalarValue::int64(200))),
      q::binary(q::binary(q::col("id"), q::Operator::Modulo, q::lit(cl::ScalarValue::int64(2))), q::Operator::Eq,
                q::lit(cl::ScalarValue::int64(0)))};
  auto plan = block_on(table.scan_with(std::vector<size_t>{3, 4, 0}, filters, 4));
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  auto text = q::display_plan(*plan.value());
  EXPECT_NE(text.find("id@0 > 3 AND id@0 < 200 AND id@0 % 2 = 0"), std::string::npos) << text;
  auto stream = vexil_query::exec::run_plan_stream(plan.value()).value();
  auto got = block_on(q::collect(std::move(stream))).value();
  auto b = cl::concat_batches(plan.value()->schema(), got).value();
  EXPECT_EQ(b.schema()->field(0).name(), "text");
  EXPECT_EQ(b.schema()->field(2).name(), "_rowid");
  EXPECT_EQ(ids_of(b), (std::vector<int64_t>{4, 6, 8, 100}));

  // A stream table collects once, then refuses.
  auto batches = block_on(scan(ds).try_into_batches()).value();
  auto once = df::read_stream_once(q::SessionContext(), q::memory_stream(batches[0].schema(), batches)).value();
  auto first = block_on(once.collect());
  ASSERT_TRUE(first.has_value());
  auto second = block_on(once.collect());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().display().find("Attempt to consume a one shot dataframe multiple times"), std::string::npos)
      << second.error().display();
}

INSTANTIATE_TEST_SUITE_P(BothFormats, ScanDatasetTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FirstFormat" : "SecondFormat"; });

}  // namespace
}  // namespace vexil::dataset::scanner
