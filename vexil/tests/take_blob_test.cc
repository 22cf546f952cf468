// Takes of sibling (blob-class) columns from a dataset written through the
// insert road, whose blob-class columns live in its blob dataset.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "take_fixture.h"
#include "vexil/dataset/optimize/optimize.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/take/dataset_take.h"
#include "vexil/dataset/write/insert.h"

namespace vexil::dataset {
namespace {

using pv::runtime::block_on;
using testing::ids_of;
namespace colr = pv::columnar;
namespace vdt = vexil_core::datatypes;

colr::RecordBatch with_blob_text(const colr::RecordBatch& b) {
  colr::Fields fields = b.schema()->fields();
  colr::Metadata md = fields[1]->metadata();
  md[std::string(vdt::kStorageClassKey)] = "blob";
  fields[1] = colr::Field::make(fields[1]->name(), fields[1]->type(), fields[1]->nullable(), md);
  return colr::RecordBatch::try_new(colr::Schema::make(fields), b.columns()).value();
}

std::vector<std::string> texts_of(const colr::RecordBatch& b) {
  std::vector<std::string> out;
  auto c = b.column_by_name("text");
  if (!c) return out;
  auto* s = colr::as_string(*c);
  for (int64_t i = 0; i < s->len(); ++i) out.emplace_back(s->value(i));
  return out;
}

class TakeSiblings : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::scratch_dir("blob-take"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Rows 10-14 with their text a blob-class column.
  vexil_core::Result<Dataset> write_blob_rows() const {
    auto batch = with_blob_text(testing::chunk_batch({10, 11, 12, 13, 14}));
    write::DatasetWriteParams p;
    p.mode = write::WriteMode::Create;
    auto reader =
        std::make_unique<colr::VectorRecordBatchReader>(batch.schema(), std::vector<colr::RecordBatch>{batch});
    return block_on(write::write_dataset(dir_.string(), p, std::move(reader)));
  }

  std::filesystem::path dir_;
};

// Sibling rows are found by the dataset's row ids: a compaction would move
// the stored rows away from them, so it is refused and the rows stay.
TEST_F(TakeSiblings, CompactionRefusesDatasetsWithBlobColumns) {
  ASSERT_TRUE(write_blob_rows().has_value());
  auto batch = with_blob_text(testing::chunk_batch({15, 16}));
  write::DatasetWriteParams p;
  p.mode = write::WriteMode::Append;
  auto appended = block_on(write::write_dataset(
      dir_.string(), p,
      std::make_unique<colr::VectorRecordBatchReader>(batch.schema(), std::vector<colr::RecordBatch>{batch})));
  ASSERT_TRUE(appended.has_value()) << appended.error().display();
  Dataset ds = std::move(appended).value();
  ASSERT_EQ(ds.fragments().size(), 2u);
  const uint64_t version = ds.version();

  optimize::CompactionConfig config;
  config.fragment_row_target = 100;
  auto compacted = block_on(optimize::compact_dataset(ds, config, std::nullopt));
  ASSERT_FALSE(compacted.has_value());
  EXPECT_EQ(compacted.error().kind(), vexil_core::ErrorKind::NotSupported);
  EXPECT_NE(compacted.error().display().find("Compaction does not rewrite blob columns"), std::string::npos)
      << compacted.error().display();

  auto reopened = block_on(builder::DatasetBuilder::from_uri(dir_.string()).load());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  EXPECT_EQ(reopened.value().version(), version);
  auto spec = vdt::schema::schema_project_strings(reopened.value().schema(), {"id", "text"}, true).value();
  auto shared = std::make_shared<const Dataset>(reopened.value());
  // Every row is still there, and its sibling text with it.
  auto s = scanner::scan(*shared);
  s.with_row_id();
  ASSERT_TRUE(s.project({"id"}));
  auto scanned = block_on(s.try_into_batches());
  ASSERT_TRUE(scanned.has_value()) << scanned.error().display();
  std::map<int64_t, uint64_t> row_id_of;
  for (const auto& b : scanned.value()) {
    auto ids = ids_of(b);
    auto rids = std::dynamic_pointer_cast<const colr::UInt64Array>(b.column_by_name("_rowid"));
    ASSERT_TRUE(rids);
    for (size_t i = 0; i < ids.size(); ++i) row_id_of[ids[i]] = rids->value(int64_t(i));
  }
  ASSERT_EQ(row_id_of.size(), 7u);
  auto rows = block_on(
      dataset_take_rows(shared, {row_id_of.at(10), row_id_of.at(16)}, take::ProjectionSpec::schema(spec)));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(ids_of(rows.value()), (std::vector<int64_t>{10, 16}));
  EXPECT_EQ(texts_of(rows.value()), (std::vector<std::string>{testing::text_of(10), testing::text_of(16)}));
}

TEST_F(TakeSiblings, SiblingColumnsFollowTheStoredOnes) {
  auto written = write_blob_rows();
  ASSERT_TRUE(written.has_value()) << written.error().display();
  auto ds = std::make_shared<const Dataset>(std::move(written).value());
  ASSERT_TRUE(ds->manifest().blob_dataset_version.has_value());

  // The caller lists the blob-class column first: it comes back last.
  auto spec = vdt::schema::schema_project_strings(ds->schema(), {"text", "id"}, true).value();
  ASSERT_EQ(spec.fields[0].name, "text");
  auto both = block_on(dataset_take_rows(ds, {3, 0, 4}, take::ProjectionSpec::schema(spec)));
  ASSERT_TRUE(both.has_value()) << both.error().display();
  ASSERT_EQ(both.value().num_columns(), 2u);
  EXPECT_EQ(both.value().schema()->field(0).name(), "id");
  EXPECT_EQ(both.value().schema()->field(1).name(), "text");
  EXPECT_EQ(ids_of(both.value()), (std::vector<int64_t>{13, 10, 14}));
  EXPECT_EQ(texts_of(both.value()),
            (std::vector<std::string>{testing::text_of(13), testing::text_of(10), testing::text_of(14)}));

  // Only sibling columns: the side fetch alone.
  auto only = vdt::schema::schema_project_strings(ds->schema(), {"text"}, true).value();
  auto side = block_on(dataset_take_rows(ds, {1}, take::ProjectionSpec::schema(only)));
  ASSERT_TRUE(side.has_value()) << side.error().display();
  EXPECT_EQ(texts_of(side.value()), (std::vector<std::string>{testing::text_of(11)}));
  // An empty request: no rows and no sibling column in the schema.
  auto none = block_on(dataset_take_rows(ds, {}, take::ProjectionSpec::schema(spec)));
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_EQ(none.value().num_rows(), 0);
  EXPECT_EQ(none.value().num_columns(), 1u);

  // By dataset offsets the blob rows cannot be named.
  auto by_offset = block_on(dataset_take(ds, {0}, take::ProjectionSpec::schema(spec)));
  ASSERT_FALSE(by_offset.has_value());
  EXPECT_EQ(by_offset.error().kind(), vexil_core::ErrorKind::NotSupported);
}

TEST_F(TakeSiblings, ScansRefuseBlobColumnsAndNameThem) {
  auto written = write_blob_rows();
  ASSERT_TRUE(written.has_value()) << written.error().display();
  const Dataset ds = std::move(written).value();

  struct Case {
    std::string name;
    std::function<vexil_core::Status(scanner::Scanner&)> setup;
    std::string message;  // empty: the scan runs
  };
  const Case cases[] = {
      {"every column", [](scanner::Scanner&) { return vexil_core::Status{}; }, ""},
      {"projected", [](scanner::Scanner& s) { return s.project({"id", "text"}); },
       "Scanning columns with non-default storage class is not yet supported"},
      {"filtered on", [](scanner::Scanner& s) {
         auto st = s.project({"id"});
         if (!st) return st;
         return s.filter("text IS NOT NULL");
       },
       "non-default storage columns cannot be used as filters"},
      {"other columns", [](scanner::Scanner& s) { return s.project({"id"}); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = scanner::scan(ds);
    auto set = c.setup(s);
    vexil_core::Result<std::vector<colr::RecordBatch>> rows = pv::Err(vexil_core::Error::internal("not run"));
    if (set) {
      rows = block_on(s.try_into_batches());
    } else {
      rows = pv::Err(std::move(set).error());
    }
    if (c.message.empty()) {
      ASSERT_TRUE(rows.has_value()) << rows.error().display();
      int64_t n = 0;
      for (const auto& b : rows.value()) {
        n += b.num_rows();
        EXPECT_FALSE(b.column_by_name("text")) << "the blob column was scanned";
        EXPECT_TRUE(b.column_by_name("id"));
      }
      EXPECT_EQ(n, 5);
      continue;
    }
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().kind(), vexil_core::ErrorKind::NotSupported);
    EXPECT_NE(rows.error().display().find(c.message), std::string::npos) << rows.error().display();
  }

  // A refused projection stays set: running the scanner refuses it again,
  // naming the blob column, instead of reading the columns set before.
  auto s = scanner::scan(ds);
  ASSERT_TRUE(s.project({"id"}));
  ASSERT_FALSE(s.project({"id", "text"}));
  auto rows = block_on(s.try_into_batches());
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind(), vexil_core::ErrorKind::NotSupported);
  EXPECT_NE(rows.error().display().find("Scanning blob columns such as \"text\" is not yet supported"),
            std::string::npos)
      << rows.error().display();
}

}  // namespace
}  // namespace vexil::dataset
