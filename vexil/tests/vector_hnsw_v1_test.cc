// Two-file IVF_HNSW_PQ indexes of first-format files: written from a
// trained model, opened through the vector opener, searched against brute
// force, partitions loaded once under concurrent searches, the opener's
// refusals, and optimize refused.
#include <fstream>
#include <set>

#include "../../testing/span_recorder/span_recorder.h"
#include "pv/runtime/task_set.h"
#include "pv/tracing/tracing.h"
#include "vector_index_fixture.h"
#include "vexil/dataset/delete.h"
#include "vexil/index/vector/columns.h"
#include "vexil/index/vector/hnsw/open.h"
#include "vexil/index/vector/hnsw/sub_index.h"
#include "vexil/index/vector/ivf/io/hnsw_partitions.h"
#include "vexil/index/vector/ivf/ivf.h"
#include "vexil/index/vector/ivf/v1/adapter.h"
#include "vexil/index/vector/ivf/v1/build.h"
#include "vexil/index/vector/ivf/v1/hnsw_optimize.h"
#include "vexil/index/vector/ivf/v1/optimize.h"
#include "vexil/index/vector/open.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_index/vector/flat/storage.h"
#include "vexil_index/vector/hnsw/builder.h"
#include "vexil_index/vector/ivf/storage.h"
#include "vexil_index/vector/sq/sq.h"
#include "vexil_table/format/self_described.h"

namespace vexil::index::vector::testing {
namespace {

using vexil::dataset::write::WriteMode;
namespace v1 = ::vexil::index::vector::ivf::v1;
namespace vv = ::vexil_index::vector;

// Sixteen values divide evenly into the 8 sub-vectors that write_index trains, two values each.
// The number also stands in a text that FailedWriteLeavesNoFile expects, "vectors of 16 values",
// so a change here has to reach that string too.
constexpr int32_t kDim = 16;
constexpr size_t kRows = 1500;
// Expected texts spell this number out, among them "num_partitions":6 and "partition id 6 is out
// of range of 6 partitions", and PartitionWriterRefusesFlatOnlyWithRows reads the last partition
// as index 5. They have to change together.
constexpr uint64_t kPartitions = 6;
// The L2 models are trained in an index of this uuid. It stays on disk beside the graph index made
// from it, and the first test opens it again to compare cached objects.
constexpr const char* kPq = "5d1e8a20-3b4c-4d5e-8f60-0123456789ab";
constexpr const char* kHnsw = "5d1e8a20-3b4c-4d5e-8f60-0123456789ac";

// SetUp stores the first 1500 vectors and builds no index of its own. A test makes the one it
// needs with write_index, or lays files under index_dir by hand. values_ holds 300 vectors more
// than the stored dataset, which append_rows adds when a test wants rows that no index covers.
class VectorHnswV1 : public VectorDatasetTest {
 protected:
  void SetUp() override {
    VectorDatasetTest::SetUp();
    // Stored and later appended vectors come from one call, so a test that appends can take rows 0
    // to 1800 of this array as the full truth for brute force.
    values_ = clustered(kRows + 300, kDim, 6, 23);
    ds_ = write(f32_rows(0, rows(0, kRows), kDim), WriteMode::Create, 500);
  }

  // Half-open range of vectors, counted in rows and not in floats: rows(1500, 1800) copies the
  // floats from 24000 up to 28800.
  std::vector<float> rows(size_t from, size_t to) const {
    return std::vector<float>(values_.begin() + long(from * kDim), values_.begin() + long(to * kDim));
  }

  // A model trained by the IVF_PQ build (its codebook, or a scalar
  // quantizer over the rows), then the two files of `uuid` over every row.
  v1::IvfHnswModel write_index(const std::string& uuid, bool scalar = false, DistanceType metric = DistanceType::L2) {
    // The trained index has a uuid per metric, so a Cosine training does not land in the directory
    // of the L2 one, which the first test opens by kPq.
    const std::string trained_uuid = metric == DistanceType::L2 ? kPq : "5d1e8a20-3b4c-4d5e-8f60-0123456789ae";
    IvfBuildParams ivf;
    ivf.num_partitions = kPartitions;
    ivf.max_iters = 20;
    PQBuildParams pq;
    pq.num_sub_vectors = 8;
    pq.num_bits = 8;
    pq.max_iters = 20;
    ivf::IvfPqBuildOptions options;
    // The seed is fixed because the recall floors in the tests are fixed numbers: a training that
    // drew differently on each run could move the result across them.
    options.seed = 7;
    auto built = block_on(ivf::build_ivf_pq(ds_, "vec", "pq", trained_uuid, metric, ivf, pq, options));
    // This helper returns a value, so it has to use EXPECT: the ASSERT macros of GoogleTest return
    // from the function and compile only where it returns void.
    EXPECT_TRUE(built) << built.error().display();
    auto trained = block_on(v1::open_ivf_pq_index(ds_, "vec", trained_uuid));
    EXPECT_TRUE(trained) << trained.error().display();
    v1::IvfHnswModel model;
    model.centroids = trained.value()->ivf_model().centroids;
    // The quantizer, with its trained codebook, sits in the sub-index of the opened IVF_PQ index.
    // The sub-index is held through a general type, hence the cast to the product-quantized one.
    model.quantizer = std::dynamic_pointer_cast<const pq::PQIndex>(trained.value()->sub_index())->quantizer();
    if (scalar) {
      // The scalar variant keeps the centroids of the product-quantized training and swaps the
      // quantizer alone. It is fitted on all 1500 stored rows. The tests ask for it with the
      // default L2 metric, which is the distance named here.
      auto sq = vv::sq::build_sq_from_vectors(*f32_vectors_of(rows(0, kRows), kDim),
                                              vexil_linalg::distance::DistanceType::L2, vv::sq::SQBuildParams{});
      EXPECT_TRUE(sq) << sq.error().display();
      model.quantizer = vv::Quantizer(sq.value());
    }
    model.distance_type = trained.value()->distance_type();
    model.params = vv::HnswBuildParams{7, 16, 100, 2};
    // Assignment takes the model, so it comes after the model is complete. Its result is what
    // gives the write its rows: GraphIndexesOfEveryKindOptimizeWithoutRows passes an empty one and
    // gets an index whose partitions all have length 0.
    auto assigned = block_on(v1::assign_fragment_rows(ds_, "vec", model, ds_.fragments()));
    EXPECT_TRUE(assigned) << assigned.error().display();
    auto st = block_on(v1::write_ivf_hnsw_index(ds_, "vec", uuid, model, assigned.value()));
    EXPECT_TRUE(st) << st.error().display();
    return model;
  }

  // A first-format file writer of `schema` in the test's scratch directory.
  std::unique_ptr<vexil_file::writer::FileWriter> scratch_writer(const std::string& name,
                                                                 const col::SchemaRef& schema) {
    // Scratch files live beside _indices and not in it, so the partition writers can be tried on
    // loose files without adding an index directory to the dataset.
    const auto dir = std::filesystem::path(uri()) / "scratch";
    std::filesystem::create_directories(dir);
    auto converted = vexil_core::datatypes::schema::schema_from_arrow_schema(*schema);
    EXPECT_TRUE(converted);
    auto path = pv::objectstore::Path::from_absolute_path(dir / name).value();
    auto w = block_on(vexil_file::writer::FileWriter::try_new(vexil_io::object_store::new_local_object_store(), path,
                                                              converted.value(), {},
                                                              vexil_table::format::first_format_schema_manifest()));
    EXPECT_TRUE(w) << w.error().display();
    // The writer is held by a unique_ptr, so it has to be moved out of the result; a plain value()
    // on an lvalue would ask for a copy.
    return std::move(w).value();
  }

  // The query vector is itself a row of the data: row 3 takes the floats 48 up to 64. When that
  // row is stored, the exact nearest neighbour is the row itself at distance 0 under L2.
  vv::VectorQuery query_of(const std::vector<float>& all, size_t row, size_t k, uint64_t nprobes) const {
    vv::VectorQuery q;
    q.key = col::Float32Array::from_values(
        std::vector<float>(all.begin() + long(row * kDim), all.begin() + long((row + 1) * kDim)));
    q.k = k;
    q.nprobes = nprobes;
    // The candidate list of the graph search is kept well above the k of 10 the recall queries
    // use, as a shorter list than k could not yield k good answers.
    q.ef = 100;
    return q;
  }

  // Mean share of the true ten nearest rows that the index finds. All partitions are probed, so a
  // loss comes from the graph walk or the codes and not from the choice of partitions. The vectors
  // in `all` must be those of `ds` in the same order, and `queries` must not be empty, since the
  // sum is divided by its size. Overlaps of 1, 1, 0.9, 0.9, 0.8 and 0.8 sum to 5.4 and give 0.9.
  double recall(const vv::VectorIndexRef& index, const vexil::dataset::Dataset& ds, const std::vector<float>& all,
                const std::vector<size_t>& queries, const std::set<int64_t>* allowed = nullptr,
                DistanceType metric = DistanceType::L2) {
    // The index answers with row ids, while brute force counts positions in `all`. This map, read
    // from the dataset passed in, brings both to one numbering, so after an append it has to be
    // built from the new dataset.
    auto ids = ids_by_rowid(ds);
    double sum = 0;
    for (size_t row : queries) {
      auto r = block_on(index->search(query_of(all, row, 10, kPartitions), nullptr));
      EXPECT_TRUE(r) << r.error().display();
      // The EXPECT above does not stop the function, and a failed result must not be dereferenced.
      // Returning 0 also puts the caller under its recall floor.
      if (!r) return 0;
      sum += overlap(result_ids(*r, ids), brute_force(all, kDim, &all[row * kDim], 10, metric, allowed));
    }
    return sum / double(queries.size());
  }

  // Appends 300 rows in a fragment of their own, which it returns.
  std::vector<vexil_table::format::Fragment> append_rows() {
    // The fragment ids are noted before the write because the write replaces ds_. What the new
    // dataset has beyond them is the appended part, found without assuming which ids the append
    // hands out.
    std::set<uint64_t> indexed;
    for (const auto& f : ds_.fragments()) indexed.insert(f.id);
    // The id column continues at 1500, where the stored rows end, so an id remains the position of
    // its vector in values_.
    ds_ = write(f32_rows(int64_t(kRows), rows(kRows, kRows + 300), kDim), WriteMode::Append, 300);
    std::vector<vexil_table::format::Fragment> unindexed;
    for (const auto& f : ds_.fragments())
      if (!indexed.count(f.id)) unindexed.push_back(f);
    return unindexed;
  }

  // The opener finds an index by its uuid in this directory. Tests rely on that: they write or
  // copy files here by hand and open them without registering an index in the dataset.
  std::filesystem::path index_dir(const std::string& uuid) const {
    return std::filesystem::path(uri()) / "_indices" / uuid;
  }

  std::vector<float> values_;
  // append_rows puts the new dataset in this member, so a test has to use ds_ after the append,
  // and not a copy taken before, to see the new fragments.
  vexil::dataset::Dataset ds_;
};

// Runs the whole path for both quantizers: write, look at the raw files, open, check what the
// index reports, search, and open again. The order matters in the middle, where the state of a
// freshly opened index is checked before a search loads partitions.
TEST_F(VectorHnswV1, WrittenFilesOpenSearchAndReportStatistics) {
  struct Case {
    bool scalar;
    IndexType type;
    vv::QuantizationType quantization;
    bool residual;
    std::string name;
    double recall;
  };
  // The floor is lower for product codes because they are coarser: 8 codes of 8 bits squeeze a
  // vector of 64 bytes into 8. The residual flag follows the quantizer as well, since product
  // codes describe the difference to the centroid and scalar codes the vector itself.
  const Case cases[] = {
      {false, IndexType::IvfHnswPq, vv::QuantizationType::Product, true, "IVF_HNSW_PQ", 0.8},
      {true, IndexType::IvfHnswSq, vv::QuantizationType::Scalar, false, "IVF_HNSW_SQ", 0.9},
  };
  // Each kind has its own uuid. Opened indexes are cached, as the end of the loop checks, so a
  // shared uuid could answer the second kind with the object of the first.
  const char* uuids[] = {kHnsw, "5d1e8a20-3b4c-4d5e-8f60-0123456789ad"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    write_index(uuids[i], c.scalar);
    // Both files are first-format files: their footers carry version 0.2.
    for (const char* name : {"index.idx", "auxiliary.idx"}) {
      std::ifstream in(index_dir(uuids[i]) / name, std::ios::binary);
      // The extra parentheses round the first iterator are needed: without them this line would be
      // parsed as the declaration of a function named bytes.
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto version = index_file_version(pv::Bytes::from_vector(std::move(bytes)));
      ASSERT_TRUE(version) << name;
      EXPECT_EQ(version.value(), (std::pair<uint16_t, uint16_t>(0, 2))) << name;
    }
    if (!c.scalar) {
      // The product codes are stored in the storage's transposed layout,
      // and the file's metadata says so.
      std::ifstream in(index_dir(uuids[i]) / "auxiliary.idx", std::ios::binary);
      // The metadata is stored as plain JSON text, so searching the raw bytes of the file is
      // enough and does not depend on the reader under test.
      const std::string aux((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(aux.find("\"transposed\":true"), std::string::npos);
      // The first check would still pass if the file carried a second record with the other value,
      // so its absence is checked as well.
      EXPECT_EQ(aux.find("\"transposed\":false"), std::string::npos);
    }
    auto opened = block_on(open_vector_index(ds_, "vec", uuids[i]));
    ASSERT_TRUE(opened) << opened.error().display();
    const auto& index = opened.value();
    EXPECT_EQ(index->index_type(), c.type);
    // An index of this layout does not answer the question about its sub-index type through the
    // common interface. The pair is read from the sub-index object instead, two lines below.
    auto pair = index->sub_index_type();
    ASSERT_FALSE(pair);
    EXPECT_NE(pair.error().display().find("not implemented: only for v2 IVFIndex"), std::string::npos);
    EXPECT_EQ(v1::as_ivf_v1(index)->sub_index()->sub_index_pair(),
              (vv::SubIndexPair{vv::SubIndexType::Hnsw, c.quantization}));
    // The opened graphs hold no partition yet: the sub-index shows no graph.
    EXPECT_EQ(v1::as_ivf_v1(index)->debug_text(), "Ivf(l2) -> None");
    // The IVF level measures nothing itself; its graphs say what they hold.
    EXPECT_FALSE(index->use_residual());
    EXPECT_EQ(v1::as_ivf_v1(index)->sub_index()->use_residual(), c.residual);
    EXPECT_EQ(index->distance_type(), vexil_linalg::distance::DistanceType::L2);
    // The interface answers; remapping the graphs themselves is refused.
    EXPECT_TRUE(index->check_can_remap());
    auto stats = index->statistics();
    ASSERT_TRUE(stats);
    const std::string text = stats.value().to_string();
    EXPECT_NE(text.find("\"index_type\":\"" + c.name + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"num_partitions\":6"), std::string::npos) << text;
    // The partitions together hold every row.
    auto model = index->ivf_model();
    ASSERT_TRUE(model);
    uint64_t total = 0;
    for (auto n : model.value().lengths) total += n;
    // At least, and not exactly, 1500: the lengths count graph rows, and a node that also stands
    // on an upper level has a row there too. If 40 nodes were repeated one level up, the sum would
    // be 1540.
    EXPECT_GE(total, kRows);

    const auto all = rows(0, kRows);
    // This is the first search on the index and it loads partitions, so the debug_text check for a
    // graph that holds nothing has to stay above it. The query rows run from near the start of the
    // data to its last row, 1499.
    EXPECT_GE(recall(index, ds_, all, {3, 250, 512, 777, 1001, 1499}), c.recall);
    // An empty probe list answers an empty batch of the result columns.
    auto none = block_on(index->search(query_of(all, 3, 10, 0), nullptr));
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_EQ(none->num_rows(), 0);
    // The batch has to keep its columns with zero rows, so that code which reads _distance by
    // position works on an empty answer too.
    EXPECT_EQ(none->schema()->field(0).name(), "_distance");

    // A second open is the cached object.
    auto again = block_on(open_vector_index(ds_, "vec", uuids[i]));
    ASSERT_TRUE(again);
    // The pointers are compared, not the contents: equal contents would also be seen if the files
    // had been read a second time.
    EXPECT_EQ(again.value().get(), index.get());
  }
  // The single-file IVF_PQ index the model came from shares the cache.
  auto as_pq = block_on(v1::open_ivf_pq_index(ds_, "vec", kPq));
  ASSERT_TRUE(as_pq) << as_pq.error().display();
  auto common = block_on(open_vector_index(ds_, "vec", kPq));
  ASSERT_TRUE(common);
  // The typed opener ran first and the general one second, yet both hand out one object, so the
  // two go through the same cache entry. The later checks show that this layout is not passed off
  // as the other one: the cast gives null and the typed opener refuses.
  EXPECT_EQ(v1::as_ivf_v1(common.value()).get(), as_pq.value().get());
  EXPECT_EQ(as_ivf_v2(common.value()), nullptr);
  auto not_v2 = block_on(open_ivf_v2_index(ds_, "vec", kPq));
  ASSERT_FALSE(not_v2);
}

// Starts n equal searches before it waits for the first, so that they overlap, and returns how
// many succeeded. The index and the query are taken by value because a coroutine may be suspended
// long after its caller's expression has ended, and its own copies live as long as it does.
pv::runtime::Task<size_t> search_together(vv::VectorIndexRef index, vv::VectorQuery q, size_t n) {
  pv::runtime::TaskSet<vexil_core::Result<col::RecordBatch>> running;
  for (size_t i = 0; i < n; ++i) running.spawn(index->search(q, nullptr));
  size_t ok = 0;
  // join_next yields an empty value once no task is left, which ends the loop.
  while (auto done = co_await running.join_next()) {
    // Two layers have to hold: the task must have been joined without a failure, and the search
    // inside it must have returned a batch.
    if (*done && done->value()) ++ok;
  }
  co_return ok;
}

// The opening's reads run inside its span: the auxiliary file is opened
// under it.
TEST_F(VectorHnswV1, TheOpeningReadsInsideItsSpan) {
  // The index is written before the subscriber is installed, so the file opens of the training and
  // the write are not in the log that is counted below.
  write_index(kHnsw);
  auto log = std::make_shared<pvtest::SpanParents>();
  pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
  pv::tracing::ScopedSubscriber installed(log);
  auto opened = block_on(open_vector_index(ds_, "vec", kHnsw));
  ASSERT_TRUE(opened) << opened.error().display();
  const auto opens = log->parents_of("vexil_io::local open");
  // The list has one parent name for each local file open, including opens outside the span.
  // Exactly one of them may have this parent, and its total size is printed to help when the count
  // is off.
  EXPECT_EQ(std::count(opens.begin(), opens.end(), "vexil::index::vector open_vector_index_v2"), 1) << opens.size();
}

// Counts partition reads to show that searches which need the same partition at the same time
// share one load, and that a loaded partition is kept for later searches.
TEST_F(VectorHnswV1, ConcurrentSearchesLoadAPartitionOnce) {
  write_index(kHnsw);
  auto opened = block_on(open_vector_index(ds_, "vec", kHnsw));
  ASSERT_TRUE(opened) << opened.error().display();
  auto ivf = v1::as_ivf_v1(opened.value());
  ASSERT_NE(ivf, nullptr);
  const auto all = rows(0, kRows);
  // Eight equal queries with one probe choose the same partition, so a load per search would show
  // as 8 reads in place of 1.
  EXPECT_EQ(block_on(search_together(opened.value(), query_of(all, 40, 10, 1), 8)), 8u);
  EXPECT_EQ(ivf->partition_reads(), 1u);
  EXPECT_EQ(block_on(search_together(opened.value(), query_of(all, 40, 10, kPartitions), 4)), 4u);
  // One partition is in memory from the first round, so the four full searches add the other five:
  // 1 + 5 = 6 reads, and not 4 times 6.
  EXPECT_EQ(ivf->partition_reads(), kPartitions);
  // A partition past the model is refused before any lock.
  auto out = block_on(ivf->load_partition(kPartitions, true));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().display().find("partition id 6 is out of range of 6 partitions"), std::string::npos);
}

// One query's graph partitions are searched in its own task: each answers
// as its search alone does, for product-quantized graphs (whose query is
// made the residual to each partition's centroid) and scalar ones alike.
TEST_F(VectorHnswV1, PartitionsOfOneQueryAnswerAsEachAlone) {
  struct Case {
    const char* uuid;
    bool scalar;
  };
  for (const Case& c : {Case{kHnsw, false}, Case{"5d1e8a20-3b4c-4d5e-8f60-0123456789ad", true}}) {
    SCOPED_TRACE(c.scalar ? "scalar" : "product");
    write_index(c.uuid, c.scalar);
    auto opened = block_on(open_vector_index(ds_, "vec", c.uuid));
    ASSERT_TRUE(opened) << opened.error().display();
    auto ivf = v1::as_ivf_v1(opened.value());
    ASSERT_NE(ivf, nullptr);
    const auto all = rows(0, kRows);
    for (size_t row : {3u, 777u, 1490u}) {
      SCOPED_TRACE(row);
      const vv::VectorQuery vq = query_of(all, row, 7, kPartitions);
      // The partition-level methods take this query form and not VectorQuery, so the shared fields
      // are copied over by hand. ef and refine_factor are set here for this test, and the ef of
      // 100 from query_of is not used.
      v1::LegacyQuery q;
      q.key = vq.key;
      q.k = vq.k;
      q.nprobes = vq.nprobes;
      q.ef = 40;
      // With k = 7 and a factor of 2 a partition may answer up to 14 rows, the limit passed to the
      // comparison below. An ef of 40 leaves room above it.
      q.refine_factor = 2;
      auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
      std::vector<uint32_t> ids(kPartitions);
      for (uint32_t p = 0; p < ids.size(); ++p) ids[p] = p;
      auto together = block_on(ivf->search_partitions(ids, q, pass));
      // There must be one result for each probed id, in the order of the ids, because the
      // comparison pairs them by position.
      ASSERT_EQ(together.size(), ids.size());
      std::vector<vexil_core::Result<col::RecordBatch>> alone;
      size_t rows_found = 0;
      for (uint32_t p : ids) {
        alone.push_back(block_on(ivf->search_in_partition(p, q, pass)));
        ASSERT_TRUE(alone.back()) << alone.back().error().display();
        rows_found += size_t(alone.back()->num_rows());
      }
      // Without this check two empty sets of answers would count as equal and the comparison would
      // prove nothing.
      EXPECT_GT(rows_found, 0u);
      const auto [kept, each] = expect_partitions_answer_as_alone(together, alone, q.k * q.refine_factor);
      // A graph partition leaves out no row: its search has no cut-off.
      EXPECT_EQ(kept, each);
    }
  }
}

// An index file holding only a description, for the opener's refusals,
// and the IVF model `model` when one is given.
void write_description(const std::filesystem::path& dir, std::map<std::string, std::string> keys,
                       std::shared_ptr<const vv::ivf::IvfModel> model = nullptr) {
  std::filesystem::create_directories(dir);
  auto store = vexil_io::object_store::new_local_object_store();
  // The columns are those of a real graph file, so the file can be opened as one and a refusal
  // comes from the description. No auxiliary file is written here; tests that need one copy it
  // from a complete index.
  auto schema =
      vexil_core::datatypes::schema::schema_from_arrow_schema(*vv::hnsw::builder::build_graph_schema()).value();
  auto path = pv::objectstore::Path::from_absolute_path(dir / "index.idx").value();
  auto w = block_on(vexil_file::writer::FileWriter::try_new(store, path, schema, {},
                                                            vexil_table::format::first_format_schema_manifest()))
               .value();
  // One graph row: a first-format file holds at least one batch.
  auto one = vv::flat::storage::FlatFloatStorage::from_vectors(f32_vectors_of(std::vector<float>(kDim, 1.0f), kDim),
                                                               vexil_linalg::distance::DistanceType::L2);
  auto graph = vv::hnsw::builder::build_hnsw_graph(*one, vv::HnswBuildParams{7, 16, 100, 2}).value();
  // The batch is given the schema object the writer was made with, since a writer refuses a batch
  // whose columns do not fit its own schema with a schema mismatch.
  auto batch =
      vv::hnsw::builder::hnsw_graph_to_batch(graph).value().with_schema(vv::hnsw::builder::build_graph_schema());
  ASSERT_TRUE(block_on(w->write({batch.value()})));
  // The model and the metadata both go in before finish, which completes the file; what is added
  // later would not be part of it.
  if (model) ASSERT_TRUE(block_on(vv::ivf::storage::write_ivf_model(model, *w)));
  for (auto& [k, v] : keys) w->add_metadata(k, v);
  auto finished = block_on(w->finish());
  ASSERT_TRUE(finished) << finished.error().display();
}

// Each case spoils one thing in the opening and expects the error to name it. A full index is
// written first because its auxiliary file is the valid half that some cases borrow.
TEST_F(VectorHnswV1, OpenerRefusalsSayWhy) {
  write_index(kHnsw);
  struct Case {
    std::string name;
    std::map<std::string, std::string> keys;
    bool copy_auxiliary;
    vexil_core::ErrorKind kind;
    std::string message;
  };
  const std::string pq = R"({"type":"IVF_HNSW_PQ","distance_type":"l2"})";
  // Two cases stop at the index type: an empty map leaves the file without the vexil:index key,
  // and the lower-case name shows that the type is matched by exact letter case.
  const Case cases[] = {
      {"no description", {}, true, vexil_core::ErrorKind::Index, "Index Metadata not found"},
      {"other letter case",
       {{"vexil:index", R"({"type":"ivf_hnsw_pq","distance_type":"l2"})"}},
       true,
       vexil_core::ErrorKind::Index,
       "Unsupported index type: ivf_hnsw_pq"},
      {"unknown distance",
       {{"vexil:index", R"({"type":"IVF_HNSW_PQ","distance_type":"manhattan"})"}},
       false,
       vexil_core::ErrorKind::Arrow,
       "manhattan"},
      {"no auxiliary file", {{"vexil:index", pq}}, false, vexil_core::ErrorKind::NotFound, ""},
  };
  const char* uuids[] = {"6e000000-0000-4000-8000-000000000001", "6e000000-0000-4000-8000-000000000002",
                         "6e000000-0000-4000-8000-000000000003", "6e000000-0000-4000-8000-000000000004"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    write_description(index_dir(uuids[i]), cases[i].keys);
    // The case with the unknown distance gets no auxiliary file and still has to fail on the
    // distance, with kind Arrow and not NotFound. So the description must be parsed before the
    // auxiliary file is opened.
    if (cases[i].copy_auxiliary)
      std::filesystem::copy_file(index_dir(kHnsw) / "auxiliary.idx", index_dir(uuids[i]) / "auxiliary.idx");
    auto r = block_on(open_vector_index(ds_, "vec", uuids[i]));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), cases[i].kind) << r.error().display();
    EXPECT_NE(r.error().display().find(cases[i].message), std::string::npos) << r.error().display();
    // Nothing is cached: the same error again.
    auto again = block_on(open_vector_index(ds_, "vec", uuids[i]));
    EXPECT_FALSE(again);
  }
}

// A vector index kind the engine does not build: the extension registered
// for it in the session opens it, from the same index file.
struct OpeningExtension final : VectorIndexExtension {
  // Null unless a test sets it. open_index then reports success with no index in it, which is how
  // the case "success without an index" is made.
  VectorIndexRef answer;
  // Mutable because open_index is const in the interface and still has to record its calls.
  mutable std::vector<std::vector<std::string>> calls;  // column, uuid, description
  Task<vexil_core::Status> create_index(Dataset, std::string, std::string, const IndexParams&) const override {
    co_return pv::Err(vexil_core::Error::index("this extension only opens its indexes"));
  }
  Task<Result<VectorIndexRef>> open_index(Dataset, std::string column, std::string uuid,
                                          std::shared_ptr<const vexil_file::reader::FileReader> reader) const override {
    // at() would throw for an absent key. The key is there by the time this runs, as the opener
    // has to read the type from it to choose this extension.
    calls.push_back({column, uuid, reader->schema().metadata.at("vexil:index")});
    co_return answer;
  }
};
struct CustomKind final : IndexExtension {
  // Null stands for an extension that has no vector form, and to_vector passes that null on to the
  // opener.
  std::shared_ptr<const VectorIndexExtension> vector;
  // The same name is used in three places that have to agree: here, in the type of the
  // description, and in the call that registers the extension.
  std::string name() const override { return "CUSTOM_KIND"; }
  std::shared_ptr<const VectorIndexExtension> to_vector() const override { return vector; }
};

// Follows an unknown type name from the index file to the extension registered in the session, and
// covers the two ways the extension can fail to give an index.
TEST_F(VectorHnswV1, OtherKindsOpenThroughTheirExtension) {
  write_index(kHnsw);
  // An ordinary index serves as the answer of the extension. What it holds does not matter; it
  // gives the test a pointer to recognise in the result.
  auto hnsw = block_on(open_vector_index(ds_, "vec", kHnsw));
  ASSERT_TRUE(hnsw) << hnsw.error().display();
  const std::string description = R"({"type":"CUSTOM_KIND","distance_type":"l2"})";
  struct Case {
    std::string name;
    std::string uuid;
    bool vector_form;
    bool opens;  // the extension hands back an index
    std::optional<vexil_core::ErrorKind> kind;
    std::string message;
  };
  const Case cases[] = {
      {"no vector form", "6e000000-0000-4000-8000-0000000000a1", false, false, vexil_core::ErrorKind::Internal,
       "unable to cast index extension to vector"},
      {"opened", "6e000000-0000-4000-8000-0000000000a2", true, true, std::nullopt, ""},
      {"success without an index", "6e000000-0000-4000-8000-0000000000a3", true, false, vexil_core::ErrorKind::Index,
       "opened no index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_description(index_dir(c.uuid), {{"vexil:index", description}});
    auto ext = std::make_shared<OpeningExtension>();
    if (c.opens) ext->answer = hnsw.value();
    auto kind = std::make_shared<CustomKind>();
    if (c.vector_form) kind->vector = ext;
    // Every round registers under the same name, so the newest registration has to win for a case
    // to reach its own extension. The uuids differ so that an index cached in one round cannot
    // answer the next.
    register_index_extension(ds_.session(), IndexType::Vector, "CUSTOM_KIND", kind);
    auto r = block_on(open_vector_index(ds_, "vec", c.uuid));
    if (c.kind) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.kind) << r.error().display();
      EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r.value().get(), hnsw.value().get());
    ASSERT_EQ(ext->calls.size(), 1u);
    // The description arrives word for word as it was written, so the extension can read fields of
    // its own from it. The directory holds index.idx alone, which shows that no auxiliary file is
    // asked for on this path.
    EXPECT_EQ(ext->calls[0], (std::vector<std::string>{"vec", c.uuid, description}));
    // Cached under its uuid like any opened index: the extension is not asked again.
    auto again = block_on(open_vector_index(ds_, "vec", c.uuid));
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value().get(), hnsw.value().get());
    EXPECT_EQ(ext->calls.size(), 1u);
  }
}

// An index file whose IVF model holds no centroids opens; only a search,
// which has no partitions to choose from, is refused.
TEST_F(VectorHnswV1, ModelWithoutCentroidsOpens) {
  write_index(kHnsw);
  const std::string uuid = "6e000000-0000-4000-8000-000000000005";
  auto model = std::make_shared<vv::ivf::IvfModel>();
  // One partition of length 1, in keeping with the single graph row that write_description stores,
  // and no centroids are set.
  model->add_partition(1);
  // The partition metadata is a JSON list with one record per partition. The record encoder gives
  // a single object, so the brackets are put round it by hand.
  const std::string graphs =
      std::string("[") + vv::encode_record(vv::HnswMetadata{0, vv::HnswBuildParams{7, 16, 100, 2}, {0, 1}}) + "]";
  write_description(
      index_dir(uuid),
      {{"vexil:index", R"({"type":"IVF_HNSW_PQ","distance_type":"l2"})"}, {"vexil:ivf:partition", graphs}}, model);
  // The borrowed auxiliary file belongs to an index of six partitions while this model lists one.
  // The opening is expected to succeed all the same.
  std::filesystem::copy_file(index_dir(kHnsw) / "auxiliary.idx", index_dir(uuid) / "auxiliary.idx");
  auto opened = block_on(open_vector_index(ds_, "vec", uuid));
  ASSERT_TRUE(opened) << opened.error().display();
  auto held = opened.value()->ivf_model();
  ASSERT_TRUE(held);
  // The null must survive being written and read back, and the partition length must be there
  // without it, so lengths cannot be derived from the number of centroids.
  EXPECT_EQ(held.value().centroids, nullptr);
  EXPECT_EQ(held.value().lengths, std::vector<uint32_t>{1});
  auto searched = block_on(opened.value()->search(query_of(rows(0, kRows), 3, 10, 1), nullptr));
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error().kind(), vexil_core::ErrorKind::Index) << searched.error().display();
}

// Of the graph kinds of this layout, IVF_HNSW_PQ is not optimized: refused
// before any file exists, whatever the window and the new rows.
TEST_F(VectorHnswV1, ProductQuantizedGraphsAreNotOptimized) {
  write_index(kHnsw);
  const auto unindexed = append_rows();
  // Counted after the index and the append are in place, so a directory made by the refused calls
  // would be the one thing that could raise the number.
  const size_t before = entries_in(std::filesystem::path(uri()) / "_indices");
  // The two windows are one that merges the existing index and one that merges nothing. The text
  // has to be the same for both, as the refusal depends on the kind of the index.
  for (const auto& merged : {std::vector<std::string>{kHnsw}, std::vector<std::string>{}}) {
    SCOPED_TRACE(merged.size());
    auto refused = block_on(v1::optimize_first_generation_index(ds_, "vec", kHnsw, merged, unindexed));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::Index);
    EXPECT_EQ(refused.error().message(), "optimizing vector index: the sub index isn't PQ or HNSW");
  }
  EXPECT_EQ(entries_in(std::filesystem::path(uri()) / "_indices"), before);
}

// The rows carried over from the merged graphs and the shuffled new rows
// (with the codes of the shuffle) together make the new index.
TEST_F(VectorHnswV1, OptimizedGraphsHoldCarriedAndNewRows) {
  write_index(kHnsw);
  const auto unindexed = append_rows();
  // Calls the graph merge directly. The general entry, optimize_first_generation_index, refuses
  // this kind before it gets here, as the test above shows.
  auto optimized = block_on(v1::optimize_ivf_hnsw_index(ds_, "vec", kHnsw, {kHnsw}, unindexed));
  ASSERT_TRUE(optimized) << optimized.error().display();
  auto opened = block_on(open_vector_index(ds_, "vec", optimized.value()));
  ASSERT_TRUE(opened) << opened.error().display();
  auto model = opened.value()->ivf_model();
  ASSERT_TRUE(model);
  uint64_t total = 0;
  for (auto n : model.value().lengths) total += n;
  // Graph rows: every row at least once (upper levels repeat some).
  EXPECT_GE(total, kRows + 300);
  const auto all = rows(0, kRows + 300);
  // The rows lie on both sides of the seam: 1499 is the last carried row, 1500 the first appended
  // one and 1799 the last of all. Losing either part would pull the mean below the floor.
  EXPECT_GE(recall(opened.value(), ds_, all, {3, 777, 1499, 1500, 1650, 1799}), 0.8);
}

// The metadata one file of an index directory stores.
col::Metadata file_metadata(const std::filesystem::path& file) {
  auto store = vexil_io::object_store::new_local_object_store();
  auto path = pv::objectstore::Path::from_absolute_path(file).value();
  auto reader = block_on(vexil_table::format::open_self_described_file(store, path, nullptr));
  EXPECT_TRUE(reader) << reader.error().display();
  // The EXPECT does not end the function, so the failed reader must not be used. The empty
  // metadata then makes the caller's own checks fail as well.
  if (!reader) return {};
  return reader.value().schema().metadata;
}

// Graph indexes of either kind optimize without rows: both files are
// finished with empty partitions under the kind's names. Only product-coded
// partitions are built with rows.
TEST_F(VectorHnswV1, GraphIndexesOfEveryKindOptimizeWithoutRows) {
  auto model = write_index(kHnsw);
  auto scalar = write_index("5d1e8a20-3b4c-4d5e-8f60-0123456789ad", true);
  struct Case {
    std::string name;
    vv::Quantizer quantizer;
    std::string index_type, aux_type, aux_key;
    // With the rows of the delta merged in.
    vexil_core::ErrorKind merged_kind;
    std::string merged_message;
  };
  const Case cases[] = {
      {"scalar", scalar.quantizer, "IVF_HNSW_SQ", "SQ", "vexil:sq", vexil_core::ErrorKind::IO,
       "IVF_HNSW_SQ has been moved to v2 index builder"},
      {"product", model.quantizer, "IVF_HNSW_PQ", "PQ", "vexil:pq", vexil_core::ErrorKind::Index, ""},
  };
  const char* uuids[] = {"6e000000-0000-4000-8000-000000000002", "6e000000-0000-4000-8000-000000000003"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Centroids, distance and parameters are the same in both cases and the quantizer alone
    // differs, so the type names checked below must follow from the quantizer.
    v1::IvfHnswModel empty = model;
    empty.quantizer = c.quantizer;
    // An empty assignment gives every partition no rows, yet both files are still written and can
    // be opened.
    auto written = block_on(v1::write_ivf_hnsw_index(ds_, "vec", uuids[i], empty, {}));
    ASSERT_TRUE(written) << written.error().display();
    // No delta in the window and no new rows.
    auto optimized = block_on(v1::optimize_ivf_hnsw_index(ds_, "vec", uuids[i], {}, {}));
    ASSERT_TRUE(optimized) << optimized.error().display();
    auto index_md = file_metadata(index_dir(optimized.value()) / "index.idx");
    auto aux_md = file_metadata(index_dir(optimized.value()) / "auxiliary.idx");
    EXPECT_NE(index_md["vexil:index"].find("\"type\":\"" + c.index_type + "\""), std::string::npos)
        << index_md["vexil:index"];
    // The two files name different things under the same key: the index file the whole kind, such
    // as IVF_HNSW_SQ, and the auxiliary file the quantizer alone, such as SQ. The quantizer's
    // record stands beside it under a key of its own.
    EXPECT_NE(aux_md["vexil:index"].find("\"type\":\"" + c.aux_type + "\""), std::string::npos)
        << aux_md["vexil:index"];
    ASSERT_TRUE(aux_md.count(c.aux_key)) << c.aux_key;
    auto partitions = vv::parse_record<std::vector<vv::HnswMetadata>>(index_md["vexil:ivf:partition"]);
    ASSERT_TRUE(partitions) << index_md["vexil:ivf:partition"];
    // An empty partition still has its metadata record, so the list can be read by partition id:
    // six records for six partitions without a single row.
    EXPECT_EQ(partitions.value().size(), kPartitions);
    auto opened = block_on(open_vector_index(ds_, "vec", optimized.value()));
    ASSERT_TRUE(opened) << opened.error().display();
    auto model_lengths = opened.value()->ivf_model();
    ASSERT_TRUE(model_lengths);
    EXPECT_EQ(model_lengths.value().lengths, std::vector<uint32_t>(kPartitions, 0));
    if (c.aux_type == "PQ") {
      // The record holds the codebook itself, not an empty list.
      EXPECT_EQ(aux_md[c.aux_key].find("\"codebook_tensor\":[]"), std::string::npos) << aux_md[c.aux_key];
      EXPECT_NE(aux_md[c.aux_key].find("\"codebook_tensor\":["), std::string::npos) << aux_md[c.aux_key];
      // A merged delta without rows: every partition gets a build of no
      // rows, which the merge writes as empty.
      auto merged_empty = block_on(v1::optimize_ivf_hnsw_index(ds_, "vec", uuids[i], {uuids[i]}, {}));
      ASSERT_TRUE(merged_empty) << merged_empty.error().display();
      auto reopened = block_on(open_vector_index(ds_, "vec", merged_empty.value()));
      ASSERT_TRUE(reopened) << reopened.error().display();
      EXPECT_EQ(reopened.value()->ivf_model().value().lengths, std::vector<uint32_t>(kPartitions, 0));
      // Merging the full kHnsw index would be a valid build for product codes, so the refusal
      // below is not tried for this case.
      continue;
    }
    // Graph partitions with rows are refused for the other kinds.
    auto with_rows = block_on(v1::optimize_ivf_hnsw_index(ds_, "vec", uuids[i], {kHnsw}, {}));
    ASSERT_FALSE(with_rows);
    EXPECT_EQ(with_rows.error().kind(), c.merged_kind) << with_rows.error().display();
    EXPECT_NE(with_rows.error().display().find(c.merged_message), std::string::npos) << with_rows.error().display();
  }
}

// The partition writer refuses a flat quantizer only for a partition it has
// rows for; with none, every partition is written empty.
TEST_F(VectorHnswV1, PartitionWriterRefusesFlatOnlyWithRows) {
  auto model = write_index(kHnsw);
  auto delta = block_on(open_vector_index(ds_, "vec", kHnsw));
  ASSERT_TRUE(delta) << delta.error().display();
  // The same quantizer is passed in both rounds, so whether there are rows is the one thing that
  // decides between success and refusal.
  const vv::Quantizer flat(vv::FlatQuantizer{uint64_t(kDim), vexil_linalg::distance::DistanceType::L2});
  for (bool with_rows : {false, true}) {
    SCOPED_TRACE(with_rows);
    auto index = scratch_writer("graph" + std::to_string(with_rows), vv::hnsw::builder::build_graph_schema());
    auto aux = scratch_writer("aux" + std::to_string(with_rows), col::Schema::make({vexil_core::row_id_field()}));
    vv::ivf::IvfModel ivf;
    // Centroids are all the writer needs from the model. It fills in the lengths itself, one for
    // each centroid, which is why they are compared after the call.
    ivf.centroids = model.centroids;
    std::vector<v1::IVFIndexRef> existing;
    // With no shuffled streams given, the deltas in this list are the one source of rows. An empty
    // list therefore means a write without rows.
    if (with_rows) existing.push_back(v1::as_ivf_v1(delta.value()));
    auto written = block_on(ivf::io::write_ivf_hnsw_partitions(ds_, "vec", model.distance_type, model.params, *index,
                                                               aux.get(), ivf, flat, std::nullopt, existing));
    if (with_rows) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind(), vexil_core::ErrorKind::Index);
      EXPECT_EQ(written.error().message(), "Flat quantizer is not supported for IVF_HNSW");
      continue;
    }
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(ivf.lengths, std::vector<uint32_t>(kPartitions, 0));
    EXPECT_EQ(written.value().aux_ivf.lengths, std::vector<uint32_t>(kPartitions, 0));
    ASSERT_EQ(written.value().hnsw_metadata.size(), kPartitions);
    // Index 5 is the last partition. The records are compared in their encoded form, which is what
    // ends up in the file.
    EXPECT_EQ(vv::encode_record(written.value().hnsw_metadata[5]),
              vv::encode_record(vv::hnsw::hnsw_metadata_default()));
    // No batch at all was written to the graph file, not even an empty one per partition.
    EXPECT_EQ(index->batch_id(), 0);
  }
}

// A partition that cannot be written ends the write at that partition:
// the rows carried over from a delta are the row ids its graph partitions
// list, which a product-quantized partition does not; inside a partition's
// task, a column the dataset lacks is the projection's refusal, returned by
// the task, and a product-coded partition without an auxiliary file for its
// storage is a broken invariant of the caller, which aborts the task (the
// merge reports the failed join as an I/O error).
TEST_F(VectorHnswV1, PartitionFailuresEndTheWrite) {
  auto model = write_index(kHnsw);
  auto graph_delta = block_on(open_vector_index(ds_, "vec", kHnsw));
  ASSERT_TRUE(graph_delta) << graph_delta.error().display();
  // A plain IVF_PQ index, whose partitions hold codes and no graph. It is used as a delta to show
  // that graph partitions alone can hand over their row ids this way.
  const std::string pq_uuid = "6e000000-0000-4000-8000-00000000000a";
  vexil::index::IvfBuildParams ivf_params;
  ivf_params.num_partitions = kPartitions;
  ivf_params.max_iters = 10;
  vexil::index::PQBuildParams pq_params;
  pq_params.num_sub_vectors = 4;
  pq_params.num_bits = 8;
  pq_params.max_iters = 10;
  ASSERT_TRUE(
      block_on(ivf::build_ivf_pq(ds_, "vec", "pq", pq_uuid, vexil::index::DistanceType::L2, ivf_params, pq_params)));
  auto pq_delta = block_on(open_vector_index(ds_, "vec", pq_uuid));
  ASSERT_TRUE(pq_delta) << pq_delta.error().display();
  struct Case {
    std::string name, column;
    bool pq, with_aux;
    vexil_core::ErrorKind kind;
    std::string message;
  };
  // The three cases fail at different depths. The first is refused while row ids are collected
  // from the delta, the second is an error the partition's task returns as a value, so its kind is
  // kept, and the third aborts the task, so its kind becomes IO.
  const Case cases[] = {
      {"a product-quantized delta", "vec", true, true, vexil_core::ErrorKind::NotSupported,
       "not yet implemented: this method is for only IVF_HNSW_* index"},
      {"a column the dataset lacks", "nope", false, true, vexil_core::ErrorKind::Schema, "Column nope does not exist"},
      {"no auxiliary file", "vec", false, false, vexil_core::ErrorKind::IO,
       "task panicked: an IVF_HNSW partition needs its storage file"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto index = scratch_writer("task-graph" + std::to_string(i), vv::hnsw::builder::build_graph_schema());
    auto aux = scratch_writer("task-aux" + std::to_string(i), col::Schema::make({vexil_core::row_id_field()}));
    vv::ivf::IvfModel ivf;
    ivf.centroids = model.centroids;
    std::vector<v1::IVFIndexRef> existing{v1::as_ivf_v1(c.pq ? pq_delta.value() : graph_delta.value())};
    auto written = block_on(ivf::io::write_ivf_hnsw_partitions(ds_, c.column, model.distance_type, model.params, *index,
                                                               c.with_aux ? aux.get() : nullptr, ivf, model.quantizer,
                                                               std::nullopt, existing));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), c.kind) << written.error().display();
    EXPECT_NE(written.error().display().find(c.message), std::string::npos) << written.error().display();
    // A length is added to the model when its partition has been written, so an empty list shows
    // that the write stopped at partition 0.
    EXPECT_TRUE(ivf.lengths.empty()) << "the first partition already failed";
  }
}

// The shuffled streams of an optimized graph index are merged as those of
// an IVF_PQ file: a stream without a first batch, and a batch without the
// codes of a product quantizer, are refused with the same texts.
TEST_F(VectorHnswV1, PartitionWriterRefusesBadShuffledStreams) {
  auto model = write_index(kHnsw);
  // The schema has the partition id and the row id, as a shuffled stream must, and leaves out
  // __pq_code, which a product quantizer needs.
  auto schema = col::Schema::make({col::Field::make("__ivf_part_id", col::DataType::uint32(), true),
                                   col::Field::make("_rowid", col::DataType::uint64(), true)});
  auto uncoded =
      col::RecordBatch::try_new(schema, {col::UInt32Array::from_values({0}), col::UInt64Array::from_values({1})})
          .value();
  struct Case {
    std::string name;
    std::vector<col::RecordBatch> batches;
    vexil_core::ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"a stream without batches", {}, vexil_core::ErrorKind::IO, "failed to read batch: end of stream"},
      {"a batch without codes", {uncoded}, vexil_core::ErrorKind::Index, "code column __pq_code not found"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto index = scratch_writer("streams-graph" + std::to_string(i), vv::hnsw::builder::build_graph_schema());
    auto aux = scratch_writer("streams-aux" + std::to_string(i), col::Schema::make({vexil_core::row_id_field()}));
    vv::ivf::IvfModel ivf;
    ivf.centroids = model.centroids;
    std::vector<pv::query::SendableRecordBatchStream> streams;
    // An empty list of batches still gives a stream with a schema. It ends at the first read,
    // which has to be reported as an error and not taken for a partition without rows.
    streams.push_back(pv::query::memory_stream(schema, c.batches));
    // No deltas are passed, so the stream is the one source of rows and its fault cannot be hidden
    // by carried rows.
    auto written =
        block_on(ivf::io::write_ivf_hnsw_partitions(ds_, "vec", model.distance_type, model.params, *index, aux.get(),
                                                    ivf, model.quantizer, std::move(streams), {}));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), c.kind) << written.error().display();
    EXPECT_NE(written.error().display().find(c.message), std::string::npos) << written.error().display();
  }
}

// A partition's storage file holds its code pieces joined in order beside
// the row ids, the product codes rearranged sub-vector by sub-vector; codes
// that do not match the row ids are the columnar library's refusal of the
// batch, and the file is not completed.
// A product quantizer of 4-value vectors in two sub-vectors of 8 bits.
vv::pq::ProductQuantizer tiny_pq() {
  vv::pq::ProductQuantizer pq;
  pq.num_sub_vectors = 2;
  pq.num_bits = 8;
  pq.dimension = 4;
  // Two sub-vectors with 256 entries of 2 values each need 1024 floats, stored here as 256 lists
  // of 4. All are 0.5, as the tests look at how codes are laid out and not at the distances they
  // give.
  pq.codebook =
      vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values(std::vector<float>(256 * 4, 0.5f)), 4)
          .value();
  return pq;
}

// Code rows from..to of tiny_pq: row r is {r, 100 + r}.
col::ArrayRef code_rows(uint8_t from, uint8_t to) {
  // The range is half-open: code_rows(2, 5) gives {2, 102}, {3, 103}, {4, 104}. The two bytes of a
  // row are told apart by the 100, so a mix-up of rows or sub-vectors shows in the values. Rows
  // must stay below 156 for 100 + r to fit in a byte.
  std::vector<uint8_t> v;
  for (uint8_t r = from; r < to; ++r) v.insert(v.end(), {r, uint8_t(100 + r)});
  return vexil_arrow::fixed_size_list_from_values(col::UInt8Array::from_values(std::move(v)), 2).value();
}

col::SchemaRef storage_file_schema() {
  // The list width of 2 is the number of sub-vectors of tiny_pq, one byte each. The two have to
  // change together.
  return col::Schema::make(
      {vexil_core::row_id_field(),
       col::Field::make("__pq_code",
                        col::DataType::fixed_size_list(col::Field::make("item", col::DataType::uint8(), true), 2),
                        false)});
}

// A partition is checked in the order of its build: a cosine partition's
// vectors are normalised first, so byte vectors fail there, before the
// quantizer is refused or the vectors are coded; with another distance the
// flat binary quantizer's refusal aborts the task, which the merge reports
// as a failed join.
TEST_F(VectorHnswV1, BytePartitionsFailAtNormalisationBeforeTheQuantizer) {
  // Eight vectors of four values. The first is 0, 37, 74, 111, so neither of the two rows used
  // below is a vector of zeros, which would be a special case for normalisation.
  std::vector<uint8_t> bytes(8 * 4);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37 % 251);
  // The fixture's dataset holds floats, so the byte vectors get a dataset of their own, and the
  // writer is given that one in place of ds_.
  const auto bin_dir = std::filesystem::path(uri()) / "bytes";
  std::filesystem::create_directories(bin_dir);
  auto b = u8_rows(0, bytes, 4);
  auto reader = std::make_unique<col::VectorRecordBatchReader>(b.schema(), std::vector<col::RecordBatch>{b});
  auto bds = block_on(vexil::dataset::write::write_dataset((bin_dir / "b.vexil").string(), {}, std::move(reader)));
  ASSERT_TRUE(bds) << bds.error().display();
  auto schema = col::Schema::make({col::Field::make("__ivf_part_id", col::DataType::uint32(), true),
                                   col::Field::make("_rowid", col::DataType::uint64(), true)});
  // Both rows belong to partition 0, the one partition there is, and carry the row ids 0 and 1 by
  // which their vectors are fetched from the byte dataset.
  auto rows_of_0 =
      col::RecordBatch::try_new(schema, {col::UInt32Array::from_values({0, 0}), col::UInt64Array::from_values({0, 1})})
          .value();
  auto coded_schema = col::Schema::make(
      {col::Field::make("__ivf_part_id", col::DataType::uint32(), true),
       col::Field::make("_rowid", col::DataType::uint64(), true),
       col::Field::make("__pq_code",
                        col::DataType::fixed_size_list(col::Field::make("item", col::DataType::uint8(), true), 2),
                        false)});
  auto coded_rows_of_0 =
      col::RecordBatch::try_new(
          coded_schema, {col::UInt32Array::from_values({0, 0}), col::UInt64Array::from_values({0, 1}), code_rows(0, 2)})
          .value();
  using Metric = vexil_linalg::distance::DistanceType;
  const vv::Quantizer product(tiny_pq());
  struct Case {
    Metric distance;
    bool product;
    vexil_core::ErrorKind kind;
    std::string message;
  };
  // The two cosine cases expect one message with either quantizer, which shows that the quantizer
  // has not been looked at yet. The L2 case skips normalisation and so gets as far as the
  // quantizer.
  const Case cases[] = {
      {Metric::Cosine, false, vexil_core::ErrorKind::Arrow, "Normalize only supports float array, got: UInt8"},
      {Metric::Cosine, true, vexil_core::ErrorKind::Arrow, "Normalize only supports float array, got: UInt8"},
      {Metric::L2, false, vexil_core::ErrorKind::IO, "IVF_HNSW_SQ has been moved to v2 index builder"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    const vv::Quantizer quantizer =
        c.product ? product : vv::Quantizer(vv::flat::index::FlatBinQuantizer{4, c.distance});
    auto index = scratch_writer("bytes-graph" + std::to_string(i), vv::hnsw::builder::build_graph_schema());
    auto aux = scratch_writer("bytes-aux" + std::to_string(i), col::Schema::make({vexil_core::row_id_field()}));
    vv::ivf::IvfModel ivf;
    ivf.centroids =
        vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values(std::vector<float>(4, 1.0f)), 4)
            .value();
    std::vector<pv::query::SendableRecordBatchStream> streams;
    // The product case needs the stream with codes. Without them the write would be refused for
    // the absent __pq_code column, and the test would not reach normalisation.
    streams.push_back(c.product ? pv::query::memory_stream(coded_schema, {coded_rows_of_0})
                                : pv::query::memory_stream(schema, {rows_of_0}));
    auto written = block_on(ivf::io::write_ivf_hnsw_partitions(*bds, "vec", c.distance, vv::HnswBuildParams{}, *index,
                                                               aux.get(), ivf, quantizer, std::move(streams), {}));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), c.kind) << written.error().display();
    EXPECT_NE(written.error().display().find(c.message), std::string::npos) << written.error().display();
  }
}

// Writes one partition's storage file straight from row ids and code pieces, without an index
// round it, and reads the file back to check the stored layout byte by byte.
TEST_F(VectorHnswV1, PartitionStorageFileJoinsCodePieces) {
  const vv::pq::ProductQuantizer pq = tiny_pq();
  const auto codes = code_rows;
  const auto schema = storage_file_schema();
  // A file whose columns are named otherwise takes no storage batch.
  const auto renamed = col::Schema::make({col::Field::make("row", col::DataType::uint64(), true),
                                          col::Field::make("codes", schema->field(1).type(), false)});
  struct Case {
    std::string name;
    std::vector<col::ArrayRef> pieces;
    col::SchemaRef file_schema;
    std::optional<vexil_core::ErrorKind> error;
    std::string message;
  };
  // There are ten row ids. Pieces of 2, 3 and 5 rows add up to 10 and fit; pieces of 2 and 3 give
  // 5 codes for 10 ids, and the batch is refused. The last case has the right number of rows and
  // differs in the column names alone.
  const Case cases[] = {
      {"pieces of 2, 3 and 5 rows", {codes(0, 2), codes(2, 5), codes(5, 10)}, schema, std::nullopt, ""},
      {"pieces of 2 and 3 rows",
       {codes(0, 2), codes(2, 5)},
       schema,
       vexil_core::ErrorKind::Arrow,
       "all columns in a record batch must have the same length"},
      {"a file of other column names", {codes(0, 10)}, renamed, vexil_core::ErrorKind::SchemaMismatch, "_rowid"},
  };
  std::vector<uint64_t> ids;
  for (uint64_t k = 0; k < 10; ++k) ids.push_back(1000 + k);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "storage" + std::to_string(i);
    auto st = block_on(ivf::io::write_partition_storage_file(
        col::UInt64Array::from_values(ids), c.pieces, vv::Quantizer(pq), vexil_linalg::distance::DistanceType::L2,
        scratch_writer(name, c.file_schema)));
    const auto file = std::filesystem::path(uri()) / "scratch" / name;
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().kind(), *c.error) << st.error().display();
      EXPECT_NE(st.error().display().find(c.message), std::string::npos) << st.error().display();
      // The path must not exist after a failure although a writer had been opened for it, so the
      // file may appear under its name no earlier than its completion.
      EXPECT_FALSE(std::filesystem::exists(file));
      continue;
    }
    ASSERT_TRUE(st) << st.error().display();
    auto store = vexil_io::object_store::new_local_object_store();
    auto reader = block_on(vexil_table::format::open_self_described_file(
        store, pv::objectstore::Path::from_absolute_path(file).value(), nullptr));
    ASSERT_TRUE(reader) << reader.error().display();
    ASSERT_EQ(reader.value().num_batches(), 1u);
    auto batch =
        block_on(reader.value().read_batch(0, 0, reader.value().num_rows_in_batch(0), reader.value().schema()));
    ASSERT_TRUE(batch) << batch.error().display();
    auto rowids = col::downcast<col::UInt64Array>(batch.value().column_by_name("_rowid"));
    ASSERT_TRUE(rowids);
    EXPECT_EQ(std::vector<uint64_t>(rowids->values().begin(), rowids->values().end()), ids);
    auto stored = col::downcast<col::FixedSizeListArray>(batch.value().column_by_name("__pq_code"));
    ASSERT_TRUE(stored);
    auto flat = col::downcast<col::UInt8Array>(stored->visible_values());
    ASSERT_TRUE(flat);
    std::vector<uint8_t> expected;
    // The codes are stored column by column: first the ten codes of sub-vector 0, 0 to 9, then
    // those of sub-vector 1, 100 to 109. Row by row they would start 0, 100, 1, 101. A list slot
    // of the stored column is therefore not the code of the row beside it.
    for (uint8_t r = 0; r < 10; ++r) expected.push_back(r);
    for (uint8_t r = 0; r < 10; ++r) expected.push_back(uint8_t(100 + r));
    EXPECT_EQ(std::vector<uint8_t>(flat->values().begin(), flat->values().end()), expected);
  }
}

// The graph file is written while the storage task runs; the pair ends only
// when both have, and the graph's failure is the one reported.
TEST_F(VectorHnswV1, PartitionFilesEndWhenBothSidesHave) {
  std::vector<uint64_t> ids;
  for (uint64_t k = 0; k < 10; ++k) ids.push_back(1000 + k);
  std::vector<float> values;
  // Value k of the run belongs to vector k / 4, whose number is added to a small repeating
  // pattern: k = 5 gives 5 + 1 = 6. The vectors drift apart with their number, which gives the
  // graph real distances to work with.
  for (size_t k = 0; k < ids.size() * 4; ++k) values.push_back(float(k % 7) + float(k / 4));
  const auto vectors = f32_vectors_of(values, 4);
  // A graph file whose schema already holds the graph's metadata key.
  const auto graph = vv::hnsw::build_graph_schema();
  // The stale entry must be replaced by the new graph's record, while the unrelated owner key must
  // come through the write unchanged. Both are checked at the end of the test.
  const auto graph_schema = col::Schema::make(graph->fields(), {{"vexil:hnsw", "stale"}, {"owner", "kept"}});
  // A schema the graph batch does not fit.
  const auto wrong_schema = col::Schema::make({col::Field::make("x", col::DataType::int32(), true)});
  struct Case {
    std::string name;
    bool graph_fits;
    std::vector<col::ArrayRef> pieces;
    bool storage_written;
    std::optional<vexil_core::ErrorKind> error;
  };
  // The two sides fail with different kinds, SchemaMismatch for the graph and Arrow for the
  // storage, so the case where both fail can tell which error was passed on. Storage fails when 4
  // codes meet 10 row ids.
  const Case cases[] = {
      {"both written", true, {code_rows(0, 4), code_rows(4, 10)}, true, std::nullopt},
      {"graph fails", false, {code_rows(0, 10)}, true, vexil_core::ErrorKind::SchemaMismatch},
      {"storage fails", true, {code_rows(0, 4)}, false, vexil_core::ErrorKind::Arrow},
      {"both fail", false, {code_rows(0, 4)}, false, vexil_core::ErrorKind::SchemaMismatch},
  };
  auto store = vexil_io::object_store::new_local_object_store();
  const auto dir = std::filesystem::path(uri()) / "scratch";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string graph_name = "hnsw_part_" + std::to_string(i);
    const std::string storage_name = "hnsw_part_aux_" + std::to_string(i);
    // The storage side is already running when write_partition_files starts, and its handle is
    // moved in, so that call is the one place that waits for it.
    auto storage = pv::runtime::spawn_joinable(
        pv::runtime::io_executor(),
        ivf::io::write_partition_storage_file(col::UInt64Array::from_values(ids), c.pieces, vv::Quantizer(tiny_pq()),
                                              vexil_linalg::distance::DistanceType::L2,
                                              scratch_writer(storage_name, storage_file_schema())));
    auto rows = block_on(ivf::io::write_partition_files(
        vectors, vv::HnswBuildParams{7, 16, 100, 2}, vexil_linalg::distance::DistanceType::L2,
        scratch_writer(graph_name, c.graph_fits ? graph_schema : wrong_schema), std::move(storage)));
    // Whatever the outcome, the storage side has ended: its file is complete
    // exactly when it succeeded.
    EXPECT_EQ(std::filesystem::exists(dir / storage_name), c.storage_written);
    EXPECT_EQ(std::filesystem::exists(dir / graph_name), c.graph_fits);
    if (c.error) {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().kind(), *c.error) << rows.error().display();
      continue;
    }
    ASSERT_TRUE(rows) << rows.error().display();
    // Every vector is a node of the graph's lowest level; the levels above
    // repeat some of them.
    EXPECT_GE(rows.value(), ids.size());
    auto reader = block_on(vexil_table::format::open_self_described_file(
        store, pv::objectstore::Path::from_absolute_path(dir / graph_name).value(), nullptr));
    ASSERT_TRUE(reader) << reader.error().display();
    ASSERT_EQ(reader.value().num_batches(), 1u);
    // The returned count is that of the graph file's rows, repeated nodes included, and not the
    // number of vectors.
    EXPECT_EQ(reader.value().num_rows_in_batch(0), rows.value());
    const auto& metadata = reader.value().schema().metadata;
    ASSERT_TRUE(metadata.count("vexil:hnsw"));
    EXPECT_NE(metadata.at("vexil:hnsw"), "stale");
    EXPECT_NE(metadata.at("vexil:hnsw").find("entry_point"), std::string::npos) << metadata.at("vexil:hnsw");
    ASSERT_TRUE(metadata.count("owner"));
    EXPECT_EQ(metadata.at("owner"), "kept");
  }
}

// A Cosine index builds its graphs over unit vectors and ranks by angle.
TEST_F(VectorHnswV1, CosineGraphsRankByAngle) {
  constexpr const char* kCosine = "5d1e8a20-3b4c-4d5e-8f60-0123456789af";
  // The metric reaches the trained index, the model and the graph files through this one argument.
  write_index(kCosine, false, DistanceType::Cosine);
  auto opened = block_on(open_vector_index(ds_, "vec", kCosine));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened.value()->distance_type(), vexil_linalg::distance::DistanceType::Cosine);
  const auto all = rows(0, kRows);
  // Brute force has to be told the metric as well. With the default L2 it would rank by length as
  // well as direction, and the comparison would not be with the true answer.
  EXPECT_GE(recall(opened.value(), ds_, all, {3, 250, 512, 777, 1001, 1499}, nullptr, DistanceType::Cosine), 0.8);
}

// A write that fails once both files were started leaves neither behind.
TEST_F(VectorHnswV1, FailedWriteLeavesNoFile) {
  auto model = write_index(kHnsw);
  // The rows are assigned with the sound model and reused for both broken ones, so the failure has
  // to come from the write and not from the assignment before it.
  auto assigned = block_on(v1::assign_fragment_rows(ds_, "vec", model, ds_.fragments()));
  ASSERT_TRUE(assigned) << assigned.error().display();
  struct Case {
    std::string name;
    v1::IvfHnswModel model;
    std::string message;
  };
  v1::IvfHnswModel narrow = model;
  // Six centroids of 4 values: the number of partitions stays right and the width alone is wrong.
  narrow.centroids = f32_vectors_of(std::vector<float>(kPartitions * 4, 0.5f), 4);
  v1::IvfHnswModel flat = model;
  flat.quantizer = vv::Quantizer(vv::FlatQuantizer{uint64_t(kDim), vexil_linalg::distance::DistanceType::L2});
  const Case cases[] = {
      {"centroids of another width", narrow, "does not match vectors of 16 values"},
      {"flat quantizer", flat, "Flat quantizer is not supported for IVF_HNSW"},
  };
  const char* uuids[] = {"7f000000-0000-4000-8000-000000000001", "7f000000-0000-4000-8000-000000000002"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto st = block_on(v1::write_ivf_hnsw_index(ds_, "vec", uuids[i], cases[i].model, assigned.value()));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().display().find(cases[i].message), std::string::npos) << st.error().display();
    EXPECT_FALSE(std::filesystem::exists(index_dir(uuids[i]) / "index.idx"));
    EXPECT_FALSE(std::filesystem::exists(index_dir(uuids[i]) / "auxiliary.idx"));
  }
}

// Checks the two column helpers on the dataset alone, without an index: a vector column, an
// unknown name, and a column that exists but holds plain numbers.
TEST_F(VectorHnswV1, ColumnChecks) {
  auto dim = vector_dimension(ds_, "vec");
  ASSERT_TRUE(dim) << dim.error().display();
  EXPECT_EQ(dim.value(), uint64_t(kDim));
  auto element = vector_element_type(ds_, "vec");
  ASSERT_TRUE(element) << element.error().display();
  EXPECT_EQ(element.value(), col::DataType::float32());
  struct Case {
    std::string column;
    std::string dimension_text;
    std::string element_text;
  };
  // The two helpers word their refusals differently, down to the capital letter at the start, so
  // each column needs two expected texts.
  const Case cases[] = {
      {"nope", "Column nope does not exist in schema", "column nope does not exist in schema"},
      {"id", "Column id is not a FixedSizeListArray, but Int64", "column id is not a vector type: Int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    auto d = vector_dimension(ds_, c.column);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), vexil_core::ErrorKind::Index);
    EXPECT_NE(d.error().display().find(c.dimension_text), std::string::npos) << d.error().display();
    auto e = vector_element_type(ds_, c.column);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().display().find(c.element_text), std::string::npos) << e.error().display();
  }
}

}  // namespace
}  // namespace vexil::index::vector::testing
