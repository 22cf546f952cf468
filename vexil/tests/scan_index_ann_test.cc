// The IVF search nodes over a real second-generation index: with every
// partition probed the plan equals exact search, deleted rows never come
// out, a prefilter restricts the rows, and the nodes' names and refusals.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>

#include "pv/query/nodes.h"
#include "pv/query/one_shot.h"
#include "forwarding_index_access.h"
#include "vector_index_fixture.h"
#include "vexil/dataset/delete.h"
#include "vexil/index/vector/build.h"
#include "vexil/index/vector/open.h"
#include "vexil/io/exec/ann.h"
#include "vexil/io/exec/knn.h"

namespace vexil::index::vector::testing {
namespace {

namespace q = pv::query;
namespace ex = vexil::io::exec;
using vexil::dataset::write::WriteMode;
namespace vp = ::vexil::index;

constexpr int32_t kDim = 8;

class ScanIndexAnnTest : public VectorDatasetTest {
 protected:
  void SetUp() override {
    VectorDatasetTest::SetUp();
    install_vector_index_builder();
    values_ = clustered(600, kDim, 4, 5);
    ds_ = write(f32_rows(0, values_, kDim), WriteMode::Create, 200);
    auto created = block_on(vp::create_index(ds_, {"vec"}, IndexType::Vector, "v",
                                             vp::vector::ivf_flat_params(4, DistanceType::L2), false));
    ASSERT_TRUE(created) << created.error().display();
    ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds_, "id < 10")).has_value());
    entries_ = block_on(vp::load_indices_by_name(ds_, "v")).value();
    src_ = std::make_shared<const vexil::dataset::scanner::DatasetScanSource>(ds_);
  }

  ex::knn::AnnQuery query_of(size_t row, size_t k, size_t nprobes) const {
    ex::knn::AnnQuery a;
    a.column = "vec";
    a.key = col::Float32Array::from_values(
        std::vector<float>(values_.begin() + row * kDim, values_.begin() + (row + 1) * kDim));
    a.k = k;
    a.nprobes = nprobes;
    return a;
  }

  // Rows of the partition-list schema: delta `uuids[i]` with the partitions
  // between offsets i and i + 1.
  static col::Result<col::RecordBatch> partition_lists(const std::vector<std::string>& uuids,
                                                       const std::vector<int32_t>& offsets,
                                                       const std::vector<uint32_t>& partitions) {
    auto item = ex::knn::partition_list_schema()->field(0).type().item_field();
    auto lists = col::ListArray::try_new(item, col::Buffer::from_vector(std::vector<int32_t>(offsets)),
                                         col::UInt32Array::from_values(partitions), std::nullopt);
    if (!lists.has_value()) return pv::Err(std::move(lists).error());
    return col::RecordBatch::try_new(ex::knn::partition_list_schema(),
                                     {col::ArrayRef(std::move(lists).value()), col::StringArray::from_values(uuids)});
  }

  // The search plan cut to its k nearest rows, as the scanner cuts it.
  static q::ExecutionPlanRef nearest(const vexil_core::Result<q::ExecutionPlanRef>& plan, size_t k) {
    EXPECT_TRUE(plan.has_value()) << plan.error().display();
    return ex::knn::DistanceTopKExec::try_new(plan.value(), k).value();
  }

  std::vector<int64_t> run_ids(const q::ExecutionPlanRef& plan) {
    auto stream = plan->execute(0, q::TaskContext::from_session(q::SessionContext()));
    EXPECT_TRUE(stream.has_value());
    auto out = block_on(q::collect(std::move(stream).value()));
    EXPECT_TRUE(out.has_value()) << out.error().display();
    auto ids = ids_by_rowid(ds_);
    std::vector<int64_t> got;
    for (const auto& b : out.value_or(std::vector<col::RecordBatch>{}))
      for (auto id : result_ids(b, ids)) got.push_back(id);
    return got;
  }

  std::vector<float> values_;
  vexil::dataset::Dataset ds_;
  std::vector<IndexMetadata> entries_;
  ex::DatasetSourceRef src_;
};

TEST_F(ScanIndexAnnTest, EveryPartitionProbedEqualsExactSearch) {
  std::set<int64_t> live;
  for (int64_t i = 10; i < 600; ++i) live.insert(i);
  for (size_t row : {12, 101, 377}) {
    SCOPED_TRACE(row);
    auto plan = ex::knn::new_ann_ivf_search_plan(src_, entries_, query_of(row, 10, 4), ex::PrefilterPlanSource::none());
    auto got = run_ids(nearest(plan, 10));
    auto want = brute_force(values_, kDim, &values_[row * kDim], 10, DistanceType::L2, &live);
    EXPECT_EQ(got, want);
  }
}

TEST_F(ScanIndexAnnTest, PrefilterRestrictsTheRows) {
  // Row ids of even ids only, as a filtered-row-ids source.
  std::vector<uint64_t> even;
  for (const auto& [rid, id] : ids_by_rowid(ds_))
    if (id % 2 == 0) even.push_back(rid);
  auto schema = col::Schema::make({vexil_core::row_id_field()});
  auto batch = col::RecordBatch::try_new(schema, {col::UInt64Array::from_values(even)}).value();
  auto source = ex::PrefilterPlanSource::filtered_row_ids(q::OneShotExec::from_batch(batch));
  auto plan = ex::knn::new_ann_ivf_search_plan(src_, entries_, query_of(51, 6, 4), source);
  std::set<int64_t> live;
  for (int64_t i = 10; i < 600; i += 2) live.insert(i);
  EXPECT_EQ(run_ids(nearest(plan, 6)), brute_force(values_, kDim, &values_[51 * kDim], 6, DistanceType::L2, &live));
}

TEST_F(ScanIndexAnnTest, NamesDisplayLinesAndRefusals) {
  auto a = query_of(0, 5, 2);
  a.refine_factor = 3;
  auto uuid = vexil_table::format::uuid_to_string(entries_.front().uuid);
  auto made = ex::knn::new_ann_ivf_partition_exec(src_, std::vector<std::string>{uuid}, a);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  auto parts = made.value();
  EXPECT_EQ(parts->name(), "ANNIVFPartitionExec");
  // Its debug form: the dataset, the whole query, the deltas, the plan
  // properties.
  const std::string debug = parts->debug();
  const std::string query_text = "query: Query { column: \"vec\", key: " + a.key->to_string() +
                                 ", k: 5, nprobes: 2, ef: None, refine_factor: Some(3), metric_type: " +
                                 std::string(vexil_linalg::distance::debug_name(a.metric_type)) +
                                 ", use_index: true }, index_uuids: [\"" + uuid + "\"], properties: PlanProperties { ";
  EXPECT_EQ(debug.rfind("ANNIvfPartitionExec { dataset: ", 0), 0u) << debug;
  EXPECT_NE(debug.find(query_text), std::string::npos) << debug << "\n" << query_text;
  EXPECT_EQ(parts->display_line(q::DisplayFormat::Default), "ANNIvfPartition: uuid=" + uuid + ", nprobes=2, deltas=1");
  auto r = parts->with_new_children({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "ANNIVFPartitionExec: with_new_children called, but no children to replace");
  // The partition node counts the partitions of a delta, the sub-index
  // node k x refine factor per counted row.
  EXPECT_EQ(parts->statistics().value().num_rows, q::Precision<size_t>::exact(2));

  auto empty = std::make_shared<const q::EmptyExec>(col::Schema::make({vexil_core::row_id_field()}));
  auto sub = std::make_shared<const ex::knn::ANNIvfSubIndexExec>(parts, src_, entries_, a,
                                                                 ex::PrefilterPlanSource::filtered_row_ids(empty));
  EXPECT_EQ(sub->name(), "ANNSubIndexExec");
  // Its debug form: the input, the dataset, the deltas, the whole query, the
  // prefilter source, the plan properties, in that order.
  const std::string sub_debug = sub->debug();
  // The input shows in its own debug form: the partition node's whole text.
  const std::string input = "ANNIvfSubIndexExec { input: " + debug;
  ASSERT_EQ(sub_debug.rfind(input, 0), 0u) << sub_debug;
  const auto at = [&](const std::string& piece) { return sub_debug.find(piece, input.size()); };
  const std::string sub_query = "query: Query { column: \"vec\", key: " + a.key->to_string() + ", k: 5, nprobes: 2";
  ASSERT_NE(at(", dataset: "), std::string::npos) << sub_debug;
  ASSERT_NE(at(", indices: [Index {"), std::string::npos) << sub_debug;
  ASSERT_NE(at(sub_query), std::string::npos) << sub_debug;
  ASSERT_NE(at(", prefilter_source: "), std::string::npos) << sub_debug;
  ASSERT_NE(at(", properties: PlanProperties { "), std::string::npos) << sub_debug;
  EXPECT_LT(at(", dataset: "), at(", indices: [Index {"));
  EXPECT_LT(at(", indices: [Index {"), at(sub_query));
  EXPECT_LT(at(sub_query), at(", prefilter_source: "));
  EXPECT_LT(at(", prefilter_source: "), at(", properties: PlanProperties { "));
  EXPECT_EQ(sub->display_line(q::DisplayFormat::Default), "ANNSubIndex: name=v, k=15, deltas=1");
  EXPECT_EQ(sub->children().size(), 2u);
  auto two = sub->with_new_children(sub->children());
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "ANNSubIndexExec node must have exactly one child");
  auto one = sub->with_new_children({parts});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one.value()->children().size(), 2u);
  EXPECT_EQ(sub->statistics().value().num_rows, q::Precision<size_t>::exact(30));
  auto unknown = std::make_shared<const ex::knn::ANNIvfSubIndexExec>(
      q::OneShotExec::from_batch(col::RecordBatch::new_empty(ex::knn::partition_list_schema())), src_, entries_, a,
      ex::PrefilterPlanSource::none());
  EXPECT_EQ(unknown->statistics().value().num_rows, q::Precision<size_t>::exact(15));
}

TEST_F(ScanIndexAnnTest, PartitionNodeRefusesWhatItCannotSearchWhenBuilt) {
  auto uuid = vexil_table::format::uuid_to_string(entries_.front().uuid);
  struct Case {
    const char* column;
    std::vector<std::string> uuids;
    vexil_core::ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"vec", {}, vexil_core::ErrorKind::Execution, "ANNIVFPartitionExec node: no index found for query"},
      {"nope", {uuid}, vexil_core::ErrorKind::IO, "Query column 'nope' not found in input schema"},
      {"id",
       {uuid},
       vexil_core::ErrorKind::IO,
       "KNNFlatExec node: query column id is not a vector. Expect FixedSizeList<Float32>, got "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    auto a = query_of(0, 5, 2);
    a.column = c.column;
    auto made = ex::knn::new_ann_ivf_partition_exec(src_, c.uuids, a);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind(), c.kind);
    EXPECT_NE(made.error().display().find(c.text), std::string::npos) << made.error().display();
  }
  // The search plan is refused the same way.
  auto plan = ex::knn::new_ann_ivf_search_plan(src_, std::vector<IndexMetadata>{}, query_of(0, 5, 2),
                                               ex::PrefilterPlanSource::none());
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().kind(), vexil_core::ErrorKind::Execution);
}

TEST_F(ScanIndexAnnTest, RefineFactorWidensTheIndexAnswerAndZeroIsRefusedOnTheIndex) {
  auto index = block_on(vp::vector::open_ivf_v2_index(ds_, "vec", vexil_table::format::uuid_to_string(entries_.front().uuid)));
  ASSERT_TRUE(index) << index.error().display();
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  struct Case {
    uint32_t refine;
    int64_t rows;
  };
  // k = 5 over 600 indexed rows, every partition probed.
  for (const Case c : {Case{1, 5}, Case{3, 15}, Case{0, 0}}) {
    SCOPED_TRACE(c.refine);
    ivf::v2::VectorQuery q;
    q.key = col::Float32Array::from_values(std::vector<float>(values_.begin() + 40 * kDim, values_.begin() + 41 * kDim));
    q.k = 5;
    q.nprobes = 4;
    q.refine_factor = c.refine;
    auto got = block_on(index.value()->search(q, pass));
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->num_rows(), c.rows);
    ASSERT_EQ(got->num_columns(), 2u);
    auto d = std::dynamic_pointer_cast<const col::Float32Array>(got->column_by_name("_distance"));
    for (int64_t i = 1; i < got->num_rows(); ++i) EXPECT_LE(d->value(i - 1), d->value(i));
  }

  // The scanner refuses a zero refine factor where an index answers; a flat
  // search has nothing to re-rank and ignores it.
  for (bool use_index : {true, false}) {
    SCOPED_TRACE(use_index);
    auto s = vexil::dataset::scanner::scan(ds_);
    ASSERT_TRUE(s.set_nearest("vec", col::Float32Array::from_values(std::vector<float>(kDim, 0.5f)), 4).has_value());
    ASSERT_TRUE(s.refine(0).has_value());
    s.use_index(use_index);
    auto rows = block_on(s.try_into_batches());
    if (use_index) {
      ASSERT_FALSE(rows.has_value());
      EXPECT_EQ(rows.error().kind(), vexil_core::ErrorKind::InvalidInput);
      EXPECT_NE(rows.error().display().find("Refine factor can not be zero"), std::string::npos)
          << rows.error().display();
    } else {
      ASSERT_TRUE(rows.has_value()) << rows.error().display();
      int64_t n = 0;
      for (const auto& b : rows.value()) n += b.num_rows();
      EXPECT_EQ(n, 4);
    }
  }
}

// A zero refine factor is refused before the index is opened: an index
// whose files cannot be read gives the refusal, not the failed read.
TEST_F(ScanIndexAnnTest, AZeroRefineFactorIsRefusedBeforeTheIndexIsOpened) {
  const auto index_dir = dir_ / "ds.vexil" / "_indices" / vexil_table::format::uuid_to_string(entries_.front().uuid);
  ASSERT_TRUE(std::filesystem::is_directory(index_dir));
  std::filesystem::remove_all(index_dir);
  auto s = vexil::dataset::scanner::scan(reopen());
  ASSERT_TRUE(s.set_nearest("vec", col::Float32Array::from_values(std::vector<float>(kDim, 0.5f)), 4).has_value());
  ASSERT_TRUE(s.refine(0).has_value());
  auto plan = block_on(s.create_plan());
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().kind(), vexil_core::ErrorKind::InvalidInput) << plan.error().display();
  EXPECT_NE(plan.error().display().find("Refine factor can not be zero"), std::string::npos)
      << plan.error().display();
  // With a factor to re-rank by, the same index is opened, and its loss
  // is what the planning reports.
  ASSERT_TRUE(s.refine(2).has_value());
  auto opened = block_on(s.create_plan());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display().find("Refine factor can not be zero"), std::string::npos)
      << opened.error().display();
}

TEST_F(ScanIndexAnnTest, ScannerSearchesTheIndexAndTheAppendedRows) {
  // 100 rows appended after the build, two of them deleted.
  auto more = clustered(100, kDim, 4, 9);
  ds_ = write(f32_rows(600, more, kDim), WriteMode::Append, 200);
  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds_, "id IN (650, 651)")).has_value());
  std::vector<float> all = values_;
  all.insert(all.end(), more.begin(), more.end());
  std::set<int64_t> live, covered;
  for (int64_t i = 10; i < 700; ++i) {
    if (i == 650 || i == 651) continue;
    live.insert(i);
    if (i < 600) covered.insert(i);
  }
  struct Case {
    std::string name;
    std::optional<uint32_t> refine;
    bool fast;
    std::string filter;
    const std::set<int64_t>* rows;
    std::string plan_piece;
  };
  std::set<int64_t> live_even;
  for (auto i : live)
    if (i % 2 == 0) live_even.insert(i);
  const std::vector<Case> cases = {
      {"merged", std::nullopt, false, "", &live, "UnionExec"},
      {"merged with refine", 2, false, "", &live, "KNNVectorDistance"},
      {"index only", std::nullopt, true, "", &covered, "ANNSubIndex: name=v, k=10, deltas=1"},
      {"index only with refine", 3, true, "", &covered, "ANNSubIndex: name=v, k=30, deltas=1"},
      {"prefiltered", std::nullopt, false, "id % 2 = 0", &live_even, "ANNIvfPartition: uuid="},
  };
  for (size_t row : {15, 640}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " row " + std::to_string(row));
      auto s = vexil::dataset::scanner::scan(ds_);
      ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
      auto key =
          col::Float32Array::from_values(std::vector<float>(all.begin() + row * kDim, all.begin() + (row + 1) * kDim));
      ASSERT_TRUE(s.set_nearest("vec", key, 10).has_value());
      ASSERT_TRUE(s.nprobes(4).has_value());
      if (c.refine) ASSERT_TRUE(s.refine(*c.refine).has_value());
      s.fast_search(c.fast);
      if (!c.filter.empty()) {
        s.set_sql_filter(c.filter);
        s.prefilter(true);
      }
      auto plan = block_on(s.explain_plan(false));
      ASSERT_TRUE(plan.has_value()) << plan.error().display();
      EXPECT_NE(plan.value().find(c.plan_piece), std::string::npos) << plan.value();
      auto b = block_on(s.try_into_batches());
      ASSERT_TRUE(b.has_value()) << b.error().display();
      EXPECT_EQ(id_column_of(b.value()), brute_force(all, kDim, &all[row * kDim], 10, DistanceType::L2, c.rows));
    }
  }
  // The appended rows are searched under the whole filter, read from the
  // dataset's columns: a filter naming a column the scanner adds is refused.
  auto s = vexil::dataset::scanner::scan(ds_);
  ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
  ASSERT_TRUE(
      s.set_nearest("vec", col::Float32Array::from_values(std::vector<float>(all.begin(), all.begin() + kDim)), 10)
          .has_value());
  s.set_sql_filter("_rowid > 5");
  s.set_with_row_id();
  s.prefilter(true);
  auto refused = block_on(s.create_plan());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::Schema);
  EXPECT_NE(refused.error().display().find("Column _rowid does not exist"), std::string::npos)
      << refused.error().display();
}

// An index written without the fragments its entries cover, as an older
// writer left it: a search of the index alone goes on, one that must also
// search the fragments outside it is refused, asking for a newer writer.
TEST_F(ScanIndexAnnTest, EntriesWithoutTheirFragmentsServeOnlyAnIndexOnlySearch) {
  vexil::dataset::testing::rewrite_as_old_writer(ds_, [](std::vector<IndexMetadata>& list) {
    ASSERT_FALSE(list.empty());
    for (auto& e : list) e.fragment_bitmap.reset();
  });
  auto old = reopen();
  std::set<int64_t> live;
  for (int64_t i = 10; i < 600; ++i) live.insert(i);
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "the index alone" : "with the fragments outside the index");
    auto s = vexil::dataset::scanner::scan(old);
    ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
    ASSERT_TRUE(s.set_nearest("vec", query_of(15, 10, 4).key, 10).has_value());
    ASSERT_TRUE(s.nprobes(4).has_value());
    s.fast_search(fast);
    auto b = block_on(s.try_into_batches());
    if (fast) {
      ASSERT_TRUE(b.has_value()) << b.error().display();
      EXPECT_EQ(id_column_of(b.value()), brute_force(values_, kDim, &values_[15 * kDim], 10, DistanceType::L2, &live));
      continue;
    }
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().kind(), vexil_core::ErrorKind::Index);
    EXPECT_EQ(b.error().message(), "Please upgrade vexil to 0.8+ to use this function");
  }
}

// The column's first index entry is the search's whatever it records of
// its kind: an entry written without its details (as an older writer left
// it) is searched as the index it is.
TEST_F(ScanIndexAnnTest, AnEntryWithoutItsDetailsIsStillTheSearchesIndex) {
  vexil::dataset::testing::rewrite_as_old_writer(ds_, [](std::vector<IndexMetadata>& list) {
    ASSERT_FALSE(list.empty());
    for (auto& e : list) e.index_details.reset();
  });
  auto old = reopen();
  std::set<int64_t> live;
  for (int64_t i = 10; i < 600; ++i) live.insert(i);
  auto s = vexil::dataset::scanner::scan(old);
  ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
  ASSERT_TRUE(s.set_nearest("vec", query_of(15, 10, 4).key, 10).has_value());
  ASSERT_TRUE(s.nprobes(4).has_value());
  auto plan = block_on(s.explain_plan(false));
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  EXPECT_NE(plan.value().find("ANNIvfPartition"), std::string::npos) << plan.value();
  auto b = block_on(s.try_into_batches());
  ASSERT_TRUE(b.has_value()) << b.error().display();
  EXPECT_EQ(id_column_of(b.value()), brute_force(values_, kDim, &values_[15 * kDim], 10, DistanceType::L2, &live));
}

// A re-ranked search fetches the candidates' vectors, then the result's
// columns for the rows that stay: they carry their own values, a filter
// after the search still applies to them, and a wide column asked for comes
// with its row.
TEST_F(ScanIndexAnnTest, ReRankedRowsCarryTheirOwnColumns) {
  std::set<int64_t> live;
  for (int64_t i = 10; i < 600; ++i) live.insert(i);
  struct Case {
    const char* name;
    std::vector<std::string> columns;
    std::string filter;  // applied after the search
    bool row_id;
  };
  const std::vector<Case> cases = {
      {"the id alone", {"id"}, "", false},
      {"the vector too", {"vec", "id"}, "", false},
      {"with row ids", {"id"}, "", true},
      {"filtered after the search", {"id"}, "id % 2 = 0", false},
  };
  auto ids_of_rows = ids_by_rowid(ds_);
  for (size_t row : {37, 412}) {
    const float* key_values = &values_[row * kDim];
    std::vector<int64_t> want = brute_force(values_, kDim, key_values, 10, DistanceType::L2, &live);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " row " + std::to_string(row));
      auto s = vexil::dataset::scanner::scan(ds_);
      ASSERT_TRUE(s.project_owned_columns(c.columns).has_value());
      auto key = col::Float32Array::from_values(std::vector<float>(key_values, key_values + kDim));
      ASSERT_TRUE(s.set_nearest("vec", key, 10).has_value());
      ASSERT_TRUE(s.nprobes(4).has_value());
      ASSERT_TRUE(s.refine(3).has_value());
      s.fast_search(true);
      if (c.row_id) s.set_with_row_id();
      if (!c.filter.empty()) s.set_sql_filter(c.filter);
      // Two takes: the candidates' vectors, then the id of the rows that
      // stay, which keep the vectors the result reads.
      auto plan = block_on(s.explain_plan(false));
      ASSERT_TRUE(plan.has_value()) << plan.error().display();
      std::vector<std::string> takes;
      for (size_t at = plan.value().find("Take: "); at != std::string::npos; at = plan.value().find("Take: ", at + 1))
        takes.push_back(plan.value().substr(at, plan.value().find('\n', at) - at));
      EXPECT_EQ(takes, (std::vector<std::string>{"Take: columns=id", "Take: columns=vec"})) << plan.value();
      auto b = block_on(s.try_into_batches());
      ASSERT_TRUE(b.has_value()) << b.error().display();
      std::vector<int64_t> got;
      for (const auto& x : b.value()) {
        auto id = std::dynamic_pointer_cast<const col::Int64Array>(x.column_by_name("id"));
        ASSERT_TRUE(id);
        ASSERT_TRUE(x.column_by_name("_distance"));
        EXPECT_EQ(x.schema()->num_fields(), c.columns.size() + 1 + (c.row_id ? 1 : 0));
        if (c.row_id) {
          auto rowid = std::dynamic_pointer_cast<const col::UInt64Array>(x.column_by_name("_rowid"));
          ASSERT_TRUE(rowid);
          for (int64_t i = 0; i < x.num_rows(); ++i) EXPECT_EQ(ids_of_rows.at(rowid->value(i)), id->value(i));
        }
        if (auto vec = std::dynamic_pointer_cast<const col::FixedSizeListArray>(x.column_by_name("vec"))) {
          auto items = std::dynamic_pointer_cast<const col::Float32Array>(vec->values());
          ASSERT_TRUE(items);
          for (int64_t i = 0; i < x.num_rows(); ++i)
            for (int32_t d = 0; d < kDim; ++d)
              EXPECT_EQ(items->value((vec->offset() + i) * kDim + d), values_[size_t(id->value(i)) * kDim + size_t(d)]);
        } else {
          EXPECT_EQ(std::count(c.columns.begin(), c.columns.end(), "vec"), 0);
        }
        for (int64_t i = 0; i < x.num_rows(); ++i) got.push_back(id->value(i));
      }
      std::vector<int64_t> expected;
      for (int64_t id : want)
        if (c.filter.empty() || id % 2 == 0) expected.push_back(id);
      EXPECT_EQ(got, expected);
    }
  }
}

// The dataset's index access, counting the vector indexes opened by uuid.
class CountingVectorAccess final : public ex::testing::ForwardingIndexAccess {
 public:
  using ForwardingIndexAccess::ForwardingIndexAccess;
  mutable std::atomic<int> opened{0};

  pv::runtime::Task<Result<ex::VectorIndexRef>> open_vector_index(std::string column,
                                                                 std::string uuid) const override {
    ++opened;
    return inner_->open_vector_index(std::move(column), std::move(uuid));
  }
};

// Opens the deltas named in `names` as the index `real`, each only once
// every delta has begun opening (it gives up after two seconds), the
// earlier ones later than the later ones; names starting "bad" fail.
class GatedVectorAccess final : public ex::testing::ForwardingIndexAccess {
 public:
  using ForwardingIndexAccess::ForwardingIndexAccess;
  mutable std::string real;
  mutable std::vector<std::string> names;
  mutable std::atomic<int> begun{0};

  pv::runtime::Task<Result<ex::VectorIndexRef>> open_vector_index(std::string column, std::string uuid) const override {
    const int n = int(names.size());
    const int at = int(std::find(names.begin(), names.end(), uuid) - names.begin());
    ++begun;
    for (int waited = 0; begun.load() < n; ++waited) {
      if (waited == 2000) co_return pv::Err(vexil_core::Error::execution("the deltas were opened one after another"));
      co_await pv::runtime::sleep_for(std::chrono::milliseconds(1));
    }
    co_await pv::runtime::sleep_for(std::chrono::milliseconds(15 * (n - at)));
    if (uuid.rfind("bad", 0) == 0) co_return pv::Err(vexil_core::Error::execution("no delta " + uuid));
    co_return co_await inner_->open_vector_index(std::move(column), real);
  }
};

// The dataset's source with one of the accesses above.
template <class Access>
class SourceWith final : public ex::DatasetSource {
 public:
  explicit SourceWith(ex::DatasetSourceRef inner)
      : inner_(std::move(inner)), typed_(std::make_shared<const Access>(inner_->index_access())), access_(typed_) {}
  const Access& counting() const { return *typed_; }

  const ex::Schema& schema() const override { return inner_->schema(); }
  std::string data_dir() const override { return inner_->data_dir(); }
  ex::FragmentList fragments() const override { return inner_->fragments(); }
  pv::runtime::Task<Result<q::SendableRecordBatchStream>> read_fragment(
      ex::Fragment fragment, ex::SchemaPtr projection, ex::FragmentReadOptions options) const override {
    return inner_->read_fragment(std::move(fragment), std::move(projection), std::move(options));
  }
  pv::runtime::Task<Result<col::RecordBatch>> take_rows(std::vector<uint64_t> row_ids,
                                                        ex::SchemaPtr projection) const override {
    return inner_->take_rows(std::move(row_ids), std::move(projection));
  }
  pv::runtime::Task<Result<uint64_t>> count_live_rows(ex::Fragment fragment) const override {
    return inner_->count_live_rows(std::move(fragment));
  }
  const std::shared_ptr<const ex::IndexAccess>& index_access() const override { return access_; }

 private:
  ex::DatasetSourceRef inner_;
  std::shared_ptr<const Access> typed_;
  std::shared_ptr<const ex::IndexAccess> access_;
};
using CountingSource = SourceWith<CountingVectorAccess>;

// The search nodes open each delta's index once a query for both steps (not
// at all when the plan holds it already), and the sub-index node over any
// other input of partition lists finds what it finds over the partition node.
TEST_F(ScanIndexAnnTest, EachDeltaIsOpenedOnceAQueryOrNotAtAllWhenPlanned) {
  std::set<int64_t> live;
  for (int64_t i = 10; i < 600; ++i) live.insert(i);
  auto uuid = vexil_table::format::uuid_to_string(entries_.front().uuid);
  auto planned = block_on(src_->index_access()->open_vector_index("vec", uuid));
  ASSERT_TRUE(planned.has_value()) << planned.error().display();
  struct Case {
    const char* name;
    std::vector<ex::VectorIndexRef> opened;
    bool lists_as_batch;
    int opens_a_query;
  };
  const std::vector<Case> cases = {
      {"opened by the nodes", {}, false, 1},
      {"held by the plan", {planned.value()}, false, 0},
      {"a null entry is opened", {nullptr}, false, 1},
      {"partition lists read as a batch", {}, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<const CountingSource>(src_);
    for (size_t row : {12, 377}) {
      SCOPED_TRACE(row);
      auto a = query_of(row, 10, 2);
      auto parts = ex::knn::new_ann_ivf_partition_exec(source, std::vector<std::string>{uuid}, a, c.opened).value();
      q::ExecutionPlanRef input = parts;
      if (c.lists_as_batch) {
        auto lists = block_on(q::collect(parts->execute(0, q::TaskContext::from_session(q::SessionContext())).value()));
        ASSERT_TRUE(lists.has_value()) << lists.error().display();
        ASSERT_EQ(lists.value().size(), 1u);
        input = q::OneShotExec::from_batch(lists.value().front());
      }
      auto sub = std::make_shared<const ex::knn::ANNIvfSubIndexExec>(input, source, entries_, a,
                                                                     ex::PrefilterPlanSource::none());
      const int before = source->counting().opened.load();
      auto got = run_ids(q::ExecutionPlanRef(ex::knn::DistanceTopKExec::try_new(sub, 10).value()));
      // The plan over the batch counts the partition node's own open made above.
      EXPECT_EQ(source->counting().opened.load() - before + (c.lists_as_batch ? 1 : 0), c.opens_a_query);
      // Two of four partitions probed: the answer is the exact one among
      // the rows of those partitions, so compare with the plan built by
      // the planner's function.
      auto whole = ex::knn::new_ann_ivf_search_plan(src_, entries_, a, ex::PrefilterPlanSource::none());
      EXPECT_EQ(got, run_ids(nearest(whole, 10)));
      EXPECT_EQ(got.size(), 10u);
      // Every partition probed: the exact answer.
      auto every = query_of(row, 10, 4);
      auto all = ex::knn::new_ann_ivf_search_plan(source, std::make_shared<const std::vector<IndexMetadata>>(entries_),
                                                  every, ex::PrefilterPlanSource::none(), c.opened);
      EXPECT_EQ(run_ids(nearest(all, 10)), brute_force(values_, kDim, &values_[row * kDim], 10, DistanceType::L2, &live));
    }
  }
  // A delta that cannot be opened reports why through the sub-index node.
  auto a = query_of(0, 5, 2);
  auto parts = ex::knn::new_ann_ivf_partition_exec(src_, std::vector<std::string>{"not-an-index"}, a).value();
  auto sub = std::make_shared<const ex::knn::ANNIvfSubIndexExec>(parts, src_, entries_, a,
                                                                 ex::PrefilterPlanSource::none());
  auto stream = sub->execute(0, q::TaskContext::from_session(q::SessionContext()));
  ASSERT_TRUE(stream.has_value());
  auto out = block_on(q::collect(std::move(stream).value()));
  EXPECT_FALSE(out.has_value());
}

// The sub-index node hands out one batch a partition; the top-k node over
// it keeps the nearest of the same rows, in the same order and with the
// same distances, as the top-k of those batches, over the partition node
// and over partition lists read as a batch alike.
TEST_F(ScanIndexAnnTest, TopKOverTheSubIndexNodeKeepsTheNearestOfItsBatches) {
  auto context = [] { return q::TaskContext::from_session(q::SessionContext()); };
  auto uuid = vexil_table::format::uuid_to_string(entries_.front().uuid);
  auto rows_of = [](const col::RecordBatch& b) {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    auto ids = std::dynamic_pointer_cast<const col::UInt64Array>(b.column_by_name("_rowid"));
    auto d = std::dynamic_pointer_cast<const col::Float32Array>(b.column_by_name("_distance"));
    EXPECT_TRUE(ids && d);
    for (int64_t i = 0; ids && d && i < b.num_rows(); ++i)
      out.emplace_back(ids->value(i), std::bit_cast<uint32_t>(d->value(i)));
    return out;
  };
  for (bool lists_as_batch : {false, true}) {
    for (size_t row : {12, 101, 377}) {
      SCOPED_TRACE(::testing::Message() << "row " << row << (lists_as_batch ? ", lists as a batch" : ""));
      auto a = query_of(row, 7, 4);
      // A node of its own for each run: a batch read as the input is read once.
      auto sub_node = [&] {
        q::ExecutionPlanRef input =
            ex::knn::new_ann_ivf_partition_exec(src_, std::vector<std::string>{uuid}, a).value();
        if (lists_as_batch) {
          auto lists = block_on(q::collect(input->execute(0, context()).value()));
          EXPECT_TRUE(lists.has_value()) << lists.error().display();
          input = q::OneShotExec::from_batch(lists.value().front());
        }
        return std::make_shared<const ex::knn::ANNIvfSubIndexExec>(input, src_, entries_, a,
                                                                   ex::PrefilterPlanSource::none());
      };
      auto sub = sub_node();
      auto batches = block_on(q::collect(sub->execute(0, context()).value()));
      ASSERT_TRUE(batches.has_value()) << batches.error().display();
      EXPECT_EQ(batches.value().size(), 4u);
      auto want = ex::knn::top_k_rows(sub->schema(), batches.value(), 0, 7);
      ASSERT_TRUE(want.has_value()) << want.error().display();
      auto top = ex::knn::DistanceTopKExec::try_new(sub_node(), 7).value();
      auto got = block_on(q::collect(top->execute(0, context()).value()));
      ASSERT_TRUE(got.has_value()) << got.error().display();
      ASSERT_EQ(got.value().size(), 1u);
      EXPECT_EQ(rows_of(got.value().front()), rows_of(want.value()));
      EXPECT_EQ(got.value().front().num_rows(), 7);
    }
  }
}

// The partition node probes its deltas side by side and hands out one
// single-row batch per delta in list order, whatever order they finish
// in; a delta that fails gives its error in its place and the others go on.
TEST_F(ScanIndexAnnTest, PartitionNodeProbesDeltasSideBySideInListOrder) {
  auto source = std::make_shared<const SourceWith<GatedVectorAccess>>(src_);
  const auto& gate = source->counting();
  gate.real = vexil_table::format::uuid_to_string(entries_.front().uuid);
  gate.names = {"d0", "d1", "bad2", "d3"};
  auto parts = ex::knn::new_ann_ivf_partition_exec(source, gate.names, query_of(12, 10, 3));
  ASSERT_TRUE(parts.has_value()) << parts.error().display();
  auto stream = parts.value()->execute(0, q::TaskContext::from_session(q::SessionContext()));
  ASSERT_TRUE(stream.has_value());
  std::vector<std::string> got;
  while (auto item = block_on(stream.value()->next())) {
    if (!item->has_value()) {
      const auto& text = item->error().message();
      got.push_back(text.find("no delta bad2") != std::string::npos ? "bad2 failed" : text);
      continue;
    }
    const auto& b = item->value();
    ASSERT_EQ(b.num_rows(), 1);
    auto lists = std::dynamic_pointer_cast<const col::ListArray>(b.column(0));
    auto uuids = std::dynamic_pointer_cast<const col::StringArray>(b.column(1));
    ASSERT_TRUE(lists && uuids);
    got.push_back(std::string(uuids->value(0)) + ":" + std::to_string(lists->value(0)->len()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"d0:3", "d1:3", "bad2 failed", "d3:3"}));
}

// A key the index cannot place names the failed step.
TEST_F(ScanIndexAnnTest, PartitionNodeNamesAFailedPartitionLookup) {
  auto a = query_of(0, 5, 2);
  a.key = col::Float32Array::from_values(std::vector<float>(kDim + 3, 1.0f));
  auto uuid = vexil_table::format::uuid_to_string(entries_.front().uuid);
  auto parts = ex::knn::new_ann_ivf_partition_exec(src_, std::vector<std::string>{uuid}, a);
  ASSERT_TRUE(parts.has_value());
  auto out = block_on(q::collect(parts.value()->execute(0, q::TaskContext::from_session(q::SessionContext())).value()));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), q::QueryErrorKind::Execution);
  EXPECT_EQ(out.error().message().rfind("Failed to find partitions: ", 0), 0u) << out.error().message();
}

// The sub-index node's output over given partition lists: a partition
// search that fails names the step and the searches after it still come
// out, in list order; every delta the input names is opened, also one with
// no partition listed, and an index that cannot be opened, or a delta the
// node's list does not hold, is an error item in its place, the deltas
// after it still searched.
TEST_F(ScanIndexAnnTest, PartitionSearchesAndDeltasThatFail) {
  auto uuid = vexil_table::format::uuid_to_string(entries_.front().uuid);
  // A delta listed with the index whose files were never written.
  const std::string unwritten = "00000000-0000-0000-0000-000000000002";
  IndexMetadata lost = entries_.front();
  lost.uuid = {};
  lost.uuid[15] = 2;
  ASSERT_EQ(vexil_table::format::uuid_to_string(lost.uuid), unwritten);
  std::vector<IndexMetadata> deltas = entries_;
  deltas.push_back(lost);
  const std::string missing = "00000000-0000-0000-0000-000000000001";
  struct Case {
    const char* name;
    std::vector<std::string> uuids;
    std::vector<int32_t> offsets;
    std::vector<uint32_t> partitions;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"failed partition search", {uuid}, {0, 2}, {99, 1}, {"search failed", "rows 5"}},
      {"delta of another index", {missing, uuid}, {0, 0, 1}, {1}, {"no such delta", "rows 5"}},
      {"unwritten delta with no partition", {unwritten, uuid}, {0, 0, 1}, {1}, {"open failed", "rows 5"}},
      {"opened delta with no partition", {uuid, uuid}, {0, 0, 1}, {1}, {"rows 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = partition_lists(c.uuids, c.offsets, c.partitions);
    ASSERT_TRUE(batch.has_value()) << batch.error().display();
    auto sub = std::make_shared<const ex::knn::ANNIvfSubIndexExec>(q::OneShotExec::from_batch(batch.value()), src_,
                                                                   deltas, query_of(12, 5, 4),
                                                                   ex::PrefilterPlanSource::none());
    auto stream = sub->execute(0, q::TaskContext::from_session(q::SessionContext()));
    ASSERT_TRUE(stream.has_value());
    std::vector<std::string> got;
    while (auto next = block_on(stream.value()->next())) {
      if (!next->has_value()) {
        const std::string message = next->error().message();
        EXPECT_EQ(next->error().kind(), q::QueryErrorKind::Execution);
        got.push_back(message.rfind("Failed to calculate KNN: ", 0) == 0 ? "search failed"
                      : message == "ANNSubIndexExec: no index delta " + missing ? "no such delta"
                      : message.find(unwritten) != std::string::npos             ? "open failed"
                                                                                 : message);
        continue;
      }
      got.push_back("rows " + std::to_string(next->value().num_rows()));
    }
    EXPECT_EQ(got, c.want);
  }
}

// The sub-index node is made over an input that gives the partitions'
// column, and refused over any other when it is made, not when it runs.
TEST_F(ScanIndexAnnTest, SubIndexNodeNeedsThePartitionColumn) {
  auto deltas = std::make_shared<const std::vector<vexil_table::format::IndexMetadata>>(entries_);
  auto other = col::RecordBatch::try_new(col::Schema::make({col::Field::make("id", col::DataType::int64())}),
                                         {col::Int64Array::from_values({1})});
  ASSERT_TRUE(other.has_value());
  auto refused = ex::knn::new_ann_ivf_sub_index_exec(q::OneShotExec::from_batch(other.value()), src_, deltas,
                                                     query_of(12, 5, 4), ex::PrefilterPlanSource::none());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::Index);
  EXPECT_NE(refused.error().display().find("ANNSubIndexExec node: input schema does not have \"__ivf_part_id\" column"),
            std::string::npos)
      << refused.error().display();
  auto parts = ex::knn::new_ann_ivf_partition_exec(src_, {vexil_table::format::uuid_to_string(entries_.front().uuid)},
                                                   query_of(12, 5, 4));
  ASSERT_TRUE(parts.has_value()) << parts.error().display();
  auto made = ex::knn::new_ann_ivf_sub_index_exec(parts.value(), src_, deltas, query_of(12, 5, 4),
                                                  ex::PrefilterPlanSource::none());
  EXPECT_TRUE(made.has_value()) << made.error().display();
}

// A node made over an input whose batches lack the partition lists or the
// index uuids says which column is missing when it runs.
TEST_F(ScanIndexAnnTest, SubIndexNodeNamesTheColumnItsInputLacks) {
  auto item = ex::knn::partition_list_schema()->field(0).type().item_field();
  auto lists = col::ListArray::try_new(item, col::Buffer::from_vector(std::vector<int32_t>{0, 1}),
                                       col::UInt32Array::from_values({1}), std::nullopt);
  ASSERT_TRUE(lists.has_value());
  auto lists_only = col::RecordBatch::try_new(
      col::Schema::make({ex::knn::partition_list_schema()->fields()[0]}), {col::ArrayRef(std::move(lists).value())});
  auto uuids_only = col::RecordBatch::try_new(
      col::Schema::make({ex::knn::partition_list_schema()->fields()[1]}),
      {col::StringArray::from_values({vexil_table::format::uuid_to_string(entries_.front().uuid)})});
  ASSERT_TRUE(lists_only.has_value());
  ASSERT_TRUE(uuids_only.has_value());
  const std::pair<const col::RecordBatch*, std::string> cases[] = {
      {&uuids_only.value(), "ANNSubIndexExec: input missing part_id column"},
      {&lists_only.value(), "ANNSubIndexExec: input missing index_uuid column"},
  };
  for (const auto& [batch, text] : cases) {
    SCOPED_TRACE(text);
    auto sub = std::make_shared<const ex::knn::ANNIvfSubIndexExec>(q::OneShotExec::from_batch(*batch), src_, entries_,
                                                                   query_of(12, 5, 4), ex::PrefilterPlanSource::none());
    auto out = block_on(q::collect(sub->execute(0, q::TaskContext::from_session(q::SessionContext())).value()));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), text);
  }
}

// A filter plan that counts its executions, and fails them when asked.
class CountedFilter final : public q::ExecutionPlan {
 public:
  CountedFilter(q::ExecutionPlanRef inner, bool fails) : inner_(std::move(inner)), fails_(fails) {}
  std::string display_line(q::DisplayFormat) const override { return "CountedFilter"; }
  std::string_view name() const override { return "CountedFilter"; }
  const q::PlanProperties& properties() const override { return inner_->properties(); }
  std::vector<q::ExecutionPlanRef> children() const override { return {}; }
  q::QResult<q::ExecutionPlanRef> with_new_children(std::vector<q::ExecutionPlanRef>) const override {
    return pv::Err(q::QueryError::internal("not rebuilt"));
  }
  q::QResult<q::SendableRecordBatchStream> execute(size_t partition, q::TaskContextRef context) const override {
    executions.fetch_add(1);
    if (fails_) return pv::Err(q::QueryError::execution("the filter cannot run"));
    return inner_->execute(partition, std::move(context));
  }
  mutable std::atomic<int> executions{0};

 private:
  q::ExecutionPlanRef inner_;
  bool fails_;
};

// Every delta the input names gets a prefilter of its own, also one with no
// partition listed: the filter plan is executed once for each, and a delta
// whose filter cannot run gives that failure in its place. An input without
// rows builds no prefilter.
TEST_F(ScanIndexAnnTest, EachDeltaRunsTheFilterPlanForItsOwnPrefilter) {
  auto uuid = vexil_table::format::uuid_to_string(entries_.front().uuid);
  std::vector<uint64_t> even;
  for (const auto& [rid, id] : ids_by_rowid(ds_))
    if (id % 2 == 0) even.push_back(rid);
  auto ids_schema = col::Schema::make({vexil_core::row_id_field()});
  auto even_batch = col::RecordBatch::try_new(ids_schema, {col::UInt64Array::from_values(even)}).value();
  auto memory = q::MemoryExec::try_new({{even_batch}}, ids_schema);
  ASSERT_TRUE(memory.has_value()) << memory.error().display();
  struct Case {
    const char* name;
    std::vector<std::string> uuids;
    std::vector<int32_t> offsets;
    std::vector<uint32_t> partitions;
    bool filter_fails;
    int executions;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"two deltas, one without partitions", {uuid, uuid}, {0, 0, 4}, {0, 1, 2, 3}, false, 2,
       {"even", "even", "even", "even"}},
      {"a filter that cannot run", {uuid, uuid}, {0, 1, 2}, {0, 1}, true, 2, {"filter failed", "filter failed"}},
      {"no delta", {}, {0}, {}, false, 0, {}},
  };
  auto ids = ids_by_rowid(ds_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t rows = 0;
    auto batch = partition_lists(c.uuids, c.offsets, c.partitions);
    ASSERT_TRUE(batch.has_value()) << batch.error().display();
    auto filter = std::make_shared<const CountedFilter>(memory.value(), c.filter_fails);
    auto sub = std::make_shared<const ex::knn::ANNIvfSubIndexExec>(q::OneShotExec::from_batch(batch.value()), src_,
                                                                   entries_, query_of(12, 5, 4),
                                                                   ex::PrefilterPlanSource::filtered_row_ids(filter));
    auto stream = sub->execute(0, q::TaskContext::from_session(q::SessionContext()));
    ASSERT_TRUE(stream.has_value());
    std::vector<std::string> got;
    while (auto next = block_on(stream.value()->next())) {
      if (!next->has_value()) {
        got.push_back(next->error().message() == "the filter cannot run" ? "filter failed" : next->error().message());
        continue;
      }
      const auto found = result_ids(next->value(), ids);
      const bool all_even = std::all_of(found.begin(), found.end(), [](int64_t id) { return id % 2 == 0; });
      got.push_back(all_even ? "even" : "odd too");
      rows += found.size();
    }
    EXPECT_EQ(got, c.want);
    // Rows were found, every one of them allowed by the filter.
    if (!c.want.empty() && c.want.front() == "even") EXPECT_GT(rows, 0u);
    EXPECT_EQ(filter->executions.load(), c.executions);
  }
}

// The search plan is the sub-index node over the partition node: one batch
// per probed partition, each with at most k rows, neither merged nor cut;
// the caller keeps the nearest.
TEST_F(ScanIndexAnnTest, SearchPlanHandsOutEveryProbedPartition) {
  auto plan = ex::knn::new_ann_ivf_search_plan(src_, entries_, query_of(12, 3, 4), ex::PrefilterPlanSource::none());
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  EXPECT_EQ(plan.value()->name(), "ANNSubIndexExec");
  ASSERT_EQ(plan.value()->children().size(), 1u);
  EXPECT_EQ(plan.value()->children().front()->name(), "ANNIVFPartitionExec");
  auto out = block_on(q::collect(plan.value()->execute(0, q::TaskContext::from_session(q::SessionContext())).value()));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  ASSERT_EQ(out.value().size(), 4u);
  // The nearest partition holds the query's own row and its neighbours.
  EXPECT_EQ(out.value().front().num_rows(), 3);
  for (const auto& b : out.value()) EXPECT_LE(b.num_rows(), 3);
}

}  // namespace
}  // namespace vexil::index::vector::testing
