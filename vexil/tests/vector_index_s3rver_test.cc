// A vector index built, reopened and searched on the S3 emulator.
#include <fmt/format.h>

#include "store_fakes/emulator.h"
#include "vector_index_fixture.h"
#include "vexil/index/vector/build.h"
#include "vexil/index/vector/open.h"

namespace vexil::index::vector::testing {
namespace {

namespace vp = ::vexil::index;

// The tests of this suite share one emulator process, while each test gets its own dataset path
// and store parameters from SetUp.
class VectorIndexOnS3rver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new store_fakes::S3rver("vectors"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here ends SetUp early, and gtest then skips the test body, so no test runs
    // with an empty URI.
    ASSERT_TRUE(server_->proc->running()) << "s3rver did not start";
    // The random number keeps datasets apart, since the server and its bucket outlive a single
    // test.
    uri_ = fmt::format("s3://vectors/t{}/ds.vexil", std::random_device{}());
    params_.storage_options = std::unordered_map<std::string, std::string>{{"aws_endpoint", server_->proc->endpoint()},
                                                                           {"allow_http", "true"},
                                                                           {"aws_access_key_id", "S3RVER"},
                                                                           {"aws_secret_access_key", "S3RVER"},
                                                                           {"aws_region", "us-east-1"}};
    install_vector_index_builder();
  }
  static store_fakes::S3rver* server_;
  std::string uri_;
  vexil_io::StoreParams params_;
};
store_fakes::S3rver* VectorIndexOnS3rver::server_ = nullptr;

TEST_F(VectorIndexOnS3rver, BuildReopenAndSearch) {
  constexpr int32_t kDim = 8;
  auto values = clustered(400, kDim, 4, 17);
  vexil::dataset::write::DatasetWriteParams p;
  p.object_store_params = params_;
  // 400 rows at no more than 200 a file make the dataset span at least two files.
  p.max_file_rows = 200;
  // Ids count up from 0, so a row's id is also its position in `values`; the checks at the end
  // rely on this.
  auto batch = f32_rows(0, values, kDim);
  auto reader = std::make_unique<col::VectorRecordBatchReader>(batch.schema(), std::vector<col::RecordBatch>{batch});
  auto ds = block_on(vexil::dataset::write::write_dataset(uri_, p, std::move(reader)));
  ASSERT_TRUE(ds) << ds.error().display();
  IvfBuildParams ivf;
  ivf.num_partitions = 2;
  auto created = block_on(vp::create_index(*ds, {"vec"}, IndexType::Vector, "v",
                                           vp::vector::ivf_hnsw_sq_params(DistanceType::L2, ivf, {}, {}), false));
  ASSERT_TRUE(created) << created.error().display();

  // Loading by URI instead of reusing `*ds` makes the index entry come from what the build left in
  // the store.
  auto fresh = block_on(vexil::dataset::DatasetBuilder::from_uri(uri_).with_store_params(params_).load());
  ASSERT_TRUE(fresh) << fresh.error().display();
  auto entries = block_on(vp::load_indices_by_name(*fresh, "v"));
  ASSERT_TRUE(entries && entries->size() == 1);
  auto index = block_on(open_ivf_v2_index(*fresh, "vec", vexil_table::format::uuid_to_string(entries->front().uuid)));
  ASSERT_TRUE(index) << index.error().display();
  ivf::v2::VectorQuery q;
  // Row 5 covers floats 40 to 47 of `values`; the end iterator, 48, is exclusive.
  q.key = col::Float32Array::from_values(std::vector<float>(values.begin() + 5 * kDim, values.begin() + 6 * kDim));
  q.k = 10;
  // Both partitions are probed, so a missed neighbour comes from the graph or the scalar codes,
  // not from partition choice.
  q.nprobes = 2;
  q.ef = 60;
  auto r = block_on((*index)->search(q, std::make_shared<vexil_index::prefilter::PassAllPrefilter>()));
  ASSERT_TRUE(r) << r.error().display();
  auto ids = ids_by_rowid(*fresh);
  auto got = result_ids(*r, ids);
  // Stops before `front()` is called on an empty vector.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), 5);
  // Graph search over quantized codes is approximate: 0.8 accepts 8 of the 10 exact neighbours.
  EXPECT_GE(overlap(got, brute_force(values, kDim, &values[5 * kDim], 10, DistanceType::L2)), 0.8);
}

}  // namespace
}  // namespace vexil::index::vector::testing
