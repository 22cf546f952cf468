// Opening, checking out and committing on the S3 emulator, through the
// same location road a user's "s3://" dataset takes.
#include <gtest/gtest.h>

#include "dataset_test_support.h"
#include "pv/objectstore/s3.h"
#include "store_fakes/emulator.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/commit.h"

namespace vexil::dataset {
namespace {

using namespace vexil::dataset::testing;
using pv::runtime::block_on;
using vexil_core::ErrorKind;

// Each fragment gets id 0 and ten rows, since the tests look only at how many fragments a version
// has. Read version 0 goes with a dataset that does not exist yet: this is the first commit in
// every test here and gives version 1.
Transaction overwrite_of(size_t fragments) {
  std::vector<tf::Fragment> fs;
  for (size_t i = 0; i < fragments; ++i) fs.push_back(fragment(0, 10));
  return new_transaction(0, Operation{op::Overwrite{std::move(fs), two_columns(), std::nullopt}});
}
// Adds one fragment of three rows. The read version is the version the append builds on, so it
// must already be committed: 1 after the first overwrite, 2 after the append on top of it.
Transaction append_of(uint64_t read_version) {
  return new_transaction(read_version, Operation{op::Append{{fragment(0, 3)}}});
}

// One emulator and its bucket serve the whole suite, while each test gets its own dataset
// location, so versions start from 1 in each of them.
class OnS3rver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new store_fakes::S3rver("datasets"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a server that did not start is
    // reported once and not as a string of failed requests.
    ASSERT_TRUE(server_->proc->running()) << "s3rver did not start";
    uri_ = fmt::format("s3://datasets/t{}/ds.vexil", std::random_device{}());
    params_.storage_options = std::unordered_map<std::string, std::string>{{"aws_endpoint", server_->proc->endpoint()},
                                                                           {"allow_http", "true"},
                                                                           {"aws_access_key_id", "S3RVER"},
                                                                           {"aws_secret_access_key", "S3RVER"},
                                                                           {"aws_region", "us-east-1"}};
  }
  // Without a number this opens the newest version, with one exactly that version. Failures come
  // back as the result, because several tests look at the error kind.
  vexil_core::Result<Dataset> open(std::optional<uint64_t> v = std::nullopt) {
    auto b = DatasetBuilder::from_uri(uri_).with_store_params(params_);
    if (v) b = std::move(b).with_version(*v);
    return block_on(std::move(b).load());
  }
  // Built anew for each commit, as committing consumes the request. It names the dataset by
  // location and not by an open handle, so a commit has to find the current state in the store
  // itself.
  CommitRequest request() {
    CommitRequest r(uri_);
    r.store_params = params_;
    r.v2_manifest_paths = true;
    return r;
  }

  static store_fakes::S3rver* server_;
  std::string uri_;
  vexil_io::StoreParams params_;
};
store_fakes::S3rver* OnS3rver::server_ = nullptr;

TEST_F(OnS3rver, OpenCheckoutAndMoveToNewest) {
  auto empty = open();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), ErrorKind::DatasetNotFound) << empty.error().display();

  auto v1 = block_on(request().commit(overwrite_of(2)));
  ASSERT_TRUE(v1.has_value()) << v1.error().display();
  // Opened before the second commit, so the handle stays at version 1 and checkout_latest below
  // has somewhere to move.
  auto reader = open().value();
  EXPECT_EQ(reader.version(), 1u);

  auto v2 = block_on(request().commit(append_of(1)));
  ASSERT_TRUE(v2.has_value()) << v2.error().display();
  EXPECT_EQ(v2.value().version(), 2u);
  // Two fragments from the overwrite and one from the append.
  EXPECT_EQ(v2.value().fragments().size(), 3u);

  ASSERT_TRUE(block_on(reader.checkout_latest()).has_value());
  EXPECT_EQ(reader.version(), 2u);
  auto first = block_on(reader.checkout_version(1));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first.value().fragments().size(), 2u);
  auto missing = block_on(reader.checkout_version(9));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::DatasetNotFound);

  // A detached version is reachable by number and never the newest.
  CommitRequest d(std::make_shared<const Dataset>(v2.value()));
  d.detached = true;
  // The append builds on version 2, so the detached version holds 3 + 1 = 4 fragments, while a
  // plain open and checkout_latest both still end at version 2.
  auto detached = block_on(std::move(d).commit(append_of(2)));
  ASSERT_TRUE(detached.has_value()) << detached.error().display();
  EXPECT_TRUE(detached.value().is_detached());
  EXPECT_EQ(open().value().version(), 2u);
  EXPECT_EQ(open(detached.value().version()).value().fragments().size(), 4u);
  ASSERT_TRUE(block_on(reader.checkout_latest()).has_value());
  EXPECT_EQ(reader.version(), 2u);
}

TEST_F(OnS3rver, UnreadableFlagsAreRefusedOnEveryRoad) {
  auto v1 = block_on(request().commit(overwrite_of(1)));
  ASSERT_TRUE(v1.has_value()) << v1.error().display();
  auto m = v1.value().manifest();
  m.version = 2;
  // A flag value that this reader refuses. The manifest is written by hand with keep_flags set to
  // true, otherwise the flags would be recomputed on writing and the chosen value lost.
  m.reader_feature_flags = 16;
  ASSERT_TRUE(
      publish_by_hand(v1.value().object_store(), v1.value().base(), m, vc::ManifestNamingScheme::V2, true).has_value());
  // Version 1 has to be asked for by number, because the newest version is now the unreadable one.
  Dataset old = open(1).value();
  // The four roads are opening the newest, opening by number, and moving to version 2 from an open
  // handle by number or as the latest.
  for (auto r : {open().error().kind(), open(2).error().kind(), block_on(old.checkout_version(2)).error().kind(),
                 block_on(old.checkout_latest()).error().kind()})
    EXPECT_EQ(r, ErrorKind::NotSupported);
  // The refused checkout_latest must leave the handle on the version it had.
  EXPECT_EQ(old.version(), 1u);
}

TEST_F(OnS3rver, ASmallManifestCostsOneRangedRead) {
  auto v1 = block_on(request().commit(overwrite_of(3)));
  ASSERT_TRUE(v1.has_value()) << v1.error().display();
  // The same bucket through a counting store.
  os::S3Config c;
  c.bucket = server_->bucket;
  c.endpoint = server_->proc->endpoint();
  c.allow_http = true;
  c.credentials = pv::aws::static_provider(pv::aws::Credentials{"S3RVER", "S3RVER", std::nullopt, std::nullopt});
  auto counter = std::make_shared<CountingStore>(os::S3Store::make(c).value());
  vexil_io::StoreParams given;
  // The builder takes the store as given together with the URL it stands for, so the requests of
  // this load pass through the counter. The commit above used another store and is not counted.
  given.given_store = std::make_pair(counter, *vexil_io::Url::parse(uri_));
  auto ds = block_on(
      DatasetBuilder::from_uri(uri_).with_store_params(given).with_commit_handler(v1.value().commit_handler()).load());
  ASSERT_TRUE(ds.has_value()) << ds.error().display();
  EXPECT_EQ(ds.value().version(), 1u);
  // The whole manifest arrives with the first read, without a head request to learn its size. The
  // counter also keeps listings, which are not checked here.
  EXPECT_EQ(counter->gets, 1);
  EXPECT_EQ(counter->heads, 0);
}

}  // namespace
}  // namespace vexil::dataset
