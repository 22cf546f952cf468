// Compaction and cleanup on the S3 and Azure emulators. A vector index
// (IVF_FLAT, IVF_PQ, or a single-file IVF_PQ) over six fragments with deleted rows is rewritten by
// the compaction and answers the same rows with the same distances, minus
// the deleted ones; cleanup then removes the expired versions and their
// files, keeps the latest and a tagged version whole, and a second run has
// nothing left to do.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "pv/objectstore/azure.h"
#include "store_fakes/emulator.h"
#include "vector_index_fixture.h"
#include "vexil/dataset/cleanup/cleanup.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/optimize/optimize.h"
#include "vexil/index/dataset_prefilter.h"
#include "vexil/index/vector/build.h"
#include "vexil/index/vector/open.h"
#include "vexil_io/traced_store.h"

namespace vexil::index::vector::testing {
namespace {

namespace vp = ::vexil::index;
namespace optimize = vexil::dataset::optimize;
using vexil::dataset::Dataset;

// The 600 rows, written at most 100 to a file, give the six fragments, and row r owns the floats
// from r * kDim up to (r + 1) * kDim in values_.
constexpr int32_t kDim = 8;
constexpr size_t kRows = 600;
// The index is built with this many partitions and every search probes the same number, so a row
// missing from an answer was lost from the index and not merely skipped by the probe.
constexpr uint64_t kPartitions = 4;

// Both strings also form the test's name, for example s3_IVF_PQ_V1, so they may hold only letters,
// digits and underscores. A kind other than IVF_FLAT takes the PQ branch in the test body.
struct Case {
  std::string store;  // "s3" or "azure"
  std::string kind;   // "IVF_FLAT", "IVF_PQ" (second generation) or "IVF_PQ_V1" (single file)
};
// googletest finds this overload by argument-dependent lookup and prints the parameter with it in
// failure messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.store << " " << c.kind; }

// id -> distance of every row a search returns.
using Answer = std::map<int64_t, float>;

// One emulator is started for each test and dies with the fixture. SetUp leaves uri_ and params_
// ready; every write and every open must go through that pair to reach the emulator.
class CompactOnStore : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    install_vector_index_builder();
    values_ = clustered(kRows, kDim, 4, 23);
    if (GetParam().store == "s3") {
      s3_.emplace("compaction");
      // A skip inside SetUp also keeps the test body from running, so a machine without the
      // emulator reports a skip and not a failure.
      if (!s3_->proc->running()) GTEST_SKIP() << "s3rver did not start";
      // The random part gives each run its own prefix, so objects left in the bucket by another
      // run cannot show up in listings of this dataset.
      uri_ = fmt::format("s3://compaction/t{}/ds.vexil", std::random_device{}());
      params_.storage_options = std::unordered_map<std::string, std::string>{{"aws_endpoint", s3_->proc->endpoint()},
                                                                             {"allow_http", "true"},
                                                                             {"aws_access_key_id", "S3RVER"},
                                                                             {"aws_secret_access_key", "S3RVER"},
                                                                             {"aws_region", "us-east-1"}};
      return;
    }
    // Any store name other than "s3" ends up here.
    az_.emplace();
    if (!az_->proc->running()) GTEST_SKIP() << "azurite did not start";
    params_.storage_options =
        std::unordered_map<std::string, std::string>{{"azure_storage_account_name", store_fakes::Azurite::account()},
                                                     {"azure_storage_account_key", store_fakes::Azurite::account_key()},
                                                     {"azure_storage_endpoint", az_->endpoint()},
                                                     {"allow_http", "true"}};
    uri_ = "az://box/ds.vexil";
    // Nothing can be written to Azure before its container exists, and the generic store interface
    // is not used to create one. The store is opened first and then unwrapped, tracing layer
    // before Azure client, to send the request directly. The raw pointers borrow from the store
    // held in r.
    auto r = block_on(vexil_io::object_store::object_store_from_uri_and_params(nullptr, uri_, params_));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto* traced = dynamic_cast<vexil_io::object_store::tracing::TracedObjectStore*>(r.value().first.inner.get());
    ASSERT_NE(traced, nullptr);
    auto* az = dynamic_cast<pv::objectstore::AzureStore*>(traced->target().get());
    ASSERT_NE(az, nullptr);
    // restype=container with an empty path is Azure's Create Container request: it addresses the
    // container itself and no blob in it.
    std::vector<std::pair<std::string, std::string>> q{{"restype", "container"}};
    ASSERT_TRUE(block_on(az->request("PUT", "", q, {}, pv::Bytes())).has_value());
  }

  Dataset open(std::optional<uint64_t> version = std::nullopt) {
    auto r = try_open(version);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return std::move(r).value();
  }
  // Hands the error to the caller, for versions that are expected to be gone; open() is for
  // versions that must exist.
  vexil_core::Result<Dataset> try_open(std::optional<uint64_t> version = std::nullopt) {
    auto b = vexil::dataset::DatasetBuilder::from_uri(uri_).with_store_params(params_);
    if (version) b = std::move(b).with_version(*version);
    return block_on(std::move(b).load());
  }

  // Exactly one entry may carry the name. After the compaction this also shows that the rewritten
  // index took the old one's place and does not stand beside it. An empty list yields a default
  // entry, because front() on it would be undefined.
  IndexMetadata only_entry(const Dataset& ds) {
    auto entries = block_on(vp::load_indices_by_name(ds, "v"));
    EXPECT_TRUE(entries) << entries.error().display();
    EXPECT_EQ(entries->size(), 1u);
    return entries->empty() ? IndexMetadata{} : entries->front();
  }

  // Every row the index returns for row `row`'s vector, with every
  // partition probed. With `refuse_deleted` the version's deleted rows are
  // filtered out; without, the index's own rows are all there is.
  Answer answer(const Dataset& ds, const IndexMetadata& entry, size_t row, bool refuse_deleted) {
    Answer out;
    auto index = block_on(open_vector_index(ds, "vec", vexil_table::format::uuid_to_string(entry.uuid)));
    EXPECT_TRUE(index) << index.error().display();
    if (!index) return out;
    vexil_index::vector::VectorQuery q;
    // Cuts one row out of the flat array: row 222 takes the floats 1776 up to, but not including,
    // 1784.
    q.key = col::Float32Array::from_values(
        std::vector<float>(values_.begin() + row * kDim, values_.begin() + (row + 1) * kDim));
    // k equals the row count, so no row is dropped for ranking too low.
    q.k = kRows;
    q.nprobes = kPartitions;
    std::shared_ptr<vexil_index::prefilter::RowPrefilter> filter;
    if (refuse_deleted)
      filter = vp::DatasetPrefilter::create(ds, {entry}, nullptr);
    else
      filter = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
    auto found = block_on(index.value()->search(q, filter));
    EXPECT_TRUE(found) << found.error().display();
    if (!found) return out;
    // Row addresses change when fragments are rewritten, so hits are translated to the id column,
    // which can be compared across versions. The translation must come from the same version that
    // was searched.
    const auto ids = result_ids(*found, ids_by_rowid(ds));
    auto d = std::dynamic_pointer_cast<const col::Float32Array>(found->column_by_name("_distance"));
    EXPECT_TRUE(d);
    // A missing or differently typed distance column leaves d null; the loop is then skipped and
    // the expectation above has already failed.
    for (size_t i = 0; d && i < ids.size(); ++i) {
      // emplace refuses an id that is already there, which exposes a row held twice by the index.
      EXPECT_TRUE(out.emplace(ids[i], d->value(int64_t(i))).second) << "row " << ids[i] << " returned twice";
    }
    return out;
  }

  // The objects under `dir` ("/"-separated) of the dataset's base.
  std::vector<std::string> listed(const Dataset& ds, const std::string& dir) {
    auto under = pv::objectstore::Path::parse(ds.base().as_str() + "/" + dir).value();
    auto r = block_on(ds.object_store()->inner->list(under));
    // A failed listing fails the test here, so the empty vector it leads to cannot pass for a
    // directory that was cleaned.
    EXPECT_TRUE(r.has_value());
    std::vector<std::string> out;
    for (const auto& m : r.value_or(std::vector<pv::objectstore::ObjectMeta>{})) out.push_back(m.location.as_str());
    return out;
  }

  std::optional<store_fakes::S3rver> s3_;
  std::optional<store_fakes::Azurite> az_;
  std::string uri_;
  vexil_io::StoreParams params_;
  std::vector<float> values_;
};

TEST_P(CompactOnStore, RewrittenIndexAnswersTheLiveRowsAndCleanupKeepsWhatIsKept) {
  vexil::dataset::write::DatasetWriteParams p;
  p.object_store_params = params_;
  p.max_file_rows = 100;  // six fragments
  auto batch = f32_rows(0, values_, kDim);
  auto reader = std::make_unique<col::VectorRecordBatchReader>(batch.schema(), std::vector<col::RecordBatch>{batch});
  auto written = block_on(vexil::dataset::write::write_dataset(uri_, p, std::move(reader)));
  ASSERT_TRUE(written) << written.error().display();
  Dataset ds = open();
  // The two PQ kinds share these parameters and differ only in the layout version set next.
  auto params = GetParam().kind == "IVF_FLAT" ? vp::vector::ivf_flat_params(kPartitions, DistanceType::L2)
                                              : vp::vector::ivf_pq_params(kPartitions, 8, 4, DistanceType::L2, 50);
  params.version = GetParam().kind == "IVF_PQ_V1" ? vp::IndexLayoutVersion::Legacy : vp::IndexLayoutVersion::V3;
  auto created = block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "v", params, false));
  ASSERT_TRUE(created) << created.error().display();
  ds = open();
  // Removes 120 of the 600 ids and leaves 480.
  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, "id % 5 = 2")));
  ds = open();
  const IndexMetadata before_entry = only_entry(ds);
  std::set<int64_t> live;
  for (const auto& [rowid, id] : ids_by_rowid(ds)) live.insert(id);
  ASSERT_EQ(live.size(), kRows - kRows / 5);
  // Row 222 is itself deleted (222 % 5 = 2), so its vector is the query most likely to bring a
  // deleted row back. 0 and 599 are live and lie in the first and last fragments.
  const std::vector<size_t> probes = {0, 222, 599};
  std::vector<Answer> before;
  for (size_t row : probes) {
    // The index still holds the deleted rows at this point, so the prefilter has to remove them.
    // After the compaction the same answers must come without it.
    before.push_back(answer(ds, before_entry, row, true));
    std::set<int64_t> got;
    for (const auto& [id, d] : before.back()) got.insert(id);
    EXPECT_EQ(got, live) << "row " << row;
  }

  optimize::CompactionConfig config;
  // Far above the 480 live rows, so the six fragments make one task and one new fragment.
  config.fragment_row_target = 10000;
  auto stats = block_on(optimize::compact_dataset(ds, config, std::nullopt));
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->fragments_dropped, 6u);
  EXPECT_EQ(stats->fragments_written, 1u);
  Dataset fresh = open();
  ASSERT_EQ(fresh.fragments().size(), 1u);
  const IndexMetadata after_entry = only_entry(fresh);
  // A new uuid means a new directory under _indices, which lets the check after cleanup tell old
  // index files from new ones.
  EXPECT_NE(after_entry.uuid, before_entry.uuid);
  ASSERT_TRUE(after_entry.fragment_bitmap);
  EXPECT_TRUE(after_entry.fragment_bitmap->contains(uint32_t(fresh.fragments()[0].id)));
  // The maps compare distances exactly. PQ distances depend on the codebook, so equality shows
  // that the rows kept their quantization when their addresses changed.
  for (size_t i = 0; i < probes.size(); ++i)
    EXPECT_EQ(answer(fresh, after_entry, probes[i], false), before[i]) << "row " << probes[i];

  // Cleanup with a cut-off of now: every version but the latest and the
  // tagged first one expires.
  const uint64_t latest = fresh.version();
  const auto first_rows = ids_by_rowid(open(1));
  // The tag has to exist before the cleanup runs, as it is what keeps version 1 from expiring.
  ASSERT_TRUE(block_on(fresh.tags().create("first", 1)));
  fresh = open();
  auto cleaned =
      block_on(vexil::dataset::prune_old_versions(fresh, vexil::dataset::cleanup::MaxAge{0, 0}, true, false));
  ASSERT_TRUE(cleaned) << cleaned.error().display();
  // Versions 1 and latest stay: with latest = 6, versions 2 to 5 go, which is four.
  EXPECT_EQ(cleaned->removed_versions, latest - 2);
  EXPECT_GT(cleaned->removed_bytes, 0u);
  for (uint64_t v = 2; v < latest; ++v) EXPECT_FALSE(try_open(v).has_value()) << "version " << v;
  // Version 1 still refers to the six original data files, so they must outlive the compaction
  // that replaced them.
  EXPECT_EQ(ids_by_rowid(open(1)), first_rows);
  Dataset kept = open();
  EXPECT_EQ(kept.version(), latest);
  const auto old_index = "_indices/" + vexil_table::format::uuid_to_string(before_entry.uuid);
  // The tagged version is older than the index and the latest one uses its successor, so no kept
  // version needs these files.
  EXPECT_TRUE(listed(kept, old_index).empty()) << "the replaced index stayed";
  EXPECT_FALSE(listed(kept, "_indices/" + vexil_table::format::uuid_to_string(after_entry.uuid)).empty());
  EXPECT_TRUE(listed(kept, "_deletions").empty()) << "only expired versions had deletion files";
  // Searching again proves that the files behind the kept index are still readable, not just
  // listed.
  for (size_t i = 0; i < probes.size(); ++i)
    EXPECT_EQ(answer(kept, only_entry(kept), probes[i], false), before[i]) << "row " << probes[i];
  // All versions left are protected, so a repeated run must find neither versions nor stray files
  // to remove.
  auto again = block_on(vexil::dataset::prune_old_versions(kept, vexil::dataset::cleanup::MaxAge{0, 0}, true, false));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->removed_versions, 0u);
  EXPECT_EQ(again->removed_bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, CompactOnStore,
                         ::testing::Values(Case{"s3", "IVF_FLAT"}, Case{"s3", "IVF_PQ"}, Case{"s3", "IVF_PQ_V1"},
                                           Case{"azure", "IVF_FLAT"}, Case{"azure", "IVF_PQ"},
                                           Case{"azure", "IVF_PQ_V1"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.store + "_" + i.param.kind; });

}  // namespace
}  // namespace vexil::index::vector::testing
