// Takes of sibling (blob-class) columns from a dataset written through the
// insert road, whose blob-class columns live in its blob dataset.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "take_fixture.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/optimize/optimize.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/take/dataset_take.h"
#include "vexil/dataset/write/columns.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/dataset/write/merge_insert.h"
#include "vexil/dataset/write/update.h"
#include "vexil/index/index.h"

namespace vexil::dataset {
namespace {

using pv::runtime::block_on;
using testing::ids_of;
namespace colr = pv::columnar;
namespace vdt = vexil_core::datatypes;

// Exercises blob columns through writes, takes, scans, updates, compactions and merge-inserts. Two
// kinds are covered: a text column whose storage class is blob, which with_blob_text marks and the
// TakeSiblings fixture writes, and a body column with a blob encoding, stored in the dataset's own
// files and the subject of BlobColumnReads. A test writes a few rows into its fixture's scratch
// directory, runs one or more operations on them, and then compares what comes back with the
// values written. Refusals are checked by error kind and mostly by a piece of the message as well.
colr::RecordBatch with_blob_text(const colr::RecordBatch& b) {
  colr::Fields fields = b.schema()->fields();
  // Field 1 is the text column in the batches these tests build. Its metadata is copied before the
  // storage class is added, so keys already present are kept.
  colr::Metadata md = fields[1]->metadata();
  md[std::string(vdt::kStorageClassKey)] = "blob";
  fields[1] = colr::Field::make(fields[1]->name(), fields[1]->type(), fields[1]->nullable(), md);
  // The arrays go through untouched: the new field differs from the old one in metadata alone, so
  // name, type and nullability still fit the data.
  return colr::RecordBatch::try_new(colr::Schema::make(fields), b.columns()).value();
}

// Lists the text values in row order. A batch without a text column gives an empty list, so a
// comparison with expected texts fails in the test instead of going through a null column.
std::vector<std::string> texts_of(const colr::RecordBatch& b) {
  std::vector<std::string> out;
  auto c = b.column_by_name("text");
  if (!c) return out;
  auto* s = colr::as_string(*c);
  for (int64_t i = 0; i < s->len(); ++i) out.emplace_back(s->value(i));
  return out;
}

// Gives a test a scratch directory of its own and deletes it afterwards, so datasets written by
// one test are gone before the next one runs. Tests that write twice in the same directory build
// on their own first write.
class TakeSiblings : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::scratch_dir("blob-take"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Rows 10-14 with their text a blob-class column.
  vexil_core::Result<Dataset> write_blob_rows() const {
    // Ids start at 10 while row ids start at 0, which keeps the two apart in the tests: row id 3
    // is the row with id 13, so a mix-up would show in the values.
    auto batch = with_blob_text(testing::chunk_batch({10, 11, 12, 13, 14}));
    write::DatasetWriteParams p;
    p.mode = write::WriteMode::Create;
    auto reader =
        std::make_unique<colr::VectorRecordBatchReader>(batch.schema(), std::vector<colr::RecordBatch>{batch});
    // A failed write is handed back instead of asserted here, because ASSERT macros cannot be used
    // in a function that returns a value; the callers check the result.
    return block_on(write::write_dataset(dir_.string(), p, std::move(reader)));
  }

  std::filesystem::path dir_;
};

// An update would rewrite rows away from their sibling rows: a dataset with
// a blob-class column refuses it when the update is built, before the check
// that anything is set.
TEST_F(TakeSiblings, UpdatesRefuseDatasetsWithBlobColumns) {
  auto written = write_blob_rows();
  ASSERT_TRUE(written.has_value()) << written.error().display();
  const auto ds = std::make_shared<const Dataset>(std::move(written).value());
  auto nothing_set = write::update::UpdateBuilder(ds).build();
  // set returns a result around the builder, so build is chained with and_then. An error from set
  // itself would also land in id_set, where the kind and message checks below would tell it apart
  // from the storage refusal.
  auto id_set = write::update::UpdateBuilder(ds).set("id", "id + 1").and_then([](write::update::UpdateBuilder b) {
    return std::move(b).build();
  });
  // Both builds must fail with the same error. If the check for an empty set list came first,
  // nothing_set would report that and not the blob-class column.
  for (const auto* r : {&nothing_set, &id_set}) {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind(), vexil_core::ErrorKind::NotSupported);
    EXPECT_NE(r->error().display().find("Updating datasets containing non-default storage columns"), std::string::npos)
        << r->error().display();
  }
}

// Sibling rows are found by the dataset's row ids: a compaction would move
// the stored rows away from them, so it is refused and the rows stay.
TEST_F(TakeSiblings, CompactionRefusesDatasetsWithBlobColumns) {
  // The dataset handle is dropped on purpose: the append below goes through the directory path,
  // not through this result.
  ASSERT_TRUE(write_blob_rows().has_value());
  auto batch = with_blob_text(testing::chunk_batch({15, 16}));
  write::DatasetWriteParams p;
  p.mode = write::WriteMode::Append;
  auto appended = block_on(write::write_dataset(
      dir_.string(), p,
      std::make_unique<colr::VectorRecordBatchReader>(batch.schema(), std::vector<colr::RecordBatch>{batch})));
  ASSERT_TRUE(appended.has_value()) << appended.error().display();
  Dataset ds = std::move(appended).value();
  // Two fragments, of 5 and 2 rows, are what gives the compaction a pair to join.
  ASSERT_EQ(ds.fragments().size(), 2u);
  // Remembered before the compaction, to show later that the refused call committed no new
  // version.
  const uint64_t version = ds.version();

  optimize::CompactionConfig config;
  // The 5 + 2 rows lie far below 100, so the fragments qualify for joining and the refusal cannot
  // be put down to there being no work.
  config.fragment_row_target = 100;
  auto compacted = block_on(optimize::compact_dataset(ds, config, std::nullopt));
  ASSERT_FALSE(compacted.has_value());
  EXPECT_EQ(compacted.error().kind(), vexil_core::ErrorKind::NotSupported);
  EXPECT_NE(compacted.error().display().find("Compaction does not rewrite blob columns"), std::string::npos)
      << compacted.error().display();

  // Loads the dataset again from its directory, so that a version committed behind the back of the
  // ds handle would be seen.
  auto reopened = block_on(builder::DatasetBuilder::from_uri(dir_.string()).load());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  EXPECT_EQ(reopened.value().version(), version);
  auto spec = vdt::schema::schema_project_strings(reopened.value().schema(), {"id", "text"}, true).value();
  auto shared = std::make_shared<const Dataset>(reopened.value());
  // Every row is still there, and its sibling text with it.
  auto s = scanner::scan(*shared);
  // Asks for the _rowid column next to id. The test can then look row ids up by id and need not
  // assume how the appended rows were numbered.
  s.set_with_row_id();
  ASSERT_TRUE(s.project_str_columns({"id"}));
  auto scanned = block_on(s.try_into_batches());
  ASSERT_TRUE(scanned.has_value()) << scanned.error().display();
  std::map<int64_t, uint64_t> row_id_of;
  for (const auto& b : scanned.value()) {
    auto ids = ids_of(b);
    auto rids = std::dynamic_pointer_cast<const colr::UInt64Array>(b.column_by_name("_rowid"));
    ASSERT_TRUE(rids);
    // Pairs the two columns by position within one batch; the map then makes the order of rows and
    // their split into batches irrelevant.
    for (size_t i = 0; i < ids.size(); ++i) row_id_of[ids[i]] = rids->value(int64_t(i));
  }
  // 5 rows from the first write and 2 from the append, with distinct ids, so a lost row would
  // leave fewer entries.
  ASSERT_EQ(row_id_of.size(), 7u);
  // One row from either fragment: id 10 comes from the first write and id 16 from the append, so
  // the link to the sibling text is tested on both sides.
  auto rows =
      block_on(shared->take_by_row_ids({row_id_of.at(10), row_id_of.at(16)}, take::ProjectionSpec::schema(spec)));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(ids_of(rows.value()), (std::vector<int64_t>{10, 16}));
  EXPECT_EQ(texts_of(rows.value()), (std::vector<std::string>{testing::text_of(10), testing::text_of(16)}));
}

// A take by row ids reads id from the main files and text from the blob dataset, and must put the
// two together row by row in the order asked. Here row ids 3, 0, 4 give ids 13, 10, 14, each with
// its own text. The test also covers requests for sibling columns alone, for no rows, and by
// offset.
TEST_F(TakeSiblings, SiblingColumnsFollowTheStoredOnes) {
  auto written = write_blob_rows();
  ASSERT_TRUE(written.has_value()) << written.error().display();
  auto ds = std::make_shared<const Dataset>(std::move(written).value());
  // The manifest records a version for the blob dataset, which shows that the text really was
  // stored there. Without this the takes below could pass on an ordinary column.
  ASSERT_TRUE(ds->manifest().blob_dataset_version.has_value());

  // The caller lists the blob-class column first: it comes back last.
  auto spec = vdt::schema::schema_project_strings(ds->schema(), {"text", "id"}, true).value();
  // Makes sure the projection does put text first; otherwise the column order checked below would
  // follow from the request itself.
  ASSERT_EQ(spec.fields[0].name, "text");
  auto both = block_on(ds->take_by_row_ids({3, 0, 4}, take::ProjectionSpec::schema(spec)));
  ASSERT_TRUE(both.has_value()) << both.error().display();
  ASSERT_EQ(both.value().num_columns(), 2u);
  EXPECT_EQ(both.value().schema()->field(0).name(), "id");
  EXPECT_EQ(both.value().schema()->field(1).name(), "text");
  EXPECT_EQ(ids_of(both.value()), (std::vector<int64_t>{13, 10, 14}));
  EXPECT_EQ(texts_of(both.value()),
            (std::vector<std::string>{testing::text_of(13), testing::text_of(10), testing::text_of(14)}));

  // Only sibling columns: the side fetch alone.
  auto only = vdt::schema::schema_project_strings(ds->schema(), {"text"}, true).value();
  // Row id 1 is the row with id 11. The projection holds no stored column, so the result has to be
  // built from the blob dataset's side alone.
  auto side = block_on(ds->take_by_row_ids({1}, take::ProjectionSpec::schema(only)));
  ASSERT_TRUE(side.has_value()) << side.error().display();
  EXPECT_EQ(texts_of(side.value()), (std::vector<std::string>{testing::text_of(11)}));
  // An empty request: no rows and no sibling column in the schema.
  auto none = block_on(ds->take_by_row_ids({}, take::ProjectionSpec::schema(spec)));
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_EQ(none.value().num_rows(), 0);
  // The same projection gave two columns when rows were asked for. Code that handles an empty take
  // must not count on finding the sibling column in the schema.
  EXPECT_EQ(none.value().num_columns(), 1u);

  // By dataset offsets the blob rows cannot be named.
  auto by_offset = block_on(ds->take({0}, take::ProjectionSpec::schema(spec)));
  // Offset 0 exists in this dataset, so the refusal is about the text column in the projection and
  // not about the offset.
  ASSERT_FALSE(by_offset.has_value());
  EXPECT_EQ(by_offset.error().kind(), vexil_core::ErrorKind::NotSupported);
}

// Appends and deletes keep the blob dataset's rows beside the main ones:
// every live row id finds its own sibling values.
TEST_F(TakeSiblings, AppendedAndDeletedRowsKeepTheirSiblings) {
  auto written = write_blob_rows();
  ASSERT_TRUE(written.has_value()) << written.error().display();
  write::DatasetWriteParams p;
  p.mode = write::WriteMode::Append;
  auto more = with_blob_text(testing::chunk_batch({20, 21, 22}));
  auto reader = std::make_unique<colr::VectorRecordBatchReader>(more.schema(), std::vector<colr::RecordBatch>{more});
  auto appended = block_on(write::write_dataset(dir_.string(), p, std::move(reader)));
  ASSERT_TRUE(appended.has_value()) << appended.error().display();
  Dataset ds = std::move(appended).value();
  ASSERT_EQ(ds.fragments().size(), 2u);
  // Removes one row from each fragment: id 11 holds row id 1, and id 21 holds row id 6.
  // delete_rows moves ds itself to the new version, so the shared handle is made after it.
  ASSERT_TRUE(block_on(delete_rows(ds, "id = 11 OR id = 21")).has_value());
  auto shared = std::make_shared<const Dataset>(ds);
  auto spec = vdt::schema::schema_project_strings(shared->schema(), {"id", "text"}, true).value();
  // Row ids 0-4 are the first write's rows, 5-7 the append's; 1 and 6 are gone.
  auto got = block_on(shared->take_by_row_ids({7, 1, 0, 6, 5}, take::ProjectionSpec::schema(spec)));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // Five row ids are asked for and three rows come back. Deleted rows drop out without an error or
  // a null row, and the rest keep the order of the request: 7 is id 22, 0 is id 10, 5 is id 20.
  EXPECT_EQ(ids_of(got.value()), (std::vector<int64_t>{22, 10, 20}));
  EXPECT_EQ(texts_of(got.value()),
            (std::vector<std::string>{testing::text_of(22), testing::text_of(10), testing::text_of(20)}));
}

// An append may carry the dataset's nullable columns in another order, or
// lack some (in every data-file format), unless the dataset keeps a blob
// dataset whose rows must line up column for column.
TEST_F(TakeSiblings, AppendsOfSomeColumnsInAnotherOrder) {
  // Builds a batch of text then id, the reverse of the stored order and without vec. With
  // blob_text the text field also carries the blob storage class, so that its storage class agrees
  // with a dataset written by write_blob_rows.
  auto subset = [](const colr::RecordBatch& b, bool blob_text) {
    colr::FieldRef text = b.schema()->fields()[1];
    if (blob_text) {
      colr::Metadata md{{std::string(vdt::kStorageClassKey), "blob"}};
      text = colr::Field::make(text->name(), text->type(), text->nullable(), md);
    }
    auto schema = colr::Schema::make({text, b.schema()->fields()[0]});
    return colr::RecordBatch::try_new(schema, {b.column(1), b.column(0)}).value();
  };
  // Returns the write's result unchecked, because the loop below expects appends to succeed and
  // the last part expects one to be refused.
  auto append = [&](const colr::RecordBatch& b) {
    write::DatasetWriteParams p;
    p.mode = write::WriteMode::Append;
    auto reader = std::make_unique<colr::VectorRecordBatchReader>(b.schema(), std::vector<colr::RecordBatch>{b});
    return block_on(write::write_dataset(dir_.string(), p, std::move(reader)));
  };
  for (auto version : {write::VexilFileVersion::Legacy, write::VexilFileVersion::V2_0, write::VexilFileVersion::V2_1}) {
    SCOPED_TRACE(int(version));
    // The directory is shared by the three rounds. The previous format's dataset has to go first,
    // or the write below would find a dataset already there and not start a new one.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    write::DatasetWriteParams p;
    p.storage_version = version;
    auto batch = testing::chunk_batch({1, 2});
    auto reader =
        std::make_unique<colr::VectorRecordBatchReader>(batch.schema(), std::vector<colr::RecordBatch>{batch});
    ASSERT_TRUE(block_on(write::write_dataset(dir_.string(), p, std::move(reader))).has_value());
    auto appended = append(subset(testing::chunk_batch({3, 4}), false));
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
    auto ds = std::make_shared<const Dataset>(std::move(appended).value());
    // Offsets 0 and 1 are ids 1 and 2 from the first write, 2 and 3 are ids 3 and 4 from the
    // append. The request 3, 0, 2 therefore crosses between the fragments twice and must give 4,
    // 1, 3.
    auto got = block_on(ds->take({3, 0, 2}, take::ProjectionSpec::schema(vdt::schema::schema_try_copy(ds->schema()))));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(ids_of(got.value()), (std::vector<int64_t>{4, 1, 3}));
    EXPECT_EQ(texts_of(got.value()),
              (std::vector<std::string>{testing::text_of(4), testing::text_of(1), testing::text_of(3)}));
    auto vec = got.value().column_by_name("vec");
    ASSERT_TRUE(vec);
    // Rows 0 and 2 of the result are ids 4 and 3, whose append had no vec, so they read as null.
    // Row 1 is id 1, which was written with a vector.
    EXPECT_TRUE(vec->is_null(0));
    EXPECT_FALSE(vec->is_null(1));
    EXPECT_TRUE(vec->is_null(2));
    // Scans, plain and filtered, see the missing column as nulls too.
    for (const char* filter : {"", "id > 1"}) {
      SCOPED_TRACE(filter);
      auto s = scanner::scan(*ds);
      if (*filter) s.set_sql_filter(filter);
      auto batches = block_on(s.try_into_batches());
      ASSERT_TRUE(batches.has_value()) << batches.error().display();
      // Keyed by id, so neither the order of the scan nor its split into batches matters to the
      // comparison.
      std::map<int64_t, bool> vec_null;
      for (const auto& b : batches.value()) {
        const auto* ids = dynamic_cast<const colr::Int64Array*>(b.column_by_name("id").get());
        auto v = b.column_by_name("vec");
        ASSERT_TRUE(ids && v);
        for (int64_t i = 0; i < b.num_rows(); ++i) vec_null[ids->value(i)] = v->is_null(i);
      }
      // The filter id > 1 drops id 1 and leaves one row with a vector and two without, so the
      // filtered scan still covers both fragments.
      const std::map<int64_t, bool> want = *filter
                                               ? std::map<int64_t, bool>{{2, false}, {3, true}, {4, true}}
                                               : std::map<int64_t, bool>{{1, false}, {2, false}, {3, true}, {4, true}};
      EXPECT_EQ(vec_null, want);
    }
    // A column computed from the missing one reads its nulls as well.
    Dataset evolved = *ds;
    auto added =
        block_on(schema_evolution::add_columns(evolved, schema_evolution::FromSql{{{"no_vec", "vec IS NULL"}}}));
    ASSERT_TRUE(added.has_value()) << added.error().display();
    auto s = scanner::scan(evolved);
    // no_vec is a boolean column, so its name alone is a whole filter. It keeps ids 3 and 4, where
    // vec reads as null and the computed value is true.
    s.set_sql_filter("no_vec");
    auto flagged = block_on(s.try_into_batches());
    ASSERT_TRUE(flagged.has_value()) << flagged.error().display();
    std::vector<int64_t> flagged_ids;
    for (const auto& b : flagged.value()) {
      const auto* ids = dynamic_cast<const colr::Int64Array*>(b.column_by_name("id").get());
      ASSERT_TRUE(ids);
      for (int64_t i = 0; i < b.num_rows(); ++i) flagged_ids.push_back(ids->value(i));
    }
    // The test makes no claim about the order in which the scan returns rows, so the ids are
    // sorted before the comparison.
    std::sort(flagged_ids.begin(), flagged_ids.end());
    EXPECT_EQ(flagged_ids, (std::vector<int64_t>{3, 4}));
  }
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  auto written = write_blob_rows();
  ASSERT_TRUE(written.has_value()) << written.error().display();
  // The text field has the blob storage class that the dataset expects, so what sets this batch
  // apart is the absent vec and the swapped order. The same shape was accepted three times above,
  // where no blob dataset existed.
  auto refused = append(subset(testing::chunk_batch({20}), true));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::SchemaMismatch) << refused.error().display();
  // The latest version in the directory is still the one first written, so the refused append
  // committed nothing.
  EXPECT_EQ(block_on(written.value().latest_version()).value(), written.value().version());
}

// A blob-encoded column stored in the dataset's own files: a take gives
// where each value lies and how long it is, never the bytes.
TEST_F(TakeSiblings, BlobEncodedColumnsComeBackAsPositionsAndSizes) {
  // This key asks for an encoding inside the data files. It is a different setting from the
  // storage class used by with_blob_text, which moves a column out to the blob dataset.
  colr::Metadata encoded{{"vexil-encoding:blob", "true"}};
  auto schema = colr::Schema::make({colr::Field::make("id", colr::DataType::int64(), false),
                                    colr::Field::make("body", colr::DataType::large_binary(), true, encoded)});
  // The lengths 1, 4, 0, 2 and 300 all differ, so a size alone is enough to tell which row a
  // descriptor belongs to. The empty value checks that a size of 0 is reported as such.
  const std::vector<std::string> bodies = {"a", "bbbb", "", "cc", std::string(300, 'd')};
  auto batch = colr::RecordBatch::try_new(schema, {colr::Int64Array::from_values({10, 11, 12, 13, 14}),
                                                   colr::LargeBinaryArray::from_values(bodies)})
                   .value();
  write::DatasetWriteParams p;
  auto reader = std::make_unique<colr::VectorRecordBatchReader>(schema, std::vector<colr::RecordBatch>{batch});
  auto written = block_on(write::write_dataset(dir_.string(), p, std::move(reader)));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  auto ds = std::make_shared<const Dataset>(std::move(written).value());
  auto spec = take::ProjectionSpec::schema(vdt::schema::schema_project_strings(ds->schema(), {"body"}, true).value());

  // Checks the shape of the result: one struct column of position and size, both uint64. A failed
  // ASSERT in here returns from the lambda alone and the test goes on, which is why the casts
  // further down are checked again.
  auto expect_descriptors = [](const colr::RecordBatch& b) {
    ASSERT_EQ(b.num_columns(), 1u);
    const auto& type = b.schema()->field(0).type();
    ASSERT_EQ(type.id(), colr::TypeId::Struct) << type.to_string();
    ASSERT_EQ(type.fields().size(), 2u);
    EXPECT_EQ(type.fields()[0]->name(), "position");
    EXPECT_EQ(type.fields()[0]->type(), colr::DataType::uint64());
    EXPECT_EQ(type.fields()[1]->name(), "size");
    EXPECT_EQ(type.fields()[1]->type(), colr::DataType::uint64());
  };
  // With no offsets there is nothing to read, yet the column must already have the descriptor
  // type, so the schema does not depend on how many rows were found.
  auto none = block_on(ds->take({}, spec));
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_EQ(none.value().num_rows(), 0);
  expect_descriptors(none.value());

  auto got = block_on(ds->take({4, 1, 2}, spec));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  expect_descriptors(got.value());
  // Sizes are compared with the written lengths: offsets 4, 1, 2 must give 300, 4, 0. Positions
  // depend on how the file was laid out, so their values are left unchecked.
  auto* desc = dynamic_cast<const colr::StructArray*>(got.value().column(0).get());
  ASSERT_NE(desc, nullptr);
  auto* sizes = dynamic_cast<const colr::UInt64Array*>(desc->column(1).get());
  ASSERT_NE(sizes, nullptr);
  ASSERT_EQ(sizes->len(), 3);
  EXPECT_EQ(sizes->value(0), 300u);
  EXPECT_EQ(sizes->value(1), 4u);
  EXPECT_EQ(sizes->value(2), 0u);
}

// Runs a table of scans against a dataset with a blob-class text column. A scan that names the
// column in its projection or filter must fail, and one that does not must return the other
// columns. An error may come from the setup or from the run; both end up in one result, so the
// checks are the same for either.
TEST_F(TakeSiblings, ScansRefuseBlobColumnsAndNameThem) {
  auto written = write_blob_rows();
  ASSERT_TRUE(written.has_value()) << written.error().display();
  const Dataset ds = std::move(written).value();

  struct Case {
    std::string name;
    // Hands back the status of the setup calls, so that a projection refused on the spot counts as
    // the outcome of its case.
    std::function<vexil_core::Status(scanner::Scanner&)> setup;
    std::string message;  // empty: the scan runs
  };
  const Case cases[] = {
      {"every column", [](scanner::Scanner&) { return vexil_core::Status{}; }, ""},
      {"projected",
       [](scanner::Scanner& s) {
         return s.project_str_columns({"id", "text"});
       },
       "Scanning columns with non-default storage class is not yet supported"},
      {"filtered on",
       [](scanner::Scanner& s) {
         // This projection is allowed by itself. The status returned is the projection's, so the
         // refusal of the filter has to come out when the scan is run.
         auto st = s.project_str_columns({"id"});
         s.set_sql_filter("text IS NOT NULL");
         return st;
       },
       "non-default storage columns cannot be used as filters"},
      {"other columns", [](scanner::Scanner& s) { return s.project_str_columns({"id"}); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = scanner::scan(ds);
    auto set = c.setup(s);
    // A result must hold something before the branches below replace it. The Internal kind would
    // not pass for the expected NotSupported if neither branch did so.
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
      // The five rows of write_blob_rows, none lost because the text column was left out. With no
      // projection set, the scan leaves that column out by itself.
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
  // A good projection goes in first, so there is an earlier column list that the scanner could
  // wrongly fall back on after the second call fails.
  ASSERT_TRUE(s.project_str_columns({"id"}));
  ASSERT_FALSE(s.project_str_columns({"id", "text"}));
  auto rows = block_on(s.try_into_batches());
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind(), vexil_core::ErrorKind::NotSupported);
  // The wording differs from the message expected for the projected case above: the error from
  // running the scanner names the column, here text.
  EXPECT_NE(rows.error().display().find("Scanning blob columns such as \"text\" is not yet supported"),
            std::string::npos)
      << rows.error().display();
}

}  // namespace
}  // namespace vexil::dataset

namespace vexil::dataset {
namespace {

using pv::runtime::block_on;
namespace colr = pv::columnar;
namespace vdt = vexil_core::datatypes;

// Rows 0-5: an id, a blob-encoded body, a vector and a text with an
// inverted index.
class BlobColumnReads : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::scratch_dir("blob-reads"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the six rows as one batch, in the storage version given. With nullopt the writer picks
  // its default format, which the tests here treat as one that keeps blob values apart from the
  // column; for Legacy and V2_1 they expect the values inline.
  Dataset write(std::optional<vexil_encoding::version::VexilFileVersion> version) {
    colr::Metadata encoded{{"vexil-encoding:blob", "true"}};
    auto schema = colr::Schema::make(
        {colr::Field::make("id", colr::DataType::int64(), false),
         colr::Field::make("body", colr::DataType::large_binary(), true, encoded),
         colr::Field::make("vec", colr::DataType::fixed_size_list_of(colr::DataType::float32(), 2), true),
         colr::Field::make("text", colr::DataType::utf8(), true)});
    std::vector<float> flat;
    for (size_t i = 0; i < bodies_.size(); ++i) {
      // Row i gets the vector (i, 0), two floats to a row. Distances are then easy to work out:
      // from (0, 0) the nearest rows are 0, 1, 2, and from (5, 0) they are 5, 4, 3.
      flat.push_back(float(i));
      flat.push_back(0.f);
    }
    auto batch =
        colr::RecordBatch::try_new(
            schema, {colr::Int64Array::from_values({0, 1, 2, 3, 4, 5}), colr::LargeBinaryArray::from_values(bodies_),
                     colr::FixedSizeListArray::from_values(colr::Float32Array::from_values(flat), 2).value(),
                     colr::StringArray::from_values({"apple pie", "pear", "apple", "plum", "apple tart", "fig"})})
            .value();
    write::DatasetWriteParams p;
    p.storage_version = version;
    auto reader = std::make_unique<colr::VectorRecordBatchReader>(schema, std::vector<colr::RecordBatch>{batch});
    auto written = block_on(write::write_dataset(dir_.string(), p, std::move(reader)));
    EXPECT_TRUE(written.has_value()) << written.error().display();
    return std::move(written).value();
  }

  // Each row's body by id: "position,size" where the files keep the values
  // apart (the column must then be the (position, size) struct), else the
  // value itself (the column as stored).
  static void bodies_of(const colr::RecordBatch& b, bool apart, std::map<int64_t, std::string>& out) {
    // Entries are added to out without clearing it, so one map can collect the batches of a whole
    // scan; this relies on ids being unique. A failed ASSERT leaves this helper early, and the
    // rows not added then also show up in the caller's comparison.
    auto body = b.column_by_name("body");
    ASSERT_TRUE(body) << b.schema()->to_string();
    const auto* ids = dynamic_cast<const colr::Int64Array*>(b.column_by_name("id").get());
    ASSERT_TRUE(ids);
    const auto& type = body->type();
    // The caller says which form to expect, and the column type is asserted before any cast. A
    // column that came back in the other form therefore fails here with its type printed.
    if (!apart) {
      ASSERT_EQ(type.id(), colr::TypeId::LargeBinary) << type.to_string();
      const auto* values = dynamic_cast<const colr::LargeBinaryArray*>(body.get());
      ASSERT_NE(values, nullptr);
      for (int64_t i = 0; i < b.num_rows(); ++i) out[ids->value(i)] = std::string(values->value(i));
      return;
    }
    ASSERT_EQ(type.id(), colr::TypeId::Struct) << type.to_string();
    ASSERT_EQ(type.fields().size(), 2u);
    EXPECT_EQ(type.fields()[0]->name(), "position");
    EXPECT_EQ(type.fields()[0]->type(), colr::DataType::uint64());
    EXPECT_EQ(type.fields()[1]->name(), "size");
    EXPECT_EQ(type.fields()[1]->type(), colr::DataType::uint64());
    const auto* desc = dynamic_cast<const colr::StructArray*>(body.get());
    ASSERT_NE(desc, nullptr);
    const auto* positions = dynamic_cast<const colr::UInt64Array*>(desc->column(0).get());
    const auto* sizes = dynamic_cast<const colr::UInt64Array*>(desc->column(1).get());
    ASSERT_TRUE(positions && sizes);
    for (int64_t i = 0; i < b.num_rows(); ++i)
      out[ids->value(i)] = std::to_string(positions->value(i)) + "," + std::to_string(sizes->value(i));
  }

  // Lengths 1, 4, 0, 2, 300 and 7 are all different, so in the tests that can compare nothing but
  // sizes, two swapped bodies would still be noticed.
  const std::vector<std::string> bodies_ = {"a", "bbbb", "", "cc", std::string(300, 'd'), "eeeeeee"};
  std::filesystem::path dir_;
};

// Scans by every road and takes by offsets and by row ids give a
// blob-encoded column in one form: where each value lies and how long it
// is, from files that keep the values apart; the values, from files that
// keep them inline.
TEST_F(BlobColumnReads, ScansAndTakesGiveOneForm) {
  struct Case {
    std::string name;
    std::optional<vexil_encoding::version::VexilFileVersion> version;
    std::function<void(scanner::Scanner&)> setup;
    std::vector<int64_t> ids;  // the rows the road gives
  };
  const std::vector<int64_t> all = {0, 1, 2, 3, 4, 5};
  // Shared by most of the cases below. bodies_of needs both columns: id as the key and body as the
  // value.
  auto columns = [](scanner::Scanner& s) { ASSERT_TRUE(s.project({"id", "body"}).has_value()); };
  const std::vector<Case> cases = {
      {"every column", std::nullopt, [](scanner::Scanner&) {}, all},
      {"named columns", std::nullopt, columns, all},
      {"limit and offset",
       std::nullopt,
       [&](scanner::Scanner& s) {
         columns(s);
         // A limit of 2 after an offset of 1 skips id 0 and gives ids 1 and 2.
         ASSERT_TRUE(s.set_limit_offset(2, 1).has_value());
       },
       {1, 2}},
      {"filter, body fetched after it",
       std::nullopt,
       [&](scanner::Scanner& s) {
         columns(s);
         s.set_sql_filter("id >= 3");
       },
       {3, 4, 5}},
      {"filter, every column read before it",
       std::nullopt,
       [&](scanner::Scanner& s) {
         columns(s);
         s.set_sql_filter("id >= 3");
         // Forces body to be read together with id, before the filter. The case above leaves the
         // style alone, so the pair covers both ways of getting the column to the output.
         s.materialization_style({scanner::MaterializationStyle::Kind::EarlyAll, {}});
       },
       {3, 4, 5}},
      {"filter on the blob-encoded column",
       std::nullopt,
       [&](scanner::Scanner& s) {
         columns(s);
         // No body is null, and the empty one belongs to id 2, so id < 2 decides the result. The
         // filter still has to work on the blob-encoded column itself.
         s.set_sql_filter("body IS NOT NULL AND id < 2");
       },
       {0, 1}},
      {"filter and ordering",
       std::nullopt,
       [&](scanner::Scanner& s) {
         ASSERT_TRUE(s.project({"body", "id"}).has_value());
         s.set_sql_filter("id < 3");
         // The sort is run to take the column through that step. The rows are compared as a map,
         // so their descending order is not what this case checks.
         ASSERT_TRUE(s.set_ordering(std::vector{scanner::OrderingColumn::desc_nulls_last("id")}).has_value());
       },
       {0, 1, 2}},
      {"nearest",
       std::nullopt,
       [&](scanner::Scanner& s) {
         columns(s);
         // Row 0 lies at distance 0 and row 1 at distance 1, so the two nearest are ids 0 and 1.
         ASSERT_TRUE(s.set_nearest("vec", colr::Float32Array::from_values({0.f, 0.f}), 2).has_value());
       },
       {0, 1}},
      {"nearest, filtered after",
       std::nullopt,
       [&](scanner::Scanner& s) {
         columns(s);
         ASSERT_TRUE(s.set_nearest("vec", colr::Float32Array::from_values({5.f, 0.f}), 3).has_value());
         // The three nearest to (5, 0) are ids 5, 4 and 3. The filter then removes 3, so two rows
         // come back although three were asked for.
         s.set_sql_filter("id > 3");
       },
       {4, 5}},
      {"full text",
       std::nullopt,
       [&](scanner::Scanner& s) {
         columns(s);
         // Ids 0, 2 and 4 hold the texts "apple pie", "apple" and "apple tart". This search uses
         // the inverted index built on the default-format dataset below.
         ASSERT_TRUE(s.set_full_text_query({{"text"}, "apple", std::nullopt, std::nullopt}).has_value());
       },
       {0, 2, 4}},
      {"2.1 files", vexil_encoding::version::VexilFileVersion::V2_1, columns, all},
      {"filter on legacy files (statistics)",
       vexil_encoding::version::VexilFileVersion::Legacy,
       [&](scanner::Scanner& s) {
         columns(s);
         s.set_sql_filter("id >= 4");
       },
       {4, 5}},
  };
  // The outer optional is empty until a dataset has been written; the inner one is the storage
  // version, where nullopt stands for the default format. A single optional could not tell
  // "nothing written yet" from "written in the default format".
  std::optional<std::optional<vexil_encoding::version::VexilFileVersion>> written;
  std::shared_ptr<const Dataset> ds;
  // Body by id as the takes returned it for the current dataset. The scans are compared against
  // this, so it must be refilled whenever the dataset is rewritten.
  std::map<int64_t, std::string> taken;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool apart = !c.version;
    // Writes a new dataset when the storage version changes from the case before. The table lists
    // cases of one version together, which keeps this to three writes; a case put out of order
    // would cost an extra write but give the same result.
    if (!written || *written != c.version) {
      std::filesystem::remove_all(dir_);
      auto made = write(c.version);
      if (!c.version) {
        ASSERT_TRUE(block_on(vexil::index::create_index(made, {"text"}, vexil::index::IndexType::Inverted, std::nullopt,
                                                        vexil::index::InvertedIndexParams(), false))
                        .has_value());
      }
      ds = std::make_shared<const Dataset>(std::move(made));
      written = c.version;
      // Takes by offsets and by row ids, in another order than stored.
      auto spec =
          take::ProjectionSpec::schema(vdt::schema::schema_project_strings(ds->schema(), {"id", "body"}, true).value());
      taken.clear();
      // Offsets and row ids both run from 0 to 5 here, as the dataset is one fresh write without
      // deletes. The two takes use different orders, and since the results are keyed by id the
      // maps must still be equal.
      auto by_offsets = block_on(ds->take({5, 0, 3, 1, 4, 2}, spec));
      ASSERT_TRUE(by_offsets.has_value()) << by_offsets.error().display();
      bodies_of(by_offsets.value(), apart, taken);
      std::map<int64_t, std::string> by_ids;
      auto rows = block_on(ds->take_rows({2, 4, 0, 1, 5, 3}, spec));
      ASSERT_TRUE(rows.has_value()) << rows.error().display();
      bodies_of(rows.value(), apart, by_ids);
      EXPECT_EQ(by_ids, taken);
      ASSERT_EQ(taken.size(), bodies_.size());
      for (size_t i = 0; i < bodies_.size(); ++i) {
        const std::string& got = taken[int64_t(i)];
        if (apart) {
          // Keeps the part after the comma, so a descriptor ending in ",300" is compared as "300"
          // with the length of body 4. The position has no expected value of its own.
          EXPECT_EQ(got.substr(got.find(',') + 1), std::to_string(bodies_[i].size())) << i;
        } else {
          EXPECT_EQ(got, bodies_[i]) << i;
        }
      }
    }
    auto s = scanner::scan(*ds);
    c.setup(s);
    auto batches = block_on(s.try_into_batches());
    ASSERT_TRUE(batches.has_value()) << batches.error().display();
    std::map<int64_t, std::string> scanned;
    for (const auto& b : batches.value()) bodies_of(b, apart, scanned);
    std::map<int64_t, std::string> want;
    // The expected values come from the takes, not from bodies_. For files that keep values apart
    // this makes a scan agree on the position of each value and not just on its size.
    for (int64_t id : c.ids) want[id] = taken[id];
    EXPECT_EQ(scanned, want);
  }
}

// An update and a compaction write back the rows they read: the values of
// a blob-encoded column go with them, as stored.
TEST_F(BlobColumnReads, RewritesKeepTheStoredValues) {
  auto ds = std::make_shared<const Dataset>(write(std::nullopt));
  // A second fragment, for the compaction to join to the first.
  auto arrow = vdt::schema::schema_to_arrow_schema_ref(ds->schema());
  auto batch =
      colr::RecordBatch::try_new(
          arrow, {colr::Int64Array::from_values({6}), colr::LargeBinaryArray::from_values({std::string("zz")}),
                  colr::FixedSizeListArray::from_values(colr::Float32Array::from_values({1.f, 1.f}), 2).value(),
                  colr::StringArray::from_values({"kiwi"})})
          .value();
  write::DatasetWriteParams p;
  p.mode = write::WriteMode::Append;
  auto appended = block_on(write::write_dataset(
      dir_.string(), p, std::make_unique<colr::VectorRecordBatchReader>(arrow, std::vector<colr::RecordBatch>{batch})));
  ASSERT_TRUE(appended.has_value()) << appended.error().display();
  ds = std::make_shared<const Dataset>(std::move(appended).value());
  // Extends the expected bodies with the appended row, so that index i is still the id that row
  // was written with, now from 0 to 6.
  std::vector<std::string> bodies = bodies_;
  bodies.push_back("zz");

  // Reads the whole dataset by offset and returns the size of each body by id. Positions are cut
  // off because a rewrite may put a value somewhere else, while its length has to stay the same.
  auto sizes_by_id = [&](const Dataset& d) {
    auto spec =
        take::ProjectionSpec::schema(vdt::schema::schema_project_strings(d.schema(), {"id", "body"}, true).value());
    // One offset for each expected body, 0 to 6. This holds after the update and after the
    // compaction too, since neither changes the number of live rows.
    std::vector<uint64_t> offsets(bodies.size());
    for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = i;
    auto rows = block_on(d.take(offsets, spec));
    EXPECT_TRUE(rows.has_value()) << rows.error().display();
    std::map<int64_t, std::string> got;
    if (rows.has_value()) bodies_of(rows.value(), true, got);
    std::map<int64_t, std::string> sizes;
    for (const auto& [id, desc] : got) sizes[id] = desc.substr(desc.find(',') + 1);
    return sizes;
  };
  // Changes id alone, for rows 3 to 6, which become 103 to 106. Their bodies are not mentioned in
  // the update, so they have to be carried over from the old rows.
  auto update = write::update::UpdateBuilder(ds).update_where("id >= 3").and_then(
      [](write::update::UpdateBuilder b) { return std::move(b).set("id", "id + 100"); });
  ASSERT_TRUE(update.has_value()) << update.error().display();
  auto job = std::move(update).value().build();
  ASSERT_TRUE(job.has_value()) << job.error().display();
  auto updated = block_on(std::move(job).value().execute());
  ASSERT_TRUE(updated.has_value()) << updated.error().display();
  // Loaded from the directory again, so the check is made on what was committed.
  auto after_update = block_on(builder::DatasetBuilder::from_uri(dir_.string()).load());
  ASSERT_TRUE(after_update.has_value()) << after_update.error().display();
  std::map<int64_t, std::string> want;
  // Ids below 3 stay and the others move up by 100: index 2 gives id 2 with size 0, index 3 gives
  // id 103 with size 2, and index 6 gives id 106 with size 2.
  for (size_t i = 0; i < bodies.size(); ++i) want[int64_t(i) + (i >= 3 ? 100 : 0)] = std::to_string(bodies[i].size());
  EXPECT_EQ(sizes_by_id(after_update.value()), want);

  Dataset compacting = std::move(after_update).value();
  optimize::CompactionConfig config;
  // Seven rows fit well within a target of 100, so the fragments left by the write, the append and
  // the update can be joined into one.
  config.fragment_row_target = 100;
  auto compacted = block_on(optimize::compact_dataset(compacting, config, std::nullopt));
  ASSERT_TRUE(compacted.has_value()) << compacted.error().display();
  auto after = block_on(builder::DatasetBuilder::from_uri(dir_.string()).load());
  ASSERT_TRUE(after.has_value()) << after.error().display();
  // A single fragment proves that the compaction did rewrite rows. Without this, equal sizes below
  // could just mean that nothing had been touched.
  EXPECT_EQ(after.value().fragments().size(), 1u);
  EXPECT_EQ(sizes_by_id(after.value()), want);
}

// A merge-insert joins the whole target on its key: a condition on a
// blob-encoded column compares the stored values, and the rows written hold
// the values the source brings.
TEST_F(BlobColumnReads, MergeInsertsReadTheStoredValues) {
  auto ds = std::make_shared<const Dataset>(write(std::nullopt));
  auto arrow = vdt::schema::schema_to_arrow_schema_ref(ds->schema());
  // Row 1 with another body, row 3 with the body it has, row 9 new.
  auto source =
      colr::RecordBatch::try_new(
          arrow,
          {colr::Int64Array::from_values({1, 3, 9}),
           colr::LargeBinaryArray::from_values({std::string("new body"), std::string("cc"), std::string("nine")}),
           colr::FixedSizeListArray::from_values(colr::Float32Array::from_values({1.f, 1.f, 3.f, 3.f, 9.f, 0.f}), 2)
               .value(),
           colr::StringArray::from_values({"quince", "date", "lime"})})
          .value();
  // Rows are matched on id: source rows 1 and 3 meet rows of the target, and row 9 meets none.
  auto builder = write::merge_insert::MergeInsertBuilder::try_new(ds, {"id"});
  ASSERT_TRUE(builder.has_value()) << builder.error().display();
  // Compares the bytes of both sides. Row 1 has "bbbb" against "new body" and is updated; row 3
  // has "cc" on both sides and is left alone. Comparing positions and sizes with the source's
  // values would not work here.
  auto changed = write::merge_insert::WhenMatched::update_if(*ds, "target.body != source.body");
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  builder.value().when_matched(std::move(changed).value());
  builder.value().when_not_matched(write::merge_insert::WhenNotMatched::InsertAll);
  auto job = builder.value().try_build();
  ASSERT_TRUE(job.has_value()) << job.error().display();
  auto merged = block_on(std::move(job).value().execute_reader(
      std::make_unique<colr::VectorRecordBatchReader>(arrow, std::vector<colr::RecordBatch>{source})));
  ASSERT_TRUE(merged.has_value()) << merged.error().display();
  // One update for id 1 and one insert for id 9. Id 3 did match on the key, but a row that fails
  // the condition is not counted as updated.
  EXPECT_EQ(merged.value().stats.updated_rows, 1u);
  EXPECT_EQ(merged.value().stats.inserted_rows, 1u);

  auto after = block_on(builder::DatasetBuilder::from_uri(dir_.string()).load());
  ASSERT_TRUE(after.has_value()) << after.error().display();
  // The dataset is in the default format, where an ordinary scan gives positions and sizes. This
  // scan returns the values themselves, so the bytes can be checked, and bodies_of is told to
  // expect them inline.
  auto stored = scanner::scan_stored_values(after.value());
  ASSERT_TRUE(stored.project({"id", "body", "text"}).has_value());
  auto batches = block_on(stored.try_into_batches());
  ASSERT_TRUE(batches.has_value()) << batches.error().display();
  std::map<int64_t, std::string> got;
  std::map<int64_t, std::string> texts;
  for (const auto& b : batches.value()) {
    bodies_of(b, false, got);
    const auto* ids = dynamic_cast<const colr::Int64Array*>(b.column_by_name("id").get());
    const auto* text = dynamic_cast<const colr::StringArray*>(b.column_by_name("text").get());
    ASSERT_TRUE(ids && text);
    for (int64_t i = 0; i < b.num_rows(); ++i) texts[ids->value(i)] = std::string(text->value(i));
  }
  std::map<int64_t, std::string> want;
  // Starts from the six bodies first written and then applies the two changes, so an untouched row
  // whose body was altered by the merge would show up as well.
  for (size_t i = 0; i < bodies_.size(); ++i) want[int64_t(i)] = bodies_[i];
  want[1] = "new body";
  want[9] = "nine";
  EXPECT_EQ(got, want);
  // Row 3 kept its own row: its body was the source's.
  EXPECT_EQ(texts[1], "quince");
  // The source offered "date" for this row. Finding "plum" shows that a row failing the condition
  // keeps its other columns too, which the equal bodies alone could not tell.
  EXPECT_EQ(texts[3], "plum");
  EXPECT_EQ(texts[9], "lime");
}

}  // namespace
}  // namespace vexil::dataset
