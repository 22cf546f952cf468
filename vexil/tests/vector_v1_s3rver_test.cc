// First-generation vector indexes on the S3 emulator: a single-file IVF_PQ
// index built through index management and an IVF_HNSW_PQ index written
// from its model, reopened on a fresh handle and searched; an append then
// optimize folds the new rows in.
#include <fmt/format.h>

#include "store_fakes/emulator.h"
#include "vector_index_fixture.h"
#include "vexil/index/vector/ivf/v1/adapter.h"
#include "vexil/index/vector/ivf/v1/hnsw_optimize.h"
#include "vexil/index/vector/open.h"

namespace vexil::index::vector::testing {
namespace {

namespace vp = ::vexil::index;
namespace v1 = ::vexil::index::vector::ivf::v1;
namespace vv = ::vexil_index::vector;

// One test grows a dataset on an emulated S3 server step by step, and load() opens it anew from
// its URI after each write, so what is searched came back from the store and not from the handle
// that wrote it. The suite shares a single server process, while SetUp gives the test a URI of its
// own. The steps are a chain: 400 rows are indexed, the centroids and quantizer trained for them
// are used again for a graph index, and the last 200 rows come in through an append and an
// optimize.
constexpr int32_t kDim = 8;

class VectorV1OnS3rver : public ::testing::Test {
 protected:
  // The same name stands as the bucket in the URI that SetUp makes.
  static void SetUpTestSuite() { server_ = new store_fakes::S3rver("vectorsv1"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a server that did not start
    // shows as this message and not as a row of store errors. The endpoint below is asked for only
    // after this check.
    ASSERT_TRUE(server_->proc->running()) << "s3rver did not start";
    // The random part keeps two tests on the shared server from meeting each other's data.
    uri_ = fmt::format("s3://vectorsv1/t{}/ds.vexil", std::random_device{}());
    params_.storage_options = std::unordered_map<std::string, std::string>{{"aws_endpoint", server_->proc->endpoint()},
                                                                           {"allow_http", "true"},
                                                                           {"aws_access_key_id", "S3RVER"},
                                                                           {"aws_secret_access_key", "S3RVER"},
                                                                           {"aws_region", "us-east-1"}};
  }

  vexil::dataset::Dataset load() {
    auto fresh = block_on(vexil::dataset::DatasetBuilder::from_uri(uri_).with_store_params(params_).load());
    EXPECT_TRUE(fresh) << fresh.error().display();
    return std::move(fresh).value();
  }

  static store_fakes::S3rver* server_;
  std::string uri_;
  vexil_io::StoreParams params_;
};
store_fakes::S3rver* VectorV1OnS3rver::server_ = nullptr;

// Copies one row out as the key: row 5 takes values 40 to 47. ef matters to the graph index alone;
// at 80 it is well above k = 10.
vv::VectorQuery query_of(const std::vector<float>& values, size_t row, uint64_t nprobes) {
  vv::VectorQuery q;
  q.key = col::Float32Array::from_values(
      std::vector<float>(values.begin() + long(row * kDim), values.begin() + long((row + 1) * kDim)));
  q.k = 10;
  q.nprobes = nprobes;
  q.ef = 80;
  return q;
}

TEST_F(VectorV1OnS3rver, BuildReopenSearchAndOptimize) {
  // 600 rows are drawn at once and cut at 400, so the appended rows come from the same clusters as
  // the indexed ones.
  auto values = clustered(600, kDim, 4, 17);
  const std::vector<float> first(values.begin(), values.begin() + 400 * kDim);
  vexil::dataset::write::DatasetWriteParams p;
  p.object_store_params = params_;
  p.max_file_rows = 200;
  auto batch = f32_rows(0, first, kDim);
  auto reader = std::make_unique<col::VectorRecordBatchReader>(batch.schema(), std::vector<col::RecordBatch>{batch});
  auto ds = block_on(vexil::dataset::write::write_dataset(uri_, p, std::move(reader)));
  ASSERT_TRUE(ds) << ds.error().display();
  // Two partitions, and the searches below probe two: no partition is missed, so what recall is
  // lost comes from the codes.
  auto created = block_on(vp::create_index(*ds, {"vec"}, IndexType::Vector, "v",
                                           vp::vector::ivf_pq_params(2, 8, 4, DistanceType::L2, 50), false));
  ASSERT_TRUE(created) << created.error().display();

  auto fresh = load();
  auto entries = block_on(vp::load_indices_by_name(fresh, "v"));
  ASSERT_TRUE(entries && entries->size() == 1);
  const std::string uuid = vexil_table::format::uuid_to_string(entries->front().uuid);
  auto opened = block_on(open_vector_index(fresh, "vec", uuid));
  ASSERT_TRUE(opened) << opened.error().display();
  auto pq_index = v1::as_ivf_v1(opened.value());
  ASSERT_NE(pq_index, nullptr);
  auto ids = ids_by_rowid(fresh);
  auto r = block_on(opened.value()->search(query_of(first, 5, 2), nullptr));
  ASSERT_TRUE(r) << r.error().display();
  // 0.6 asks for six of the ten exact neighbours.
  EXPECT_GE(overlap(result_ids(*r, ids), brute_force(first, kDim, &first[5 * kDim], 10, DistanceType::L2)), 0.6);

  // The two first-format files of a graph index, from the same model.
  v1::IvfHnswModel model;
  // Nothing is trained for the graph index. It borrows the centroids and the quantizer of the
  // opened IVF_PQ index, and assign_fragment_rows then places the rows by that model.
  model.centroids = pq_index->ivf_model().centroids;
  model.quantizer = vv::Quantizer(std::dynamic_pointer_cast<const pq::PQIndex>(pq_index->sub_index())->quantizer());
  model.distance_type = vexil_linalg::distance::DistanceType::L2;
  model.params = vv::HnswBuildParams{7, 16, 100, 2};
  auto assigned = block_on(v1::assign_fragment_rows(fresh, "vec", model, fresh.fragments()));
  ASSERT_TRUE(assigned) << assigned.error().display();
  // The index is written directly and not through create_index, so the test picks the id itself
  // and opens the index by it.
  constexpr const char* kHnsw = "8a000000-0000-4000-8000-000000000001";
  auto st = block_on(v1::write_ivf_hnsw_index(fresh, "vec", kHnsw, model, assigned.value()));
  ASSERT_TRUE(st) << st.error().display();
  auto again = load();
  auto graphs = block_on(open_vector_index(again, "vec", kHnsw));
  ASSERT_TRUE(graphs) << graphs.error().display();
  EXPECT_EQ(graphs.value()->index_type(), IndexType::IvfHnswPq);
  auto g = block_on(graphs.value()->search(query_of(first, 5, 2), nullptr));
  ASSERT_TRUE(g) << g.error().display();
  EXPECT_GE(overlap(result_ids(*g, ids), brute_force(first, kDim, &first[5 * kDim], 10, DistanceType::L2)), 0.6);

  // Appended rows, then index management's optimize on the store.
  const std::vector<float> more(values.begin() + 400 * kDim, values.end());
  // The copy keeps the store parameters and the row limit of the first write; only the mode
  // changes.
  vexil::dataset::write::DatasetWriteParams a = p;
  a.mode = vexil::dataset::write::WriteMode::Append;
  // Ids go on at 400, so a row's id stays its position in `values`, which is what brute_force
  // answers with.
  auto add = f32_rows(400, more, kDim);
  auto add_reader = std::make_unique<col::VectorRecordBatchReader>(add.schema(), std::vector<col::RecordBatch>{add});
  auto appended = block_on(vexil::dataset::write::write_dataset(uri_, a, std::move(add_reader)));
  ASSERT_TRUE(appended) << appended.error().display();
  auto done = block_on(vp::optimize_indices(*appended, vp::OptimizeOptions{}));
  ASSERT_TRUE(done) << done.error().display();
  auto last = load();
  auto after = block_on(vp::load_indices_by_name(last, "v"));
  ASSERT_TRUE(after && after->size() == 1);
  auto merged = block_on(open_vector_index(last, "vec", vexil_table::format::uuid_to_string(after->front().uuid)));
  ASSERT_TRUE(merged) << merged.error().display();
  auto model_after = merged.value()->ivf_model();
  ASSERT_TRUE(model_after);
  // The partition lengths must add up to 400 + 200. A row dropped or indexed twice by the merge
  // would change the sum.
  uint64_t total = 0;
  for (auto n : model_after.value().lengths) total += n;
  EXPECT_EQ(total, 600u);
  auto all_ids = ids_by_rowid(last);
  // Row 520 lies among the appended rows (400 to 599), so its neighbours can be found only if the
  // new rows really went into the merged index.
  auto found = block_on(merged.value()->search(query_of(values, 520, 2), nullptr));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_GE(overlap(result_ids(*found, all_ids), brute_force(values, kDim, &values[520 * kDim], 10, DistanceType::L2)),
            0.6);
}

}  // namespace
}  // namespace vexil::index::vector::testing
