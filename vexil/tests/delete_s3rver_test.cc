// Deletes on the S3 emulator: a dataset written through the insert road,
// rows deleted by predicate, every version read back.
#include <gtest/gtest.h>

#include <numeric>

#include "store_fakes/emulator.h"
#include "take_fixture.h"
#include "vexil/dataset/count.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/take/dataset_take.h"
#include "vexil/dataset/write/insert.h"

namespace vexil::dataset {
namespace {

using pv::runtime::block_on;
using testing::ids_of;

// One emulator serves the whole suite, while each test writes to a dataset path of its own. Tests
// change the dataset through the handle that write returns and check it through rows_of, which
// opens it afresh from storage, so what is compared is what was committed and not the state of the
// handle.
class DeleteOnS3rver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new store_fakes::S3rver("deletes"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here keeps the test body from running and comes before the endpoint is asked
    // for.
    ASSERT_TRUE(server_->proc->running()) << "s3rver did not start";
    // The server outlives a single test, so the random number keeps datasets apart. The bucket is
    // the name given to the server's constructor.
    uri_ = fmt::format("s3://deletes/t{}/ds.vexil", std::random_device{}());
    params_.storage_options = std::unordered_map<std::string, std::string>{{"aws_endpoint", server_->proc->endpoint()},
                                                                           {"allow_http", "true"},
                                                                           {"aws_access_key_id", "S3RVER"},
                                                                           {"aws_secret_access_key", "S3RVER"},
                                                                           {"aws_region", "us-east-1"}};
  }
  Dataset write(std::vector<int64_t> ids, write::WriteMode mode) {
    write::DatasetWriteParams p;
    p.mode = mode;
    p.object_store_params = params_;
    // With 8 rows a file, 20 ids become fragments of 8, 8 and 4 rows: 0..7, 8..15 and 16..19.
    p.max_file_rows = 8;  // several fragments
    auto batch = testing::chunk_batch(ids);
    auto reader = std::make_unique<pv::columnar::VectorRecordBatchReader>(
        batch.schema(), std::vector<pv::columnar::RecordBatch>{batch});
    auto ds = block_on(write::write_dataset(uri_, p, std::move(reader)));
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }
  // Without a version the latest one is opened.
  std::vector<int64_t> rows_of(std::optional<uint64_t> version) {
    auto b = DatasetBuilder::from_uri(uri_).with_store_params(params_);
    if (version) b = std::move(b).with_version(*version);
    auto opened = block_on(std::move(b).load());
    EXPECT_TRUE(opened.has_value()) << opened.error().display();
    auto ds = std::make_shared<const Dataset>(std::move(opened).value());
    auto n = block_on(count_rows(ds, std::nullopt));
    EXPECT_TRUE(n.has_value()) << n.error().display();
    // Offsets count live rows only, so 0..n-1 reaches every remaining row: with 6 ids left,
    // offsets 0..5 give all six, whatever gaps the deletes made.
    std::vector<uint64_t> offsets(n.value());
    std::iota(offsets.begin(), offsets.end(), uint64_t{0});
    auto batch = block_on(ds->take(offsets, take::ProjectionSpec::schema(testing::chunk_schema())));
    EXPECT_TRUE(batch.has_value()) << batch.error().display();
    return ids_of(batch.value());
  }

  static store_fakes::S3rver* server_;
  std::string uri_;
  vexil_io::StoreParams params_;
};
store_fakes::S3rver* DeleteOnS3rver::server_ = nullptr;

TEST_F(DeleteOnS3rver, DeletesAndVersionHistory) {
  std::vector<int64_t> all(20);
  std::iota(all.begin(), all.end(), int64_t{0});
  Dataset ds = write(all, write::WriteMode::Create);
  ASSERT_EQ(ds.fragments().size(), 3u);
  std::vector<std::vector<int64_t>> history = {all};

  // Leaves 8, 10, 12, 14, 16 and 18.
  ASSERT_TRUE(block_on(delete_rows(ds, "id % 2 = 1 OR id < 8")).has_value());
  std::vector<int64_t> kept;
  for (int64_t i : all)
    if (i % 2 == 0 && i >= 8) kept.push_back(i);
  history.push_back(kept);
  EXPECT_EQ(ds.fragments().size(), 2u);  // the first fragment held ids 0..7

  // A refused predicate commits nothing, so it gets no history entry.
  auto bad = block_on(delete_rows(ds, "missing_column > 3"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(ds.version(), 2u);

  // Matching no row still commits a version, hence the same ids are pushed again.
  ASSERT_TRUE(block_on(delete_rows(ds, " False ")).has_value());
  history.push_back(kept);
  ASSERT_TRUE(block_on(delete_rows(ds, "TRUE")).has_value());
  history.push_back({});
  EXPECT_TRUE(ds.fragments().empty());

  EXPECT_EQ(rows_of(std::nullopt), std::vector<int64_t>{});
  // Versions start at 1 and history at 0; the four hold 20, 6, 6 and 0 ids.
  for (uint64_t v = 1; v <= history.size(); ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(rows_of(v), history[v - 1]);
  }
}

}  // namespace
}  // namespace vexil::dataset
