// Compaction of datasets with vector indexes: a FLAT-storage IVF index
// follows its rows into the rewritten fragments under a new id and answers
// the same nearest rows; IVF_PQ indexes of both layouts answer every live
// row at the same distance after the rewrite; an HNSW index, which cannot
// follow, makes the compaction fail with nothing published.
#include <functional>
#include <set>

#include "../../testing/span_recorder/span_recorder.h"
#include "compact_crash_child.h"
#include "pv/base/random.h"
#include "pv/tracing/tracing.h"
#include "vector_index_fixture.h"
#include "vexil/dataset/commit.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/optimize/optimize.h"
#include "vexil/index/dataset_prefilter.h"
#include "vexil/index/vector/build.h"
#include "vexil/index/vector/ivf/v1/adapter.h"
#include "vexil/index/vector/ivf/v1/hnsw_optimize.h"
#include "vexil/index/vector/open.h"
#include "vexil/index/vector/pq/index.h"

namespace vexil::index::vector::testing {
namespace {

using vexil::dataset::write::WriteMode;
namespace vp = ::vexil::index;
namespace optimize = vexil::dataset::optimize;

constexpr int32_t kDim = 8;
constexpr size_t kRows = 600;
constexpr uint64_t kPartitions = 4;

// id -> distance of every row a search returns.
using Answer = std::map<int64_t, float>;

class CompactVectorIndex : public VectorDatasetTest {
 protected:
  void SetUp() override {
    VectorDatasetTest::SetUp();
    install_vector_index_builder();
    values_ = clustered(kRows, kDim, 4, 7);
  }

  const IndexMetadata& only_entry(const vexil::dataset::Dataset& ds, const std::string& name) {
    auto entries = block_on(vp::load_indices_by_name(ds, name));
    EXPECT_TRUE(entries) << entries.error().display();
    EXPECT_EQ(entries->size(), 1u);
    entry_ = entries->front();
    return entry_;
  }

  // The ids of the k nearest rows to row `row`'s vector, through the index
  // with every partition probed, so the answer is exact. With
  // `refuse_deleted` the version's deleted rows are filtered out; without,
  // the index's own rows are all there is.
  std::vector<int64_t> nearest(const vexil::dataset::Dataset& ds, const IndexMetadata& entry, size_t row, size_t k,
                               bool refuse_deleted) {
    auto index = block_on(open_ivf_v2_index(ds, "vec", vexil_table::format::uuid_to_string(entry.uuid)));
    EXPECT_TRUE(index) << index.error().display();
    if (!index) return {};
    ivf::v2::VectorQuery q;
    q.key = col::Float32Array::from_values(
        std::vector<float>(values_.begin() + row * kDim, values_.begin() + (row + 1) * kDim));
    q.k = k;
    q.nprobes = kPartitions;
    std::shared_ptr<vexil_index::prefilter::RowPrefilter> filter;
    if (refuse_deleted)
      filter = vp::DatasetPrefilter::create(ds, {entry}, nullptr);
    else
      filter = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
    auto found = block_on(index.value()->search(q, filter));
    EXPECT_TRUE(found) << found.error().display();
    if (!found) return {};
    auto ids = result_ids(*found, ids_by_rowid(ds));
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Every row the index returns for row `row`'s vector, all partitions
  // probed; the version's deleted rows filtered out with `refuse_deleted`.
  Answer answer(const vexil::dataset::Dataset& ds, const IndexMetadata& entry, size_t row, bool refuse_deleted) {
    Answer out;
    auto index = block_on(open_vector_index(ds, "vec", vexil_table::format::uuid_to_string(entry.uuid)));
    EXPECT_TRUE(index) << index.error().display();
    if (!index) return out;
    vexil_index::vector::VectorQuery q;
    q.key = col::Float32Array::from_values(
        std::vector<float>(values_.begin() + row * kDim, values_.begin() + (row + 1) * kDim));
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
    const auto ids = result_ids(*found, ids_by_rowid(ds));
    auto d = std::dynamic_pointer_cast<const col::Float32Array>(found->column_by_name("_distance"));
    EXPECT_TRUE(d);
    for (size_t i = 0; d && i < ids.size(); ++i)
      EXPECT_TRUE(out.emplace(ids[i], d->value(int64_t(i))).second) << "row " << ids[i] << " returned twice";
    return out;
  }

  std::vector<float> values_;
  IndexMetadata entry_;
};

TEST_F(CompactVectorIndex, FlatIndexFollowsItsRowsAndAnswersTheSameNearestRows) {
  auto ds = write(f32_rows(0, values_, kDim), WriteMode::Create, 100);  // six fragments
  auto created = block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "v",
                                           vp::vector::ivf_flat_params(kPartitions, DistanceType::L2), false));
  ASSERT_TRUE(created) << created.error().display();
  auto del = block_on(vexil::dataset::delete_rows(ds, "id % 5 = 2"));
  ASSERT_TRUE(del) << del.error().display();
  ds = reopen();
  const IndexMetadata before_entry = only_entry(ds, "v");

  // Brute force over the live rows is the reference: the index never names
  // a deleted row, before or after.
  std::set<int64_t> live;
  for (const auto& [rowid, id] : ids_by_rowid(ds)) live.insert(id);
  ASSERT_EQ(live.size(), kRows - kRows / 5);
  const std::vector<size_t> probes = {0, 13, 222, 451, 599};
  constexpr size_t k = 10;
  std::vector<std::vector<int64_t>> before;
  for (size_t row : probes) {
    before.push_back(nearest(ds, before_entry, row, k, true));
    auto truth = brute_force(values_, kDim, &values_[row * kDim], k, DistanceType::L2, &live);
    std::sort(truth.begin(), truth.end());
    EXPECT_EQ(before.back(), truth) << "row " << row;
  }

  optimize::CompactionConfig config;
  config.fragment_row_target = 10000;
  auto stats = block_on(optimize::compact_dataset(ds, config, std::nullopt));
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->fragments_dropped, 6u);
  EXPECT_EQ(stats->fragments_written, 1u);

  auto fresh = reopen();
  ASSERT_EQ(fresh.fragments().size(), 1u);
  const IndexMetadata after_entry = only_entry(fresh, "v");
  EXPECT_NE(after_entry.uuid, before_entry.uuid);
  ASSERT_TRUE(after_entry.fragment_bitmap);
  EXPECT_EQ(after_entry.fragment_bitmap->cardinality(), 1u);
  EXPECT_TRUE(after_entry.fragment_bitmap->contains(uint32_t(fresh.fragments()[0].id)));
  // The new index's files lie under the new id; the old ones are untouched.
  const auto indices = std::filesystem::path(uri()) / "_indices";
  EXPECT_TRUE(std::filesystem::exists(indices / vexil_table::format::uuid_to_string(after_entry.uuid) / "index.idx"));
  EXPECT_TRUE(std::filesystem::exists(indices / vexil_table::format::uuid_to_string(before_entry.uuid) / "index.idx"));

  auto index = block_on(open_ivf_v2_index(fresh, "vec", vexil_table::format::uuid_to_string(after_entry.uuid)));
  ASSERT_TRUE(index) << index.error().display();
  EXPECT_EQ((*index)->index_type(), "IVF_FLAT");
  for (size_t i = 0; i < probes.size(); ++i)
    EXPECT_EQ(nearest(fresh, after_entry, probes[i], k, false), before[i]) << "row " << probes[i];
  // The rewritten index holds exactly the live rows, under their new ids:
  // unfiltered, a search for all rows returns each live id once and no
  // deleted or vanished row (those would read as -1).
  auto all = nearest(fresh, after_entry, 0, kRows, false);
  EXPECT_EQ(std::set<int64_t>(all.begin(), all.end()), live);
  EXPECT_EQ(all.size(), live.size());
}

// The rewrite of an index after compaction runs in its span: the merge of
// the rewritten partitions logs inside "remap_vector_index".
TEST_F(CompactVectorIndex, IndexRewriteLogsInsideItsSpan) {
  auto ds = write(f32_rows(0, values_, kDim), WriteMode::Create, 100);
  auto created = block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "v",
                                           vp::vector::ivf_flat_params(kPartitions, DistanceType::L2), false));
  ASSERT_TRUE(created) << created.error().display();
  optimize::CompactionConfig config;
  config.fragment_row_target = 10000;
  std::vector<pv::tracing::CapturedEvent> merged;
  {
    pv::tracing::ScopedCapture cap(pv::tracing::Level::debug);
    auto stats = block_on(optimize::compact_dataset(ds, config, std::nullopt));
    ASSERT_TRUE(stats) << stats.error().display();
    for (const auto& e : cap->find("vexil::index::vector::builder", pv::tracing::Level::info))
      if (e.message.rfind("merging partition", 0) == 0) merged.push_back(e);
  }
  ASSERT_EQ(merged.size(), kPartitions);
  for (const auto& e : merged)
    EXPECT_NE(std::find(e.spans.begin(), e.spans.end(), "remap_vector_index"), e.spans.end()) << e.message;
}

struct Kind {
  std::string name;
  VectorIndexParams params;
  std::string index_type;
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class CompactEveryVectorKind : public CompactVectorIndex, public ::testing::WithParamInterface<Kind> {};

TEST_P(CompactEveryVectorKind, RewrittenIndexAnswersEveryLiveRowAtTheSameDistance) {
  const Kind& kind = GetParam();
  auto ds = write(f32_rows(0, values_, kDim), WriteMode::Create, 100);  // six fragments
  auto created = block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "v", kind.params, false));
  ASSERT_TRUE(created) << created.error().display();
  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, "id % 5 = 2")));
  ds = reopen();
  const IndexMetadata before_entry = only_entry(ds, "v");
  std::set<int64_t> live;
  for (const auto& [rowid, id] : ids_by_rowid(ds)) live.insert(id);
  const std::vector<size_t> probes = {0, 222, 451};
  std::vector<Answer> before;
  for (size_t row : probes) {
    before.push_back(answer(ds, before_entry, row, true));
    std::set<int64_t> got;
    for (const auto& [id, d] : before.back()) got.insert(id);
    EXPECT_EQ(got, live) << "row " << row;
  }

  optimize::CompactionConfig config;
  config.fragment_row_target = 10000;
  // Compacted on a fresh handle, whose index is not cached yet: what the
  // remap opens and reads is made inside its span.
  auto spans = std::make_shared<pvtest::SpanParents>();
  std::optional<vexil_core::Result<optimize::CompactionStats>> compacted;
  {
    pv::tracing::ScopedCapture capture(pv::tracing::Level::debug);
    pv::tracing::ScopedSubscriber listening(spans);
    auto unopened = reopen();
    compacted = block_on(optimize::compact_dataset(unopened, config, std::nullopt));
  }
  auto& stats = *compacted;
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->fragments_dropped, 6u);
  EXPECT_EQ(stats->fragments_written, 1u);
  auto fresh = reopen();
  ASSERT_EQ(fresh.fragments().size(), 1u);
  const IndexMetadata after_entry = only_entry(fresh, "v");
  EXPECT_NE(after_entry.uuid, before_entry.uuid);
  ASSERT_EQ(spans->parents_of("vexil::index::vector remap_vector_index").size(), 1u);
  // The single file's stages are opened inside the remap's span (a
  // two-file index is opened without spans of its own).
  if (kind.name == "single_file_pq") {
    EXPECT_EQ(spans->parents_of("vexil::index::vector open_vector_index"),
              std::vector<std::string>{"vexil::index::vector remap_vector_index"});
  }

  ASSERT_TRUE(after_entry.fragment_bitmap);
  EXPECT_TRUE(after_entry.fragment_bitmap->contains(uint32_t(fresh.fragments()[0].id)));
  auto index = block_on(open_vector_index(fresh, "vec", vexil_table::format::uuid_to_string(after_entry.uuid)));
  ASSERT_TRUE(index) << index.error().display();
  EXPECT_EQ(vexil_index::scalar::index_type_display_name((*index)->index_type()), kind.index_type);
  // Unfiltered: the rewritten index holds exactly the live rows.
  for (size_t i = 0; i < probes.size(); ++i)
    EXPECT_EQ(answer(fresh, after_entry, probes[i], false), before[i]) << "row " << probes[i];
}

VectorIndexParams v2_pq() {
  auto p = vp::vector::ivf_pq_params(kPartitions, 8, 4, DistanceType::L2, 50);
  p.version = vp::IndexLayoutVersion::V3;
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CompactEveryVectorKind,
    ::testing::Values(Kind{"flat", vp::vector::ivf_flat_params(kPartitions, DistanceType::L2), "IVF_FLAT"},
                      Kind{"pq", v2_pq(), "IVF_PQ"},
                      Kind{"single_file_pq", vp::vector::ivf_pq_params(kPartitions, 8, 4, DistanceType::L2, 50),
                           "IVF_PQ"}),
    [](const ::testing::TestParamInfo<Kind>& i) { return i.param.name; });

// An old writer's entry (of its single-file layout) carries neither
// details nor a fragment set: the next commit opens the index to learn which
// fragments it holds, and a compaction opens it to learn its kind and
// rewrites it.
TEST_F(CompactVectorIndex, AnOldWritersEntryIsOpenedForItsCoverageAndItsKind) {
  auto ds = write(f32_rows(0, values_, kDim), WriteMode::Create, 100);  // six fragments
  std::vector<uint32_t> built_over;
  for (const auto& f : ds.fragments()) built_over.push_back(uint32_t(f.id));
  ASSERT_TRUE(block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "v",
                                        vp::vector::ivf_pq_params(kPartitions, 8, 4, DistanceType::L2, 50), false)));
  vexil::dataset::testing::rewrite_as_old_writer(ds, [](std::vector<IndexMetadata>& list) {
    ASSERT_EQ(list.size(), 1u);
    list[0].index_details.reset();
    list[0].fragment_bitmap.reset();
  });

  const std::vector<float> extra = clustered(50, kDim, 4, 11);
  write(f32_rows(int64_t(kRows), extra, kDim), WriteMode::Append, 100);
  auto appended = reopen();
  ASSERT_EQ(appended.fragments().size(), 7u);
  const IndexMetadata entry = only_entry(appended, "v");
  ASSERT_TRUE(entry.fragment_bitmap);
  std::vector<uint32_t> covered(entry.fragment_bitmap->begin(), entry.fragment_bitmap->end());
  EXPECT_EQ(covered, built_over);

  optimize::CompactionConfig config;
  config.fragment_row_target = 10000;
  auto stats = block_on(optimize::compact_dataset(appended, config, std::nullopt));
  ASSERT_TRUE(stats) << stats.error().display();
  auto fresh = reopen();
  // The rows the index covers are compacted apart from the appended ones.
  ASSERT_EQ(fresh.fragments().size(), 2u);
  const IndexMetadata after_entry = only_entry(fresh, "v");
  EXPECT_NE(after_entry.uuid, entry.uuid);
  // The rewritten index holds the rows it was built over, under their new
  // row ids, and not the appended ones.
  std::set<int64_t> got;
  for (const auto& [id, d] : answer(fresh, after_entry, 0, false)) got.insert(id);
  std::set<int64_t> expected;
  for (int64_t i = 0; i < int64_t(kRows); ++i) expected.insert(i);
  EXPECT_EQ(got, expected);
}

// The graph index of either layout cannot follow its rows: the compaction
// fails with its refusal and publishes nothing. The reservations of the
// rewrite tasks are versions of their own; they change no fragment.
TEST_F(CompactVectorIndex, GraphIndexRefusesAndTheCompactionPublishesNothing) {
  struct Case {
    std::string name;
    bool single_file;
    std::string message;
  };
  for (const Case& c : {Case{"two-file IVF_HNSW_SQ", false, "Remapping is not supported for index type IVF_HNSW_SQ"},
                        Case{"first-format IVF_HNSW_PQ", true, "Remapping HNSW in this way not supported"}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(uri());
    auto ds = write(f32_rows(0, std::vector<float>(values_.begin(), values_.begin() + 400 * kDim), kDim),
                    WriteMode::Create, 100);  // four fragments under the index
    if (c.single_file) {
      // The first-format graph files, over the model of a single-file
      // IVF_PQ index whose entry they take.
      ASSERT_TRUE(block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "pq",
                                            vp::vector::ivf_pq_params(kPartitions, 8, 4, DistanceType::L2, 50),
                                            false)));
      ds = reopen();
      const IndexMetadata pq_entry = only_entry(ds, "pq");
      auto opened = block_on(open_vector_index(ds, "vec", vexil_table::format::uuid_to_string(pq_entry.uuid)));
      ASSERT_TRUE(opened) << opened.error().display();
      auto single = ivf::v1::as_ivf_v1(opened.value());
      ASSERT_NE(single, nullptr);
      ivf::v1::IvfHnswModel model;
      model.centroids = single->ivf_model().centroids;
      model.quantizer =
          ::vexil_index::vector::Quantizer(std::dynamic_pointer_cast<const pq::PQIndex>(single->sub_index())->quantizer());
      model.params = ::vexil_index::vector::HnswBuildParams{7, 16, 100, 2};
      auto assigned = block_on(ivf::v1::assign_fragment_rows(ds, "vec", model, ds.fragments()));
      ASSERT_TRUE(assigned) << assigned.error().display();
      IndexMetadata graph = pq_entry;
      pv::os_random_bytes(graph.uuid);
      graph.uuid[6] = uint8_t((graph.uuid[6] & 0x0F) | 0x40);
      graph.uuid[8] = uint8_t((graph.uuid[8] & 0x3F) | 0x80);
      graph.name = "h";
      ASSERT_TRUE(block_on(ivf::v1::write_ivf_hnsw_index(ds, "vec", vexil_table::format::uuid_to_string(graph.uuid),
                                                         model, assigned.value())));
      auto target = std::make_shared<const vexil::dataset::Dataset>(ds);
      auto tx = vexil::dataset::new_transaction(
          ds.version(), vexil::dataset::Operation{vexil::dataset::op::CreateIndex{{graph}, {pq_entry}}});
      auto committed = block_on(vexil::dataset::CommitRequest(target).commit(std::move(tx)));
      ASSERT_TRUE(committed) << committed.error().display();
    } else {
      IvfBuildParams ivf;
      ivf.num_partitions = kPartitions;
      HnswBuildParams hnsw;
      hnsw.m = 8;
      hnsw.ef_construction = 40;
      ASSERT_TRUE(block_on(vp::create_index(
          ds, {"vec"}, IndexType::Vector, "h",
          vp::vector::ivf_hnsw_sq_params(DistanceType::L2, ivf, hnsw, SQBuildParams{}), false)));
    }
    ds = write(f32_rows(400, std::vector<float>(values_.begin() + 400 * kDim, values_.end()), kDim), WriteMode::Append,
               50);  // four small fragments outside it
    const IndexMetadata before_entry = only_entry(ds, "h");
    ASSERT_EQ(ds.fragments().size(), 8u);
    const auto before_fragments = ds.fragments();
    const uint64_t before_version = ds.version();
    std::set<std::string> index_dirs;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(uri()) / "_indices"))
      index_dirs.insert(e.path().filename().string());

    optimize::CompactionConfig config;
    config.fragment_row_target = 10000;
    auto stats = block_on(optimize::compact_dataset(ds, config, std::nullopt));
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().kind(), vexil_core::ErrorKind::Index);
    EXPECT_EQ(stats.error().message(), c.message);
    EXPECT_EQ(ds.version(), before_version);

    // The covered and the uncovered fragments made one task each, and
    // each reserved its ids; the latest version is the last reservation.
    auto fresh = reopen();
    EXPECT_EQ(fresh.version(), before_version + 2);
    ASSERT_EQ(fresh.fragments().size(), before_fragments.size());
    for (size_t i = 0; i < before_fragments.size(); ++i) {
      EXPECT_EQ(fresh.fragments()[i].id, before_fragments[i].id);
      ASSERT_EQ(fresh.fragments()[i].files.size(), before_fragments[i].files.size());
      for (size_t f = 0; f < before_fragments[i].files.size(); ++f)
        EXPECT_EQ(fresh.fragments()[i].files[f].path, before_fragments[i].files[f].path);
    }
    const IndexMetadata after_entry = only_entry(fresh, "h");
    EXPECT_EQ(after_entry.uuid, before_entry.uuid);
    EXPECT_EQ(*after_entry.fragment_bitmap, *before_entry.fragment_bitmap);
    EXPECT_EQ(ids_by_rowid(fresh).size(), kRows);
    // Nothing was written under a new id for the graph index.
    std::set<std::string> after_dirs;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(uri()) / "_indices"))
      after_dirs.insert(e.path().filename().string());
    EXPECT_EQ(after_dirs, index_dirs);
  }
}

// Compaction killed while the index is rewritten or the rewrite is
// published: the dataset opens at a version whose index answers the
// nearest live rows exactly, and a rerun leaves one fragment and an index
// answering the same.
TEST_F(CompactVectorIndex, KilledCompactionLeavesAnIndexThatAnswersTheLiveRows) {
  struct Point {
    std::string what;
    std::string part;
    int64_t at;
  };
  for (const Point& p : {Point{"at the remapped index", "/_indices/", 1},
                         Point{"between the staged and the published manifest", "/_versions/", 2}}) {
    SCOPED_TRACE(p.what);
    std::filesystem::remove_all(uri());
    auto ds = write(f32_rows(0, values_, kDim), WriteMode::Create, 150);
    auto created = block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "v",
                                             vp::vector::ivf_flat_params(kPartitions, DistanceType::L2), false));
    ASSERT_TRUE(created) << created.error().display();
    ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, "id % 4 = 1")));
    std::set<int64_t> live;
    for (const auto& [rowid, id] : ids_by_rowid(reopen())) live.insert(id);

    optimize::run_crash_child(uri(), "compact", p.part, p.at, p.what);
    if (HasFatalFailure()) return;
    auto check = [&](const vexil::dataset::Dataset& d) {
      const IndexMetadata entry = only_entry(d, "v");
      for (size_t row : {3u, 300u, 598u}) {
        auto truth = brute_force(values_, kDim, &values_[row * kDim], 8, DistanceType::L2, &live);
        std::sort(truth.begin(), truth.end());
        EXPECT_EQ(nearest(d, entry, row, 8, true), truth) << "row " << row;
      }
    };
    check(reopen());
    optimize::CompactionConfig config;
    config.fragment_row_target = 10000;
    auto after = reopen();
    auto stats = block_on(optimize::compact_dataset(after, config, std::nullopt));
    ASSERT_TRUE(stats) << stats.error().display();
    auto fresh = reopen();
    EXPECT_EQ(fresh.fragments().size(), 1u);
    check(fresh);
  }
}

// Rows `first`.. with the vectors of `values_` from row `first` on; the
// rows whose id `nulls` names hold a null vector.
col::RecordBatch rows_with_nulls(const std::vector<float>& values, int64_t first, int64_t n,
                                 const std::function<bool(int64_t)>& nulls) {
  std::vector<int64_t> ids(n);
  col::BooleanBufferBuilder valid{size_t(n)};
  for (int64_t i = 0; i < n; ++i) {
    ids[i] = first + i;
    valid.append(!nulls(first + i));
  }
  auto item = col::Field::make("item", col::DataType::float32(), true);
  auto flat = col::Float32Array::from_values(
      std::vector<float>(values.begin() + first * kDim, values.begin() + (first + n) * kDim));
  auto vec = col::FixedSizeListArray::try_new(item, kDim, flat, col::NullBuffer(valid.finish())).value();
  return col::RecordBatch::try_new(vector_schema(col::DataType::float32(), kDim),
                                   {col::Int64Array::from_values(ids), vec})
      .value();
}

// Deleting every row an IVF index holds, while its fragments keep rows
// with null vectors, leaves the index nothing to rewrite: the compaction
// still succeeds and leaves those fragments unindexed, and searches answer
// as brute force over the live vectors, before and after. A single-file
// IVF_PQ index writes its copy all the same: the rewritten fragment, which
// holds no vector, is covered by an index of no rows, and searches answer
// the same.
TEST_F(CompactVectorIndex, AnIndexWhoseRowsAreAllDeletedLeavesTheRewrittenFragmentsUnindexed) {
  struct Case {
    std::string name;
    bool rows_stay;
    VectorIndexParams params;
    // Rows under the index (half of them with vectors), and as many after.
    int64_t n;
    // The layout writes its copy even when no row is left: the rewritten
    // fragment, which holds no vector, is then covered by an empty index
    // under a new id.
    bool empty_copy;
    // Its answers from the rows it holds are approximate.
    bool approximate;
  };
  const auto flat = vp::vector::ivf_flat_params(kPartitions, DistanceType::L2);
  // The single-file layout writes its index as one file of its own, its
  // codes trained on at least 256 vectors. It answers the rows it holds
  // approximately: only the answers from unindexed rows, before the index
  // takes the later fragments, are compared with brute force.
  const auto single_file_pq = vp::vector::ivf_pq_params(kPartitions, 8, 4, DistanceType::L2, 50);
  for (const Case& c : {Case{"every indexed row deleted", false, flat, 200, false, false},
                        Case{"some indexed rows kept", true, flat, 200, false, false},
                        Case{"every row of a single-file IVF_PQ index deleted", false, single_file_pq, 600, true,
                             true}}) {
    SCOPED_TRACE(c.name);
    const int64_t n = c.n;
    const auto values = clustered(size_t(2 * n), kDim, 4, 7);
    const std::string deleted = fmt::format("id < {} AND id % {} = 0", n, c.rows_stay ? 4 : 2);
    std::filesystem::remove_all(uri());
    // Two fragments under the index, the odd ids with null vectors; then
    // two fragments the index never covered.
    auto ds = write(rows_with_nulls(values, 0, n, [](int64_t id) { return id % 2 == 1; }), WriteMode::Create, n / 2);
    auto created = block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "v", c.params, false));
    ASSERT_TRUE(created) << created.error().display();
    write(rows_with_nulls(values, n, n, [](int64_t) { return false; }), WriteMode::Append, n / 2);
    ds = reopen();
    ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, deleted)));
    const IndexMetadata before_entry = only_entry(reopen(), "v");

    // The k nearest live rows of three rows' vectors; compared with brute
    // force unless the index holds vectors it answers approximately.
    auto check = [&](const vexil::dataset::Dataset& d, const char* when, bool compared) {
      SCOPED_TRACE(when);
      std::set<int64_t> live;
      for (const auto& [rowid, id] : ids_by_rowid(d))
        if (id >= n || id % 2 == 0) live.insert(id);
      for (size_t row : {size_t(0), size_t(n + 2), size_t(2 * n - 1)}) {
        auto s = vexil::dataset::scanner::scan(d);
        ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
        auto key = col::Float32Array::from_values(
            std::vector<float>(values.begin() + row * kDim, values.begin() + (row + 1) * kDim));
        ASSERT_TRUE(s.set_nearest("vec", key, 10).has_value());
        ASSERT_TRUE(s.nprobes(kPartitions).has_value());
        auto b = block_on(s.try_into_batches());
        ASSERT_TRUE(b.has_value()) << b.error().display();
        EXPECT_EQ(id_column_of(b.value()).size(), 10u) << "row " << row;
        if (!compared) continue;
        EXPECT_EQ(id_column_of(b.value()),
                  brute_force(values, kDim, &values[row * kDim], 10, DistanceType::L2, &live))
            << "row " << row;
      }
    };
    check(reopen(), "before the compaction", true);

    optimize::CompactionConfig config;
    config.fragment_row_target = 10000;
    auto compacting = reopen();
    auto stats = block_on(optimize::compact_dataset(compacting, config, std::nullopt));
    ASSERT_TRUE(stats) << stats.error().display();
    EXPECT_EQ(stats->fragments_dropped, 4u);
    EXPECT_EQ(stats->fragments_written, 2u);
    auto fresh = reopen();
    ASSERT_EQ(fresh.fragments().size(), 2u);
    const IndexMetadata after_entry = only_entry(fresh, "v");
    ASSERT_TRUE(after_entry.fragment_bitmap);
    // The fragment that took the first two's rows is covered only when the
    // index kept rows of them, or writes its copy all the same, under a new id.
    std::map<int64_t, uint32_t> fragment_of;
    for (const auto& [rowid, id] : ids_by_rowid(fresh)) fragment_of[id] = uint32_t(rowid >> 32);
    EXPECT_NE(fragment_of.at(1), fragment_of.at(n + 100));
    EXPECT_EQ(after_entry.fragment_bitmap->contains(fragment_of.at(1)), c.rows_stay || c.empty_copy);
    EXPECT_FALSE(after_entry.fragment_bitmap->contains(fragment_of.at(n + 100)));
    EXPECT_EQ(after_entry.uuid != before_entry.uuid, c.rows_stay || c.empty_copy);
    check(fresh, "after the compaction", !(c.rows_stay && c.approximate));
    // Bringing the index up to the unindexed fragments, and a later
    // compaction, succeed and answer the same.
    ASSERT_TRUE(block_on(vp::optimize_indices(fresh, vp::OptimizeOptions{})));
    check(reopen(), "after the index took the unindexed fragments", !c.approximate);
    auto again = reopen();
    auto compacted = block_on(optimize::compact_dataset(again, config, std::nullopt));
    ASSERT_TRUE(compacted) << compacted.error().display();
    check(reopen(), "after a second compaction", !c.approximate);
  }
}

}  // namespace
}  // namespace vexil::index::vector::testing
