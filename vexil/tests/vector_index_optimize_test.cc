// Optimize after appends and remap after row-id changes of second-
// generation indexes.
#include <filesystem>
#include <fstream>
#include <numeric>

#include "../../testing/fault_store/reads_after_open.h"
#include "vector_index_fixture.h"
#include "vexil/dataset/commit.h"
#include "vexil/dataset/delete.h"
#include "vexil/index/vector/build.h"
#include "vexil/index/vector/ivf/optimize.h"
#include "vexil/index/vector/ivf/v1/adapter.h"
#include "vexil/index/vector/ivf/v1/index.h"
#include "vexil/index/vector/open.h"
#include "vexil/index/vector/pq/index.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_index/vector/v3/shuffler.h"
#include "vexil_table/io/commit/rename.h"

namespace vexil::index::vector::testing {
namespace {

using vexil::dataset::write::WriteMode;
namespace vp = ::vexil::index;

// Row r of the pool is the eight floats from values_[r * kDim]; the slices below rely on this to
// pick a batch or a query vector.
constexpr int32_t kDim = 8;
// The tests index rows 0 to 599 first and append rows 600 to 799 later, so an index holding both
// has 800 rows. The id given to the second batch starts at kFirst, which keeps a row's id equal to
// its position in the pool.
constexpr size_t kFirst = 600, kMore = 200;

// Turns the index type name, as index_type() reports it, into build parameters. The
// three-partition count matters to the searches below: with nprobes 3 they visit every partition,
// so a missing neighbour cannot be blamed on an unprobed partition.
vp::VectorIndexParams params_of(const std::string& kind) {
  IvfBuildParams ivf;
  ivf.num_partitions = 3;
  HnswBuildParams hnsw;
  hnsw.m = 12;
  hnsw.ef_construction = 50;
  PQBuildParams pq;
  pq.num_sub_vectors = 4;
  if (kind == "IVF_FLAT") return vp::vector::ivf_flat_params(3, DistanceType::L2);
  if (kind == "IVF_PQ") {
    auto p = vp::vector::ivf_pq_params(3, 8, 4, DistanceType::L2, 50);
    // ivf_pq_params yields the Legacy layout by itself, as the single-file test asserts. Without
    // this override the index could not be opened through open_named, which expects the two-file
    // generation.
    p.version = vp::IndexLayoutVersion::V3;
    return p;
  }
  if (kind == "IVF_HNSW_PQ") return vp::vector::ivf_hnsw_pq_params(DistanceType::L2, ivf, hnsw, pq);
  // The fallthrough: any name not matched above, a misspelt one included, gives IVF_HNSW_SQ
  // parameters instead of an error.
  return vp::vector::ivf_hnsw_sq_params(DistanceType::L2, ivf, hnsw, SQBuildParams{});
}

// Fixture for the optimize and remap tests. It holds one pool of vectors cut into a created and an
// appended part, and three ways to open an index: typed by name, generic by name, and typed by
// uuid.
class VectorIndexOptimize : public VectorDatasetTest {
 protected:
  void SetUp() override {
    VectorDatasetTest::SetUp();
    // The base set-up runs first, and the vector builder is installed before any test calls
    // create_index with a vector type.
    install_vector_index_builder();
    // One pool serves both batches: floats 0 to 4799 are the created rows and 4800 to 6399 the
    // appended ones. Ground truth can therefore be computed over values_ directly.
    values_ = clustered(kFirst + kMore, kDim, 6, 31);
  }

  // Opens the last entry listed under the name as a two-file index. A gtest ASSERT cannot be used
  // in a function that returns a value, so a failed open is recorded with EXPECT and returned as
  // null; callers that go on to use the result should assert on it.
  ivf::v2::IVFIndexRef open_named(const vexil::dataset::Dataset& ds, const std::string& name) {
    auto entries = block_on(vp::load_indices_by_name(ds, name));
    EXPECT_TRUE(entries && !entries->empty());
    auto index = block_on(open_ivf_v2_index(ds, "vec", vexil_table::format::uuid_to_string(entries->back().uuid)));
    EXPECT_TRUE(index) << index.error().display();
    return index ? *index : nullptr;
  }

  // The last entry of the name, as any vector index.
  VectorIndexRef view_named(const vexil::dataset::Dataset& ds, const std::string& name) {
    auto entries = block_on(vp::load_indices_by_name(ds, name));
    EXPECT_TRUE(entries && !entries->empty());
    auto index = block_on(open_vector_index(ds, "vec", vexil_table::format::uuid_to_string(entries->back().uuid)));
    EXPECT_TRUE(index) << index.error().display();
    return index ? *index : nullptr;
  }

  // Opens an index straight from its uuid, with no lookup by name. The tests need this for indexes
  // that optimize_vector_index_v2, optimize_vector_index_group and remap_to have just written,
  // which they inspect without committing an entry for them.
  ivf::v2::IVFIndexRef open_uuid(const vexil::dataset::Dataset& ds, const std::string& uuid) {
    auto index = block_on(open_ivf_v2_index(ds, "vec", uuid));
    EXPECT_TRUE(index) << index.error().display();
    return index ? *index : nullptr;
  }

  std::vector<float> values_;
};

// Runs the same append and optimize for four index kinds, then checks four things: the kind is
// kept, the centroids are kept, each row is held once, and searches find neighbours from both
// batches.
TEST_F(VectorIndexOptimize, AppendedRowsJoinTheIndexOnceEach) {
  for (const std::string kind : {"IVF_FLAT", "IVF_PQ", "IVF_HNSW_PQ", "IVF_HNSW_SQ"}) {
    SCOPED_TRACE(kind);
    // The kinds share one dataset path, so the previous kind's data and index directories are
    // cleared before the next Create.
    std::filesystem::remove_all(dir_ / "ds.vexil");
    std::vector<float> first(values_.begin(), values_.begin() + kFirst * kDim);
    auto ds = write(f32_rows(0, first, kDim), WriteMode::Create, 200);
    ASSERT_TRUE(block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "v", params_of(kind), false)));
    std::vector<float> more(values_.begin() + kFirst * kDim, values_.end());
    ds = write(f32_rows(int64_t(kFirst), more, kDim), WriteMode::Append, 200);
    auto old = open_named(ds, "v");
    ASSERT_TRUE(old);

    // Index management's road: the group of that name, its unindexed rows.
    auto entries = block_on(vp::load_indices_by_name(ds, "v"));
    ASSERT_TRUE(entries);
    // The last argument is how many existing entries to take over. With 1, the new index holds the
    // old entry's 600 rows plus the 200 unindexed ones, and merged reports 1.
    auto done = block_on(ivf::optimize_vector_index_group(ds, "vec", "v", *entries, 1));
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->merged, 1u);
    auto fresh = open_uuid(ds, done->uuid);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->index_type(), kind);
    // Same model.
    auto a = col::as_primitive<col::Float32Type>(*old->ivf_model().centroids->visible_values())->values();
    auto b = col::as_primitive<col::Float32Type>(*fresh->ivf_model().centroids->visible_values())->values();
    // Centroids are compared float for float. The optimize assigns new rows to the existing
    // partitions; a retrained model would almost surely differ in some value.
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
    auto ids = block_on(fresh->row_ids());
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->size(), kFirst + kMore);
    // Size and distinct count are both needed: if one row were lost and another stored twice, the
    // size would still be 800 but the set would hold 799.
    EXPECT_EQ(std::set<uint64_t>(ids->begin(), ids->end()).size(), kFirst + kMore);
    // Matches both graph kinds; IVF_FLAT and IVF_PQ have no graph parameters to look at.
    if (kind.find("HNSW") != std::string::npos) {
      auto params = fresh->hnsw_params();
      ASSERT_TRUE(params);
      // Built with m 12 and ef_construction 50; the optimize's graphs take
      // the defaults.
      EXPECT_EQ(params->max_level, 7u);
      EXPECT_EQ(params->m, 20u);
      EXPECT_EQ(params->ef_construction, 150u);
    }
    // New and old rows are found alike.
    auto by_rowid = ids_by_rowid(ds);
    auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
    double sum = 0;
    // Rows 3 and 250 come from the created batch, 601, 650 and 799 from the appended one, 799
    // being the last row of the pool. A fault limited to either batch pulls the mean down.
    const size_t queries[] = {3, 250, 601, 650, 799};
    for (size_t q : queries) {
      ivf::v2::VectorQuery query;
      query.key = col::Float32Array::from_values(
          std::vector<float>(values_.begin() + q * kDim, values_.begin() + (q + 1) * kDim));
      query.k = 10;
      query.nprobes = 3;
      query.ef = 60;
      auto r = block_on(fresh->search(query, pass));
      ASSERT_TRUE(r) << r.error().display();
      sum += overlap(result_ids(*r, by_rowid), brute_force(values_, kDim, &values_[q * kDim], 10, DistanceType::L2));
    }
    // The bound applies to the mean over the five queries. IVF_FLAT compares the stored vectors
    // themselves and all partitions are probed, so it must be nearly perfect; the other kinds rank
    // by quantized codes, which lose precision, and get a looser bound.
    EXPECT_GE(sum / std::size(queries), kind == "IVF_FLAT" ? 0.99 : 0.6);
  }
}

// The entries of a group are taken as vector indexes of any layout: a
// first-generation entry behind a two-file first one is refused only when
// its rows are to be taken over. Taking over none with no new row writes
// nothing.
// A partition's spill file that stops reading while the build streams it
// fails the build with the file reader's own error, kind and text as the
// reader gave them.
TEST_F(VectorIndexOptimize, ASpillFileFailingMidReadFailsTheBuildWithTheReadersError) {
  constexpr size_t kRows = 10000;
  // This dataset only gives the builder something to belong to. The rows that go through the spill
  // file are generated separately below, with vectors of the same width.
  auto ds = write(f32_rows(0, values_, kDim), WriteMode::Create);
  std::vector<uint64_t> ids(kRows);
  std::iota(ids.begin(), ids.end(), uint64_t{0});
  const auto vectors = f32_vectors_of(clustered(kRows, kDim, 2, 7), kDim);
  auto schema = col::Schema::make({col::Field::make("vec", vectors->type(), true),
                                   col::Field::make("_rowid", col::DataType::uint64(), true),
                                   col::Field::make("__ivf_part_id", col::DataType::uint32(), true)});
  // Every row carries partition id 0, which fits the single partition given to the shuffler and
  // the single centroid given to the builder. The whole input therefore ends up in one spill file.
  auto rows = col::RecordBatch::try_new(schema, {vectors, col::UInt64Array::from_values(ids),
                                                 col::UInt32Array::from_values(std::vector<uint32_t>(kRows, 0))})
                  .value();
  // The spill file a shuffle leaves, put where every read can be made to fail.
  const auto local = dir_ / "spill";
  std::filesystem::create_directories(local);
  vexil_index::vector::v3::shuffler::PartitionShuffler shuffler(
      pv::objectstore::Path::from_absolute_path(local).value(), 1);
  ASSERT_TRUE(block_on(shuffler.shuffle(pv::query::memory_stream(schema, {rows}))));
  const std::string name = vexil_index::vector::v3::shuffler::partition_file_name(0);
  // The file is copied byte for byte from disk into the memory store behind the fault store, since
  // the shuffler writes to a local path where reads cannot be made to fail.
  std::ifstream in(local / name, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto fault = std::make_shared<vexil_io::testing::FaultStore>();
  const auto spill_dir = pv::objectstore::Path::parse("spill").value();
  ASSERT_TRUE(block_on(fault->mem->put(spill_dir.child(name), pv::Bytes::copy_from(std::string_view(bytes)))));
  const vexil_io::ObjectStore store = vexil_io::testing::store_through(fault);
  // Reads the spill file through the faulty store by itself, before any builder is involved. This
  // yields the number of gets that opening takes and the error a reader reports once a later get
  // fails, so the test need not hard-code either.
  auto failing = vexil_io::testing::reads_after_open(*fault, store, spill_dir.child(name));
  ASSERT_TRUE(failing) << failing.error().display();
  // A reference into failing, not a copy, so failing has to stay alive until the comparisons at
  // the end.
  const vexil_core::Error& expected = failing->error;

  // Allows exactly the gets that opening the file uses. The open succeeds and the failure falls on
  // a later read, while rows are being streamed; a budget of 0 would test a failing open instead.
  fault->gets_left = failing->open_gets;
  auto dir = vp::index_dir_for_uuid(ds, "55555555-5555-4555-8555-555555555555").value();
  auto b = IvfIndexBuilder::make({SubIndexKind::Flat, QuantizerKind::Flat}, ds, "vec", dir, DistanceType::L2, nullptr,
                                 std::nullopt, quantizer_interface(QuantizerKind::Flat).value(), true,
                                 sub_index_interface(SubIndexKind::Flat), true)
               .value();
  // build_partitions is called on its own here, so the state it works from is filled in by hand:
  // the model, the quantizer and the shuffle reader. All three describe one partition of 8-float
  // vectors.
  b->ivf = vexil_index::vector::ivf::IvfModel{};
  // Eight zeros in lists of eight make a single centroid, hence a model with one partition.
  b->ivf->centroids = f32_vectors_of(std::vector<float>(kDim, 0.0f), kDim);
  b->quantizer = Quantizer(vexil_index::vector::FlatQuantizer{size_t(kDim), LDistance::L2});
  // The reader goes through the faulty store and is told the row count of each partition, here one
  // count of 10000.
  b->shuffle_reader = vexil_index::vector::v3::shuffler::new_shuffle_reader(store, spill_dir, {kRows});
  auto built = block_on(b->build_partitions());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), expected.kind()) << built.error().display();
  // Kind and message are compared for equality with the reader's own error, so a builder that
  // wrapped or reworded it would fail here.
  EXPECT_EQ(built.error().message(), expected.message());
  // Ties the error to the injected fault on this very file; an unrelated failure that happened to
  // share the kind would not name the path.
  EXPECT_NE(built.error().display().find("injected get failure at spill/" + name), std::string::npos)
      << built.error().display();
  // A failed build records no partition size, not even for the partition it was reading.
  EXPECT_TRUE(b->partition_sizes.empty());
}

// The rows an optimize takes over are learnt from the old index's stored
// rows alone: its graph file is never read (the new index builds its own),
// so an old graph that can no longer be read does not stop the optimize.
TEST_F(VectorIndexOptimize, TheTakeOverReadsOnlyTheOldIndexsStoredRows) {
  for (const std::string kind : {"IVF_HNSW_SQ", "IVF_HNSW_PQ"}) {
    SCOPED_TRACE(kind);
    // A new store for each kind starts out empty, which does here what remove_all does for the
    // tests on disk.
    auto fault = std::make_shared<vexil_io::testing::FaultStore>();
    const std::string uri = "memory:///ds.vexil";
    vexil_io::StoreParams params;
    // Handing the store over together with its URL makes the dataset, and the indexes opened from
    // it, go through the fault store. Without that the refused counter checked below would say
    // nothing.
    params.given_store = std::make_pair(pv::objectstore::StorePtr(fault), *vexil_io::Url::parse(uri));
    auto handler = std::make_shared<vexil_table::io::commit::RenameCommitHandler>();
    // Stands in for the fixture's write, because each write here needs the given store and the
    // commit handler in its parameters. It serves both the Create and the Append.
    auto write_rows = [&](const col::RecordBatch& batch, WriteMode mode) {
      vexil::dataset::write::DatasetWriteParams p;
      p.mode = mode;
      p.max_file_rows = 400;
      p.object_store_params = params;
      p.commit_handler = handler;
      auto reader =
          std::make_unique<col::VectorRecordBatchReader>(batch.schema(), std::vector<col::RecordBatch>{batch});
      auto ds = block_on(vexil::dataset::write::write_dataset(uri, p, std::move(reader)));
      EXPECT_TRUE(ds) << ds.error().display();
      return std::move(ds).value();
    };
    auto ds = write_rows(f32_rows(0, {values_.begin(), values_.begin() + kFirst * kDim}, kDim), WriteMode::Create);
    ASSERT_TRUE(block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "v", params_of(kind), false)));
    ds = write_rows(f32_rows(kFirst, {values_.begin() + kFirst * kDim, values_.end()}, kDim), WriteMode::Append);
    auto entries = block_on(vp::load_indices_by_name(ds, "v"));
    ASSERT_TRUE(entries && entries->size() == 1);
    const std::string old = vexil_table::format::uuid_to_string(entries->front().uuid);
    auto index = view_named(ds, "v");
    ASSERT_TRUE(index);
    // The old index is opened and the stream of unindexed rows is made before the fault is set.
    // Whatever those steps read from the graph file is thus kept apart from what the optimize
    // reads.
    auto rows = block_on(ivf::unindexed_rows(ds, "vec", "v"));
    ASSERT_TRUE(rows) << rows.error().display();
    // From here on every read of the old graph file fails.
    fault->only_paths_with = old + "/index.idx";
    fault->gets_left = 0;
    auto done = block_on(ivf::optimize_vector_index_v2(ds, std::move(rows).value(), "vec", {index}, 1));
    ASSERT_TRUE(done) << done.error().display();
    // A stronger check than success alone: zero refusals means the optimize never tried to read
    // the old graph file, rather than trying, failing and carrying on.
    EXPECT_EQ(fault->refused.load(), 0);
    fault->heal();
    fault->only_paths_with.clear();
    auto fresh = open_uuid(ds, done->uuid);
    ASSERT_TRUE(fresh);
    auto ids = block_on(fresh->row_ids());
    ASSERT_TRUE(ids) << ids.error().display();
    EXPECT_EQ(std::set<uint64_t>(ids->begin(), ids->end()).size(), kFirst + kMore);
  }
}

TEST_F(VectorIndexOptimize, EntriesOfTheFirstGenerationAreRefusedOnlyInTheTakeOver) {
  std::vector<float> first(values_.begin(), values_.begin() + kFirst * kDim);
  auto ds = write(f32_rows(0, first, kDim), WriteMode::Create, 200);
  ASSERT_TRUE(block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "v", params_of("IVF_PQ"), false)));
  auto legacy_params = vp::vector::ivf_pq_params(3, 8, 4, DistanceType::L2, 50);
  // The layout is set explicitly so that this entry stays of the first generation whatever default
  // ivf_pq_params has.
  legacy_params.version = vp::IndexLayoutVersion::Legacy;
  ASSERT_TRUE(block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "legacy", legacy_params, false)));
  auto two_file = block_on(vp::load_indices_by_name(ds, "v"));
  auto legacy = block_on(vp::load_indices_by_name(ds, "legacy"));
  ASSERT_TRUE(two_file && legacy && two_file->size() == 1 && legacy->size() == 1);
  // Every row indexed and none taken over: no index is written.
  const size_t directories = entries_in(dir_ / "ds.vexil" / "_indices");
  auto nothing_new = block_on(
      ivf::optimize_vector_index_group(ds, "vec", "v", {two_file->front(), legacy->front()}, 0));
  ASSERT_TRUE(nothing_new) << nothing_new.error().display();
  // An empty uuid is how the result says that no index was written; callers have to check it
  // before opening anything by that uuid.
  EXPECT_TRUE(nothing_new->uuid.empty());
  EXPECT_EQ(nothing_new->merged, 0u);
  EXPECT_EQ(entries_in(dir_ / "ds.vexil" / "_indices"), directories);
  // New rows to index from here on.
  std::vector<float> more(values_.begin() + kFirst * kDim, values_.end());
  ds = write(f32_rows(int64_t(kFirst), more, kDim), WriteMode::Append, 200);
  // One ordering of the group with the number of entries to take over. An absent kind means that
  // the optimize must succeed; otherwise both the error kind and a piece of its text are checked.
  struct Case {
    std::string name;
    bool legacy_first;
    uint64_t merge;
    std::optional<vexil_core::ErrorKind> kind;
    std::string message;
  };
  // Entries are taken over from the back of the group. With {v, legacy} and merge 1 the legacy
  // entry is the one taken, and refused; with merge 0 it is passed over. In first place it is
  // refused even with merge 0, so the first entry matters whether or not its rows are taken.
  const Case cases[] = {
      {"behind, outside the take-over", false, 0, std::nullopt, ""},
      {"behind, taken over", false, 1, vexil_core::ErrorKind::InvalidInput, "existing index is not IVF index"},
      {"first", true, 0, vexil_core::ErrorKind::NotSupported, "only for v2 IVFIndex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<vexil_table::format::IndexMetadata> group{two_file->front(), legacy->front()};
    if (c.legacy_first) std::swap(group[0], group[1]);
    auto done = block_on(ivf::optimize_vector_index_group(ds, "vec", "v", group, c.merge));
    if (!c.kind) {
      ASSERT_TRUE(done) << done.error().display();
      // The appended rows are still unindexed, so unlike the call before the append this one does
      // write an index, holding none of the old entries' rows.
      EXPECT_EQ(done->merged, 0u);
      EXPECT_TRUE(open_uuid(ds, done->uuid));
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), *c.kind) << done.error().display();
    EXPECT_NE(done.error().display().find(c.message), std::string::npos) << done.error().display();
  }
}

// Walks through the combinations of new rows (a stream or nullopt) and take-over count (1 or 0),
// then two refusals. The results are opened by uuid and not committed, so "v" keeps naming the
// original 600-row index throughout.
TEST_F(VectorIndexOptimize, WithoutNewRowsNothingIsIndexedTwice) {
  std::vector<float> first(values_.begin(), values_.begin() + kFirst * kDim);
  auto ds = write(f32_rows(0, first, kDim), WriteMode::Create, 200);
  ASSERT_TRUE(block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "v", params_of("IVF_PQ"), false)));
  auto old = open_named(ds, "v");
  // nullopt means that there are no new rows. Were it taken as a request to scan the column while
  // the old entry is also taken over, the result would hold 1200 rows instead of 600.
  auto done = block_on(ivf::optimize_vector_index_v2(ds, std::nullopt, "vec", {view_named(ds, "v")}, 1));
  ASSERT_TRUE(done) << done.error().display();
  auto ids = block_on(open_uuid(ds, done->uuid)->row_ids());
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), kFirst);
  EXPECT_EQ(std::set<uint64_t>(ids->begin(), ids->end()).size(), kFirst);

  // Taking over none: only the stream's rows; an empty list is refused.
  std::vector<float> more(values_.begin() + kFirst * kDim, values_.end());
  ds = write(f32_rows(int64_t(kFirst), more, kDim), WriteMode::Append, 200);
  auto stream = block_on(ivf::unindexed_rows(ds, "vec", "v"));
  ASSERT_TRUE(stream);
  // The stream is moved in and can be read once, so each optimize that takes new rows needs a
  // stream of its own.
  std::optional<pv::query::SendableRecordBatchStream> rows(std::move(stream).value());
  auto none = block_on(ivf::optimize_vector_index_v2(ds, std::move(rows), "vec", {view_named(ds, "v")}, 0));
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(none->merged, 0u);
  auto only_new = block_on(open_uuid(ds, none->uuid)->row_ids());
  ASSERT_TRUE(only_new);
  EXPECT_EQ(only_new->size(), kMore);
  // Rows deleted since leave with the take-over.
  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, "id < 100")));
  auto after_delete = block_on(ivf::optimize_vector_index_v2(ds, std::nullopt, "vec", {view_named(ds, "v")}, 1));
  ASSERT_TRUE(after_delete) << after_delete.error().display();
  auto kept = block_on(open_uuid(ds, after_delete->uuid)->row_ids());
  ASSERT_TRUE(kept);
  // Ids 0 to 99 all lie in the indexed batch, so 500 of the 600 rows remain. The 200 appended rows
  // are absent because no stream was passed, even though they are still unindexed.
  EXPECT_EQ(kept->size(), kFirst - 100);
  auto live = ids_by_rowid(ds);
  for (uint64_t r : *kept) EXPECT_TRUE(live.count(r));
  // Neither new rows nor a take-over: every live row of the column, once.
  // (The caller's options record: its index names are not read here.)
  vp::OptimizeOptions take_none;
  take_none.num_indices_to_merge = 0;
  take_none.index_names = std::vector<std::string>{"another"};
  auto rebuilt = block_on(ivf::optimize_vector_index_v2(ds, std::nullopt, "vec", {view_named(ds, "v")}, take_none));
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  EXPECT_EQ(rebuilt->merged, 0u);
  auto all = block_on(open_uuid(ds, rebuilt->uuid)->row_ids());
  ASSERT_TRUE(all);
  // 600 created plus 200 appended minus 100 deleted gives 700. The appended rows are included this
  // time because the whole column is read, not just what the old index holds.
  EXPECT_EQ(all->size(), kFirst + kMore - 100);
  EXPECT_EQ(std::set<uint64_t>(all->begin(), all->end()).size(), kFirst + kMore - 100);
  for (uint64_t r : *all) EXPECT_TRUE(live.count(r));

  // The refusal comes from the empty list itself, although a take-over of one is asked for:
  // without an existing index there is no model to build on.
  auto empty = block_on(ivf::optimize_vector_index_v2(ds, std::nullopt, "vec", {}, 1));
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().display().find("optimizing vector index: no existing index found"), std::string::npos);

  // A first index without an IVF model (one PQ partition page seen as a
  // vector index) ends the optimize with its own refusal of the model.
  ::vexil_index::vector::pq::ProductQuantizer codes{
      1, 1, 2, vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values({0, 0, 1, 1}), 2).value(),
      ivf::v1::LinalgDistance::L2};
  // The codebook has two entries, (0, 0) and (1, 1), so a code can be only 0 or 1. Three rows are
  // enough, since the optimize stops at the missing model.
  auto page = pq::PQIndex::with_rows(codes, ivf::v1::LinalgDistance::L2, {0, 1, 1}, {1, 2, 3});
  ASSERT_TRUE(page) << page.error().display();
  auto page_index = ivf::v1::as_vector_index_interface(page.value(), nullptr);
  ASSERT_TRUE(page_index) << page_index.error().display();
  auto no_model = block_on(ivf::optimize_vector_index_v2(ds, std::nullopt, "vec", {page_index.value()}, 1));
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().kind(), vexil_core::ErrorKind::NotSupported) << no_model.error().display();
  EXPECT_NE(no_model.error().display().find("not implemented: only for IVF"), std::string::npos)
      << no_model.error().display();
}

// Puts two entries that do not belong together under one name and checks that optimize_indices
// reports an index error and leaves the dataset at its version.
TEST_F(VectorIndexOptimize, DeltasOfDifferentKindsAreRefusedAndNothingIsCommitted) {
  // Describes the first entry of the pair, its column and its kind; the second is an IVF_PQ index
  // on "vec" in both cases.
  struct Case {
    const char* what;
    const char* first_column;
    std::optional<std::string> first_kind;  // absent: a B-tree
    std::string message;
  };
  // Every entry is opened under the first entry's column before the kinds
  // are compared: a vector entry under the B-tree's column fails to open.
  const Case cases[] = {
      {"a flat delta, then a product-quantized one", "vec", "IVF_FLAT", "Append index: invalid index deltas: "},
      {"a B-tree, then a vector index", "id", std::nullopt, "Column id is not a vector column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ / "ds.vexil");
    std::vector<float> first(values_.begin(), values_.begin() + kFirst * kDim);
    auto ds = write(f32_rows(0, first, kDim), WriteMode::Create, 200);
    if (c.first_kind) {
      ASSERT_TRUE(block_on(vp::create_index(ds, {c.first_column}, IndexType::Vector, "v", params_of(*c.first_kind),
                                            false)));
    } else {
      ASSERT_TRUE(block_on(
          vp::create_index(ds, {c.first_column}, IndexType::BTree, "v", vp::ScalarIndexParams(), false)));
    }
    ASSERT_TRUE(block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "w", params_of("IVF_PQ"), false)));
    // One name over both.
    auto v = block_on(vp::load_indices_by_name(ds, "v"));
    auto w = block_on(vp::load_indices_by_name(ds, "w"));
    ASSERT_TRUE(v && w);
    auto renamed = w->front();
    // The entry is a copy of w's metadata under another name. It still points to w's uuid, so no
    // index files are rewritten.
    renamed.name = "v";
    auto target = std::make_shared<const vexil::dataset::Dataset>(ds);
    // The entries are committed through a transaction because the test needs a group that two
    // create_index calls under separate names do not give. The entry of "v" is listed again though
    // the dataset already has it; the count of 2 below shows that it is not doubled.
    auto tx = vexil::dataset::new_transaction(
        ds.version(), vexil::dataset::Operation{vexil::dataset::op::CreateIndex{{v->front(), renamed}, {}}});
    auto committed = block_on(vexil::dataset::CommitRequest(target).commit(std::move(tx)));
    ASSERT_TRUE(committed) << committed.error().display();
    ds = std::move(committed).value();
    ASSERT_EQ(block_on(vp::load_indices_by_name(ds, "v"))->size(), 2u);

    std::vector<float> more(values_.begin() + kFirst * kDim, values_.end());
    // Gives the optimize new rows to index, so the refusal cannot be mistaken for having nothing
    // to do.
    ds = write(f32_rows(int64_t(kFirst), more, kDim), WriteMode::Append, 200);
    const uint64_t version = ds.version();
    vp::OptimizeOptions options;
    options.index_names = std::vector<std::string>{"v"};
    auto r = block_on(vp::optimize_indices(ds, options));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Index);
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
    // A successful optimize moves this same ds on by a version, as the test with every fragment
    // covered shows. An unchanged version therefore means that nothing was committed.
    EXPECT_EQ(ds.version(), version);
  }
}

TEST_F(VectorIndexOptimize, RemapRewritesRowIdsAndRefusesGraphsBeforeAnyWrite) {
  std::vector<float> first(values_.begin(), values_.begin() + kFirst * kDim);
  auto ds = write(f32_rows(0, first, kDim), WriteMode::Create, 200);
  ASSERT_TRUE(block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "pq", params_of("IVF_PQ"), false)));
  ASSERT_TRUE(block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "h", params_of("IVF_HNSW_SQ"), false)));
  auto pq = open_named(ds, "pq");
  auto graph = open_named(ds, "h");
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  ivf::v2::VectorQuery query;
  query.key =
      col::Float32Array::from_values(std::vector<float>(values_.begin() + 7 * kDim, values_.begin() + 8 * kDim));
  query.k = 10;
  query.nprobes = 3;
  // The baseline taken from the index before any remap. Its first two rows are the ones the second
  // case deletes and moves, and its ids and distances are what the first case must reproduce.
  auto before = block_on(pq->search(query, pass));
  ASSERT_TRUE(before);

  // A target uuid for the rewritten index and whether its mapping is empty. Separate uuids keep
  // the two results in separate directories.
  struct Case {
    std::string uuid;
    bool empty_mapping;
  };
  const Case cases[] = {{"11111111-1111-4111-8111-111111111111", true},
                        {"22222222-2222-4222-8222-222222222222", false}};
  auto rows_before = std::dynamic_pointer_cast<const col::UInt64Array>(before->column_by_name("_rowid"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    // Maps an old row id to a new one, or to nullopt for a deleted row. An id that is not in the
    // mapping keeps its value, which is why an empty mapping must give back the same index.
    vexil_index::vector::storage::RowIdMapping mapping;
    if (!c.empty_mapping) {
      // The nearest row leaves, the second moves far away in id.
      mapping[rows_before->value(0)] = std::nullopt;
      mapping[rows_before->value(1)] = uint64_t(1) << 40;
    }
    auto dir = vp::index_dir_for_uuid(ds, c.uuid).value();
    ASSERT_TRUE(block_on(pq->remap_to(*ds.object_store(), mapping, dir)));
    auto remapped = open_uuid(ds, c.uuid);
    ASSERT_TRUE(remapped);
    auto after = block_on(remapped->search(query, pass));
    ASSERT_TRUE(after) << after.error().display();
    auto rows_after = std::dynamic_pointer_cast<const col::UInt64Array>(after->column_by_name("_rowid"));
    auto d_before = std::dynamic_pointer_cast<const col::Float32Array>(before->column_by_name("_distance"));
    auto d_after = std::dynamic_pointer_cast<const col::Float32Array>(after->column_by_name("_distance"));
    if (c.empty_mapping) {
      ASSERT_EQ(after->num_rows(), before->num_rows());
      for (int64_t i = 0; i < after->num_rows(); ++i) {
        EXPECT_EQ(rows_after->value(i), rows_before->value(i));
        // Distances are compared for exact equality: the remap changes row ids, so the codes
        // behind the distances must come through untouched.
        EXPECT_EQ(d_after->value(i), d_before->value(i));
      }
    } else {
      // Compared as a set, not position by position: once the nearest row is gone the others move
      // up and a further row may enter the ten. The moved row was second nearest, so it must still
      // be found, now under its new id.
      std::set<uint64_t> got;
      for (int64_t i = 0; i < rows_after->len(); ++i) got.insert(rows_after->value(i));
      EXPECT_FALSE(got.count(rows_before->value(0)));
      EXPECT_FALSE(got.count(rows_before->value(1)));
      EXPECT_TRUE(got.count(uint64_t(1) << 40));
      auto all = block_on(remapped->row_ids());
      ASSERT_TRUE(all);
      // One row was deleted and one merely renumbered, so 599 remain.
      EXPECT_EQ(all->size(), kFirst - 1);
    }
  }
  // A graph index refuses, and nothing is written.
  const std::string uuid = "33333333-3333-4333-8333-333333333333";
  auto dir = vp::index_dir_for_uuid(ds, uuid).value();
  // An empty mapping would change nothing, yet the graph index still refuses: the answer depends
  // on the index type and not on the work asked for.
  auto refused = block_on(graph->remap_to(*ds.object_store(), {}, dir));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::Index);
  EXPECT_EQ(refused.error().message(), "Remapping is not supported for index type IVF_HNSW_SQ");
  // Even the directory must be absent, which shows that the refusal comes before the first write.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ds.vexil" / "_indices" / uuid));
}

// A binary IVF_FLAT index reports the FLAT quantizer kind, and its
// quantizer is not a FlatQuantizer: optimizing it is refused, and no index
// directory is left.
TEST_F(VectorIndexOptimize, BinaryVectorIndexesAreNotOptimized) {
  // Four bytes for each of the 800 rows, that is 32 bits to a vector. The generator has a fixed
  // seed, so each run indexes the same bytes.
  std::vector<uint8_t> bytes((kFirst + kMore) * 4);
  std::mt19937_64 rng(12);
  for (auto& b : bytes) b = uint8_t(rng());
  auto ds = write(u8_rows(0, std::vector<uint8_t>(bytes.begin(), bytes.begin() + kFirst * 4), 4), WriteMode::Create);
  ASSERT_TRUE(block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "bin",
                                        vp::vector::ivf_flat_params(2, DistanceType::Hamming), false)));
  ds = write(u8_rows(int64_t(kFirst), std::vector<uint8_t>(bytes.begin() + kFirst * 4, bytes.end()), 4),
             WriteMode::Append);
  auto old = open_named(ds, "bin");
  ASSERT_TRUE(old);
  auto stream = block_on(ivf::unindexed_rows(ds, "vec", "bin"));
  ASSERT_TRUE(stream) << stream.error().display();
  // A stream of new rows and a take-over of one are both supplied, so the refusal cannot be put
  // down to a lack of rows or of an old index.
  std::optional<pv::query::SendableRecordBatchStream> rows(std::move(stream).value());
  const size_t before = entries_in(dir_ / "ds.vexil" / "_indices");
  auto done = block_on(ivf::optimize_vector_index_v2(ds, std::move(rows), "vec", {view_named(ds, "bin")}, 1));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), vexil_core::ErrorKind::InvalidInput);
  EXPECT_NE(done.error().display().find("quantizer is not FlatQuantizer"), std::string::npos) << done.error().display();
  EXPECT_EQ(entries_in(dir_ / "ds.vexil" / "_indices"), before);
}

// Index management's optimize: with a delta merged the group becomes one
// entry over every fragment; with none merged the new rows get a delta of
// their own beside the old entry, which still covers the old entry's
// fragments too.
TEST_F(VectorIndexOptimize, IndexManagementOptimizeFoldsInAppendedRows) {
  // With merge 1 a single entry is expected to hold all 800 rows; with merge 0 two entries must
  // share them without overlap.
  for (size_t merge : {size_t(1), size_t(0)}) {
    SCOPED_TRACE(merge);
    std::filesystem::remove_all(dir_ / "ds.vexil");
    std::vector<float> first(values_.begin(), values_.begin() + kFirst * kDim);
    auto ds = write(f32_rows(0, first, kDim), WriteMode::Create, 200);
    ASSERT_TRUE(block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "v", params_of("IVF_FLAT"), false)));
    std::vector<float> more(values_.begin() + kFirst * kDim, values_.end());
    ds = write(f32_rows(int64_t(kFirst), more, kDim), WriteMode::Append, 200);
    vp::OptimizeOptions options;
    options.num_indices_to_merge = merge;
    auto done = block_on(vp::optimize_indices(ds, options));
    ASSERT_TRUE(done) << done.error().display();
    auto entries = block_on(vp::load_indices_by_name(ds, "v"));
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), merge == 1 ? 1u : 2u);
    // Both sets gather over all entries of the name, since a search on the column has to be
    // answered by the group as a whole.
    std::set<uint64_t> covered, rows;
    for (const auto& e : *entries) {
      ASSERT_TRUE(e.fragment_bitmap);
      covered.insert(e.fragment_bitmap->begin(), e.fragment_bitmap->end());
      auto index = open_uuid(ds, vexil_table::format::uuid_to_string(e.uuid));
      ASSERT_TRUE(index);
      auto ids = block_on(index->row_ids());
      ASSERT_TRUE(ids);
      // insert reports false for an id seen before, so this fails as soon as two entries, or one
      // entry twice, hold the same row. Such a row could be returned twice by a search.
      for (uint64_t id : *ids) EXPECT_TRUE(rows.insert(id).second) << id;
    }
    EXPECT_EQ(covered.size(), ds.fragments().size());
    // This holds for merge 0 too, where the newest entry has just the 200 appended rows while its
    // bitmap spans every fragment. The bitmap therefore cannot be read as the list of fragments
    // whose rows that entry stores.
    EXPECT_EQ(entries->back().fragment_bitmap->cardinality(), uint64_t(ds.fragments().size()));
    EXPECT_EQ(rows.size(), kFirst + kMore);
  }
}

// Optimizing while the entries cover every fragment. Taking over none
// leaves the group as it is (an index of every row beside the entry that
// stays would answer each row twice); taking over the entry replaces it by
// one holding each row once. The optimize's other index is committed
// either way, and a search finds each nearest row once.
TEST_F(VectorIndexOptimize, WithEveryFragmentCoveredTheEntriesStayOrAreReplaced) {
  // The number of entries to take over and whether the entry of "v" must end up with a new uuid.
  struct Case {
    size_t merge;
    bool replaced;
  };
  const Case cases[] = {{0, false}, {1, true}};
  const std::vector<float> first(values_.begin(), values_.begin() + kFirst * kDim);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.merge);
    std::filesystem::remove_all(dir_ / "ds.vexil");
    auto ds = write(f32_rows(0, first, kDim), WriteMode::Create, 200);
    ASSERT_TRUE(block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "v", params_of("IVF_FLAT"), false)));
    // The second index gives the optimize something to commit when the vector entry stays as it
    // is, which lets the test see that skipping one index does not hold up the other.
    ASSERT_TRUE(block_on(vp::create_index(ds, {"id"}, IndexType::BTree, "ids", vp::ScalarIndexParams(), false)));
    auto before = block_on(vp::load_indices_by_name(ds, "v"));
    auto ids_before = block_on(vp::load_indices_by_name(ds, "ids"));
    ASSERT_TRUE(before && ids_before && before->size() == 1 && ids_before->size() == 1);
    const uint64_t version = ds.version();

    vp::OptimizeOptions options;
    options.num_indices_to_merge = c.merge;
    auto done = block_on(vp::optimize_indices(ds, options));
    ASSERT_TRUE(done) << done.error().display();
    // One optimize makes one commit, however many of the two indexes it replaced.
    EXPECT_EQ(ds.version(), version + 1);
    auto ids_after = block_on(vp::load_indices_by_name(ds, "ids"));
    ASSERT_TRUE(ids_after && ids_after->size() == 1);
    EXPECT_NE(ids_after->front().uuid, ids_before->front().uuid);

    auto entries = block_on(vp::load_indices_by_name(ds, "v"));
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    // Compares two truth values: the uuid must differ when the entry is replaced and must be the
    // same when it is kept.
    EXPECT_EQ(entries->front().uuid != before->front().uuid, c.replaced);
    ASSERT_TRUE(entries->front().fragment_bitmap);
    EXPECT_EQ(entries->front().fragment_bitmap->cardinality(), uint64_t(ds.fragments().size()));
    auto index = open_uuid(ds, vexil_table::format::uuid_to_string(entries->front().uuid));
    ASSERT_TRUE(index);
    auto rows = block_on(index->row_ids());
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), kFirst);
    EXPECT_EQ(std::set<uint64_t>(rows->begin(), rows->end()).size(), kFirst);

    for (size_t row : {size_t(5), size_t(333)}) {
      SCOPED_TRACE(row);
      auto s = vexil::dataset::scanner::scan(ds);
      ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
      auto key = col::Float32Array::from_values(
          std::vector<float>(first.begin() + row * kDim, first.begin() + (row + 1) * kDim));
      ASSERT_TRUE(s.set_nearest("vec", key, 10).has_value());
      ASSERT_TRUE(s.nprobes(3).has_value());
      auto batches = block_on(s.try_into_batches());
      ASSERT_TRUE(batches.has_value()) << batches.error().display();
      // The ids are kept in a vector, not a set, so a row answered twice stays visible in the
      // comparison with the ground truth.
      std::vector<int64_t> got;
      for (const auto& b : batches.value()) {
        auto id = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
        ASSERT_TRUE(id);
        for (int64_t i = 0; i < id->len(); ++i) got.push_back(id->value(i));
      }
      auto truth = brute_force(first, kDim, &first[row * kDim], 10, DistanceType::L2);
      // Both sides are sorted because the check is about which ten rows are found, not their
      // order. The equality can be exact since IVF_FLAT compares the stored vectors and nprobes 3
      // covers all the partitions.
      std::sort(got.begin(), got.end());
      std::sort(truth.begin(), truth.end());
      EXPECT_EQ(got, truth);
    }
  }
}

// A remap writes the rows the mapping keeps, under their new ids; a
// partition all of whose rows left is recorded with none. When no row is
// left at all there is nothing to store: the remap is refused and no index
// file is finished.
TEST_F(VectorIndexOptimize, RemapKeepsTheRowsLeftAndRefusesAnIndexWithNone) {
  std::vector<float> first(values_.begin(), values_.begin() + kFirst * kDim);
  auto ds = write(f32_rows(0, first, kDim), WriteMode::Create, 200);
  ASSERT_TRUE(block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "v", params_of("IVF_FLAT"), false)));
  auto index = open_named(ds, "v");
  ASSERT_TRUE(index);
  const uint64_t n = index->num_partitions();
  ASSERT_EQ(n, 3u);
  // The row ids of each partition are noted before any remap; the mappings and the expected sizes
  // are built from them. No partition may be empty, or emptying it would prove nothing and front()
  // below would have no row to return.
  std::vector<std::vector<uint64_t>> partition_rows;
  for (uint64_t p = 0; p < n; ++p) {
    auto part = block_on(index->load_partition(p, false));
    ASSERT_TRUE(part) << part.error().display();
    ASSERT_TRUE((*part)->storage);
    partition_rows.push_back((*part)->storage->row_ids());
    ASSERT_FALSE(partition_rows.back().empty());
  }
  // A target uuid and the partitions to clear out completely. The first case clears one of the
  // three, the second all of them.
  struct Case {
    std::string uuid;
    std::set<uint64_t> emptied;  // partitions whose every row is deleted
  };
  const Case cases[] = {{"44444444-4444-4444-8444-444444444441", {1}},
                        {"44444444-4444-4444-8444-444444444442", {0, 1, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    vexil_index::vector::storage::RowIdMapping mapping;
    uint64_t deleted = 0;
    for (uint64_t p : c.emptied) {
      for (uint64_t id : partition_rows[p]) mapping[id] = std::nullopt;
      deleted += partition_rows[p].size();
    }
    // True when the deleted rows add up to all 600, which happens when partitions 0, 1 and 2 are
    // all cleared.
    const bool every_row = deleted == kFirst;
    // A kept row moves.
    uint64_t moved = 0;
    if (!every_row) {
      // The last kept partition wins. With partition 1 emptied, moved is set from partition 0 and
      // then overwritten with the first row of partition 2.
      for (uint64_t p = 0; p < n; ++p)
        if (!c.emptied.count(p)) moved = partition_rows[p].front();
      mapping[moved] = uint64_t(1) << 40;
    }
    auto dir = vp::index_dir_for_uuid(ds, c.uuid).value();
    auto r = block_on(index->remap_to(*ds.object_store(), mapping, dir));
    const auto path = dir_ / "ds.vexil" / "_indices" / c.uuid;
    if (every_row) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Index);
      EXPECT_EQ(r.error().message(), "no partition of the index holds a stored row");
      // Neither of the two index files may exist. The directory itself is not checked, so a
      // refusal at this point may come after work there has begun, unlike the refusal of a graph
      // index.
      EXPECT_FALSE(std::filesystem::exists(path / "auxiliary.idx"));
      EXPECT_FALSE(std::filesystem::exists(path / "index.idx"));
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    auto remapped = open_uuid(ds, c.uuid);
    ASSERT_TRUE(remapped);
    for (uint64_t p = 0; p < n; ++p) {
      SCOPED_TRACE(p);
      // The partitions keep their numbers: an emptied one stays in its place with size 0 instead
      // of being dropped, so the others still line up with their centroids. The moved row changes
      // its id, not its partition, so the kept sizes are unchanged.
      EXPECT_EQ(remapped->partition_size(p).value(), c.emptied.count(p) ? 0u : partition_rows[p].size());
    }
    auto ids = block_on(remapped->row_ids());
    ASSERT_TRUE(ids);
    const std::set<uint64_t> got(ids->begin(), ids->end());
    // The moved row still counts, as it left under one id and came back under another.
    EXPECT_EQ(got.size(), kFirst - deleted);
    EXPECT_TRUE(got.count(uint64_t(1) << 40));
    EXPECT_FALSE(got.count(moved));
    for (uint64_t p : c.emptied) EXPECT_FALSE(got.count(partition_rows[p].front()));
  }
}

// The same road for a single-file IVF_PQ index (the table's default): the
// newest entry is merged and the new file holds every row once.
TEST_F(VectorIndexOptimize, IndexManagementOptimizeOfASingleFileIndex) {
  std::vector<float> first(values_.begin(), values_.begin() + kFirst * kDim);
  auto ds = write(f32_rows(0, first, kDim), WriteMode::Create, 200);
  auto legacy = vp::vector::ivf_pq_params(3, 8, 4, DistanceType::L2, 50);
  // Guards the premise of the test: if the default layout changed, the rest would quietly run on a
  // two-file index instead.
  ASSERT_EQ(legacy.version, vp::IndexLayoutVersion::Legacy);
  ASSERT_TRUE(block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "v", legacy, false)));
  std::vector<float> more(values_.begin() + kFirst * kDim, values_.end());
  ds = write(f32_rows(int64_t(kFirst), more, kDim), WriteMode::Append, 200);
  // With default options the newest entry is merged, which is why a single entry is expected
  // below.
  auto done = block_on(vp::optimize_indices(ds, vp::OptimizeOptions{}));
  ASSERT_TRUE(done) << done.error().display();
  auto entries = block_on(vp::load_indices_by_name(ds, "v"));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  ASSERT_TRUE(entries->front().fragment_bitmap);
  EXPECT_EQ(entries->front().fragment_bitmap->cardinality(), ds.fragments().size());
  // Opened through the first-generation reader; the fixture's helpers open_named and open_uuid
  // handle the two-file generation.
  auto index =
      block_on(ivf::v1::open_ivf_pq_index(ds, "vec", vexil_table::format::uuid_to_string(entries->front().uuid)));
  ASSERT_TRUE(index) << index.error().display();
  uint64_t total = 0;
  // The partition lengths must add up to 800. An index of the appended rows alone would give 200,
  // and one that missed them 600.
  for (auto n : index.value()->ivf_model().lengths) total += n;
  EXPECT_EQ(total, kFirst + kMore);
}

}  // namespace
}  // namespace vexil::index::vector::testing
