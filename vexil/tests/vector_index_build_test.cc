// Vector indexes built through index management, reopened and searched
// against brute force, and the files they leave.
#include "pv/tracing/tracing.h"
#include "vector_index_fixture.h"
#include "vexil/index/vector/builder/builder.h"
#include "vexil/index/vector/build.h"
#include "vexil/index/vector/open.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_index/vector/hnsw/builder.h"
#include "vexil_index/vector/ivf/storage.h"
#include "vexil_io/scheduler_store.h"

namespace vexil::index::vector::testing {
namespace {

using vexil::dataset::write::WriteMode;
namespace vp = ::vexil::index;

// With 16 dimensions, the 8 sub-vectors of params_of take 2 floats each and the 4 of the
// empty-sample test take 4. The number is also spelled out in the expected "dim" text of the
// storage metadata, so the two change together.
constexpr int32_t kDim = 16;
// Tests cut their appended rows from the end of this count: 100 rows for the partition filter test
// and 200 for the nested column. The recall helper also takes its query rows modulo this number,
// so the values passed to it must hold at least this many rows.
constexpr size_t kRows = 1200;

// Build parameters for an index kind given by name. A kind other than the three named falls
// through to IVF_HNSW_SQ. All four kinds get 4 partitions, which the tests rely on when they treat
// nprobes = 4 as probing everything. The flat and PQ branches pass that 4 themselves instead of
// reading it from ivf, so the literals must be changed along with it.
vp::VectorIndexParams params_of(const std::string& kind, DistanceType d) {
  IvfBuildParams ivf;
  ivf.num_partitions = 4;
  PQBuildParams pq;
  pq.num_sub_vectors = 8;
  pq.num_bits = 8;
  SQBuildParams sq;
  HnswBuildParams hnsw;
  hnsw.m = 12;
  hnsw.ef_construction = 60;
  if (kind == "IVF_FLAT") return vp::vector::ivf_flat_params(4, d);
  if (kind == "IVF_PQ") {
    auto p = vp::vector::ivf_pq_params(4, 8, 8, d, 50);
    // IVF_PQ is the one kind whose layout version is set by hand; the others keep what their
    // factory function gives them.
    p.version = vp::IndexLayoutVersion::V3;
    return p;
  }
  if (kind == "IVF_HNSW_PQ") return vp::vector::ivf_hnsw_pq_params(d, ivf, hnsw, pq);
  return vp::vector::ivf_hnsw_sq_params(d, ivf, hnsw, sq);
}

// The schema metadata of a finished index file.
col::Metadata file_metadata(const std::filesystem::path& file) {
  auto store = std::make_shared<const vexil_io::ObjectStore>(vexil_io::object_store::new_local_object_store());
  auto scheduler = vexil_io::scheduler::scan_scheduler_new(store, 1 << 20);
  auto path = pv::objectstore::Path::from_absolute_path(file).value();
  auto f = block_on(vexil_io::scheduler::scan_scheduler_open_file(scheduler, path));
  // The ASSERT macros return without a value, so a helper that returns one can only use EXPECT.
  EXPECT_TRUE(f) << f.error().display();
  auto r = block_on(vexil_file::v2::reader::FileReader::try_open(std::move(f).value(), std::nullopt,
                                                                 vexil_core::cache::metadata_cache_new(0)));
  EXPECT_TRUE(r) << r.error().display();
  return r.value()->metadata()->file_schema->metadata;
}

// Writes `file` again, its rows, its global buffers and its metadata as they
// were, with "storage_metadata" set to `value`.
void rewrite_storage_metadata(const std::filesystem::path& file, const std::string& value) {
  // One local store serves both halves: the scheduler reads the old file through it and the writer
  // creates the new one on it.
  auto store = std::make_shared<const vexil_io::ObjectStore>(vexil_io::object_store::new_local_object_store());
  std::vector<col::RecordBatch> rows;
  std::vector<pv::Bytes> buffers;
  col::Metadata meta;
  {
    // The reader, its scheduler and its stream are confined to this block, so these handles are
    // released before the file is replaced at the end. Whatever the second half needs is moved or
    // copied out into rows, buffers and meta.
    auto scheduler = vexil_io::scheduler::scan_scheduler_new(store, 1 << 20);
    auto f = block_on(vexil_io::scheduler::scan_scheduler_open_file(
        scheduler, pv::objectstore::Path::from_absolute_path(file).value()));
    ASSERT_TRUE(f) << f.error().display();
    auto r = block_on(vexil_file::v2::reader::FileReader::try_open(std::move(f).value(), std::nullopt,
                                                                   vexil_core::cache::metadata_cache_new(0)));
    ASSERT_TRUE(r) << r.error().display();
    // The range runs from 0 to num_rows, so the whole file is read. The stream may still deliver
    // several batches, which are written back one by one in the same order.
    auto stream = r.value()->read_stream_with_base_projection(
        vexil_io::RowRangeSelection::range(0, size_t(r.value()->num_rows())), UINT32_MAX, 1);
    ASSERT_TRUE(stream) << stream.error().display();
    auto batches = block_on(vexil_file::v2::reader::collect_stream(std::move(stream).value()));
    ASSERT_TRUE(batches) << batches.error().display();
    rows = std::move(batches).value();
    meta = r.value()->metadata()->file_schema->metadata;
    // Buffer 0 is the file's own; the index's buffers follow from 1.
    auto ivf = block_on(r.value()->read_global_buffer(uint32_t(std::stoul(meta.at("vexil:ivf")))));
    ASSERT_TRUE(ivf) << ivf.error().display();
    // The metadata names the buffer by its number, and that text is carried over unchanged. The
    // rewritten file appends this buffer first, so it gets number 1 again. Had it been at another
    // number here, the copied key would point to the wrong place, hence the check.
    ASSERT_EQ(meta.at("vexil:ivf"), "1");
    buffers.push_back(std::move(ivf).value());
  }
  // The first batch supplies the schema of the new file, so at least one batch must have been
  // read.
  ASSERT_FALSE(rows.empty());
  // Only this key is replaced; the others go back as they were read.
  meta["storage_metadata"] = value;
  // The copy is written beside the original under another name, so the original stays whole until
  // the copy is finished, and both lie in the same directory for the rename.
  const auto rewritten = file.string() + ".rewritten";
  // The schema is derived from the columns of the batch. The file's own metadata is put in
  // separately, key by key, before the writer finishes.
  auto engine = vexil_core::datatypes::schema::schema_from_arrow_schema(*rows.front().schema());
  ASSERT_TRUE(engine) << engine.error().display();
  auto ow = block_on(vexil_io::object_store::object_store_create(
      *store, pv::objectstore::Path::from_absolute_path(rewritten).value()));
  ASSERT_TRUE(ow) << ow.error().display();
  auto w = vexil_file::v2::writer::FileWriter::file_writer_try_new(std::move(ow).value(), std::move(engine).value(), {});
  ASSERT_TRUE(w) << w.error().display();
  for (const auto& b : rows) ASSERT_TRUE(block_on(w.value()->write_batch(b)));
  for (auto& b : buffers) ASSERT_TRUE(block_on(w.value()->append_global_buffer(std::move(b))));
  for (const auto& [k, v] : meta) w.value()->insert_schema_metadata(k, v);
  // The writer has to finish before the rename, or the index would be left with an incomplete file
  // under its real name.
  ASSERT_TRUE(block_on(w.value()->finish()));
  std::filesystem::rename(rewritten, file);
}

// Fixture that makes the vector index builder available before each test and adds helpers to find
// an index by name, to open a single graph and to score an index against brute force.
class VectorIndexBuild : public VectorDatasetTest {
 protected:
  // The base set-up has to be called explicitly because this override replaces it; the builder is
  // installed after it and before a test creates its first index.
  void SetUp() override {
    VectorDatasetTest::SetUp();
    install_vector_index_builder();
  }

  // The uuid, as text, of the last entry listed under this name. Tests use it both to open the
  // index and to find its directory. Where a name has several entries the earlier ones are
  // ignored, so a caller that wants the whole index needs one entry that covers all rows.
  std::string uuid_of(const vexil::dataset::Dataset& ds, const std::string& name) {
    auto entries = block_on(vp::load_indices_by_name(ds, name));
    EXPECT_TRUE(entries) << entries.error().display();
    EXPECT_FALSE(entries->empty());
    return vexil_table::format::uuid_to_string(entries->back().uuid);
  }

  // Partition 0 of a one-partition IVF_HNSW_SQ index (m 4, ef_construction
  // 40) built over `values` under `d`.
  ivf::v2::PartitionRef one_graph(const std::vector<float>& values, DistanceType d) {
    auto ds = write(f32_rows(0, values, kDim), WriteMode::Create);
    IvfBuildParams ivf;
    ivf.num_partitions = 1;
    HnswBuildParams hnsw;
    hnsw.m = 4;
    hnsw.ef_construction = 40;
    auto created = block_on(
        vp::create_index(ds, {"vec"}, IndexType::Vector, "g", vp::vector::ivf_hnsw_sq_params(d, ivf, hnsw, {}), false));
    EXPECT_TRUE(created) << created.error().display();
    auto index = block_on(open_ivf_v2_index(ds, "vec", uuid_of(ds, "g")));
    EXPECT_TRUE(index) << index.error().display();
    if (!index) return nullptr;
    auto part = block_on((*index)->load_partition(0, false));
    EXPECT_TRUE(part) << part.error().display();
    return part ? part.value() : nullptr;
  }

  // Mean recall@10 over `queries` of the index against brute force.
  double recall(const vexil::dataset::Dataset& ds, const ivf::v2::IVFIndexRef& index, const std::vector<float>& values,
                DistanceType d, size_t queries, uint64_t nprobes) {
    // Search results carry row ids while brute force numbers the vectors by position. This map
    // translates the first into the second, which works because rows are written with ids that
    // follow their position in values.
    auto ids = ids_by_rowid(ds);
    double sum = 0;
    auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
    for (size_t q = 0; q < queries; ++q) {
      // The queries are stored rows spread over the data: q = 3 takes row 111, which starts at
      // float 1776. Since 37 and 1200 share no factor, no row is asked twice within 1200 queries.
      const float* qv = &values[(q * 37 % kRows) * kDim];
      ivf::v2::VectorQuery query;
      query.key = col::Float32Array::from_values(std::vector<float>(qv, qv + kDim));
      query.k = 10;
      query.nprobes = nprobes;
      // The breadth must not fall below k, here 10, or a graph partition refuses the search. Kinds
      // without a graph are given the same value.
      query.ef = 80;
      auto r = block_on(index->search(query, pass));
      EXPECT_TRUE(r) << r.error().display();
      // A failed search ends the measurement with 0, which also fails the threshold that the
      // caller compares against.
      if (!r) return 0;
      EXPECT_LE(r->num_rows(), 10);
      sum += overlap(result_ids(*r, ids), brute_force(values, kDim, qv, 10, d));
    }
    return sum / double(queries);
  }
};

// Builds twelve indexes, four kinds under three distances, on the same column of one dataset, and
// asks 20 queries of each. Clustered data gives the partitions a real structure to find.
TEST_F(VectorIndexBuild, EveryPairUnderEveryDistanceFindsTheNearestRows) {
  auto values = clustered(kRows, kDim, 8, 11);
  write(f32_rows(0, values, kDim), WriteMode::Create);
  struct Case {
    std::string kind;
    double min_recall;
  };
  // The recall is a mean over 20 queries of 10 rows, 200 rows in all. A bound of 0.99 therefore
  // leaves room for about 2 missed rows, 0.85 for 30 and 0.6 for 80. The PQ kinds get the loosest
  // bound because they search on short codes instead of the vectors.
  const Case kinds[] = {{"IVF_FLAT", 0.99}, {"IVF_PQ", 0.6}, {"IVF_HNSW_PQ", 0.6}, {"IVF_HNSW_SQ", 0.85}};
  const DistanceType distances[] = {DistanceType::L2, DistanceType::Cosine, DistanceType::Dot};
  for (const auto& c : kinds) {
    for (DistanceType d : distances) {
      // The kind and the number of the distance make a distinct name for each pair, so the indexes
      // can stand side by side in the dataset.
      const std::string name = c.kind + "_" + std::to_string(int(d));
      SCOPED_TRACE(name);
      auto ds = reopen();
      auto p = params_of(c.kind, d);
      auto created = block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, name, p, false));
      ASSERT_TRUE(created) << created.error().display();
      // The index is looked up through a dataset opened anew, so it must be found from what the
      // creation left on disk and not from the state of the handle that built it.
      auto fresh = reopen();
      auto index = block_on(open_ivf_v2_index(fresh, "vec", uuid_of(fresh, name)));
      ASSERT_TRUE(index) << index.error().display();
      // The type comes from the opened index, so this also catches a kind that params_of has
      // mapped to something else.
      EXPECT_EQ((*index)->index_type(), c.kind);
      EXPECT_EQ((*index)->num_partitions(), 4u);
      // Every partition probed: only the quantizer's loss remains.
      EXPECT_GE(recall(fresh, *index, values, d, 20, 4), c.min_recall);
    }
  }
}

// The flat quantizer reads no sample but its step writes the same lines as
// the trained ones, inside the build's span within the creation's.
TEST_F(VectorIndexBuild, FlatQuantizerStepLogsItsLines) {
  auto ds = write(f32_rows(0, clustered(200, kDim, 4, 5), kDim), WriteMode::Create);
  // The capture has to be in place before the index is created, since the lines are logged during
  // the build.
  pv::tracing::ScopedCapture capture(pv::tracing::Level::debug);
  auto created =
      block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "flat", params_of("IVF_FLAT", DistanceType::L2), false));
  ASSERT_TRUE(created) << created.error().display();
  std::vector<std::string> lines;
  for (const auto& e : capture->find(kBuilderTarget, pv::tracing::Level::info)) {
    // The builder logs other lines under the same target and level. Only those about the quantizer
    // or its training data are kept, so unrelated log lines do not disturb the count below.
    if (e.message.find("quantizer") == std::string::npos && e.message.find("training data") == std::string::npos)
      continue;
    lines.push_back(e.message);
    // Only the two outermost spans are compared; deeper ones may vary. The minimum keeps the range
    // valid for an event with fewer than two spans, which then fails the comparison instead of
    // reading past the end.
    const std::vector<std::string> outer(e.spans.begin(), e.spans.begin() + std::min<size_t>(2, e.spans.size()));
    EXPECT_EQ(outer, (std::vector<std::string>{"create_index", "build_vector_index"})) << e.message;
  }
  // The lines are indexed up to 3 below, so a wrong count must stop the test here.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "loading training data for quantizer. sample size: 0");
  // Calling rfind with position 0 can match only at the start, so this is a prefix test. The rest
  // of the line is a duration that differs from run to run.
  EXPECT_EQ(lines[1].rfind("Finished loading training data in ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "Start to train quantizer");
  EXPECT_EQ(lines[3].rfind("Trained quantizer in ", 0), 0u) << lines[3];
  // The suffix " seconds" is 8 characters long, which is where the 8 comes from; the number before
  // it is left open.
  EXPECT_EQ(lines[3].substr(lines[3].size() - 8), " seconds") << lines[3];
}

// The shuffle's transforms end with the partition filter: every batch the
// chain transforms passes through it, for a build and for an optimize.
TEST_F(VectorIndexBuild, ShuffledBatchesPassThroughThePartitionFilter) {
  // Counts transform spans as they open. The lock lets spans opened on different threads be
  // counted together and lets the test read both numbers as one consistent pair.
  struct Steps final : pv::tracing::Subscriber {
    void on_event(const pv::tracing::Event&) override {}
    void on_span_new(const pv::tracing::SpanData& s) override {
      std::lock_guard lock(mu);
      if (s.name == "IvfTransformer::transform") ++chains;
      const auto* parent = s.parent.data();
      // A filter counts only when its direct parent is the transform chain, so a filter run
      // elsewhere cannot make up for a chain that lacks one. A span without a parent has null data
      // and is skipped.
      if (s.name == "PartitionFilter::transform" && parent && parent->name == "IvfTransformer::transform") ++filters;
    }
    // Reading also resets both counts, so each call covers only the work done since the call
    // before it.
    std::pair<int, int> counts() {
      std::lock_guard lock(mu);
      auto out = std::make_pair(chains, filters);
      chains = filters = 0;
      return out;
    }
    std::mutex mu;
    int chains = 0;
    int filters = 0;
  };
  auto values = clustered(kRows, kDim, 8, 31);
  // The first 1100 rows, 17600 floats, are indexed at creation. The last 100 rows, 1600 floats,
  // are kept back so that the optimize has new rows to shuffle.
  const size_t first = kRows - 100;
  std::vector<float> head(values.begin(), values.begin() + first * kDim);
  std::vector<float> tail(values.begin() + first * kDim, values.end());
  auto ds = write(f32_rows(0, head, kDim), WriteMode::Create);
  auto steps = std::make_shared<Steps>();
  pv::tracing::ScopedCapture levels(pv::tracing::Level::debug);
  pv::tracing::ScopedSubscriber recording(steps);
  for (const std::string kind : {"IVF_FLAT", "IVF_PQ"}) {
    SCOPED_TRACE(kind);
    auto created = block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, kind, params_of(kind, DistanceType::L2), false));
    ASSERT_TRUE(created) << created.error().display();
    auto [chains, filters] = steps->counts();
    // Without this check the equality below would also hold for 0 chains and 0 filters, when
    // nothing was transformed at all.
    EXPECT_GT(chains, 0);
    EXPECT_EQ(filters, chains);
  }
  // The appended ids go on from 1100, so no id is used twice in the dataset.
  ds = write(f32_rows(int64_t(first), tail, kDim), WriteMode::Append);
  vp::OptimizeOptions options;
  options.num_indices_to_merge = 1;
  auto optimized = block_on(vp::optimize_indices(ds, options));
  ASSERT_TRUE(optimized) << optimized.error().display();
  // The last round of the loop has already reset the counts, so these come from the append and the
  // optimize alone.
  auto [chains, filters] = steps->counts();
  EXPECT_GT(chains, 0);
  EXPECT_EQ(filters, chains);
}

// A vector column nested in a struct is indexed through its dotted path,
// built and optimized like a top-level one.
TEST_F(VectorIndexBuild, ANestedVectorColumnIsIndexedByItsPath) {
  auto values = clustered(kRows, kDim, 8, 23);
  // Makes a batch of n rows starting at row first, with the vector column moved into a struct. The
  // flat batch comes from the usual helper; its id column is kept at the top level and its vector
  // column becomes the field "vec" of "s". The ids continue from first, so they stay equal to the
  // positions in values.
  auto rows_at = [&](int64_t first, size_t n) {
    std::vector<float> part(values.begin() + first * kDim, values.begin() + (first + int64_t(n)) * kDim);
    auto flat = f32_rows(first, part, kDim);
    auto s = col::StructArray::try_new({col::Field::make("vec", flat.column(1)->type(), true)}, {flat.column(1)},
                                       std::nullopt);
    EXPECT_TRUE(s) << s.error().display();
    auto schema = col::Schema::make({col::Field::make("id", col::DataType::int64(), true),
                                     col::Field::make("s", s.value()->type(), true)});
    return col::RecordBatch::try_new(schema, {flat.column(0), col::ArrayRef(s.value())}).value();
  };
  const size_t first = kRows - 200;
  auto ds = write(rows_at(0, first), WriteMode::Create);
  auto created =
      block_on(vp::create_index(ds, {"s.vec"}, IndexType::Vector, "nested", params_of("IVF_FLAT", DistanceType::L2), false));
  ASSERT_TRUE(created) << created.error().display();
  std::vector<float> indexed(values.begin(), values.begin() + first * kDim);
  // Opens the index "nested" and compares it with brute force over live, which must hold exactly
  // the rows now in the dataset, in id order. The caller must pass more than 500 rows, since row
  // 500 is one of the queries. An ASSERT that fails here leaves only the lambda, not the test.
  auto check = [&](const vexil::dataset::Dataset& at, const std::vector<float>& live, size_t rows) {
    const std::string uuid = uuid_of(at, "nested");
    // The index is opened directly from its directory with the element type stated, not by column
    // name as in the other tests.
    auto index = block_on(ivf::v2::IVFIndex::open(at.object_store(), vp::index_dir_for_uuid(at, uuid).value(), uuid,
                                                  vexil_core::cache::metadata_cache_new(0), col::DataType::float32()));
    ASSERT_TRUE(index) << index.error().display();
    auto ids = block_on((*index)->row_ids());
    ASSERT_TRUE(ids);
    // The number of indexed rows must match the dataset, so rows lost or repeated by the optimize
    // show up here.
    EXPECT_EQ(ids->size(), rows);
    auto by_rowid = ids_by_rowid(at);
    auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
    // The last row is among the queries. In the second check that is row 1199, one of the appended
    // rows, so the search must find rows that were added by the optimize.
    for (size_t q : {size_t(5), size_t(500), rows - 1}) {
      const float* key = &live[q * kDim];
      ivf::v2::VectorQuery query;
      query.key = col::Float32Array::from_values(std::vector<float>(key, key + kDim));
      query.k = 10;
      query.nprobes = 4;
      auto r = block_on((*index)->search(query, pass));
      ASSERT_TRUE(r) << r.error().display();
      // Every partition probed: exactly the brute-force nearest rows.
      EXPECT_EQ(overlap(result_ids(*r, by_rowid), brute_force(live, kDim, key, 10, DistanceType::L2)), 1.0);
    }
  };
  check(ds, indexed, first);
  ds = write(rows_at(int64_t(first), kRows - first), WriteMode::Append);
  vp::OptimizeOptions options;
  // The existing index is merged with the appended rows, and the check below then expects the
  // entry returned by uuid_of to hold all 1200 rows.
  options.num_indices_to_merge = 1;
  auto optimized = block_on(vp::optimize_indices(ds, options));
  ASSERT_TRUE(optimized) << optimized.error().display();
  check(reopen(), values, kRows);
}

// Pins the metadata of both index files as exact text. The comparison is by string, so even a
// change in key order or spacing of the JSON fails, although the content would mean the same.
TEST_F(VectorIndexBuild, FilesCarryTheirThreeKeysAndTheirModels) {
  auto values = clustered(kRows, kDim, 8, 5);
  auto ds = write(f32_rows(0, values, kDim), WriteMode::Create);
  auto created = block_on(
      vp::create_index(ds, {"vec"}, IndexType::Vector, "flat", params_of("IVF_FLAT", DistanceType::L2), false));
  ASSERT_TRUE(created) << created.error().display();
  // Each index has its own directory, named by its uuid, below the dataset's index directory. The
  // rows and the quantizer metadata are in auxiliary.idx, the index type and the partition model
  // in index.idx.
  auto dir = dir_ / "ds.vexil" / "_indices" / uuid_of(ds, "flat");
  auto aux = file_metadata(dir / "auxiliary.idx");
  auto idx = file_metadata(dir / "index.idx");
  // The exact count makes an additional key fail the test, which the lookups below would not
  // notice.
  EXPECT_EQ(aux.size(), 3u);
  EXPECT_EQ(idx.size(), 3u);
  EXPECT_EQ(aux.at("distance_type"), "l2");
  EXPECT_EQ(aux.at("vexil:ivf"), "1");
  // The value is a JSON list of strings, each of which is a JSON object in itself, so the inner
  // quotes are escaped twice in the C++ literal. The 16 is kDim.
  EXPECT_EQ(aux.at("storage_metadata"), "[\"{\\\"dim\\\":16}\"]");
  EXPECT_EQ(idx.at("vexil:index"), "{\"type\":\"IVF_FLAT\",\"distance_type\":\"l2\"}");
  EXPECT_EQ(idx.at("vexil:ivf"), "1");
  // The list has one entry per partition, so its length follows the 4 partitions of params_of.
  EXPECT_EQ(idx.at("vexil:flat"), "[\"\",\"\",\"\",\"\"]");

  auto index = block_on(open_ivf_v2_index(ds, "vec", uuid_of(ds, "flat")));
  ASSERT_TRUE(index) << index.error().display();
  // The index model has centroids and no row; the storage lengths count
  // every row once.
  const auto& model = (*index)->ivf_model();
  ASSERT_TRUE(model.centroids);
  EXPECT_EQ(model.centroids->len(), 4);
  uint64_t total = 0;
  for (uint64_t p = 0; p < 4; ++p) {
    EXPECT_EQ(model.lengths[p], 0u);
    total += (*index)->partition_size(p).value();
  }
  EXPECT_EQ(total, kRows);
  auto ids = block_on((*index)->row_ids());
  ASSERT_TRUE(ids);
  // A set drops repeated ids, so 1200 distinct ones mean that no row is missing from the index.
  EXPECT_EQ(std::set<uint64_t>(ids->begin(), ids->end()).size(), kRows);
}

// An index whose storage holds no usable quantizer metadata still opens;
// what needs the quantizer (the quantizer itself, a partition with rows)
// refuses, and what does not (statistics, partitions) answers.
TEST_F(VectorIndexBuild, AnIndexWithoutUsableQuantizerMetadataOpensAndRefusesItsPartitions) {
  struct Case {
    const char* name;
    const char* kind;
    std::string metadata;
    std::string refusal;
  };
  const Case cases[] = {
      {"flat, empty list", "IVF_FLAT", "[]", "storage_metadata holds no quantizer metadata"},
      {"pq, empty list", "IVF_PQ", "[]", "storage_metadata holds no quantizer metadata"},
      {"flat, text that does not parse", "IVF_FLAT", "[\"{\"]", ""},
  };
  auto values = clustered(kRows, kDim, 8, 7);
  auto ds = write(f32_rows(0, values, kDim), WriteMode::Create);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the array is worked out from the address of the element, giving q0, q1 and
    // q2. This works only because c is a reference into cases; a copy would have an unrelated
    // address.
    const std::string name = std::string("q") + std::to_string(&c - cases);
    auto created =
        block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, name, params_of(c.kind, DistanceType::L2), false));
    ASSERT_TRUE(created) << created.error().display();
    ds = reopen();
    const std::string uuid = uuid_of(ds, name);
    // Only the auxiliary file is altered, and only after the build has finished, so the index file
    // stays intact and the opens below read the changed metadata.
    rewrite_storage_metadata(dir_ / "ds.vexil" / "_indices" / uuid / "auxiliary.idx", c.metadata);

    auto opened = block_on(open_vector_index(reopen(), "vec", uuid));
    ASSERT_TRUE(opened) << opened.error().display();
    auto stats = opened.value()->statistics();
    ASSERT_TRUE(stats) << stats.error().display();
    auto quantizer = opened.value()->quantizer();
    ASSERT_FALSE(quantizer);
    EXPECT_NE(quantizer.error().display().find(c.refusal), std::string::npos) << quantizer.error().display();
    // The error must keep the kind of its cause. A kind of Cloned would tell a caller only that
    // the error had been copied, not what went wrong.
    EXPECT_NE(quantizer.error().kind(), vexil_core::ErrorKind::Cloned);
    // Every caller meets the refusal as the first one did: same kind, same text.
    auto asked_again = opened.value()->quantizer();
    ASSERT_FALSE(asked_again);
    EXPECT_EQ(asked_again.error().kind(), quantizer.error().kind());
    EXPECT_EQ(asked_again.error().display(), quantizer.error().display());

    auto index = block_on(open_ivf_v2_index(reopen(), "vec", uuid));
    ASSERT_TRUE(index) << index.error().display();
    EXPECT_EQ((*index)->num_partitions(), 4u);
    // Clustering may leave a partition empty, so the first one with rows is looked for. If p
    // reached 4 no partition would have rows, and the check below stops before that number is used
    // to load one.
    uint64_t p = 0;
    while (p < 4 && (*index)->partition_size(p).value() == 0) ++p;
    ASSERT_LT(p, 4u);
    auto part = block_on((*index)->load_partition(p, true));
    ASSERT_FALSE(part);
    EXPECT_NE(part.error().display().find(c.refusal), std::string::npos) << part.error().display();
    EXPECT_EQ(part.error().kind(), quantizer.error().kind());
    // The second load passes the other value of the flag, and the refusal must not depend on it.
    auto loaded_again = block_on((*index)->load_partition(p, false));
    ASSERT_FALSE(loaded_again);
    EXPECT_EQ(loaded_again.error().kind(), part.error().kind());
    EXPECT_EQ(loaded_again.error().display(), part.error().display());
    ivf::v2::VectorQuery query;
    query.key = col::Float32Array::from_values(std::vector<float>(values.begin(), values.begin() + kDim));
    // Probing all 4 partitions makes sure that the search reaches one with rows, whichever
    // partition lies nearest to the query.
    query.nprobes = 4;
    auto found = block_on((*index)->search(query, std::make_shared<vexil_index::prefilter::PassAllPrefilter>()));
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().display().find(c.refusal), std::string::npos) << found.error().display();
  }
}

TEST_F(VectorIndexBuild, HnswFilesListOneGraphPerPartitionAndPqCodesAreTransposed) {
  auto values = clustered(kRows, kDim, 8, 6);
  auto ds = write(f32_rows(0, values, kDim), WriteMode::Create);
  auto created = block_on(
      vp::create_index(ds, {"vec"}, IndexType::Vector, "hpq", params_of("IVF_HNSW_PQ", DistanceType::Cosine), false));
  ASSERT_TRUE(created) << created.error().display();
  auto dir = dir_ / "ds.vexil" / "_indices" / uuid_of(ds, "hpq");
  auto idx = file_metadata(dir / "index.idx");
  auto aux = file_metadata(dir / "auxiliary.idx");
  EXPECT_EQ(idx.size(), 3u);
  EXPECT_EQ(aux.size(), 3u);
  EXPECT_EQ(idx.at("vexil:index"), "{\"type\":\"IVF_HNSW_PQ\",\"distance_type\":\"cosine\"}");
  auto list = vexil_index::vector::decode_record<std::vector<std::string>>(idx.at("vexil:hnsw"));
  ASSERT_TRUE(list);
  // One graph description per partition, 4 in all, each of which has to name its entry point.
  ASSERT_EQ(list->size(), 4u);
  for (const auto& m : *list) EXPECT_NE(m.find("\"entry_point\""), std::string::npos) << m;
  auto sm = vexil_index::vector::decode_record<std::vector<std::string>>(aux.at("storage_metadata"));
  ASSERT_TRUE(sm);
  // Unlike the graph list, the quantizer metadata has a single entry: one codebook serves all
  // partitions.
  ASSERT_EQ(sm->size(), 1u);
  auto pq = vexil_index::vector::parse_record<vexil_index::vector::ProductQuantizationMetadata>(sm->front());
  ASSERT_TRUE(pq) << pq.error().display();
  EXPECT_TRUE(pq->transposed);
  EXPECT_EQ(pq->codebook_position, 0u);
  EXPECT_EQ(pq->num_sub_vectors, 8u);

  // Partition 0's codes as stored: byte j of row r at j * N + r, the codes
  // of the vectors themselves.
  auto index = block_on(open_ivf_v2_index(ds, "vec", uuid_of(ds, "hpq")));
  ASSERT_TRUE(index) << index.error().display();
  // The same codes are fetched in two ways, as the raw rows of the storage file and through the
  // loaded partition. Equal bytes show that loading neither transposes them back nor encodes them
  // anew.
  auto rows = block_on((*index)->storage_rows(0));
  ASSERT_TRUE(rows) << rows.error().display();
  auto codes = col::downcast<col::FixedSizeListArray>(rows->column_by_name("__pq_code"));
  ASSERT_TRUE(codes);
  auto part = block_on((*index)->load_partition(0, false));
  ASSERT_TRUE(part) << part.error().display();
  // The cast gives null when the partition holds the storage of another quantizer, which the
  // assertion after it reports.
  auto* storage =
      dynamic_cast<const vexil_index::vector::pq::storage::ProductQuantizationStorage*>(part.value()->storage.get());
  ASSERT_TRUE(storage);
  // The list values are laid end to end, so they can be compared as one run of bytes. In a
  // partition of 300 rows, byte 2 of row 5 would be at 2 * 300 + 5 = 605.
  auto stored = col::as_primitive<col::UInt8Type>(*codes->visible_values())->values();
  auto loaded = storage->pq_code();
  // The comparison below takes its length from the stored codes alone, so the sizes have to be
  // equal first or it would read past the loaded ones.
  ASSERT_EQ(stored.size(), loaded.size());
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), loaded.begin()));
  // The graph has one node for each stored row, which lets a node number serve as a row position
  // in the storage.
  EXPECT_EQ(part.value()->graph->len(), storage->len());
}

// An opened graph whose bottom level is slotted leaves that level's
// distances in the index file: searching needs none, and read back from the
// file they go with the lists the graph holds.
TEST_F(VectorIndexBuild, AnOpenedGraphReadsItsBottomDistancesBackFromTheFile) {
  namespace hb = vexil_index::vector::hnsw::builder;
  auto part = one_graph(clustered(kRows, kDim, 8, 6), DistanceType::L2);
  ASSERT_TRUE(part && part->graph);
  const auto& graph = *part->graph;
  const auto& bottom = graph.state().compact[0];
  // The slotted bottom level is a condition of the test and not its result. Without it the checks
  // below would say nothing about distances left in the file.
  ASSERT_FALSE(bottom.slots.empty()) << "the case needs a slotted bottom level";
  EXPECT_TRUE(bottom.dists_stored);
  EXPECT_TRUE(bottom.dists.empty());
  // A graph cannot be turned into a batch while its bottom distances are absent. The conversion
  // succeeds below, once they have been read back.
  EXPECT_FALSE(hb::hnsw_graph_to_batch(graph));
  auto full = block_on(hb::with_stored_distances(graph));
  ASSERT_TRUE(full) << full.error().display();
  ASSERT_TRUE(hb::hnsw_graph_to_batch(*full));
  size_t measured = 0;
  for (uint32_t id = 0; id < graph.len(); ++id) {
    auto n = full->node_snapshot(id);
    // Each node must come back with as many neighbours as the opened graph lists for it, so no
    // distance is missing or left over.
    ASSERT_EQ(n.neighbors[0].size(), bottom.ids_of(id).size()) << id;
    for (const auto& nb : n.neighbors[0]) {
      // An L2 distance is never negative, and the comparison is also false for NaN, so a distance
      // that was read wrongly is likely to show here.
      EXPECT_GE(nb.dist, 0.0f) << id;
      ++measured;
    }
  }
  // Makes sure that the loops did check something: on average the nodes must have more than one
  // neighbour each.
  EXPECT_GT(measured, graph.len());
}

// Under Cosine the graph of a partition is measured by the cosine distance:
// the distances stored with its neighbour lists are those of its rows.
TEST_F(VectorIndexBuild, CosineGraphsStoreCosineDistances) {
  namespace hb = vexil_index::vector::hnsw::builder;
  auto values = clustered(300, kDim, 4, 9);
  auto part = one_graph(values, DistanceType::Cosine);
  ASSERT_TRUE(part && part->graph);
  auto full = block_on(hb::with_stored_distances(*part->graph));
  ASSERT_TRUE(full) << full.error().display();
  const auto row_ids = part->storage->row_ids();
  auto ids = ids_by_rowid(reopen());
  // Goes from a graph node to its vector in three steps: the node is a position in the partition's
  // storage, which gives a row id, which gives the id the row was written with. That id is the
  // position in values, so id 7 starts at float 112.
  auto vector_of = [&](uint32_t node) { return &values[size_t(ids.at(row_ids.at(node))) * kDim]; };
  size_t measured = 0;
  for (uint32_t id = 0; id < full->len(); ++id) {
    const auto node = full->node_snapshot(id);
    for (const auto& nb : node.neighbors[0]) {
      // The expected distance is computed from the original vectors, not from anything the index
      // stores, so the tolerance only has to cover small numeric differences. A graph measured by
      // another distance would fall well outside it.
      const float want = distance_of(DistanceType::Cosine, vector_of(id), vector_of(nb.id), kDim);
      EXPECT_NEAR(nb.dist, want, 1e-4) << id << " -> " << nb.id;
      ++measured;
    }
  }
  EXPECT_GT(measured, full->len());
}

// A graph partition that holds no row still refuses a search breadth below
// the rows asked for, as a partition with rows does, and answers under the
// graph's schema; the flat partition of the same shape has no breadth to
// refuse.
TEST_F(VectorIndexBuild, AnEmptyGraphPartitionRefusesABreadthBelowTheRowsAskedFor) {
  auto values = clustered(300, kDim, 4, 3);
  auto ds = write(f32_rows(0, values, kDim), WriteMode::Create);
  // Centroid 1 lies far from every row: its partition stays empty.
  std::vector<float> centres(2 * kDim, 0.0f);
  // Centroid 0 stays at the origin and centroid 1 gets 1000 in each dimension. Supplying the
  // centroids makes the empty partition certain, which training on the rows would not.
  std::fill(centres.begin() + kDim, centres.end(), 1000.0f);
  IvfBuildParams ivf;
  ivf.num_partitions = 2;
  ivf.centroids = std::shared_ptr<const void>(f32_vectors_of(centres, kDim));
  HnswBuildParams hnsw;
  hnsw.m = 8;
  hnsw.ef_construction = 40;
  struct Case {
    std::string kind;
    vp::VectorIndexParams params;
    bool graph;
  };
  // The factory for the flat kind takes only a partition count, so its first stage is replaced to
  // bring in the same centroids. The check confirms that this stage is the IVF one before it is
  // overwritten.
  auto flat = vp::vector::ivf_flat_params(2, DistanceType::L2);
  ASSERT_TRUE(std::holds_alternative<IvfBuildParams>(flat.stages.at(0).stage));
  flat.stages.at(0).stage = ivf;
  const Case cases[] = {
      {"IVF_HNSW_SQ", vp::vector::ivf_hnsw_sq_params(DistanceType::L2, ivf, hnsw, {}), true},
      {"IVF_FLAT", flat, false},
  };
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, c.kind, c.params, false)));
    auto fresh = reopen();
    auto index = block_on(open_ivf_v2_index(fresh, "vec", uuid_of(fresh, c.kind)));
    ASSERT_TRUE(index) << index.error().display();
    ASSERT_EQ((*index)->num_partitions(), 2u);
    // The rest of the test depends on partition 1 having no rows, so that is confirmed before any
    // search.
    ASSERT_EQ(block_on((*index)->storage_rows(1))->num_rows(), 0);
    ivf::v2::VectorQuery q;
    // The query lies exactly on centroid 1, while its squared distance to the origin is 16 * 1000
    // * 1000 = 16 million. With nprobes = 1 the search therefore visits the empty partition and no
    // other.
    q.key = col::Float32Array::from_values(std::vector<float>(kDim, 1000.0f));
    q.k = 10;
    q.nprobes = 1;
    // The rows asked of a partition are k times the refine factor. With k = 10, a breadth of 9 is
    // below 10 and refused while 10 passes, and with factor 3 a breadth of 29 is below 30 and
    // refused. An unset breadth with factor 3 becomes 45 and passes.
    struct Width {
      std::optional<size_t> ef;
      uint32_t refine_factor;
      bool refused;
    };
    // Without a breadth the graph takes one and a half times the rows.
    const Width widths[] = {{9, 1, true}, {29, 3, true}, {10, 1, false}, {std::nullopt, 3, false}};
    for (const auto& w : widths) {
      SCOPED_TRACE(w.ef ? *w.ef : 0);
      q.ef = w.ef;
      q.refine_factor = w.refine_factor;
      // The same breadths are given to the flat index, which must accept them all.
      const bool refused = c.graph && w.refused;
      // The partition alone, and the search whose one probe is that partition.
      for (bool alone : {true, false}) {
        auto found = block_on(alone ? (*index)->search_in_partition(1, q, pass) : (*index)->search(q, pass));
        if (refused) {
          ASSERT_FALSE(found);
          EXPECT_EQ(found.error().kind(), vexil_core::ErrorKind::Index);
          EXPECT_EQ(found.error().message(), "ef must be greater than or equal to k");
        } else {
          ASSERT_TRUE(found) << found.error().display();
          EXPECT_EQ(found->num_rows(), 0);
          // The answer of the partition's own sub-index: the graph's distances
          // are not nullable, the flat index's are.
          ASSERT_EQ(found->schema()->fields().size(), 2u);
          EXPECT_EQ(found->schema()->fields()[0]->name(), "_distance");
          EXPECT_EQ(found->schema()->fields()[0]->nullable(), !c.graph);
        }
      }
    }
    // Without a quantizer to build its storage with, the empty partition is
    // refused like the others.
    rewrite_storage_metadata(dir_ / "ds.vexil" / "_indices" / uuid_of(fresh, c.kind) / "auxiliary.idx", "[]");
    // The index is opened again after the rewrite, because the handle used so far was opened on
    // the intact file.
    auto damaged = block_on(open_ivf_v2_index(reopen(), "vec", uuid_of(fresh, c.kind)));
    ASSERT_TRUE(damaged) << damaged.error().display();
    // With the breadth unset, the missing quantizer metadata is the only reason left for a
    // refusal.
    q.ef = std::nullopt;
    for (bool alone : {true, false}) {
      auto found = block_on(alone ? (*damaged)->search_in_partition(1, q, pass) : (*damaged)->search(q, pass));
      ASSERT_FALSE(found);
      EXPECT_NE(found.error().display().find("storage_metadata holds no quantizer metadata"), std::string::npos)
          << found.error().display();
    }
  }
}

// A quantizer whose parameters ask for no training row gets an empty
// sample of the column (its list size still fixes the dimension): a given
// codebook or the scalar bounds need no row, and training without rows is
// refused by the training itself.
TEST_F(VectorIndexBuild, AQuantizerAskingForNoTrainingRowGetsAnEmptySample) {
  auto values = clustered(300, kDim, 4, 9);
  auto ds = write(f32_rows(0, values, kDim), WriteMode::Create);
  IvfBuildParams ivf;
  ivf.num_partitions = 2;
  HnswBuildParams hnsw;
  hnsw.m = 8;
  hnsw.ef_construction = 40;
  SQBuildParams sq;
  // A rate of 0 asks for no rows. The scalar quantizer still has to build, as the case "sq"
  // expects.
  sq.sample_rate = 0;
  PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.sample_rate = 0;
  // The copy keeps the sample rate of 0 and adds a codebook, so the pair of cases differs only in
  // whether training is needed.
  PQBuildParams with_codebook = pq;
  // 4 sub-vectors of 4 dimensions with 256 code words each make 4 * 4 * 256 = 4096 floats, the
  // same as 256 * kDim.
  with_codebook.codebook =
      std::shared_ptr<const void>(col::Float32Array::from_values(std::vector<float>(256 * kDim, 0.5f)));
  // The rate is set back to 256 here, so the empty sample in this case comes from the 64 bits and
  // not from a rate of 0.
  PQBuildParams too_wide = pq;
  too_wide.sample_rate = 256;
  too_wide.num_bits = 64;
  struct Case {
    std::string name;
    vp::VectorIndexParams params;
    // Empty: built.
    std::string refusal;
  };
  const Case cases[] = {
      {"sq", vp::vector::ivf_hnsw_sq_params(DistanceType::L2, ivf, hnsw, sq), ""},
      {"pq_codebook", vp::vector::ivf_hnsw_pq_params(DistanceType::L2, ivf, hnsw, with_codebook), ""},
      {"pq_cosine_codebook", vp::vector::ivf_hnsw_pq_params(DistanceType::Cosine, ivf, hnsw, with_codebook), ""},
      {"pq_trained", vp::vector::ivf_hnsw_pq_params(DistanceType::L2, ivf, hnsw, pq),
       "KMeans: can not train 256 centroids with 0 vectors, choose a smaller K (< 0) instead"},
      // 2^64 rows a code word wraps to none.
      {"pq_64_bits", vp::vector::ivf_hnsw_pq_params(DistanceType::L2, ivf, hnsw, too_wide),
       "PQ builder: num_bits 64 gives too many centroids"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own capture, so the first line found belongs to this build and not to an
    // earlier one.
    pv::tracing::ScopedCapture capture(pv::tracing::Level::info);
    auto at = reopen();
    auto created = block_on(vp::create_index(at, {"vec"}, IndexType::Vector, c.name, c.params, false));
    std::vector<std::string> lines;
    for (const auto& e : capture->find(kBuilderTarget, pv::tracing::Level::info)) lines.push_back(e.message);
    ASSERT_FALSE(lines.empty());
    // This line is expected even from builds that are refused, which shows that the sample was
    // fetched before the refusal was raised.
    EXPECT_EQ(lines.front(), "loading training data for quantizer. sample size: 0");
    if (!c.refusal.empty()) {
      ASSERT_FALSE(created);
      // Both the kind and the full message are compared, so the refusal must come from the
      // training step described by the text and not from a failure while reading the empty sample.
      EXPECT_EQ(created.error().kind(), vexil_core::ErrorKind::Index);
      EXPECT_EQ(created.error().message(), c.refusal);
      continue;
    }
    ASSERT_TRUE(created) << created.error().display();
    auto fresh = reopen();
    auto index = block_on(open_ivf_v2_index(fresh, "vec", uuid_of(fresh, c.name)));
    ASSERT_TRUE(index) << index.error().display();
    ivf::v2::VectorQuery q;
    q.key = col::Float32Array::from_values(std::vector<float>(values.begin(), values.begin() + kDim));
    q.k = 5;
    q.nprobes = 2;
    auto found = block_on((*index)->search(q, std::make_shared<vexil_index::prefilter::PassAllPrefilter>()));
    ASSERT_TRUE(found) << found.error().display();
    // Only the number of rows is checked. In the codebook cases all code words are equal, so the
    // codes cannot tell one row from another and the ranking means nothing.
    EXPECT_EQ(found->num_rows(), 5);
  }
}

// The product quantizer's sample becomes residuals, inside their own span
// under the build's, for the distances whose codes are of residuals; the
// other distances and quantizers train on the sample as it is.
TEST_F(VectorIndexBuild, ResidualTrainingRunsInItsSpanForL2AndCosineOnly) {
  // Records the target, level and parent name of each residual span as it opens. The values are
  // copied out, since the span data is only borrowed for the call.
  struct Spans final : pv::tracing::Subscriber {
    void on_event(const pv::tracing::Event&) override {}
    void on_span_new(const pv::tracing::SpanData& s) override {
      if (s.name != "compute residual for PQ training") return;
      std::lock_guard lock(mu);
      // A span opened outside any other has null parent data; it is recorded with no name, so the
      // comparison of the parent fails instead of the program.
      seen.push_back({s.target, s.level, s.parent.data() ? s.parent.data()->name : std::string()});
    }
    struct Seen {
      std::string target;
      pv::tracing::Level level;
      std::string parent;
    };
    // Hands over the recorded spans and leaves the list empty, so each case sees only those of its
    // own build.
    std::vector<Seen> taken() {
      std::lock_guard lock(mu);
      return std::exchange(seen, {});
    }
    std::mutex mu;
    std::vector<Seen> seen;
  };
  auto ds = write(f32_rows(0, clustered(400, kDim, 4, 13), kDim), WriteMode::Create);
  auto spans = std::make_shared<Spans>();
  // The events of this capture are not read; it is held, together with the subscriber, for as long
  // as the indexes are being built.
  pv::tracing::ScopedCapture levels(pv::tracing::Level::debug);
  pv::tracing::ScopedSubscriber recording(spans);
  struct Case {
    std::string kind;
    DistanceType distance;
    bool residuals;
  };
  // PQ appears with and without a graph, since the residual step belongs to the quantizer and its
  // distance and not to the sub-index. The SQ and flat cases use distances that would need
  // residuals under PQ, so it is the quantizer alone that rules the step out.
  const Case cases[] = {
      {"IVF_PQ", DistanceType::L2, true},       {"IVF_PQ", DistanceType::Cosine, true},
      {"IVF_PQ", DistanceType::Dot, false},     {"IVF_HNSW_PQ", DistanceType::L2, true},
      {"IVF_HNSW_SQ", DistanceType::L2, false}, {"IVF_FLAT", DistanceType::Cosine, false},
  };
  for (const auto& c : cases) {
    const std::string name = c.kind + "_" + std::to_string(int(c.distance));
    SCOPED_TRACE(name);
    auto at = reopen();
    ASSERT_TRUE(block_on(vp::create_index(at, {"vec"}, IndexType::Vector, name, params_of(c.kind, c.distance), false)));
    auto seen = spans->taken();
    // The step must run exactly once for a build, not once for each of the 4 partitions, and not
    // at all in the other cases.
    ASSERT_EQ(seen.size(), c.residuals ? 1u : 0u);
    // With no span recorded there is no front element for the checks below to look at.
    if (!c.residuals) continue;
    EXPECT_EQ(seen.front().target, std::string(kBuilderTarget));
    EXPECT_EQ(seen.front().level, pv::tracing::Level::info);
    EXPECT_EQ(seen.front().parent, "build_vector_index");
  }
}

}  // namespace
}  // namespace vexil::index::vector::testing
