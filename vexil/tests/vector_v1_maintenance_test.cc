// Single-file IVF_PQ indexes (the table's default vector index) on the
// roads users meet them: the scanner's nearest-neighbour plan, index
// management's optimize after appends, and compaction, which rewrites the
// index under a new id.
#include <set>

#include "vector_index_fixture.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/optimize/optimize.h"
#include "vexil/index/dataset_prefilter.h"
#include "vexil/index/vector/ivf/v1/adapter.h"
#include "vexil/index/vector/open.h"

namespace vexil::index::vector::testing {
namespace {

using vexil::dataset::write::WriteMode;
namespace vp = ::vexil::index;
namespace v1 = ::vexil::index::vector::ivf::v1;
namespace optimize = vexil::dataset::optimize;

constexpr int32_t kDim = 8;
constexpr size_t kRows = 600;
constexpr uint64_t kPartitions = 4;

class VectorV1Maintenance : public VectorDatasetTest {
 protected:
  void SetUp() override {
    VectorDatasetTest::SetUp();
    values_ = clustered(kRows + 300, kDim, 4, 5);
  }

  std::vector<float> rows(size_t from, size_t to) const {
    return std::vector<float>(values_.begin() + long(from * kDim), values_.begin() + long(to * kDim));
  }

  vexil::dataset::Dataset create_with_index(size_t n, uint64_t per_file) {
    auto ds = write(f32_rows(0, rows(0, n), kDim), WriteMode::Create, per_file);
    auto params = vp::vector::ivf_pq_params(kPartitions, 8, 4, DistanceType::L2, 50);
    EXPECT_EQ(params.version, vp::IndexLayoutVersion::Legacy);
    auto created = block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "v", params, false));
    EXPECT_TRUE(created) << created.error().display();
    return reopen();
  }

  std::vector<IndexMetadata> entries(const vexil::dataset::Dataset& ds) {
    auto e = block_on(vp::load_indices_by_name(ds, "v"));
    EXPECT_TRUE(e) << e.error().display();
    return e ? e.value() : std::vector<IndexMetadata>{};
  }

  // Every row id an entry's index holds, over all its partitions.
  std::vector<uint64_t> indexed_rows(const vexil::dataset::Dataset& ds, const IndexMetadata& entry) {
    auto opened = block_on(open_vector_index(ds, "vec", vexil_table::format::uuid_to_string(entry.uuid)));
    EXPECT_TRUE(opened) << opened.error().display();
    auto index = opened ? v1::as_ivf_v1(opened.value()) : nullptr;
    EXPECT_NE(index, nullptr) << "not a single-file index";
    std::vector<uint64_t> out;
    for (uint64_t p = 0; index && p < index->num_partitions(); ++p) {
      auto part = block_on(index->load_partition(p, false));
      EXPECT_TRUE(part) << part.error().display();
      auto pq = part ? std::dynamic_pointer_cast<const pq::PQIndex>(part.value()) : nullptr;
      if (pq) out.insert(out.end(), pq->row_ids().begin(), pq->row_ids().end());
    }
    return out;
  }

  // The scanner's answer (ids) for row `row`'s vector.
  std::vector<int64_t> scan_nearest(const vexil::dataset::Dataset& ds, size_t row, uint32_t refine, bool fast) {
    auto s = vexil::dataset::scanner::scan(ds);
    EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
    auto key = col::Float32Array::from_values(rows(row, row + 1));
    EXPECT_TRUE(s.set_nearest("vec", key, 10).has_value());
    EXPECT_TRUE(s.nprobes(kPartitions).has_value());
    EXPECT_TRUE(s.refine(refine).has_value());
    s.fast_search(fast);
    auto plan = block_on(s.explain_plan(false));
    EXPECT_TRUE(plan.has_value()) << plan.error().display();
    if (plan) EXPECT_NE(plan.value().find("ANNSubIndex: name=v"), std::string::npos) << plan.value();
    auto b = block_on(s.try_into_batches());
    EXPECT_TRUE(b.has_value()) << b.error().display();
    std::vector<int64_t> got;
    for (const auto& x : b.value_or(std::vector<col::RecordBatch>{})) {
      auto id = std::dynamic_pointer_cast<const col::Int64Array>(x.column_by_name("id"));
      for (int64_t i = 0; i < x.num_rows(); ++i) got.push_back(id->value(i));
    }
    return got;
  }

  std::vector<float> values_;
};

TEST_F(VectorV1Maintenance, ScannerSearchesASingleFileIndexLikeExactSearch) {
  auto ds = create_with_index(kRows, 200);
  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, "id < 10")).has_value());
  ds = reopen();
  // The opener answers the common interface for this layout too.
  const auto list = entries(ds);
  ASSERT_EQ(list.size(), 1u);
  auto opened = block_on(open_vector_index(ds, "vec", vexil_table::format::uuid_to_string(list[0].uuid)));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened.value()->index_type(), IndexType::IvfPq);
  EXPECT_TRUE(opened.value()->check_can_remap());
  std::set<int64_t> live;
  for (int64_t i = 10; i < int64_t(kRows); ++i) live.insert(i);
  const auto all = rows(0, kRows);
  for (size_t row : {15, 222, 451}) {
    SCOPED_TRACE(row);
    const auto truth = brute_force(all, kDim, &all[row * kDim], 10, DistanceType::L2, &live);
    // Re-ranked on the exact vectors, every partition probed.
    EXPECT_EQ(scan_nearest(ds, row, 20, false), truth);
    EXPECT_EQ(scan_nearest(ds, row, 20, true), truth);
  }
  // Without re-ranking the codes decide; recall stays high.
  double recall = 0;
  for (size_t row : {15, 222, 451, 333, 512}) {
    auto got = scan_nearest(ds, row, 1, true);
    recall += overlap(got, brute_force(all, kDim, &all[row * kDim], 10, DistanceType::L2, &live));
  }
  EXPECT_GE(recall / 5, 0.6);
}

// The partitions of one call come back one result each, in the asked order,
// as search_in_partition gives each but for rows already beaten (deleted
// rows refused by the dataset's prefilter in both); a partition past the
// model keeps its error.
TEST_F(VectorV1Maintenance, PartitionsOfOneCallAnswerAsEachAlone) {
  auto ds = create_with_index(kRows, 200);
  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, "id < 50")).has_value());
  ds = reopen();
  const auto list = entries(ds);
  ASSERT_EQ(list.size(), 1u);
  auto opened = block_on(open_vector_index(ds, "vec", vexil_table::format::uuid_to_string(list[0].uuid)));
  ASSERT_TRUE(opened) << opened.error().display();
  vexil_index::vector::VectorQuery q;
  q.key = col::Float32Array::from_values(rows(20, 21));
  q.k = 7;
  auto prefilter = vp::DatasetPrefilter::create(ds, list, nullptr);
  auto found = block_on(opened.value()->search_partitions({3, 1, 9, 0}, q, prefilter));
  ASSERT_EQ(found.size(), 4u);
  ASSERT_FALSE(found[2]);
  EXPECT_NE(found[2].error().display().find("partition id 9 is out of range of 4 partitions"), std::string::npos);
  auto ids = ids_by_rowid(ds);
  std::vector<vexil_core::Result<col::RecordBatch>> alone;
  for (uint32_t p : {3u, 1u, 9u, 0u}) alone.push_back(block_on(opened.value()->search_in_partition(p, q, prefilter)));
  for (size_t i : {0u, 1u, 3u}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(found[i]) << found[i].error().display();
    for (int64_t id : result_ids(*found[i], ids)) EXPECT_GE(id, 50) << "a deleted row";
  }
  const auto [rows_found, rows_alone] = expect_partitions_answer_as_alone(found, alone, 7);
  EXPECT_GT(rows_found, 0u);
  EXPECT_GE(rows_alone, rows_found);
}

// Appends, then index management's optimize: the window decides which
// entries are taken over; every row is indexed exactly once, and the new
// entry covers every fragment of its group.
TEST_F(VectorV1Maintenance, OptimizeAfterAppendsIndexesEveryRowOnce) {
  struct Case {
    size_t merge;
    size_t entries_after;
  };
  // Three entries first (the index and two deltas), then one optimize.
  const Case cases[] = {{0, 4}, {1, 3}, {2, 2}, {10, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("merge " + std::to_string(c.merge));
    std::filesystem::remove_all(std::filesystem::path(uri()));
    auto ds = create_with_index(kRows, 300);
    for (size_t step = 0; step < 3; ++step) {
      const size_t from = kRows + step * 100;
      ds = write(f32_rows(int64_t(from), rows(from, from + 100), kDim), WriteMode::Append, 100);
      vp::OptimizeOptions options;
      options.num_indices_to_merge = step < 2 ? 0 : c.merge;
      auto done = block_on(vp::optimize_indices(ds, options));
      ASSERT_TRUE(done) << done.error().display();
    }
    const auto list = entries(ds);
    ASSERT_EQ(list.size(), c.entries_after);
    std::multiset<uint64_t> held;
    vexil_core::utils::mask::Bitmap covered;
    // The newest entry covers the fragments of the entries it kept as well;
    // the rows are still indexed once.
    for (const auto& e : list) {
      ASSERT_TRUE(e.fragment_bitmap);
      covered |= *e.fragment_bitmap;
      for (uint64_t id : indexed_rows(ds, e)) held.insert(id);
    }
    EXPECT_EQ(covered.cardinality(), ds.fragments().size());
    const std::set<uint64_t> distinct(held.begin(), held.end());
    EXPECT_EQ(held.size(), kRows + 300);
    EXPECT_EQ(distinct.size(), held.size());
    // Appended rows are found through the scanner's index road.
    const auto all = rows(0, kRows + 300);
    for (size_t row : {650, 880}) {
      const auto truth = brute_force(all, kDim, &all[row * kDim], 10, DistanceType::L2);
      EXPECT_EQ(scan_nearest(ds, row, 30, true), truth) << "row " << row;
    }
  }
}

// Compaction moves the rows under a single-file index: the index is
// rewritten under a new id and answers the same rows minus the deleted ones.
TEST_F(VectorV1Maintenance, CompactionRewritesTheIndexUnderANewId) {
  auto ds = create_with_index(kRows, 100);  // six fragments
  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, "id % 5 = 2")).has_value());
  ds = reopen();
  const IndexMetadata before = entries(ds).at(0);
  const auto all = rows(0, kRows);
  std::set<int64_t> live;
  for (int64_t i = 0; i < int64_t(kRows); ++i)
    if (i % 5 != 2) live.insert(i);
  const std::vector<size_t> probes = {0, 13, 222, 451, 599};
  std::vector<std::vector<int64_t>> answers;
  for (size_t row : probes) answers.push_back(scan_nearest(ds, row, 20, true));

  optimize::CompactionConfig config;
  config.fragment_row_target = 10000;
  auto stats = block_on(optimize::compact_dataset(ds, config, std::nullopt));
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->fragments_written, 1u);
  auto fresh = reopen();
  ASSERT_EQ(fresh.fragments().size(), 1u);
  const IndexMetadata after = entries(fresh).at(0);
  EXPECT_NE(after.uuid, before.uuid);
  ASSERT_TRUE(after.fragment_bitmap);
  EXPECT_TRUE(after.fragment_bitmap->contains(uint32_t(fresh.fragments()[0].id)));
  const auto indices = std::filesystem::path(uri()) / "_indices";
  EXPECT_TRUE(std::filesystem::exists(indices / vexil_table::format::uuid_to_string(after.uuid) / "index.idx"));

  // The rewritten index holds exactly the live rows, under their new ids.
  auto held = indexed_rows(fresh, after);
  auto by_rowid = ids_by_rowid(fresh);
  std::set<int64_t> ids;
  for (uint64_t r : held) {
    ASSERT_TRUE(by_rowid.count(r)) << "row id " << r << " is not in the compacted dataset";
    ids.insert(by_rowid.at(r));
  }
  EXPECT_EQ(ids, live);
  EXPECT_EQ(held.size(), live.size());
  for (size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(scan_nearest(fresh, probes[i], 20, true), answers[i]) << "row " << probes[i];
    EXPECT_EQ(answers[i], brute_force(all, kDim, &all[probes[i] * kDim], 10, DistanceType::L2, &live));
  }
}

}  // namespace
}  // namespace vexil::index::vector::testing
