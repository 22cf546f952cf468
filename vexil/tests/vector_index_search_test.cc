// Searching an opened second-generation index: partitions, the partition
// cache, prefilters and deleted rows; the opener's version table; the
// stage lists of the build entry; binary vectors.
#include <bit>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "pv/runtime/buffered.h"
#include "pv/tracing/tracing.h"

#include "vector_index_fixture.h"
#include "vexil/dataset/delete.h"
#include "vexil/index/dataset_prefilter.h"
#include "vexil/index/vector/build.h"
#include "vexil/index/vector/builder/files.h"
#include "vexil/index/vector/builder/pairs.h"
#include "vexil/index/vector/ivf/v2/interface.h"
#include "vexil/index/vector/open.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_index/vector/flat/storage.h"
#include "vexil_index/vector/ivf/model.h"
#include "vexil_index/vector/pq/storage.h"
#include "vexil_linalg/arrow/batch.h"
#include "vexil_linalg/kernels/normalize.h"

namespace vexil::index::vector::testing {
namespace {

using vexil::dataset::write::WriteMode;
namespace vp = ::vexil::index;

constexpr int32_t kDim = 8;
constexpr size_t kRows = 800;

class VectorIndexSearch : public VectorDatasetTest {
 protected:
  void SetUp() override {
    VectorDatasetTest::SetUp();
    install_vector_index_builder();
    values_ = clustered(kRows, kDim, 4, 21);
    ds_ = write(f32_rows(0, values_, kDim), WriteMode::Create, 200);
    auto created = block_on(vp::create_index(ds_, {"vec"}, IndexType::Vector, "v",
                                             vp::vector::ivf_flat_params(4, DistanceType::L2), false));
    ASSERT_TRUE(created) << created.error().display();
    auto entries = block_on(vp::load_indices_by_name(ds_, "v"));
    ASSERT_TRUE(entries);
    entries_ = *entries;
    uuid_ = vexil_table::format::uuid_to_string(entries_.front().uuid);
    auto index = block_on(open_ivf_v2_index(ds_, "vec", uuid_));
    ASSERT_TRUE(index) << index.error().display();
    index_ = *index;
  }

  ivf::v2::VectorQuery query_of(size_t row, size_t k, uint64_t nprobes) const {
    ivf::v2::VectorQuery q;
    q.key = col::Float32Array::from_values(
        std::vector<float>(values_.begin() + row * kDim, values_.begin() + (row + 1) * kDim));
    q.k = k;
    q.nprobes = nprobes;
    return q;
  }

  std::vector<float> values_;
  vexil::dataset::Dataset ds_;
  std::vector<IndexMetadata> entries_;
  std::string uuid_;
  ivf::v2::IVFIndexRef index_;
};

TEST_F(VectorIndexSearch, NoProbeGivesAnEmptyBatchOfTheResultColumns) {
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  auto r = block_on(index_->search(query_of(0, 10, 0), pass));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->num_rows(), 0);
  ASSERT_EQ(r->num_columns(), 2u);
  EXPECT_EQ(r->schema()->field(0).name(), "_distance");
  EXPECT_EQ(r->schema()->field(0).type().id(), col::TypeId::Float32);
  EXPECT_EQ(r->schema()->field(1).name(), "_rowid");
  EXPECT_EQ(r->schema()->field(1).type().id(), col::TypeId::UInt64);
}

// Every span a partition search opens, with its parent and its fields.
struct PartitionSpans final : pv::tracing::Subscriber {
  struct Seen {
    std::string parent;
    std::map<std::string, std::string> fields;
  };
  void on_event(const pv::tracing::Event&) override {}
  void on_span_new(const pv::tracing::SpanData& s) override {
    if (s.target != "vexil::index::vector::ivf::v2") return;
    Seen seen;
    if (const auto* parent = s.parent.data()) seen.parent = parent->name;
    for (const auto& f : s.fields()) seen.fields[f.name] = f.value;
    std::lock_guard lock(mu);
    made.emplace_back(s.name, std::move(seen));
  }
  std::vector<std::pair<std::string, Seen>> named(const std::string& name) const {
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, Seen>> out;
    for (const auto& m : made)
      if (m.first == name) out.push_back(m);
    return out;
  }
  mutable std::mutex mu;
  std::vector<std::pair<std::string, Seen>> made;
};

// A partition search runs in its span, named after the query as the caller
// gave it; the partition's load and the query's preparation are spans
// within it. A search over several partitions opens one for each.
TEST_F(VectorIndexSearch, PartitionSearchesRunInSpansNamingTheQuery) {
  auto spans = std::make_shared<PartitionSpans>();
  vexil_index::vector::VectorQuery asked;
  asked.key = query_of(3, 5, 1).key;
  asked.k = 5;
  asked.column = "vec";
  asked.metric_type = vexil_linalg::distance::DistanceType::Dot;
  asked.use_index = false;
  const std::string text = pv::debug_string(asked);
  EXPECT_EQ(text.rfind("Query { column: \"vec\", key: ", 0), 0u) << text;
  EXPECT_NE(text.find(", k: 5, nprobes: 1, ef: None, refine_factor: None, metric_type: Dot, use_index: false }"),
            std::string::npos)
      << text;
  auto iface = ivf::v2::as_vector_index_interface(index_);
  std::vector<uint32_t> probed;
  {
    pv::tracing::ScopedCapture levels(pv::tracing::Level::debug);
    pv::tracing::ScopedSubscriber recording(spans);
    auto one = block_on(iface->search_in_partition(1, asked, nullptr));
    ASSERT_TRUE(one) << one.error().display();
    auto q = query_of(3, 5, 2);
    auto ids = index_->find_partitions(q);
    ASSERT_TRUE(ids);
    probed.assign((*ids)->values().begin(), (*ids)->values().end());
    auto all = block_on(index_->search(q, std::make_shared<vexil_index::prefilter::PassAllPrefilter>()));
    ASSERT_TRUE(all) << all.error().display();
  }
  auto searches = spans->named("search_in_partition");
  ASSERT_EQ(searches.size(), 1 + probed.size());
  EXPECT_EQ(searches[0].second.fields["partition_id"], "1");
  EXPECT_EQ(searches[0].second.fields["query"], text);
  std::set<std::string> searched;
  for (size_t i = 1; i < searches.size(); ++i) searched.insert(searches[i].second.fields["partition_id"]);
  std::set<std::string> expected;
  for (uint32_t p : probed) expected.insert(std::to_string(p));
  EXPECT_EQ(searched, expected);
  // Partition 1 was read by the first search: its load span sits in it.
  auto loads = spans->named("load_partition");
  ASSERT_FALSE(loads.empty());
  EXPECT_EQ(loads[0].second.parent, "search_in_partition");
  EXPECT_EQ(loads[0].second.fields["partition_id"], "1");
  EXPECT_EQ(loads[0].second.fields["write_cache"], "true");
  auto prepared = spans->named("preprocess_query");
  ASSERT_EQ(prepared.size(), searches.size());
  EXPECT_EQ(prepared[0].second.parent, "search_in_partition");
  EXPECT_EQ(prepared[0].second.fields["query"], text);
}

// A cosine index searches its partitions with the key of unit length, and
// their spans name the query with that key (the rest as the caller gave it).
TEST_F(VectorIndexSearch, CosinePartitionSpansNameTheUnitKey) {
  auto created = block_on(vp::create_index(ds_, {"vec"}, IndexType::Vector, "cos",
                                           vp::vector::ivf_flat_params(4, DistanceType::Cosine), false));
  ASSERT_TRUE(created) << created.error().display();
  auto entries = block_on(vp::load_indices_by_name(ds_, "cos"));
  ASSERT_TRUE(entries && !entries->empty());
  auto index = block_on(open_ivf_v2_index(ds_, "vec", vexil_table::format::uuid_to_string(entries->front().uuid)));
  ASSERT_TRUE(index) << index.error().display();
  vexil_index::vector::VectorQuery asked;
  std::vector<float> key(values_.begin() + 5 * kDim, values_.begin() + 6 * kDim);
  for (float& v : key) v *= 3.0f;
  asked.key = col::Float32Array::from_values(key);
  asked.k = 4;
  asked.nprobes = 2;
  asked.column = "vec";
  auto unit = vexil_linalg::kernels::normalize_array(*asked.key);
  ASSERT_TRUE(unit);
  auto as_unit = asked;
  as_unit.key = *unit;
  const std::string given = pv::debug_string(asked), expected = pv::debug_string(as_unit);
  ASSERT_NE(given, expected);
  auto spans = std::make_shared<PartitionSpans>();
  {
    pv::tracing::ScopedCapture levels(pv::tracing::Level::debug);
    pv::tracing::ScopedSubscriber recording(spans);
    auto found = block_on(ivf::v2::as_vector_index_interface(*index)->search(asked, nullptr));
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_GT(found->num_rows(), 0);
  }
  auto searches = spans->named("search_in_partition");
  auto prepared = spans->named("preprocess_query");
  ASSERT_EQ(searches.size(), 2u);
  ASSERT_EQ(prepared.size(), 2u);
  for (const auto* seen : {&searches, &prepared})
    for (const auto& s : *seen) EXPECT_EQ(s.second.fields.at("query"), expected) << s.first;
}

// A vector index build runs in its span: the IVF training's lines are
// written inside "build_vector_index" and "build_ivf_model", the builder's
// lines inside the first, and a first-generation IVF_PQ build writes its
// partitions inside "build_partitions".
TEST_F(VectorIndexSearch, IndexBuildsLogInsideTheirSpans) {
  auto lines_in = [](const pv::tracing::CaptureSubscriber& cap, std::string_view target, std::string_view text) {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : cap.find(target, pv::tracing::Level::info))
      if (e.message.find(text) != std::string::npos) out.push_back(e.spans);
    return out;
  };
  auto has = [](const std::vector<std::string>& spans, const std::string& name) {
    return std::find(spans.begin(), spans.end(), name) != spans.end();
  };
  struct Case {
    std::string name;
    vp::VectorIndexParams params;
    std::string target;
    std::string line;
    std::vector<std::string> spans;
  };
  auto legacy = vp::vector::ivf_pq_params(2, 8, 2, DistanceType::L2, 10);
  legacy.version = vp::IndexLayoutVersion::Legacy;
  const Case cases[] = {
      {"flat", vp::vector::ivf_flat_params(2, DistanceType::L2), "vexil::index::vector::ivf",
       "Loading training data for IVF", {"build_vector_index", "build_ivf_model"}},
      {"flat_parts", vp::vector::ivf_flat_params(2, DistanceType::L2), "vexil::index::vector::builder",
       "building partition", {"build_vector_index"}},
      {"legacy", legacy, "vexil::index::vector::ivf::io", "Wrote partition", {"build_vector_index", "build_partitions"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pv::tracing::ScopedCapture cap(pv::tracing::Level::debug);
    auto created = block_on(vp::create_index(ds_, {"vec"}, IndexType::Vector, c.name, c.params, false));
    ASSERT_TRUE(created) << created.error().display();
    auto lines = lines_in(*cap, c.target, c.line);
    ASSERT_FALSE(lines.empty());
    for (const auto& spans : lines)
      for (const auto& span : c.spans) EXPECT_TRUE(has(spans, span)) << span;
  }
}

TEST_F(VectorIndexSearch, PartitionsLoadOnceAndOnlyWhenAsked) {
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  EXPECT_EQ(index_->cached_partitions(), 0u);
  // A load that does not keep its result leaves the cache as it was.
  ASSERT_TRUE(block_on(index_->load_partition(1, false)));
  EXPECT_EQ(index_->cached_partitions(), 0u);
  ASSERT_TRUE(block_on(index_->search(query_of(3, 5, 4), pass)));
  EXPECT_EQ(index_->partition_loads(), 4u);
  ASSERT_TRUE(block_on(index_->search(query_of(9, 5, 4), pass)));
  EXPECT_EQ(index_->partition_loads(), 4u);
  EXPECT_EQ(index_->partition_hits(), 4u);
  auto out = block_on(index_->load_partition(4, true));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().display().find("partition id 4 is out of range of 4 partitions"), std::string::npos);
  // Two loads of one partition at once read it once.
  auto fresh = block_on(ivf::v2::IVFIndex::open(ds_.object_store(), vp::index_dir_for_uuid(ds_, uuid_).value(), uuid_,
                                                vexil_core::cache::metadata_cache_new(0), std::nullopt));
  ASSERT_TRUE(fresh) << fresh.error().display();
  std::vector<pv::runtime::Task<vexil_core::Result<ivf::v2::PartitionRef>>> loads;
  for (int i = 0; i < 3; ++i) loads.push_back((*fresh)->load_partition(2, true));
  auto both = block_on([](std::vector<pv::runtime::Task<vexil_core::Result<ivf::v2::PartitionRef>>> tasks)
                           -> pv::runtime::Task<std::vector<ivf::v2::PartitionRef>> {
    pv::runtime::BufferUnordered<vexil_core::Result<ivf::v2::PartitionRef>> running(3, std::move(tasks));
    std::vector<ivf::v2::PartitionRef> out;
    for (;;) {
      auto next = co_await running.next();
      if (!next) break;
      if (*next) out.push_back(next->value());
    }
    co_return out;
  }(std::move(loads)));
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(both[0].get(), both[1].get());
  EXPECT_EQ(both[1].get(), both[2].get());
  EXPECT_EQ((*fresh)->partition_loads(), 1u);
  // The session cache answers the same index again.
  auto again = block_on(open_ivf_v2_index(ds_, "vec", uuid_));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), index_.get());
}

TEST_F(VectorIndexSearch, RowsThePrefilterRefusesNeverReturn) {
  auto ids = ids_by_rowid(ds_);
  // A block list of the query row's nearest rows.
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  auto first = block_on(index_->search(query_of(5, 10, 4), pass));
  ASSERT_TRUE(first);
  auto blocked_rows = std::dynamic_pointer_cast<const col::UInt64Array>(first->column_by_name("_rowid"));
  vexil_core::utils::mask::RowIdTreeMap block;
  std::set<uint64_t> blocked;
  for (int64_t i = 0; i < 5; ++i) {
    vexil_core::utils::mask::row_id_tree_map_insert(block, blocked_rows->value(i));
    blocked.insert(blocked_rows->value(i));
  }
  auto masked = std::make_shared<vexil_index::prefilter::MaskPrefilter>(
      vexil_core::utils::mask::RowIdMask{std::nullopt, std::move(block)});
  auto second = block_on(index_->search(query_of(5, 10, 4), masked));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->num_rows(), 10);
  auto rows = std::dynamic_pointer_cast<const col::UInt64Array>(second->column_by_name("_rowid"));
  for (int64_t i = 0; i < rows->len(); ++i) EXPECT_FALSE(blocked.count(rows->value(i)));

  // Deleted rows of the version are refused by the dataset's prefilter.
  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds_, "id < 400")));
  auto live = ids_by_rowid(ds_);
  auto deletions = vp::DatasetPrefilter::create(ds_, entries_, nullptr);
  std::set<int64_t> kept;
  for (auto& [r, id] : live) kept.insert(id);
  for (size_t q : {0u, 399u, 450u}) {
    auto r = block_on(index_->search(query_of(q, 10, 4), deletions));
    ASSERT_TRUE(r) << r.error().display();
    auto got = result_ids(*r, ids);
    for (int64_t id : got) EXPECT_GE(id, 400);
    EXPECT_GE(overlap(got, brute_force(values_, kDim, &values_[q * kDim], 10, DistanceType::L2, &kept)), 0.99);
  }
}

// The partitions of one call come back one result each, in the asked order,
// with the rows search_in_partition gives each that the partitions before
// have not beaten; a partition that cannot be loaded keeps its error beside
// the others' rows.
TEST_F(VectorIndexSearch, PartitionsOfOneCallKeepTheirOrderAndTheirErrors) {
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  auto q = query_of(7, 6, 4);
  auto found = block_on(index_->search_partitions({2, 0, 9, 3}, q, pass));
  ASSERT_EQ(found.size(), 4u);
  ASSERT_FALSE(found[2]);
  EXPECT_NE(found[2].error().display().find("partition id 9 is out of range of 4 partitions"), std::string::npos);
  std::vector<vexil_core::Result<col::RecordBatch>> alone;
  for (uint32_t p : {2u, 0u, 9u, 3u}) alone.push_back(block_on(index_->search_in_partition(p, q, pass)));
  ASSERT_TRUE(found[0]) << found[0].error().display();
  EXPECT_EQ(found[0]->num_rows(), alone[0]->num_rows());
  expect_partitions_answer_as_alone(found, alone, q.k * q.refine_factor);
  // The prefilter's failure is every loaded partition's.
  struct Failing final : vexil_index::prefilter::RowPrefilter {
    pv::runtime::Task<vexil_core::Status> wait_for_ready() override {
      co_return pv::Err(vexil_core::Error::io(vexil_core::error::box_text("deletions unreadable")));
    }
    bool is_empty() const override { return false; }
    std::shared_ptr<const vexil_index::prefilter::RowIdMask> mask() const override { return nullptr; }
    std::vector<uint64_t> filter_row_ids(std::span<const uint64_t>) const override { return {}; }
  };
  auto failed = block_on(index_->search_partitions({1, 3}, q, std::make_shared<Failing>()));
  ASSERT_EQ(failed.size(), 2u);
  for (auto& r : failed) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("deletions unreadable"), std::string::npos);
  }
}

// Joined, the partitions of one call give the same rows in the same order
// and the same errors in their places, the rows between two errors (or the
// ends) in one batch, whether the partitions are searched in the task or
// the later ones spread over the pool (their batches then one a partition).
TEST_F(VectorIndexSearch, JoinedPartitionsGiveTheSameRowsInFewerBatches) {
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  using Found = std::vector<vexil_core::Result<col::RecordBatch>>;
  // Each row as "row id:distance bits", each error as its text.
  auto flatten = [](const Found& found) {
    std::vector<std::string> out;
    for (const auto& r : found) {
      if (!r) {
        out.push_back("error " + r.error().display());
        continue;
      }
      auto ids = std::dynamic_pointer_cast<const col::UInt64Array>(r->column_by_name("_rowid"));
      auto d = std::dynamic_pointer_cast<const col::Float32Array>(r->column_by_name("_distance"));
      EXPECT_TRUE(ids && d);
      for (int64_t i = 0; ids && d && i < r->num_rows(); ++i)
        out.push_back(std::to_string(ids->value(i)) + ":" + std::to_string(std::bit_cast<uint32_t>(d->value(i))));
    }
    return out;
  };
  struct Case {
    std::vector<uint32_t> ids;
    uint64_t in_task;
    // The joined call's results: each the rows of these partitions of the
    // list, or the error of the one partition named.
    std::vector<std::vector<size_t>> joined;
  };
  const Case cases[] = {
      {{1, 3, 0}, ivf::v2::kInTaskSearchBytes, {{0, 1, 2}}},
      {{2, 0, 9, 3}, ivf::v2::kInTaskSearchBytes, {{0, 1}, {2}, {3}}},
      {{9, 1}, ivf::v2::kInTaskSearchBytes, {{0}, {1}}},
      {{9}, ivf::v2::kInTaskSearchBytes, {{0}}},
      // The first partition in the task, the others on the pool.
      {{1, 3, 0, 2}, 1, {{0}, {1}, {2}, {3}}},
  };
  const bool spreads = vexil_core::utils::runtime::cpu_runtime_threads() > 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "partitions " << ::testing::PrintToString(c.ids) << " in task " << c.in_task);
    if (c.in_task == 1 && !spreads) continue;
    index_->set_in_task_search_bytes(c.in_task);
    auto q = query_of(7, 6, 4);
    const Found each = block_on(index_->search_partitions(c.ids, q, pass));
    const Found joined = block_on(index_->search_partitions(c.ids, q, pass, true));
    ASSERT_EQ(each.size(), c.ids.size());
    EXPECT_EQ(flatten(joined), flatten(each));
    // A joined batch without rows (every row beaten by the partitions
    // before) is left out; the pool's batches stay one a partition.
    std::vector<int64_t> want, got;
    for (const auto& group : c.joined) {
      if (!each[group.front()]) {
        want.push_back(-1);
        continue;
      }
      int64_t rows = 0;
      for (size_t i : group) rows += each[i]->num_rows();
      if (rows > 0 || c.in_task == 1) want.push_back(rows);
    }
    for (const auto& r : joined) got.push_back(r ? r->num_rows() : -1);
    EXPECT_EQ(got, want);
  }
  index_->set_in_task_search_bytes(ivf::v2::kInTaskSearchBytes);
}

// Neighbouring partitions go to runs of about equal work: one run per
// `in_task` bytes, at most `max_runs`, at least one partition each.
// A product-quantized partition's nearest rows and distances are those of
// the L2 table of the query's residual to the partition's own centroid, in
// a search of one partition as in a search of many (where rows already
// beaten are left out).
TEST_F(VectorDatasetTest, ProductQuantizedPartitionsMeasureTheResidualToTheirCentroid) {
  install_vector_index_builder();
  const auto values = clustered(kRows, kDim, 4, 9);
  auto ds = write(f32_rows(0, values, kDim), WriteMode::Create, 400);
  for (DistanceType d : {DistanceType::L2, DistanceType::Cosine}) {
    SCOPED_TRACE(int(d));
    const std::string name = d == DistanceType::L2 ? "l2" : "cos";
    auto params = vp::vector::ivf_pq_params(4, 8, 4, d, 20);
    params.version = vp::IndexLayoutVersion::V3;
    ASSERT_TRUE(block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, name, params, false)));
    auto entries = block_on(vp::load_indices_by_name(ds, name));
    ASSERT_TRUE(entries);
    auto index = block_on(open_ivf_v2_index(ds, "vec", vexil_table::format::uuid_to_string(entries->front().uuid)));
    ASSERT_TRUE(index) << index.error().display();
    // The index takes the centroid off itself: it tells the engine its
    // sub-index needs no residual.
    EXPECT_FALSE(ivf::v2::as_vector_index_interface(*index)->use_residual());
    auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
    ivf::v2::VectorQuery q;
    std::vector<float> query(values.begin() + 3 * kDim, values.begin() + 4 * kDim);
    // A cosine key reaches the partitions of unit length (the search made it so).
    if (d == DistanceType::Cosine) query = vexil_linalg::kernels::normalize_vector(std::span<const float>(query));
    q.key = col::Float32Array::from_values(query);
    q.k = 5;
    auto together = block_on((*index)->search_partitions({0, 1, 2, 3}, q, pass));
    ASSERT_EQ(together.size(), 4u);
    std::vector<vexil_core::Result<col::RecordBatch>> alones;
    for (uint32_t p = 0; p < 4; ++p) {
      SCOPED_TRACE(p);
      auto rows = block_on((*index)->storage_rows(p));
      ASSERT_TRUE(rows) << rows.error().display();
      auto storage = vexil_index::vector::pq::storage::pq_storage_from_batch(*rows, vexil_index::vector::DistanceType::L2);
      ASSERT_TRUE(storage) << storage.error().display();
      auto centroid = vexil_index::vector::ivf::storage::ivf_model_centroid((*index)->ivf_model(), p);
      auto c = vexil_index::vector::typed_values<col::Float32Type>(*centroid);
      std::vector<float> residual(query.size());
      for (size_t j = 0; j < query.size(); ++j) residual[j] = query[j] - c[j];
      auto calc = (*storage)->distance_calculator(*col::Float32Array::from_values(residual));
      ASSERT_TRUE(calc) << calc.error().display();
      auto want = (*calc)->distance_all();
      std::sort(want.begin(), want.end());
      auto alone = block_on((*index)->search_in_partition(p, q, pass));
      ASSERT_TRUE(alone) << alone.error().display();
      auto got = std::dynamic_pointer_cast<const col::Float32Array>(alone->column_by_name("_distance"));
      ASSERT_NE(got, nullptr);
      ASSERT_EQ(size_t(got->len()), std::min<size_t>(5, want.size()));
      for (int64_t i = 0; i < got->len(); ++i)
        EXPECT_NEAR(got->value(i), want[size_t(i)], 1e-4f * (1.0f + want[size_t(i)])) << i;
      alones.push_back(std::move(alone));
    }
    expect_partitions_answer_as_alone(together, alones, 5);
  }
}

// A cosine partition search measures the unit key it is given as it is: a
// unit key normalised a second time moves by units in the last place, and
// the distances with it.
TEST_F(VectorDatasetTest, CosinePartitionsMeasureTheUnitKeyAsGiven) {
  install_vector_index_builder();
  const auto values = clustered(kRows, kDim, 4, 5);
  auto ds = write(f32_rows(0, values, kDim), WriteMode::Create, 400);
  ASSERT_TRUE(block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "cos",
                                        vp::vector::ivf_flat_params(2, DistanceType::Cosine), false)));
  auto entries = block_on(vp::load_indices_by_name(ds, "cos"));
  ASSERT_TRUE(entries);
  auto index = block_on(open_ivf_v2_index(ds, "vec", vexil_table::format::uuid_to_string(entries->front().uuid)));
  ASSERT_TRUE(index) << index.error().display();
  constexpr size_t k = 10;
  std::vector<std::shared_ptr<const vexil_index::vector::flat::storage::FlatFloatStorage>> storages;
  for (uint32_t p = 0; p < 2; ++p) {
    auto rows = block_on((*index)->storage_rows(p));
    ASSERT_TRUE(rows) << rows.error().display();
    auto storage = vexil_index::vector::flat::storage::FlatFloatStorage::from_batch(
        *rows, vexil_index::vector::DistanceType::Cosine);
    ASSERT_TRUE(storage) << storage.error().display();
    storages.push_back(*storage);
  }
  auto nearest = [&](size_t p, const std::vector<float>& key) {
    auto calc = storages[p]->distance_calculator(*col::Float32Array::from_values(key));
    EXPECT_TRUE(calc);
    auto all = calc ? (*calc)->distance_all() : std::vector<float>();
    std::sort(all.begin(), all.end());
    all.resize(std::min(all.size(), k));
    return all;
  };
  // A row whose unit key, normalised again, measures other distances.
  std::vector<float> unit;
  for (size_t row = 0;; ++row) {
    ASSERT_LT(row, kRows) << "no key moves under a second normalisation";
    const std::vector<float> raw(values.begin() + row * kDim, values.begin() + (row + 1) * kDim);
    unit = vexil_linalg::kernels::normalize_vector(std::span<const float>(raw));
    const auto twice = vexil_linalg::kernels::normalize_vector(std::span<const float>(unit));
    if (nearest(0, unit) != nearest(0, twice) || nearest(1, unit) != nearest(1, twice)) break;
  }
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  ivf::v2::VectorQuery q;
  q.key = col::Float32Array::from_values(unit);
  q.k = k;
  std::vector<vexil_core::Result<col::RecordBatch>> alones;
  for (uint32_t p = 0; p < 2; ++p) {
    SCOPED_TRACE(p);
    auto alone = block_on((*index)->search_in_partition(p, q, pass));
    ASSERT_TRUE(alone) << alone.error().display();
    auto got = std::dynamic_pointer_cast<const col::Float32Array>(alone->column_by_name("_distance"));
    ASSERT_NE(got, nullptr);
    std::vector<float> distances(got->values().begin(), got->values().end());
    std::sort(distances.begin(), distances.end());
    EXPECT_EQ(distances, nearest(p, unit));
    alones.push_back(std::move(alone));
  }
  expect_partitions_answer_as_alone(block_on((*index)->search_partitions({0, 1}, q, pass)), alones, k);
}

// An index file whose IVF model holds no centroid matrix still opens: its
// partitions load, and a product-quantized search under L2, which measures
// the residual to the partition's centroid, names the missing centroid.
TEST_F(VectorDatasetTest, AnIndexWithoutCentroidsOpensAndItsResidualSearchNamesTheCentroid) {
  install_vector_index_builder();
  const auto values = clustered(kRows, kDim, 4, 9);
  auto ds = write(f32_rows(0, values, kDim), WriteMode::Create, 400);
  auto params = vp::vector::ivf_pq_params(4, 8, 4, DistanceType::L2, 20);
  params.version = vp::IndexLayoutVersion::V3;
  ASSERT_TRUE(block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "pq", params, false)));
  auto entries = block_on(vp::load_indices_by_name(ds, "pq"));
  ASSERT_TRUE(entries);
  auto built = block_on(open_ivf_v2_index(ds, "vec", vexil_table::format::uuid_to_string(entries->front().uuid)));
  ASSERT_TRUE(built) << built.error().display();

  // The same partitions written again with no centroids.
  const std::string uuid = "00000000-0000-4000-8000-0000000000c0";
  auto files = IndexFilesWriter::create(
      vexil_io::object_store::new_local_object_store(),
      pv::objectstore::Path::from_absolute_path(dir_ / "ds.vexil" / "_indices" / uuid).value(),
      IndexPair{SubIndexKind::Flat, QuantizerKind::PQ}, sub_index_interface(SubIndexKind::Flat), LDistance::L2,
      nullptr);
  ASSERT_TRUE(files) << files.error().display();
  std::optional<uint32_t> with_rows;
  for (uint32_t p = 0; p < (*built)->num_partitions(); ++p) {
    auto rows = block_on((*built)->storage_rows(p));
    ASSERT_TRUE(rows) << rows.error().display();
    if (rows->num_rows() > 0 && !with_rows) with_rows = p;
    ASSERT_TRUE(block_on(files.value()->add_partition({*rows}, std::nullopt, "")));
  }
  ASSERT_TRUE(with_rows);
  ASSERT_TRUE(block_on(files.value()->finish((*built)->storage().metadata.front())));

  auto opened = block_on(open_ivf_v2_index(ds, "vec", uuid));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_FALSE((*opened)->ivf_model().centroids);
  EXPECT_EQ((*opened)->num_partitions(), (*built)->num_partitions());
  ivf::v2::VectorQuery q;
  q.key = col::Float32Array::from_values(std::vector<float>(values.begin(), values.begin() + kDim));
  q.k = 5;
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  auto found = block_on((*opened)->search_in_partition(*with_rows, q, pass));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), vexil_core::ErrorKind::Index);
  EXPECT_EQ(found.error().message(), fmt::format("partition centroid {} does not exist", *with_rows));
  // The partition itself loaded and stays cached.
  EXPECT_EQ((*opened)->cached_partitions(), 1u);
}

// Keys the columnar kernels refuse: a cosine search normalises the key
// before it chooses partitions, so a key of no float values gets the
// normalisation's refusal; a graph partition of product codes under L2
// subtracts its centroid, so a key longer than the centroids gets the
// subtraction's.
TEST_F(VectorDatasetTest, KeysTheKernelsRefuseAreArrowErrors) {
  install_vector_index_builder();
  auto ds = write(f32_rows(0, clustered(kRows, kDim, 4, 5), kDim), WriteMode::Create, 400);
  IvfBuildParams ivf;
  ivf.num_partitions = 2;
  PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.num_bits = 8;
  HnswBuildParams hnsw;
  hnsw.m = 8;
  struct Case {
    std::string name;
    vp::VectorIndexParams params;
    col::ArrayRef key;
    bool one_partition;
    std::string message;
  };
  const Case cases[] = {
      {"cos", vp::vector::ivf_flat_params(2, DistanceType::Cosine),
       col::Int32Array::from_values(std::vector<int32_t>(kDim, 1)), false,
       "Normalize only supports float array, got: Int32"},
      {"graph", vp::vector::ivf_hnsw_pq_params(DistanceType::L2, ivf, hnsw, pq),
       col::Float32Array::from_values(std::vector<float>(kDim + 1, 1.0f)), true,
       fmt::format("arrays of different length ({} and {})", kDim + 1, kDim)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, c.name, c.params, false)));
    auto entries = block_on(vp::load_indices_by_name(ds, c.name));
    ASSERT_TRUE(entries);
    auto index = block_on(open_ivf_v2_index(ds, "vec", vexil_table::format::uuid_to_string(entries->front().uuid)));
    ASSERT_TRUE(index) << index.error().display();
    ivf::v2::VectorQuery q;
    q.key = c.key;
    q.k = 3;
    q.nprobes = 2;
    auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
    auto found = block_on(c.one_partition ? (*index)->search_in_partition(0, q, pass) : (*index)->search(q, pass));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), vexil_core::ErrorKind::Arrow);
    EXPECT_NE(found.error().display().find(c.message), std::string::npos) << found.error().display();
  }
}

TEST(VectorIndexSearchRuns, RunsCutTheWorkEvenly) {
  struct Case {
    std::vector<uint64_t> work;
    uint64_t max_runs, in_task, run;
    std::vector<size_t> ends;
  };
  const Case cases[] = {
      {{}, 8, 100, 100, {0}},
      {{10, 10, 10}, 8, 100, 100, {3}},                   // small: one run, in the calling task
      {{100, 100, 100, 100}, 8, 100, 100, {1, 2, 3, 4}},  // one run per partition
      {{100, 100, 100, 100}, 2, 100, 100, {2, 4}},        // bounded by the threads
      {{400, 0, 0, 0}, 8, 100, 100, {1, 2, 3, 4}},        // never an empty run
      {{50, 50, 50, 50, 50, 50, 300}, 3, 100, 100, {4, 6, 7}},
      {{1000}, 8, 100, 100, {1}},                         // one partition cannot be cut
      {{100, 100, 100, 100}, 8, 400, 100, {4}},           // up to the task's share: one run
      {{100, 100, 100, 100}, 8, 300, 100, {1, 2, 3, 4}},  // past it: runs of the run's size
      {{60, 60, 60, 60, 60}, 8, 200, 100, {2, 4, 5}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ivf::v2::search_runs(cases[i].work, cases[i].max_runs, cases[i].in_task, cases[i].run), cases[i].ends);
  }
}

// Runs searched on the compute pool come back in the list's order, one
// result a partition; a run whose job fails fails each of its partitions
// and the other runs keep theirs.
TEST(VectorIndexSearchRuns, PoolRunsKeepTheListsOrder) {
  auto schema = col::Schema::make({col::Field::make("_rowid", col::DataType::uint64(), true)});
  auto found = block_on(ivf::v2::search_runs_on_pool(
      {2, 3, 6, 7}, [schema](size_t begin, size_t end, std::vector<vexil_core::Result<col::RecordBatch>>& into) {
        if (begin == 3) throw std::runtime_error("run lost");
        for (size_t i = begin; i < end; ++i)
          into.push_back(col::RecordBatch::try_new(schema, {col::UInt64Array::from_values({uint64_t(i)})}).value());
      }));
  ASSERT_EQ(found.size(), 7u);
  for (size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(i);
    if (i >= 3 && i < 6) {
      ASSERT_FALSE(found[i]);
      EXPECT_NE(found[i].error().display().find("run lost"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(found[i]) << found[i].error().display();
    auto ids = std::dynamic_pointer_cast<const col::UInt64Array>(found[i]->column_by_name("_rowid"));
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->len(), 1);
    EXPECT_EQ(ids->value(0), uint64_t(i));
  }
}

// Jobs are handed to the pool only while a compute thread is free: with every
// slot held elsewhere the searching task takes each run itself, in order, and
// no job is left behind; a slot given back is granted again.
TEST(VectorIndexSearchRuns, BusyPoolLeavesEveryRunToTheTask) {
  namespace rt = vexil_core::utils::runtime;
  std::vector<rt::ComputeSlot> busy;
  for (size_t i = 0; i < rt::cpu_runtime_threads(); ++i) busy.push_back(rt::ComputeSlot::held());
  EXPECT_FALSE(rt::ComputeSlot::try_take().has_value());

  auto schema = col::Schema::make({col::Field::make("_rowid", col::DataType::uint64(), true)});
  const auto caller = std::this_thread::get_id();
  std::vector<size_t> order;
  bool elsewhere = false;
  auto found = block_on(ivf::v2::search_runs_on_pool(
      {1, 2, 4}, [&](size_t begin, size_t end, std::vector<vexil_core::Result<col::RecordBatch>>& into) {
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
        order.push_back(begin);
        for (size_t i = begin; i < end; ++i)
          into.push_back(col::RecordBatch::try_new(schema, {col::UInt64Array::from_values({uint64_t(i)})}).value());
      }));
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
  ASSERT_EQ(found.size(), 4u);
  for (size_t i = 0; i < found.size(); ++i) {
    ASSERT_TRUE(found[i]) << found[i].error().display();
    auto ids = std::dynamic_pointer_cast<const col::UInt64Array>(found[i]->column_by_name("_rowid"));
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->value(0), uint64_t(i));
  }

  busy.pop_back();
  auto slot = rt::ComputeSlot::try_take();
  EXPECT_TRUE(slot.has_value());
  EXPECT_FALSE(rt::ComputeSlot::try_take().has_value());
}

// A query whose partitions hold more vectors than one task searches is cut
// into runs on the compute pool (after the nearest partition, whose nearest
// rows every run leaves out): its answer is the exhaustive one and the one
// task's, row for row and bit for bit, query after query (the runs' shared
// state lives until the last run is done), under L2 and Cosine. A cosine
// scan that knows those rows reads a quarter of most rows: at 4 MiB the
// other partitions are searched in the task, at 1 MiB they are spread.
TEST_F(VectorDatasetTest, SearchesSpreadOverThePoolAnswerAsOneTask) {
  constexpr int32_t kWideDim = 128;
  // A bound of 4 MiB spreads 12,288 wide vectors.
  constexpr uint64_t kInTask = uint64_t(4) << 20;
  const size_t rows = 3 * kInTask / (kWideDim * sizeof(float)) / 2;
  auto cpus = vexil_core::utils::runtime::compute_cpu_count();
  if (!cpus || *cpus < 2) GTEST_SKIP() << "one compute thread searches in the calling task";
  install_vector_index_builder();
  const auto values = clustered(rows, kWideDim, 4, 5);
  auto ds = write(f32_rows(0, values, kWideDim), WriteMode::Create, rows);
  const auto ids = ids_by_rowid(ds);
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  struct Case {
    DistanceType dt;
    uint64_t in_task;
  };
  for (const Case& c : {Case{DistanceType::L2, kInTask}, Case{DistanceType::Cosine, kInTask},
                        Case{DistanceType::Cosine, kInTask / 4}}) {
    const DistanceType dt = c.dt;
    const std::string name = (dt == DistanceType::L2 ? "l2_" : "cos_") + std::to_string(c.in_task);
    ASSERT_TRUE(
        block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, name, vp::vector::ivf_flat_params(4, dt), false)));
    auto entries = block_on(vp::load_indices_by_name(ds, name));
    ASSERT_TRUE(entries);
    auto index = block_on(open_ivf_v2_index(ds, "vec", vexil_table::format::uuid_to_string(entries->front().uuid)));
    ASSERT_TRUE(index) << index.error().display();
    for (size_t row : {0, 7, 1234, 4000}) {
      SCOPED_TRACE(::testing::Message() << name << " row " << row);
      ivf::v2::VectorQuery q;
      q.key = col::Float32Array::from_values(
          std::vector<float>(values.begin() + row * kWideDim, values.begin() + (row + 1) * kWideDim));
      q.k = 10;
      q.nprobes = 4;
      (*index)->set_in_task_search_bytes(c.in_task);
      auto r = block_on((*index)->search(q, pass));
      ASSERT_TRUE(r) << r.error().display();
      (*index)->set_in_task_search_bytes(ivf::v2::kInTaskSearchBytes << 4);
      auto one = block_on((*index)->search(q, pass));
      ASSERT_TRUE(one) << one.error().display();
      EXPECT_EQ(result_ids(*r, ids), result_ids(*one, ids));
      auto distances = [](const col::RecordBatch& b) {
        std::vector<uint32_t> out;
        auto d = std::dynamic_pointer_cast<const col::Float32Array>(b.column_by_name("_distance"));
        for (int64_t i = 0; d && i < d->len(); ++i) out.push_back(std::bit_cast<uint32_t>(d->value(i)));
        return out;
      };
      EXPECT_EQ(distances(*r), distances(*one));
      EXPECT_EQ(distances(*r).size(), 10u);
      EXPECT_EQ(overlap(result_ids(*r, ids), brute_force(values, kWideDim, &values[row * kWideDim], 10, dt)), 1.0);
    }
  }
}

TEST_F(VectorIndexSearch, AppendedFragmentsAreUnindexed) {
  auto before = block_on(unindexed_fragments(ds_, "v"));
  ASSERT_TRUE(before) << before.error().display();
  EXPECT_TRUE(before->empty());
  auto more = clustered(100, kDim, 4, 3);
  auto ds = write(f32_rows(int64_t(kRows), more, kDim), WriteMode::Append, 200);
  auto after = block_on(unindexed_fragments(ds, "v"));
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front().id, ds.fragments().back().id);
  auto none = block_on(unindexed_fragments(ds, "no_such_index"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), ds.fragments().size());

  auto opened = block_on(open_index_by_uuid(ds, "vec", uuid_));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_TRUE(opened->vector);
  EXPECT_FALSE(opened->scalar);
}

TEST_F(VectorIndexSearch, TheEngineInterfaceAnswersForTheIndex) {
  auto iface = ivf::v2::as_vector_index_interface(index_);
  EXPECT_EQ(iface->index_type(), IndexType::IvfFlat);
  EXPECT_EQ(iface->sub_index_type().value().quantization, vexil_index::vector::QuantizationType::Flat);
  EXPECT_TRUE(iface->check_can_remap());
  EXPECT_FALSE(iface->use_residual());
  // The debug text names every field of the index, in order.
  const std::string debug = iface->debug();
  EXPECT_TRUE(debug.starts_with("IVFIndex { uuid: \"" + uuid_ + "\", ivf: ")) << debug;
  size_t at = 0;
  for (const char* name : {"ivf: ", "reader: ", "sub_index_metadata: ", "storage: ", "partition_cache: ",
                           "partition_locks: ", "distance_type: L2", "session: ", "_marker: "}) {
    const size_t found = debug.find(name, at);
    ASSERT_NE(found, std::string::npos) << name << " in " << debug;
    at = found;
  }
  vexil_index::scalar::SizeContext sizes;
  // The size counts the uuid and the storage (its metadata and its model,
  // which holds no centroids), not the index file's centroid matrix.
  const size_t size = iface->size_of_children(sizes);
  ASSERT_FALSE(index_->storage().metadata.empty());
  EXPECT_GE(size, uuid_.size() + index_->storage().metadata.front().size());
  ASSERT_TRUE(index_->ivf_model().centroids);
  EXPECT_LT(size, size_t(index_->ivf_model().centroids->get_array_memory_size()));
  // The whole: the index record itself and what it holds.
  EXPECT_EQ(iface->total_size(), sizeof(ivf::v2::IVFIndex) + size);
  auto as_vector = iface->as_vector_index();
  ASSERT_TRUE(as_vector);
  vexil_index::vector::VectorQuery q;
  q.key = col::Float32Array::from_values(std::vector<float>(values_.begin(), values_.begin() + kDim));
  q.k = 5;
  q.nprobes = 4;
  // A null prefilter lets every row through.
  auto r = block_on((*as_vector)->search(q, nullptr));
  ASSERT_TRUE(r) << r.error().display();
  auto ids = ids_by_rowid(ds_);
  EXPECT_EQ(result_ids(*r, ids).front(), 0);
  auto stats = iface->statistics();
  ASSERT_TRUE(stats) << stats.error().display();
  ASSERT_TRUE(stats->is_object());
  EXPECT_EQ(stats->find("uri")->as_string(), uuid_);
  EXPECT_EQ(stats->find("uuid")->as_string(), uuid_);
  EXPECT_EQ(stats->find("num_partitions")->as_number().as_double(), 4.0);
  // "sub_index" is the first partition metadata that has any, with the
  // sub-index name set in it.
  pv::json::Value sub{pv::json::Object{}};
  for (uint64_t p = 0; p < index_->num_partitions(); ++p) {
    if (index_->sub_index_metadata(p).empty()) continue;
    pv::json::Reader reader(index_->sub_index_metadata(p));
    sub = reader.parse_value().value();
    break;
  }
  ASSERT_TRUE(sub.is_object());
  auto& members = sub.as_object();
  auto named = std::find_if(members.begin(), members.end(), [](const auto& m) { return m.first == "index_type"; });
  if (named == members.end())
    members.emplace_back("index_type", pv::json::Value("FLAT"));
  else
    named->second = pv::json::Value("FLAT");
  EXPECT_EQ(stats->find("sub_index")->to_string(), sub.to_string());

  // The slots the index does not fill, each with its fixed refusal.
  auto status_of = [](auto r) { return r ? vexil_core::Status{} : vexil_core::Status(pv::Err(std::move(r).error())); };
  struct Refusal {
    std::string name;
    vexil_core::Status got;
    vexil_core::ErrorKind kind;
    std::string message;
  };
  const Refusal refusals[] = {
      {"load", status_of(block_on(iface->load(nullptr, 0, 0))), vexil_core::ErrorKind::Index,
       "Flat index does not support load"},
      {"load partition", status_of(block_on(iface->load_partition(nullptr, 3, 7, 2))), vexil_core::ErrorKind::Index,
       "Flat index does not support load"},
      {"remap", block_on(iface->remap({})), vexil_core::ErrorKind::Index, "Remapping IVF in this way not supported"},
      {"row ids", status_of(iface->row_ids()), vexil_core::ErrorKind::NotSupported,
       "not yet implemented: this method is for only IVF_HNSW_* index"},
      {"fragments", status_of(block_on(iface->included_fragments())), vexil_core::ErrorKind::NotSupported,
       "not implemented: this method is only needed for migrating older manifests, not for this new index"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(r.got.has_value());
    EXPECT_EQ(r.got.error().kind(), r.kind);
    EXPECT_NE(r.got.error().display().find(r.message), std::string::npos) << r.got.error().display();
  }
}

TEST_F(VectorIndexSearch, OpenerReadsTheVersionOfTheLastBytes) {
  struct Case {
    std::vector<uint8_t> tail;
    vexil_core::ErrorKind kind;
    std::string message;
  };
  auto footer = [](uint16_t major, uint16_t minor) {
    return std::vector<uint8_t>{
        0, 0, 0, 0, uint8_t(major), uint8_t(major >> 8), uint8_t(minor), uint8_t(minor >> 8), 'V', 'E', 'X', 'L'};
  };
  // First-generation layouts go to their own readers, which find the file
  // too short.
  const std::string old = "does not have sufficient data, len: 12";
  const std::string newer = "unsupported index version (maybe need to upgrade your vexil version)";
  const Case cases[] = {
      {footer(0, 0), vexil_core::ErrorKind::IO, old},
      {footer(0, 1), vexil_core::ErrorKind::IO, old},
      {footer(0, 2), vexil_core::ErrorKind::IO, old},
      {footer(0, 4), vexil_core::ErrorKind::Index, newer},
      {footer(1, 0), vexil_core::ErrorKind::Index, newer},
      {{1, 2, 3}, vexil_core::ErrorKind::IO, R"(does not have sufficient data, len: 3, bytes: b"\x01\x02\x03")"},
      {{'V', 'X', 0}, vexil_core::ErrorKind::IO, R"(does not have sufficient data, len: 3, bytes: b"VX\0")"},
  };
  const char* uuids[] = {"00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
                         "00000000-0000-4000-8000-000000000003", "00000000-0000-4000-8000-000000000004",
                         "00000000-0000-4000-8000-000000000005", "00000000-0000-4000-8000-000000000006",
                         "00000000-0000-4000-8000-000000000007"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto dir = dir_ / "ds.vexil" / "_indices" / uuids[i];
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "index.idx", std::ios::binary)
        .write(reinterpret_cast<const char*>(cases[i].tail.data()), std::streamsize(cases[i].tail.size()));
    auto r = block_on(open_vector_index(ds_, "vec", uuids[i]));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), cases[i].kind);
    EXPECT_NE(r.error().display().find(cases[i].message), std::string::npos) << r.error().display();
  }
  // A uuid that is not one never becomes a path.
  auto bad = block_on(open_vector_index(ds_, "vec", "../../etc"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), vexil_core::ErrorKind::IndexNotFound);
}

TEST(VectorIndexStages, EachListPicksItsPairOrItsRefusal) {
  using S = BuildStage;
  const S ivf{IvfBuildParams{}}, hnsw{HnswBuildParams{}}, pq{PQBuildParams{}}, sq{SQBuildParams{}};
  const auto f32 = col::DataType::float32(), u8 = col::DataType::uint8(), i8 = col::DataType::int8();
  struct Case {
    std::vector<S> stages;
    const col::DataType* element;
    std::optional<IndexPair> pair;
    std::string error;
  };
  const std::string invalid = "Build Vector Index: invalid stages: [";
  const Case cases[] = {
      {{}, &f32, std::nullopt, "Build Vector Index: must have at least 1 stage"},
      {{pq, ivf}, &f32, std::nullopt, invalid + "PQ("},
      {{ivf}, &f32, IndexPair{SubIndexKind::Flat, QuantizerKind::Flat}, ""},
      {{ivf}, &u8, IndexPair{SubIndexKind::Flat, QuantizerKind::FlatBin}, ""},
      {{ivf}, &i8, std::nullopt, "Build Vector Index: invalid data type: Int8"},
      {{ivf, pq}, nullptr, IndexPair{SubIndexKind::Flat, QuantizerKind::PQ}, ""},
      {{ivf, hnsw, sq}, nullptr, IndexPair{SubIndexKind::Hnsw, QuantizerKind::SQ}, ""},
      {{ivf, hnsw, pq}, nullptr, IndexPair{SubIndexKind::Hnsw, QuantizerKind::PQ}, ""},
      {{ivf, hnsw}, nullptr, std::nullopt, invalid + "Ivf("},
      {{ivf, sq}, nullptr, std::nullopt, invalid},
      {{ivf, hnsw, ivf}, nullptr, std::nullopt, invalid},
      {{ivf, hnsw, ivf, pq}, nullptr, IndexPair{SubIndexKind::Flat, QuantizerKind::PQ}, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    VectorIndexParams p;
    p.stages = cases[i].stages;
    auto r = pair_of_stages(p, cases[i].element);
    if (cases[i].pair) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, *cases[i].pair);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Index);
      EXPECT_NE(r.error().display().find(cases[i].error), std::string::npos) << r.error().display();
    }
  }
  VectorIndexParams legacy;
  legacy.stages = {ivf, pq};
  legacy.version = vp::IndexLayoutVersion::Legacy;
  auto legacy_pair = pair_of_stages(legacy, nullptr);
  ASSERT_TRUE(legacy_pair) << legacy_pair.error().display();
  EXPECT_EQ(*legacy_pair, (IndexPair{SubIndexKind::Flat, QuantizerKind::PQ}));

  struct Name {
    IndexPair pair;
    std::string name;
    IndexType type;
  };
  for (const auto& n : {Name{{SubIndexKind::Flat, QuantizerKind::Flat}, "IVF_FLAT", IndexType::IvfFlat},
                        Name{{SubIndexKind::Flat, QuantizerKind::FlatBin}, "IVF_FLAT", IndexType::IvfFlat},
                        Name{{SubIndexKind::Flat, QuantizerKind::PQ}, "IVF_PQ", IndexType::IvfPq},
                        Name{{SubIndexKind::Hnsw, QuantizerKind::PQ}, "IVF_HNSW_PQ", IndexType::IvfHnswPq},
                        Name{{SubIndexKind::Hnsw, QuantizerKind::SQ}, "IVF_HNSW_SQ", IndexType::IvfHnswSq}}) {
    EXPECT_TRUE(is_index_pair(n.pair));
    EXPECT_EQ(index_type_name(n.pair), n.name);
    EXPECT_EQ(index_type_of(n.pair), n.type);
  }
  EXPECT_FALSE(is_index_pair({SubIndexKind::Hnsw, QuantizerKind::Flat}));
  // The kinds of the pairs no index is built of: a graph over flat vectors
  // is a plain vector index.
  EXPECT_EQ(index_type_of({SubIndexKind::Hnsw, QuantizerKind::Flat}), IndexType::Vector);
  EXPECT_EQ(index_type_of({SubIndexKind::Hnsw, QuantizerKind::FlatBin}), IndexType::Vector);
  EXPECT_EQ(index_type_of({SubIndexKind::Flat, QuantizerKind::SQ}), IndexType::IvfSq);
  EXPECT_EQ(format_ivf_index_type("HNSW", "HNSW"), "IVF_HNSW");
}

// The build entry refuses an empty or headless stage list before it makes
// anything; every other request first makes its shuffle directory, so when
// no directory can be made that is the refusal, whatever the column or the
// rest of the stages would have said.
TEST_F(VectorIndexSearch, BuildEntryMakesItsShuffleDirectoryBeforeLookingAtTheColumn) {
  using S = BuildStage;
  const S ivf{IvfBuildParams{}}, pq{PQBuildParams{}}, sq{SQBuildParams{}};
  struct Case {
    std::vector<S> stages;
    std::string column;
    vexil_core::ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {{}, "vec", vexil_core::ErrorKind::Index, "Build Vector Index: must have at least 1 stage"},
      {{pq, ivf}, "vec", vexil_core::ErrorKind::Index, "Build Vector Index: invalid stages: [PQ("},
      // Without a directory: neither the missing column nor the stage list
      // that names no pair is looked at.
      {{ivf}, "missing", vexil_core::ErrorKind::IO, ""},
      {{ivf, sq}, "vec", vexil_core::ErrorKind::IO, ""},
  };
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_value = saved ? saved : "";
  ::setenv("TMPDIR", (dir_ / "no-such-directory").c_str(), 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    VectorIndexParams p;
    p.stages = cases[i].stages;
    auto r = block_on(build_vector_index(ds_, cases[i].column, "v2", "00000000-0000-4000-8000-00000000000a", p, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), cases[i].kind) << r.error().display();
    EXPECT_NE(r.error().display().find(cases[i].message), std::string::npos) << r.error().display();
  }
  if (saved)
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  // With a directory the same two requests meet the column and the stages.
  for (const auto& c : {cases[2], cases[3]}) {
    VectorIndexParams p;
    p.stages = c.stages;
    auto r = block_on(build_vector_index(ds_, c.column, "v2", "00000000-0000-4000-8000-00000000000b", p, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Index) << r.error().display();
  }
}

// The graph over 8-bit codes encodes the query with the index's bounds and
// reports the sum of squared differences of the query's and the row's codes.
TEST(VectorIndexScalarCodes, DistancesAreBetweenCodes) {
  auto dir = vexil::dataset::testing::scratch_dir("vecsq");
  install_vector_index_builder();
  constexpr int32_t dim = 16;
  auto values = clustered(600, dim, 3, 8);
  for (auto& v : values) v *= 25.0f;  // a range far from the codes' 0..255
  vexil::dataset::write::DatasetWriteParams wp;
  auto batch = f32_rows(0, values, dim);
  auto reader = std::make_unique<col::VectorRecordBatchReader>(batch.schema(), std::vector<col::RecordBatch>{batch});
  auto ds = block_on(vexil::dataset::write::write_dataset((dir / "s.vexil").string(), wp, std::move(reader)));
  ASSERT_TRUE(ds) << ds.error().display();
  IvfBuildParams ivf;
  ivf.num_partitions = 1;
  HnswBuildParams hnsw;
  hnsw.m = 8;
  hnsw.ef_construction = 50;
  auto created = block_on(vp::create_index(*ds, {"vec"}, IndexType::Vector, "sq",
                                           vp::vector::ivf_hnsw_sq_params(DistanceType::L2, ivf, hnsw, {}), false));
  ASSERT_TRUE(created) << created.error().display();
  auto entries = block_on(vp::load_indices_by_name(*ds, "sq"));
  ASSERT_TRUE(entries);
  auto index = block_on(open_ivf_v2_index(*ds, "vec", vexil_table::format::uuid_to_string(entries->front().uuid)));
  ASSERT_TRUE(index) << index.error().display();
  auto ids = ids_by_rowid(*ds);
  float lo = values[0], hi = values[0];
  for (float v : values) lo = std::min(lo, v), hi = std::max(hi, v);
  const float step = (hi - lo) / 255.0f;
  auto code = [&](float v) {
    if (v > hi) return 255.0;
    return std::round((double(v) - lo) * 255.0 / (double(hi) - lo));
  };
  for (size_t row : {3u, 100u, 451u}) {
    SCOPED_TRACE(row);
    std::vector<float> key(values.begin() + row * dim, values.begin() + (row + 1) * dim);
    for (auto& v : key) v += 0.3f * step;  // between two codes
    ivf::v2::VectorQuery q;
    q.key = col::Float32Array::from_values(key);
    q.k = 5;
    q.nprobes = 1;
    // A beam as wide as the table walks every node the graph reaches: the
    // row itself is then found whatever graph the build made (its links
    // depend on how the build's threads interleave, and a narrow beam missed
    // the row now and then under load).
    q.ef = 600;
    auto r = block_on((*index)->search(q, std::make_shared<vexil_index::prefilter::PassAllPrefilter>()));
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->num_rows(), 5);
    auto found = result_ids(*r, ids);
    auto dist = std::dynamic_pointer_cast<const col::Float32Array>(r->column_by_name("_distance"));
    EXPECT_EQ(found.front(), int64_t(row));
    for (int64_t i = 0; i < r->num_rows(); ++i) {
      double sum = 0;
      for (int32_t j = 0; j < dim; ++j) {
        const double d = code(key[j]) - code(values[size_t(found[i]) * dim + j]);
        sum += d * d;
      }
      EXPECT_EQ(dist->value(i), float(sum)) << i;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(VectorIndexBinary, EightBitVectorsIndexUnderHamming) {
  auto dir = vexil::dataset::testing::scratch_dir("vecbin");
  install_vector_index_builder();
  std::vector<uint8_t> bytes(400 * 4);
  std::mt19937_64 rng(9);
  for (auto& b : bytes) b = uint8_t(rng());
  vexil::dataset::write::DatasetWriteParams wp;
  auto batch = u8_rows(0, bytes, 4);
  auto reader = std::make_unique<col::VectorRecordBatchReader>(batch.schema(), std::vector<col::RecordBatch>{batch});
  const std::string uri = (dir / "b.vexil").string();
  auto ds = block_on(vexil::dataset::write::write_dataset(uri, wp, std::move(reader)));
  ASSERT_TRUE(ds) << ds.error().display();
  auto created = block_on(vp::create_index(*ds, {"vec"}, IndexType::Vector, "bin",
                                           vp::vector::ivf_flat_params(2, DistanceType::Hamming), false));
  ASSERT_TRUE(created) << created.error().display();
  auto entries = block_on(vp::load_indices_by_name(*ds, "bin"));
  ASSERT_TRUE(entries);
  auto index = block_on(open_ivf_v2_index(*ds, "vec", vexil_table::format::uuid_to_string(entries->front().uuid)));
  ASSERT_TRUE(index) << index.error().display();
  EXPECT_EQ((*index)->pair().quantizer, QuantizerKind::FlatBin);
  // Both flat quantizers report Flat to the engine.
  auto reported = ivf::v2::as_vector_index_interface(*index)->sub_index_type();
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->quantization, vexil_index::vector::QuantizationType::Flat);
  // A stored vector finds itself at distance 0.
  auto ids = ids_by_rowid(*ds);
  ivf::v2::VectorQuery q;
  q.key = col::UInt8Array::from_values(std::vector<uint8_t>(bytes.begin() + 40, bytes.begin() + 44));
  q.k = 3;
  q.nprobes = 2;
  auto r = block_on((*index)->search(q, std::make_shared<vexil_index::prefilter::PassAllPrefilter>()));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_GE(r->num_rows(), 1);
  EXPECT_EQ(result_ids(*r, ids).front(), 10);
  EXPECT_EQ(std::dynamic_pointer_cast<const col::Float32Array>(r->column_by_name("_distance"))->value(0), 0.0f);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexil::index::vector::testing
