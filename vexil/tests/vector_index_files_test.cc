// Damaged index files, the builder's guards, temporary directories and an
// index without any stored row.
#include <stdlib.h>

#include <filesystem>

#include "scan_memory_source.h"
#include "vector_index_fixture.h"
#include "vexil/dataset/delete.h"
#include "vexil/index/vector/build.h"
#include "vexil/index/vector/builder/builder.h"
#include "vexil/index/vector/builder/partition_files.h"
#include "vexil/index/vector/ivf/v2/index.h"
#include "vexil/index/vector/open.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_file/v2/writer.h"
#include "vexil_index/vector/flat/index.h"
#include "vexil_io/scheduler_store.h"

namespace vexil::index::vector::testing {
namespace {

using vexil::dataset::write::WriteMode;
namespace vp = ::vexil::index;
namespace vv = ::vexil_index::vector;

// Literals further down rely on this width: {0,0,0,0,1,1,1,1} is read as two centroids because 8 /
// 4 = 2, and the expected metadata text holds "dim":4. Changing it means changing those literals
// too.
constexpr int32_t kDim = 4;

// Partitions of the given row counts; a partition's read gives its rows,
// or no stream when it has none to give.
class FixedShuffleReader final : public v3s::ShuffleReader {
 public:
  // The two fields are set independently, so a part can contradict itself: {0, nullopt} is an
  // ordinary empty partition, while {4, nullopt} claims four rows and then gives no stream to read
  // them from.
  struct Part {
    uint64_t rows = 0;
    std::optional<col::RecordBatch> batch;
  };
  explicit FixedShuffleReader(std::vector<Part> parts) : parts_(std::move(parts)) {}
  // Each call builds a fresh in-memory stream from the kept batch, so a partition can be read
  // again and one reader can serve several builders, as the builder-steps test does. A partition
  // number past the list makes at() throw instead of returning an error.
  pv::runtime::Task<Result<std::optional<pv::query::SendableRecordBatchStream>>> read_partition(
      uint64_t p) const override {
    const Part& part = parts_.at(p);
    // Having no stream is a successful result holding an empty optional, not an error. It is left
    // to the builder to decide whether that agrees with the size reported for the partition.
    if (!part.batch) co_return std::optional<pv::query::SendableRecordBatchStream>();
    pv::query::SendableRecordBatchStream s =
        pv::query::memory_stream(part.batch->schema(), std::vector<col::RecordBatch>{*part.batch});
    co_return std::optional<pv::query::SendableRecordBatchStream>(std::move(s));
  }
  Result<uint64_t> partition_size(uint64_t p) const override { return parts_.at(p).rows; }

 private:
  std::vector<Part> parts_;
};

class VectorIndexFiles : public VectorDatasetTest {
 protected:
  // The base fixture is set up first, and the builder is installed before any test body runs,
  // since most tests go on to create a vector index.
  void SetUp() override {
    VectorDatasetTest::SetUp();
    install_vector_index_builder();
  }

  // The uuid of a new IVF_FLAT index "v" of three partitions on "vec" (empty
  // when the build failed).
  std::string flat_index(vexil::dataset::Dataset& ds) {
    auto built = block_on(
        vp::create_index(ds, {"vec"}, IndexType::Vector, "v", vp::vector::ivf_flat_params(3, DistanceType::L2), false));
    // EXPECT is used here because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns a string. The streamed error text is evaluated only when
    // the check fails, so a successful result is not asked for its error.
    EXPECT_TRUE(built) << built.error().display();
    auto entries = block_on(vp::load_indices_by_name(ds, "v"));
    // A failed build still gets as far as loading the entries, so all three conditions are needed
    // before front() is called. Callers assert that the uuid is not empty, which ends their test
    // at this point.
    if (!built || !entries || entries->empty()) return "";
    return vexil_table::format::uuid_to_string(entries->front().uuid);
  }

  // The IVF model of that index as it was stored (none when it does not open).
  vv::ivf::IvfModel stored_model(const vexil::dataset::Dataset& ds, const std::string& uuid) {
    // The metadata cache is made anew for this call, so nothing read here is handed through it to
    // a later open of the same path, whose index.idx tests overwrite.
    auto opened = block_on(ivf::v2::IVFIndex::open(ds.object_store(), vp::index_dir_for_uuid(ds, uuid).value(), uuid,
                                                   vexil_core::cache::metadata_cache_new(0), std::nullopt));
    EXPECT_TRUE(opened) << opened.error().display();
    // An index that did not open gives a default model. Callers follow up with an assertion of
    // three partitions, so the failure stops them before they build damaged files from an empty
    // model.
    return opened ? (*opened)->ivf_model() : vv::ivf::IvfModel{};
  }

  // Writes index.idx of `dir` anew: no row, the Ivf model given, the keys
  // given ("-" leaves a key out).
  void write_index_file(const std::filesystem::path& dir, const vv::ivf::IvfModel& model,
                        std::map<std::string, std::string> keys) {
    auto store = vexil_io::object_store::new_local_object_store();
    auto path = pv::objectstore::Path::from_absolute_path(dir / "index.idx").value();
    auto engine = vexil_core::datatypes::schema::schema_from_arrow_schema(*vv::flat::index::flat_marker_schema());
    auto w = vexil_file::v2::writer::FileWriter::file_writer_try_new(
                 block_on(vexil_io::object_store::object_store_create(store, path)).value(), engine.value(), {})
                 .value();
    auto bytes = vv::ivf::ivf_model_to_pb(model)->encode();
    // The model is stored as an encoded buffer inside the file, and the buffer's position is
    // written as text under "vexil:ivf". The append has to come before the metadata because the
    // position is known only from its result.
    auto index = block_on(w->append_global_buffer(pv::Bytes::from_vector(bytes)));
    ASSERT_TRUE(index);
    // The defaults describe an intact IVF_FLAT file under L2. The sub-index list has three empty
    // entries, one for each partition, so a model with another partition count needs its own
    // "vexil:flat" value.
    std::map<std::string, std::string> all = {{"vexil:index", "{\"type\":\"IVF_FLAT\",\"distance_type\":\"l2\"}"},
                                              {"vexil:ivf", std::to_string(*index)},
                                              {"vexil:flat", "[\"\",\"\",\"\"]"}};
    // Given keys replace the defaults of the same name first, and "-" is filtered out when the
    // metadata is written. So {"vexil:ivf", "-"} yields a file that has the model's buffer but no
    // key pointing to it.
    for (auto& [k, v] : keys) all[k] = v;
    for (auto& [k, v] : all)
      if (v != "-") w->insert_schema_metadata(k, v);
    ASSERT_TRUE(block_on(w->finish()));
  }
};

TEST_F(VectorIndexFiles, DamagedIndexFilesAreRefusedWithoutACrash) {
  // One real index is built, then its index.idx is rewritten for each case with a single fault
  // while the storage file stays intact. A refusal can therefore be put down to the fault named in
  // the case.
  auto ds = write(f32_rows(0, clustered(300, kDim, 3, 2), kDim), WriteMode::Create);
  const std::string uuid = flat_index(ds);
  ASSERT_FALSE(uuid.empty());
  const auto dir = dir_ / "ds.vexil" / "_indices" / uuid;
  // The model has to be read while the file is still the one the build wrote, because the cases
  // below overwrite it.
  const vv::ivf::IvfModel model = stored_model(ds, uuid);
  ASSERT_EQ(model.num_partitions(), 3u);

  // Makes a model whose partition lengths and centroid count are chosen separately. The centroids
  // are the first ones of the real model, so `centroids` may be at most 3: with_lengths({0, 0, 0},
  // 2) copies 8 floats and then adds three partitions, giving two centroids for three partitions.
  auto with_lengths = [&](std::vector<uint32_t> lengths, size_t centroids) {
    vv::ivf::IvfModel m;
    auto c = col::as_primitive<col::Float32Type>(*model.centroids->visible_values())->values();
    m.centroids = vexil_arrow::fixed_size_list_from_values(
                      col::Float32Array::from_values(std::vector<float>(c.begin(), c.begin() + centroids * kDim)), kDim)
                      .value();
    for (uint32_t l : lengths) m.add_partition(l);
    return m;
  };
  // The kind is optional: where a case leaves it out, the message alone is compared.
  struct Case {
    std::string name;
    vv::ivf::IvfModel model;
    std::map<std::string, std::string> keys;
    std::string message;
    std::optional<vexil_core::ErrorKind> kind;
  };
  // The position is parsed as a 32-bit unsigned number, so 4294967296, which is 2^32, is the
  // smallest value that no longer fits. In the "rows past the file" case the lengths {5, 0, 0}
  // place partition 0 at rows 0 to 5 of a file without rows. The short list has one sub-index
  // entry where the model has three partitions.
  const Case cases[] = {
      {"no index metadata", model, {{"vexil:index", "-"}}, "vexil:index not found", vexil_core::ErrorKind::Index},
      {"type",
       model,
       {{"vexil:index", "{\"type\":\"IVF_SQ\",\"distance_type\":\"l2\"}"}},
       "Unsupported index type: IVF_SQ"},
      {"distance",
       model,
       {{"vexil:index", "{\"type\":\"IVF_FLAT\",\"distance_type\":\"manhattan\"}"}},
       "Metric type 'manhattan' is not supported",
       vexil_core::ErrorKind::Arrow},
      {"no position", model, {{"vexil:ivf", "-"}}, "vexil:ivf not found", vexil_core::ErrorKind::Index},
      {"position text",
       model,
       {{"vexil:ivf", "x"}},
       "Failed to decode IVF position: invalid digit found in string",
       vexil_core::ErrorKind::Index},
      {"position too large",
       model,
       {{"vexil:ivf", "4294967296"}},
       "Failed to decode IVF position: number too large to fit in target type",
       vexil_core::ErrorKind::Index},
      {"position past the buffers", model, {{"vexil:ivf", "7"}}, "7"},
      {"short sub-index list",
       model,
       {{"vexil:flat", "[\"\"]"}},
       "1 sub-index metadata entries for 3 partitions",
       vexil_core::ErrorKind::CorruptFile},
      {"rows past the file",
       with_lengths({5, 0, 0}, 3),
       {},
       "partition 0 ends past the 0 rows",
       vexil_core::ErrorKind::CorruptFile},
      {"centroids and partitions",
       with_lengths({0, 0, 0}, 2),
       {},
       "2 centroids for 3 partitions",
       vexil_core::ErrorKind::CorruptFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_index_file(dir, c.model, c.keys);
    // The file is opened directly with a cache of its own, so each case reads the index.idx just
    // written and not metadata kept from the case before it.
    auto r = block_on(ivf::v2::IVFIndex::open(ds.object_store(), vp::index_dir_for_uuid(ds, uuid).value(), uuid,
                                              vexil_core::cache::metadata_cache_new(0), std::nullopt));
    ASSERT_FALSE(r);
    // The display text is searched for a part of it rather than compared whole, since it can carry
    // more than the message itself.
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
    if (c.kind) {
      EXPECT_EQ(r.error().kind(), *c.kind);
    }
  }
}

// A product-quantized index measures a query by its residual to the
// partition's centroid: stored without centroids, each partition refuses
// the query, the one that holds no row as well as the others.
TEST_F(VectorIndexFiles, ResidualSearchOfAPartitionWithoutItsCentroidIsRefused) {
  auto ds = write(f32_rows(0, clustered(600, kDim, 2, 5), kDim), WriteMode::Create);
  // Two sub-vectors divide the dimension of 4 evenly. Three partitions match the three centroids
  // that are put together below.
  auto p = vp::vector::ivf_pq_params(3, 8, 2, DistanceType::L2, 10);
  // The V3 layout is requested because the index is later opened as an ivf::v2 index. Left at its
  // default, this request chooses the first-generation IVF_PQ build.
  p.version = vp::IndexLayoutVersion::V3;
  // The third centroid lies far from every row: its partition stays empty.
  auto centroids = f32_vectors_of(clustered(2, kDim, 2, 5));
  // assign() replaces the initial contents with the two generated centroids, 8 floats, and the
  // loop adds four values of 1e6 for the third, so `given` ends with 12 floats.
  std::vector<float> given(centroids->len() * kDim);
  auto c = col::as_primitive<col::Float32Type>(*centroids->visible_values())->values();
  given.assign(c.begin(), c.end());
  for (int32_t j = 0; j < kDim; ++j) given.push_back(1e6f);
  // The first stage must hold IvfBuildParams, otherwise std::get throws. Giving the centroids
  // fixes which partition gets the rows, so the test can count on partition 2 being empty.
  std::get<IvfBuildParams>(p.stages[0].stage).centroids = std::shared_ptr<const void>(f32_vectors_of(given));
  auto built = block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "pq", p, false));
  ASSERT_TRUE(built) << built.error().display();
  auto entries = block_on(vp::load_indices_by_name(ds, "pq"));
  ASSERT_TRUE(entries);
  const std::string uuid = vexil_table::format::uuid_to_string(entries->front().uuid);
  const auto dir = dir_ / "ds.vexil" / "_indices" / uuid;
  const vv::ivf::IvfModel stored = stored_model(ds, uuid);
  ASSERT_EQ(stored.num_partitions(), 3u);
  // The stored lengths are kept but no centroid is set. A model without any centroids still opens,
  // unlike one with two centroids for three partitions, so the refusal is left to the search.
  // Keeping three lengths also matches the three entries the helper writes under "vexil:flat".
  vv::ivf::IvfModel bare;
  for (uint32_t l : stored.lengths) bare.add_partition(l);
  // The type has to be overridden because the helper writes IVF_FLAT by default, and a flat index
  // would not measure the query by residuals. The storage file keeps the product-quantized rows of
  // the real build.
  write_index_file(dir, bare, {{"vexil:index", "{\"type\":\"IVF_PQ\",\"distance_type\":\"l2\"}"}});
  auto opened = block_on(ivf::v2::IVFIndex::open(ds.object_store(), vp::index_dir_for_uuid(ds, uuid).value(), uuid,
                                                 vexil_core::cache::metadata_cache_new(0), std::nullopt));
  ASSERT_TRUE(opened) << opened.error().display();
  // Both situations are pinned down before searching: partition 2 holds no row and partition 0
  // holds some. Without this the loop could cover the same situation twice.
  ASSERT_EQ((*opened)->partition_size(2).value(), 0u);
  ASSERT_GT((*opened)->partition_size(0).value(), 0u);
  ivf::v2::VectorQuery q;
  q.key = col::Float32Array::from_values(std::vector<float>(kDim, 0.5f));
  q.k = 3;
  // Partition 2 is in the list to show that the missing centroid is reported even where there is
  // nothing to search. An early return of no rows for an empty partition would make this case
  // fail.
  for (uint64_t partition : {0u, 2u}) {
    SCOPED_TRACE(partition);
    auto r = block_on(
        (*opened)->search_in_partition(partition, q, std::make_shared<vexil_index::prefilter::PassAllPrefilter>()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Index);
    EXPECT_EQ(r.error().message(), fmt::format("partition centroid {} does not exist", partition));
  }
}

// A graph partition is measured over its stored vectors: an index file
// whose graph has nodes for a partition that the storage file holds no
// vector of is damaged, and its search says so instead of finding nothing.
TEST_F(VectorIndexFiles, AGraphPartitionWithoutStoredVectorsIsADamagedFile) {
  auto ds = write(f32_rows(0, clustered(600, kDim, 3, 5), kDim), WriteMode::Create);
  const std::vector<float> near = clustered(3, kDim, 3, 5);
  // Builds an HNSW index over the same rows under the given centroids and returns its uuid, or an
  // empty string on failure. The early return spells out std::string() because a lambda without a
  // declared return type needs the same type from each return.
  auto graph_index = [&](const std::string& name, std::vector<float> centroids) {
    IvfBuildParams ivf;
    ivf.num_partitions = 3;
    ivf.centroids = std::shared_ptr<const void>(f32_vectors_of(std::move(centroids)));
    HnswBuildParams hnsw;
    hnsw.m = 8;
    hnsw.ef_construction = 40;
    auto built = block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, name,
                                           vp::vector::ivf_hnsw_sq_params(DistanceType::L2, ivf, hnsw, {}), false));
    EXPECT_TRUE(built) << built.error().display();
    auto entries = block_on(vp::load_indices_by_name(ds, name));
    if (!built || !entries || entries->empty()) return std::string();
    return vexil_table::format::uuid_to_string(entries->front().uuid);
  };
  // Here each centroid lies by one of the three clusters, so partition 2 receives rows and its
  // graph has nodes.
  const std::string full = graph_index("full", near);
  // The same rows under a third centroid that lies far from all of them:
  // its partition stays empty.
  std::vector<float> far(near.begin(), near.begin() + 2 * kDim);
  // Adds four values of 1e6 to the first two centroids. The graph for partition 2 is then built
  // over nothing, and the storage file has no vector for it either.
  far.insert(far.end(), kDim, 1e6f);
  const std::string emptied = graph_index("emptied", far);
  ASSERT_FALSE(full.empty());
  ASSERT_FALSE(emptied.empty());
  const auto indices = dir_ / "ds.vexil" / "_indices";
  // The damage is a mismatch of two intact files: index.idx still describes graph nodes for
  // partition 2, while the storage now beside it comes from the index where that partition is
  // empty. Both builds must be finished first, and overwriting has to be allowed because the full
  // index already has its own file.
  std::filesystem::copy_file(indices / emptied / "auxiliary.idx", indices / full / "auxiliary.idx",
                             std::filesystem::copy_options::overwrite_existing);
  auto opened = block_on(ivf::v2::IVFIndex::open(ds.object_store(), vp::index_dir_for_uuid(ds, full).value(), full,
                                                 vexil_core::cache::metadata_cache_new(0), std::nullopt));
  // Opening succeeds in spite of the mismatch, so the disagreement between the two files has to be
  // caught by the search of the partition.
  ASSERT_TRUE(opened) << opened.error().display();
  // The lengths in the index file's model count the graph's rows, while partition_size() counts
  // rows in the storage file. For partition 2 the first is above zero and the second is zero,
  // which is exactly the damage wanted.
  const std::vector<uint32_t> graph_rows = (*opened)->ivf_model().lengths;
  ASSERT_EQ(graph_rows.size(), 3u);
  ASSERT_GT(graph_rows[2], 0u);
  ASSERT_EQ((*opened)->partition_size(2).value(), 0u);
  ivf::v2::VectorQuery q;
  // The query is the last four floats of `near`, the third centroid itself, so it belongs to the
  // partition being searched.
  q.key = col::Float32Array::from_values(std::vector<float>(near.end() - kDim, near.end()));
  q.k = 3;
  auto r = block_on((*opened)->search_in_partition(2, q, std::make_shared<vexil_index::prefilter::PassAllPrefilter>()));
  // The row count in the message is evaluated only if the search succeeded, which is the one case
  // where r has a value.
  ASSERT_FALSE(r) << "found " << r.value().num_rows() << " rows";
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::CorruptFile);
  // The node count is taken from the opened model rather than written as a number, because it
  // depends on how the rows fell into partitions and how the graph was built.
  EXPECT_NE(
      r.error().display().find(fmt::format("partition 2: a graph of {} nodes over 0 stored vectors", graph_rows[2])),
      std::string::npos)
      << r.error().display();
}

TEST_F(VectorIndexFiles, OpeningChecksTheIndexedColumn) {
  auto ds = write(f32_rows(0, clustered(300, kDim, 3, 2), kDim), WriteMode::Create);
  const std::string uuid = flat_index(ds);
  ASSERT_FALSE(uuid.empty());
  // The same index files under a dataset whose vector column holds lists
  // of integers.
  const auto other_uri = dir_ / "ints.vexil";
  // 40 * 4 ones make 40 integer vectors, matching the 40 ids put in the batch below.
  std::vector<int32_t> ints(40 * kDim, 1);
  auto int_vec = vexil_arrow::fixed_size_list_from_values(col::Int32Array::from_values(ints), kDim).value();
  auto int_schema = vector_schema(col::DataType::int32(), kDim);
  auto int_batch =
      col::RecordBatch::try_new(int_schema, {col::Int64Array::from_values(std::vector<int64_t>(40, 0)), int_vec})
          .value();
  vexil::dataset::write::DatasetWriteParams params;
  auto reader = std::make_unique<col::VectorRecordBatchReader>(int_schema, std::vector<col::RecordBatch>{int_batch});
  // The second dataset has the same column names but integer elements, so looking up "vec"
  // succeeds there and the refusal must come from the element type.
  auto ints_ds = block_on(vexil::dataset::write::write_dataset(other_uri.string(), params, std::move(reader)));
  ASSERT_TRUE(ints_ds) << ints_ds.error().display();
  std::filesystem::create_directories(other_uri / "_indices");
  // The directory is copied under the same uuid because the open call finds its files by the
  // dataset's location and the uuid alone.
  std::filesystem::copy(dir_ / "ds.vexil" / "_indices" / uuid, other_uri / "_indices" / uuid,
                        std::filesystem::copy_options::recursive);
  // The element type is refused before the storage file is looked for.
  std::filesystem::remove(other_uri / "_indices" / uuid / "auxiliary.idx");

  struct Case {
    std::string name;
    vexil::dataset::Dataset ds;
    std::string column;
    std::string message;
  };
  // The order matters after the loop, where cases[1].ds is used again: it is the dataset whose
  // session has just refused a missing column. The datasets from reopen() still have both index
  // files; the one with integers has lost its storage file.
  const Case cases[] = {
      {"integer lists", ints_ds.value(), "vec",
       "the field type " + int_schema->field(1).type().to_string() + " is not supported for FLAT index"},
      {"missing column", reopen(), "nope", "Column nope does not exist in the schema"},
      {"not a list", reopen(), "id", "Column id is not a vector column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = block_on(vp::vector::open_vector_index(c.ds, c.column, uuid));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Index);
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
  }
  // A refusal keeps nothing in the session: the index opens there over its
  // own vector column.
  auto own = block_on(vp::vector::open_vector_index(cases[1].ds, "vec", uuid));
  EXPECT_TRUE(own) << own.error().display();
}

// Several things are wrong at once in most cases, and the reported error shows which one is looked
// at first. The storage file is gone throughout, so a case that names another fault proves that
// this fault was found before the storage was needed.
TEST_F(VectorIndexFiles, OpeningReadsTheIndexFileBeforeTheColumnAndTheStorageFile) {
  auto ds = write(f32_rows(0, clustered(300, kDim, 3, 2), kDim), WriteMode::Create);
  const std::string uuid = flat_index(ds);
  ASSERT_FALSE(uuid.empty());
  const auto dir = dir_ / "ds.vexil" / "_indices" / uuid;
  // The model has to be read before the storage file is removed, since opening an index without
  // that file fails with NotFound.
  const vv::ivf::IvfModel model = stored_model(ds, uuid);
  ASSERT_EQ(model.num_partitions(), 3u);
  std::filesystem::remove(dir / "auxiliary.idx");

  struct Case {
    std::string name;
    std::map<std::string, std::string> keys;
    std::string column;  // empty: the index itself is opened, not through the dataset
    std::string message;
    vexil_core::ErrorKind kind;
  };
  // The first case has three faults, no metadata, no column "nope" and no storage, and must report
  // the metadata. The same damage has two wordings: "Index Metadata not found" through the dataset
  // and "vexil:index not found" when the index is opened directly. The last case has an intact
  // index file and a good column, which leaves the storage file as the one thing missing.
  const Case cases[] = {
      {"no metadata and no such column",
       {{"vexil:index", "-"}},
       "nope",
       "Index Metadata not found",
       vexil_core::ErrorKind::Index},
      {"no such type",
       {{"vexil:index", "{\"type\":\"IVF_SQ\",\"distance_type\":\"l2\"}"}},
       "vec",
       "Unsupported index type: IVF_SQ",
       vexil_core::ErrorKind::Index},
      {"the index without metadata", {{"vexil:index", "-"}}, "", "vexil:index not found", vexil_core::ErrorKind::Index},
      {"no model position", {{"vexil:ivf", "-"}}, "vec", "vexil:ivf not found", vexil_core::ErrorKind::Index},
      {"no sub-index metadata", {{"vexil:flat", "-"}}, "vec", "vexil:flat not found", vexil_core::ErrorKind::Index},
      {"no storage file", {}, "vec", "auxiliary.idx", vexil_core::ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_index_file(dir, model, c.keys);
    // A session of its own: no metadata of an earlier case's file is kept.
    auto fresh = reopen();
    // The two ways of opening are brought down to one optional error, so the checks below serve
    // both. It stays empty when the index opens, and the ASSERT then ends the test.
    std::optional<vexil_core::Error> error;
    if (c.column.empty()) {
      auto r = block_on(ivf::v2::IVFIndex::open(fresh.object_store(), vp::index_dir_for_uuid(fresh, uuid).value(), uuid,
                                                vexil_core::cache::metadata_cache_new(0), std::nullopt));
      if (!r) error.emplace(std::move(r).error());
    } else {
      auto r = block_on(vp::vector::open_vector_index(fresh, c.column, uuid));
      if (!r) error.emplace(std::move(r).error());
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind) << error->display();
    EXPECT_NE(error->display().find(c.message), std::string::npos) << error->display();
  }
}

TEST_F(VectorIndexFiles, PartitionCacheHoldsAsManyPartitionsAsTheSessionsIndexCache) {
  auto ds = write(f32_rows(0, clustered(300, kDim, 3, 2), kDim), WriteMode::Create);
  const std::string uuid = flat_index(ds);
  ASSERT_FALSE(uuid.empty());
  // With three partitions, a capacity of 2 must push one out and leave min(2, 3) = 2 in the cache.
  // The default capacity is tried as well to show that the limit follows the session's setting and
  // is not fixed.
  for (const size_t capacity : {size_t(2), vexil::dataset::kDefaultIndexCacheSize}) {
    SCOPED_TRACE(capacity);
    // The dataset is loaded anew for each capacity, because the cache size belongs to the session
    // that the load creates.
    auto small = block_on(vexil::dataset::DatasetBuilder::from_uri(uri()).with_cache_sizes(capacity, 8).load());
    ASSERT_TRUE(small) << small.error().display();
    auto index = block_on(open_ivf_v2_index(small.value(), "vec", uuid));
    ASSERT_TRUE(index) << index.error().display();
    // All three partitions are loaded one after another, so with a capacity of 2 the third load
    // has to make room for itself.
    for (uint64_t p = 0; p < 3; ++p) ASSERT_TRUE(block_on((*index)->load_partition(p, true)));
    EXPECT_EQ((*index)->cached_partitions(), std::min<size_t>(capacity, 3));
  }
}

TEST_F(VectorIndexFiles, BuilderStepsRefuseMissingInputsInOrder) {
  auto ds = write(f32_rows(0, clustered(60, kDim, 2, 4), kDim), WriteMode::Create);
  // This only computes a path. The test ends by checking that the directory was not created, since
  // the steps tried here write to the builder's temporary directory at most.
  auto dir = vp::index_dir_for_uuid(ds, "44444444-4444-4444-8444-444444444444").value();
  const IndexPair flat{SubIndexKind::Flat, QuantizerKind::Flat};
  auto q_ops = quantizer_interface(QuantizerKind::Flat).value();
  auto s_ops = sub_index_interface(SubIndexKind::Flat);
  // Each flag supplies or withholds one input, and the shuffler is null in all cases. Making a
  // builder with inputs missing succeeds, hence the plain value(): the checks belong to the steps,
  // which report what they lack when they run.
  auto make = [&](bool with_dataset, bool with_ivf_params, bool quantizer_params, bool sub_params) {
    std::optional<vexil::dataset::Dataset> d;
    if (with_dataset) d = ds;
    std::optional<IvfBuildParams> ivf;
    if (with_ivf_params) {
      ivf = IvfBuildParams{};
      ivf->num_partitions = 2;
    }
    return IvfIndexBuilder::make(flat, d, "vec", dir, DistanceType::L2, nullptr, ivf, q_ops, quantizer_params, s_ops,
                                 sub_params)
        .value();
  };
  // Success becomes "ok", so a step that wrongly succeeds fails the text search below instead of
  // being asked for an error it does not have.
  auto text = [](const vexil_core::Status& s) { return s ? std::string("ok") : s.error().display(); };
  // Each call supplies one more input than the one before, and the message must name the first
  // that is still absent. This first builder lacks everything, and the dataset is what gets
  // reported.
  EXPECT_NE(
      text(block_on(make(false, false, false, false)->build())).find("dataset not set before loading or building IVF"),
      std::string::npos);
  EXPECT_NE(text(block_on(make(true, false, false, false)->build())).find("IVF build params not set"),
            std::string::npos);
  EXPECT_NE(text(block_on(make(true, true, false, false)->build())).find("quantizer build params not set"),
            std::string::npos);
  // The shuffle cannot start without a shuffler.
  EXPECT_NE(text(block_on(make(true, true, true, true)->build())).find("shuffler not set before shuffle data"),
            std::string::npos);
  // This builder is driven step by step from here on, its state filled in by hand between calls.
  // It lacks sub-index parameters, which matters only once a partition has rows.
  auto b = make(true, true, true, false);
  // No new rows: nothing to check and nothing changes.
  EXPECT_EQ(text(block_on(b->shuffle_data(std::nullopt))), "ok");
  EXPECT_FALSE(b->shuffle_reader);
  auto rows_schema = col::Schema::make(
      {col::Field::make("vec", col::DataType::fixed_size_list_of(col::DataType::float32(), kDim), true)});
  // A stream without rows is not the same as no stream: nullopt returns at once, while any stream,
  // even an empty one, requires the IVF model to be there.
  std::optional<pv::query::SendableRecordBatchStream> none(pv::query::empty_stream(rows_schema));
  EXPECT_NE(text(block_on(b->shuffle_data(std::move(none)))).find("IVF not set before shuffle data"),
            std::string::npos);
  EXPECT_NE(text(block_on(b->build_partitions())).find("IVF not set before building partitions"), std::string::npos);
  b->ivf = vv::ivf::IvfModel{};
  // Eight floats make two centroids, and no lengths are added, so the builder takes its partition
  // count from the centroids. That is why two sizes come back below.
  b->ivf->centroids = f32_vectors_of({0, 0, 0, 0, 1, 1, 1, 1});
  EXPECT_NE(text(block_on(b->build_partitions())).find("shuffle reader not set before building partitions"),
            std::string::npos);
  // Partitions without rows need neither a quantizer nor sub-index
  // parameters.
  b->shuffle_reader = std::make_shared<EmptyShuffleReader>(rows_schema);
  EXPECT_EQ(text(block_on(b->build_partitions())), "ok");
  // Each size is a pair of the rows stored and the rows of the sub-index. Empty partitions still
  // get an entry, so the list stays aligned with the partition numbers.
  EXPECT_EQ(b->partition_sizes, (std::vector<PartitionSize>{{0, 0}, {0, 0}}));
  // A partition with rows does; a refused step leaves the sizes as they
  // were.
  b->partition_sizes = {{7, 7}};
  auto three =
      col::RecordBatch::try_new(
          col::Schema::make(
              {col::Field::make("vec", col::DataType::fixed_size_list_of(col::DataType::float32(), kDim), true),
               col::Field::make("_rowid", col::DataType::uint64(), true)}),
          {f32_vectors_of(std::vector<float>(3 * kDim, 0.5f), kDim),
           col::UInt64Array::from_values(std::vector<uint64_t>{0, 1, 2})})
          .value();
  // Partition 0 is empty and partition 1 has the three rows, so the refusals below come from the
  // one partition that needs building.
  b->shuffle_reader =
      std::make_shared<FixedShuffleReader>(std::vector<FixedShuffleReader::Part>{{0, std::nullopt}, {3, three}});
  EXPECT_NE(text(block_on(b->build_partitions())).find("quantizer not set before building partition"),
            std::string::npos);
  // Filling in the quantizer moves the refusal on to the sub-index parameters, which shows the
  // order of the two checks.
  b->quantizer = Quantizer(vv::FlatQuantizer{kDim, LDistance::L2});
  EXPECT_NE(text(block_on(b->build_partitions())).find("sub index params not set before building partition"),
            std::string::npos);
  EXPECT_EQ(b->partition_sizes, (std::vector<PartitionSize>{{7, 7}}));
  // Rows to carry over need the dataset they are read from.
  struct NoRows final : ExistingPartitionSource {
    pv::runtime::Task<Result<std::vector<uint64_t>>> partition_row_ids(uint64_t) const override {
      co_return std::vector<uint64_t>{};
    }
    std::optional<IndexPair> pair() const override { return IndexPair{SubIndexKind::Flat, QuantizerKind::Flat}; }
  };
  // This builder has every input except a dataset and a shuffler. It borrows the model, the
  // quantizer and the shuffled rows from the first one.
  auto c = make(false, true, true, true);
  c->with_ivf(*b->ivf).with_quantizer(*b->quantizer).with_existing_indices({std::make_shared<NoRows>()});
  c->shuffle_reader = b->shuffle_reader;
  // The dataset is demanded although the source has no row to carry over: giving an existing index
  // is enough to need one.
  EXPECT_NE(text(block_on(c->build_partitions())).find("dataset not set before taking vectors"), std::string::npos);
  // The rows of an index are learnt before they are taken: a failure to
  // read them is the failure, dataset or not.
  struct Unreadable final : ExistingPartitionSource {
    pv::runtime::Task<Result<std::vector<uint64_t>>> partition_row_ids(uint64_t) const override {
      co_return pv::Err(vexil_core::Error::io(vexil_core::error::box_text("the old storage cannot be read")));
    }
    std::optional<IndexPair> pair() const override { return IndexPair{SubIndexKind::Flat, QuantizerKind::Flat}; }
  };
  // The setter replaces the whole list, so this source is now the only one. Its read fails with an
  // IO error, which has to come through in place of the complaint about the dataset.
  c->with_existing_indices({std::make_shared<Unreadable>()});
  auto unread = block_on(c->build_partitions());
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().kind(), vexil_core::ErrorKind::IO);
  EXPECT_NE(unread.error().display().find("the old storage cannot be read"), std::string::npos)
      << unread.error().display();
  c->with_existing_indices({std::make_shared<NoRows>()});
  // An index of another kind is refused as such before its rows would be
  // taken, dataset or not.
  struct OtherKind final : ExistingPartitionSource {
    pv::runtime::Task<Result<std::vector<uint64_t>>> partition_row_ids(uint64_t) const override {
      co_return std::vector<uint64_t>{};
    }
    std::optional<IndexPair> pair() const override { return IndexPair{SubIndexKind::Hnsw, QuantizerKind::PQ}; }
  };
  // The local reference and the builder's list are the two owners counted here. The count would be
  // higher if the builds above had kept a reference, and it would stay at 2 below if the setter
  // kept the old list.
  const ExistingPartitionSourceRef no_rows = c->existing_indices.front();
  EXPECT_EQ(no_rows.use_count(), 2);
  c->with_existing_indices({std::make_shared<OtherKind>()});
  // The list replaced is let go.
  EXPECT_EQ(no_rows.use_count(), 1);
  ASSERT_EQ(c->existing_indices.size(), 1u);
  EXPECT_NE(text(block_on(c->build_partitions())).find("existing index is not IVF index"), std::string::npos);
  // None of the refused builds recorded a size, although partition 0 was empty and could have been
  // finished.
  EXPECT_EQ(c->partition_sizes, (std::vector<PartitionSize>{}));
  // Nothing to carry over: the partitions are built without a dataset.
  c->existing_indices.clear();
  EXPECT_EQ(text(block_on(c->build_partitions())), "ok");
  // Partition 1 stores its three rows, and its second number is 0 because a flat sub-index has no
  // rows of its own.
  EXPECT_EQ(c->partition_sizes, (std::vector<PartitionSize>{{0, 0}, {3, 0}}));
  // A partition said to hold rows that gives no stream is refused.
  c->shuffle_reader =
      std::make_shared<FixedShuffleReader>(std::vector<FixedShuffleReader::Part>{{4, std::nullopt}, {3, three}});
  auto missing = block_on(c->build_partitions());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), vexil_core::ErrorKind::IO);
  EXPECT_NE(missing.error().display().find("partition 0 is empty"), std::string::npos) << missing.error().display();
  // These are the sizes of the last successful run, kept because the refused one did not replace
  // them.
  EXPECT_EQ(c->partition_sizes, (std::vector<PartitionSize>{{0, 0}, {3, 0}}));
  // Nothing reached the index directory.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ds.vexil" / "_indices" / "44444444-4444-4444-8444-444444444444"));
}

TEST_F(VectorIndexFiles, BuildEntryNamesTheColumnAOneStageRequestCannotIndex) {
  auto ds = write(f32_rows(0, clustered(20, kDim, 2, 4), kDim), WriteMode::Create);
  // The second kind of request has a training stage. The V3 layout is set so that it does not go
  // to the first-generation build.
  auto pq = vp::vector::ivf_pq_params(2, 8, 2, DistanceType::L2, 10);
  pq.version = vp::IndexLayoutVersion::V3;
  struct Case {
    const char* column;
    VectorIndexParams params;
    std::string message;
  };
  // The same two column faults are worded differently depending on the request. A flat request has
  // one stage and names the vector type it needs; a product-quantized one trains a model and
  // answers in the words of that training. Two messages end in a space because the schema's text
  // follows.
  const Case cases[] = {
      {"nope", vp::vector::ivf_flat_params(2, DistanceType::L2), "column nope does not exist in schema "},
      {"id", vp::vector::ivf_flat_params(2, DistanceType::L2), "column id is not a vector type: Int64"},
      // Stages that train a model check the column as the model's training does.
      {"nope", pq, "Column nope does not exist in schema "},
      {"id", pq, "Column id is not a FixedSizeListArray, but Int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    // A uuid used nowhere else is passed in, so the check after the loop can tell from its
    // directory whether any refused request left files.
    auto r = block_on(build_vector_index_entry(ds, c.column, "v", "77777777-7777-4777-8777-777777777777", c.params));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Index);
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ds.vexil" / "_indices" / "77777777-7777-4777-8777-777777777777"));
}

// The build's span is opened when the build is first awaited, with the
// request's column, name, uuid and parameters; a build made and never
// awaited leaves no span.
TEST_F(VectorIndexFiles, TheBuildSpanOpensWhenTheBuildRuns) {
  struct Spans final : pv::tracing::Subscriber {
    void on_event(const pv::tracing::Event&) override {}
    void on_span_new(const pv::tracing::SpanData& s) override {
      // The lock covers `seen` in both methods, so a span opened on another thread cannot collide
      // with the test reading the list.
      std::lock_guard lock(mu);
      // Spans of other names are dropped, so the count of one below is not disturbed by what the
      // build opens within its own span.
      if (s.name == "build_vector_index") seen.push_back(s.fields());
    }
    std::vector<std::vector<pv::tracing::Field>> taken() {
      std::lock_guard lock(mu);
      // The list is emptied as it is handed out, so each call shows the spans opened since the
      // call before it.
      return std::exchange(seen, {});
    }
    std::mutex mu;
    std::vector<std::vector<pv::tracing::Field>> seen;
  };
  auto ds = write(f32_rows(0, clustered(20, kDim, 2, 4), kDim), WriteMode::Create);
  auto spans = std::make_shared<Spans>();
  pv::tracing::ScopedCapture levels(pv::tracing::Level::debug);
  pv::tracing::ScopedSubscriber recording(spans);
  const std::string uuid = "88888888-8888-4888-8888-888888888888";
  { auto never = build_vector_index(ds, "vec", "idx", uuid, VectorIndexParams{}, BuilderOptions{}); }
  EXPECT_TRUE(spans->taken().empty());
  // The first check covers a task destroyed without running. This one keeps the task alive and
  // shows that even then no span exists before it is awaited.
  auto task = build_vector_index(ds, "vec", "idx", uuid, VectorIndexParams{}, BuilderOptions{});
  EXPECT_TRUE(spans->taken().empty());
  // Default parameters have no stage, so the build fails at its first check. That keeps the test
  // short and shows that the span is opened before the request is examined.
  auto r = block_on(std::move(task));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Build Vector Index: must have at least 1 stage");
  auto seen = spans->taken();
  ASSERT_EQ(seen.size(), 1u);
  std::map<std::string, std::string> fields;
  for (const auto& f : seen.front()) fields[f.name] = f.value;
  EXPECT_EQ(fields.at("column"), "vec");
  EXPECT_EQ(fields.at("name"), "idx");
  EXPECT_EQ(fields.at("uuid"), uuid);
  // rfind with position 0 tests whether the text starts with the given prefix. The rest of the
  // parameters' text is left open.
  EXPECT_EQ(fields.at("params").rfind("VectorIndexParams {", 0), 0u) << fields.at("params");
}

TEST_F(VectorIndexFiles, ShuffleStepRefusesAFailedFirstBatchAndHandsLaterFailuresToTheShuffler) {
  auto ds = write(f32_rows(0, clustered(60, kDim, 2, 4), kDim), WriteMode::Create);
  auto dir = vp::index_dir_for_uuid(ds, "66666666-6666-4666-8666-666666666666").value();
  const IndexPair flat{SubIndexKind::Flat, QuantizerKind::Flat};
  auto rows_schema = col::Schema::make(
      {col::Field::make("vec", col::DataType::fixed_size_list_of(col::DataType::float32(), kDim), true),
       col::Field::make(std::string(vv::kRowIdColumn), col::DataType::uint64(), true)});
  // Turns flat values into a batch whose row ids count from 0: the eight floats {0,0,0,0,1,1,1,1}
  // become two rows with ids 0 and 1.
  auto rows = [&](std::vector<float> values) {
    const int64_t n = int64_t(values.size()) / kDim;
    std::vector<uint64_t> ids(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) ids[size_t(i)] = uint64_t(i);
    auto vec = vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values(values), kDim).value();
    return col::RecordBatch::try_new(rows_schema, {vec, col::UInt64Array::from_values(ids)}).value();
  };
  // A batch the partition step cannot read: its vectors are two wide.
  auto narrow_schema =
      col::Schema::make({col::Field::make("vec", col::DataType::fixed_size_list_of(col::DataType::float32(), 2), true),
                         col::Field::make(std::string(vv::kRowIdColumn), col::DataType::uint64(), true)});
  // One row, {1, 2}, that is valid in itself. It is handed over in a stream that announces vectors
  // four wide, so the mismatch shows when the batch is worked on and not when the stream is
  // accepted.
  auto narrow =
      col::RecordBatch::try_new(
          narrow_schema, {vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values({1, 2}), 2).value(),
                          col::UInt64Array::from_values({0})})
          .value();
  struct Case {
    const char* what;
    std::vector<col::RecordBatch> batches;
    std::optional<std::string> error;
    bool first_batch_refused;  // else the shuffler's own failure
    const char* cause;
    vexil_core::ErrorKind kind;
    // Where the first batch is refused, the head of the refused error's
    // debug form, as the step quotes it.
    const char* quoted = "";
  };
  // A transform's failure arrives as the engine error it is: of its own
  // kind when the shuffler ends with it, in its own debug form when the
  // first batch is refused.
  const Case cases[] = {
      {"the first read fails", {}, "disk went away", true, "disk went away", vexil_core::ErrorKind::IO, "Execution {"},
      {"the first batch fails its transform",
       {narrow},
       std::nullopt,
       true,
       "dimension",
       vexil_core::ErrorKind::IO,
       "Index {"},
      {"a later read fails",
       {rows({0, 0, 0, 0, 1, 1, 1, 1})},
       "disk went away",
       false,
       "disk went away",
       vexil_core::ErrorKind::Execution},
      {"a later batch fails its transform",
       {rows({0, 0, 0, 0, 1, 1, 1, 1}), narrow},
       std::nullopt,
       false,
       "dimension",
       vexil_core::ErrorKind::Index},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case shuffles into a directory of its own, and the owner is a local of the loop body
    // so that the directory outlives the builder using it.
    auto shuffle_dir = TempDir::create().value();
    auto b = IvfIndexBuilder::make(flat, ds, "vec", dir, DistanceType::L2,
                                   v3s::new_ivf_shuffler(shuffle_dir->object_path().value(), 2), std::nullopt,
                                   quantizer_interface(QuantizerKind::Flat).value(), true,
                                   sub_index_interface(SubIndexKind::Flat), true)
                 .value();
    // Model and quantizer are set by hand because the shuffle step is called alone, without the
    // steps of build() that would produce them.
    b->ivf = vv::ivf::IvfModel{};
    b->ivf->centroids = f32_vectors_of({0, 0, 0, 0, 1, 1, 1, 1});
    b->quantizer = Quantizer(vv::FlatQuantizer{kDim, LDistance::L2});
    std::optional<pv::query::SendableRecordBatchStream> input(
        std::make_unique<vexil::io::exec::testing::ScriptedStream>(c.batches, c.error, rows_schema));
    auto r = block_on(b->shuffle_data(std::move(input)));
    ASSERT_FALSE(r);
    const std::string text = r.error().display();
    // The comparison works both ways: the wrapping text must be there when the first batch is
    // refused and must be absent for later failures.
    EXPECT_EQ(text.find("do this better: error reading first batch: ") != std::string::npos, c.first_batch_refused)
        << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    EXPECT_EQ(r.error().kind(), c.kind) << text;
    if (c.first_batch_refused) {
      EXPECT_NE(text.find(std::string("first batch: ") + c.quoted), std::string::npos) << text;
    }
    // A failed shuffle leaves no reader behind, so building partitions afterwards would be refused
    // for the missing reader instead of using part of the rows.
    EXPECT_FALSE(b->shuffle_reader);
  }
}

// Rows an existing index holds are read again from the dataset by their row
// ids, in the index's order; a row deleted since is left out, and only an
// index of the builder's own kind is taken.
TEST_F(VectorIndexFiles, CarriedRowsAreTakenFromTheDatasetByRowId) {
  auto ds = write(f32_rows(0, clustered(60, kDim, 2, 4), kDim), WriteMode::Create);
  // In this newly written table the row with id 4 also has row id 4, the last of the ids the
  // source below hands out. It is the one row the take must leave out.
  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, "id = 4")));
  auto dir = vp::index_dir_for_uuid(ds, "55555555-5555-4555-8555-555555555555").value();
  struct Held final : ExistingPartitionSource {
    IndexPair kind;
    explicit Held(IndexPair k) : kind(k) {}
    pv::runtime::Task<Result<std::vector<uint64_t>>> partition_row_ids(uint64_t p) const override {
      // The ids are deliberately not sorted, so a take that returned rows in table order would be
      // noticed. Partition 1 gets none.
      co_return p == 0 ? std::vector<uint64_t>{5, 2, 9, 4} : std::vector<uint64_t>{};
    }
    std::optional<IndexPair> pair() const override { return kind; }
  };
  struct Case {
    std::string what;
    IndexPair held;
    std::string column;
    vexil_core::ErrorKind kind;
    std::string error;  // empty: built
  };
  const IndexPair same{SubIndexKind::Flat, QuantizerKind::Flat};
  const IndexPair other{SubIndexKind::Hnsw, QuantizerKind::PQ};
  const auto refused = vexil_core::ErrorKind::InvalidInput;
  // The kind of the index is looked at before the rows are taken, and the
  // column when they are.
  const Case cases[] = {
      {"an index of the same kind", same, "vec", refused, ""},
      {"an index of another kind", other, "vec", refused, "existing index is not IVF index"},
      {"an index of another kind over a column the table lacks", other, "nope", refused,
       "existing index is not IVF index"},
      {"an index of the same kind over a column the table lacks", same, "nope", vexil_core::ErrorKind::Schema,
       "Column nope does not exist"},
  };
  auto rows_schema = col::Schema::make(
      {col::Field::make("vec", col::DataType::fixed_size_list_of(col::DataType::float32(), kDim), true)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = IvfIndexBuilder::make(same, ds, c.column, dir, DistanceType::L2, nullptr, std::nullopt,
                                   quantizer_interface(QuantizerKind::Flat).value(), true,
                                   sub_index_interface(SubIndexKind::Flat), true)
                 .value();
    b->ivf = vv::ivf::IvfModel{};
    b->ivf->centroids = f32_vectors_of({0, 0, 0, 0, 1, 1, 1, 1});
    b->quantizer = Quantizer(vv::FlatQuantizer{kDim, LDistance::L2});
    // There are no newly shuffled rows, so whatever ends up in a partition was carried over from
    // the existing index.
    b->shuffle_reader = std::make_shared<EmptyShuffleReader>(rows_schema);
    b->existing_indices.push_back(std::make_shared<Held>(c.held));
    auto st = block_on(b->build_partitions());
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().kind(), c.kind);
      EXPECT_NE(st.error().display().find(c.error), std::string::npos) << st.error().display();
      continue;
    }
    ASSERT_TRUE(st) << st.error().display();
    // Four ids were asked for and one row is deleted, so partition 0 stores three. The flat
    // sub-index adds no rows, and partition 1 remains empty.
    EXPECT_EQ(b->partition_sizes, (std::vector<PartitionSize>{{3, 0}, {0, 0}}));
    auto local = std::make_shared<const vexil_io::ObjectStore>(vexil_io::object_store::new_local_object_store());
    auto scheduler = vexil_io::scheduler::scan_scheduler_new(local, 1 << 20);
    // The part file is read back from the builder's temporary directory, so the builder must still
    // be alive here.
    auto part = block_on(read_partition_file(
        scheduler, pv::objectstore::Path::from_absolute_path(b->temp_dir() / storage_part_name(0)).value()));
    ASSERT_TRUE(part) << part.error().display();
    auto ids = std::dynamic_pointer_cast<const col::UInt64Array>(part->batch.column_by_name("_rowid"));
    ASSERT_NE(ids, nullptr);
    // The order 5, 2, 9 is that of the source with the deleted 4 left out, so neither sorting nor
    // a gap is allowed.
    EXPECT_EQ(std::vector<uint64_t>(ids->values().begin(), ids->values().end()), (std::vector<uint64_t>{5, 2, 9}));
  }
}

// The rows of existing indexes are taken a block size of the store's ids at
// a time (4096 on local files), in the order asked; one partition's rows
// give its two part files, storage and sub-index, and their row counts.
TEST_F(VectorIndexFiles, VectorsAreTakenByBlocksAndAPartitionWritesItsTwoParts) {
  constexpr size_t kRows = 10000;
  auto ds = write(f32_rows(0, clustered(kRows, kDim, 4, 8), kDim), WriteMode::Create, 3000);
  // The batch sizes expected below follow from this number, so it is checked first. A different
  // block size would otherwise show up as a puzzling mismatch of sizes.
  ASSERT_EQ(ds.object_store()->block_size, 4096u);
  std::vector<uint64_t> ids;
  for (const auto& [rowid, id] : ids_by_rowid(ds)) ids.push_back(rowid);
  ASSERT_EQ(ids.size(), kRows);
  // Reversing the ids makes the order asked differ from the order in the table, so a take that
  // ignored the request would fail the comparison.
  std::reverse(ids.begin(), ids.end());
  auto dir = vp::index_dir_for_uuid(ds, "66666666-6666-4666-8666-666666666666").value();
  struct Case {
    IndexPair pair;
    Quantizer quantizer;
    std::optional<HnswBuildParams> hnsw;
  };
  const Case cases[] = {
      {{SubIndexKind::Flat, QuantizerKind::Flat}, Quantizer(vv::FlatQuantizer{kDim, LDistance::L2}), std::nullopt},
      {{SubIndexKind::Hnsw, QuantizerKind::SQ},
       Quantizer(vv::ScalarQuantizer{kDim, 8, vv::Range{-12, 12}}),
       HnswBuildParams{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(index_type_name(c.pair));
    auto b = IvfIndexBuilder::make(c.pair, ds, "vec", dir, DistanceType::L2, nullptr, std::nullopt,
                                   quantizer_interface(c.pair.quantizer).value(), true,
                                   sub_index_interface(c.pair.sub_index, c.hnsw), true)
                 .value();
    auto taken = block_on(b->take_vectors(ids));
    ASSERT_TRUE(taken) << taken.error().display();
    std::vector<size_t> sizes;
    std::vector<uint64_t> got;
    for (const auto& t : *taken) {
      sizes.push_back(size_t(t.num_rows()));
      ASSERT_EQ(t.num_columns(), 2u);
      EXPECT_EQ(t.schema()->field(0).name(), "vec");
      auto r = std::dynamic_pointer_cast<const col::UInt64Array>(t.column_by_name("_rowid"));
      ASSERT_NE(r, nullptr);
      got.insert(got.end(), r->values().begin(), r->values().end());
    }
    // 10000 ids in blocks of 4096 give 4096 + 4096 + 1808. The last block is simply shorter and is
    // not padded or joined to the one before.
    EXPECT_EQ(sizes, (std::vector<size_t>{4096, 4096, 1808}));
    EXPECT_EQ(got, ids);
    // An empty request gives an empty list rather than one batch without rows.
    auto none = block_on(b->take_vectors({}));
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_TRUE(none->empty());

    // Without its quantizer the partition is refused before any file.
    auto refused = block_on(b->build_partition(12, taken->back()));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("quantizer not set before building partition"), std::string::npos)
        << refused.error().display();
    EXPECT_FALSE(std::filesystem::exists(b->temp_dir() / storage_part_name(12)));
    b->quantizer = c.quantizer;
    auto built = block_on(b->build_partition(12, taken->back()));
    ASSERT_TRUE(built) << built.error().display();
    EXPECT_EQ(built->first, 1808u);
    // A flat sub-index has no rows of its own. An HNSW graph has at least one for every vector and
    // more where a vector also appears on upper levels, so only a lower bound can be given.
    if (c.pair.sub_index == SubIndexKind::Flat)
      EXPECT_EQ(built->second, 0u);
    else
      EXPECT_GE(built->second, 1808u);
    auto local = std::make_shared<const vexil_io::ObjectStore>(vexil_io::object_store::new_local_object_store());
    auto scheduler = vexil_io::scheduler::scan_scheduler_new(local, 1 << 20);
    auto stored = block_on(read_partition_file(
        scheduler, pv::objectstore::Path::from_absolute_path(b->temp_dir() / storage_part_name(12)).value()));
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(uint64_t(stored->batch.num_rows()), built->first);
    auto r = std::dynamic_pointer_cast<const col::UInt64Array>(stored->batch.column_by_name("_rowid"));
    ASSERT_NE(r, nullptr);
    // The last block held the last 1808 ids of the reversed list, and the stored file must keep
    // them in that order.
    EXPECT_EQ(std::vector<uint64_t>(r->values().begin(), r->values().end()),
              std::vector<uint64_t>(ids.end() - 1808, ids.end()));
    EXPECT_TRUE(std::filesystem::exists(b->temp_dir() / index_part_name(12)));
  }
  auto without =
      IvfIndexBuilder::make({SubIndexKind::Flat, QuantizerKind::Flat}, std::nullopt, "vec", dir, DistanceType::L2,
                            nullptr, std::nullopt, quantizer_interface(QuantizerKind::Flat).value(), true,
                            sub_index_interface(SubIndexKind::Flat), true)
          .value();
  // Even an empty request is refused without a dataset, whereas the builders above, which have
  // one, answered it with an empty list. The dataset is checked before the ids are looked at.
  auto no_dataset = block_on(without->take_vectors({}));
  ASSERT_FALSE(no_dataset);
  EXPECT_EQ(no_dataset.error().kind(), vexil_core::ErrorKind::InvalidInput);
  EXPECT_NE(no_dataset.error().display().find("dataset not set before taking vectors"), std::string::npos);
}

// Every partition's storage file carries the quantizer's metadata under
// "storage_metadata", whatever the quantizer.
TEST_F(VectorIndexFiles, PartitionStorageFilesCarryTheQuantizersMetadata) {
  auto ds = write(f32_rows(0, clustered(20, kDim, 2, 4), kDim), WriteMode::Create);
  auto dir = vp::index_dir_for_uuid(ds, "66666666-6666-4666-8666-666666666666").value();
  // The rows are made by hand with ids 7, 8 and 9. The dataset serves to make the builder, and its
  // own rows are not what gets stored.
  auto three =
      col::RecordBatch::try_new(
          col::Schema::make(
              {col::Field::make("vec", col::DataType::fixed_size_list_of(col::DataType::float32(), kDim), true),
               col::Field::make("_rowid", col::DataType::uint64(), true)}),
          {f32_vectors_of({0, 0, 0, 0, 0.5f, 0.5f, 0.5f, 0.5f, 1, 1, 1, 1}, kDim),
           col::UInt64Array::from_values(std::vector<uint64_t>{7, 8, 9})})
          .value();
  struct Case {
    IndexPair pair;
    std::string metadata_prefix;
  };
  // Only the start of the text is fixed. The scalar quantizer's bounds depend on the vectors it
  // was trained on, so the comparison stops where they begin.
  const Case cases[] = {
      {{SubIndexKind::Flat, QuantizerKind::Flat}, "{\"dim\":4}"},
      {{SubIndexKind::Hnsw, QuantizerKind::SQ}, "{\"dim\":4,\"num_bits\":8,\"bounds\":{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(index_type_name(c.pair));
    std::optional<HnswBuildParams> hnsw;
    if (c.pair.sub_index == SubIndexKind::Hnsw) hnsw = HnswBuildParams{};
    // The scalar parameters are passed for both cases, and the flat quantizer makes do without
    // them.
    auto q_ops = quantizer_interface(c.pair.quantizer, std::nullopt, SQBuildParams{}, 1).value();
    auto b = IvfIndexBuilder::make(c.pair, ds, "vec", dir, DistanceType::L2, nullptr, std::nullopt, q_ops, true,
                                   sub_index_interface(c.pair.sub_index, hnsw, 1), true)
                 .value();
    b->ivf = vv::ivf::IvfModel{};
    b->ivf->centroids = f32_vectors_of({0, 0, 0, 0, 1, 1, 1, 1});
    // The quantizer is trained on the same three vectors that are then stored, through the
    // interface the builder was given, so its metadata comes from real training.
    b->quantizer = q_ops->train(col::downcast<col::FixedSizeListArray>(three.column(0)), kDim).value();
    b->shuffle_reader =
        std::make_shared<FixedShuffleReader>(std::vector<FixedShuffleReader::Part>{{0, std::nullopt}, {3, three}});
    auto st = block_on(b->build_partitions());
    ASSERT_TRUE(st) << st.error().display();
    auto local = std::make_shared<const vexil_io::ObjectStore>(vexil_io::object_store::new_local_object_store());
    auto scheduler = vexil_io::scheduler::scan_scheduler_new(local, 1 << 20);
    auto part = block_on(read_partition_file(
        scheduler, pv::objectstore::Path::from_absolute_path(b->temp_dir() / storage_part_name(1)).value()));
    ASSERT_TRUE(part) << part.error().display();
    EXPECT_EQ(part->batch.num_rows(), 3);
    auto it = part->metadata.find("storage_metadata");
    ASSERT_NE(it, part->metadata.end());
    EXPECT_EQ(it->second.rfind(c.metadata_prefix, 0), 0u) << it->second;
  }
}

// A partition's rows are read by column name: row ids before the vectors
// build the same storage and sub-index as the usual order.
TEST_F(VectorIndexFiles, APartitionFindsItsVectorsByNameWhateverTheColumnOrder) {
  auto ds = write(f32_rows(0, clustered(20, kDim, 2, 4), kDim), WriteMode::Create);
  auto dir = vp::index_dir_for_uuid(ds, "66666666-6666-4666-8666-666666666666").value();
  auto vectors = f32_vectors_of({0, 0, 0, 0, 0.5f, 0.5f, 0.5f, 0.5f, 1, 1, 1, 1}, kDim);
  // The ids come first and the vectors second, the reverse of the other batches here. Code that
  // took column 0 for the vectors would be handed the ids.
  auto ids_first =
      col::RecordBatch::try_new(col::Schema::make({col::Field::make("_rowid", col::DataType::uint64(), true),
                                                   col::Field::make("vec", vectors->type(), true)}),
                                {col::UInt64Array::from_values(std::vector<uint64_t>{7, 8, 9}), vectors})
          .value();
  struct Case {
    IndexPair pair;
    Quantizer quantizer;
    std::string code_column;
  };
  const Case cases[] = {
      {{SubIndexKind::Flat, QuantizerKind::Flat}, Quantizer(vv::FlatQuantizer{kDim, LDistance::L2}), "flat"},
      {{SubIndexKind::Hnsw, QuantizerKind::SQ}, Quantizer(vv::ScalarQuantizer{kDim, 8, vv::Range{0, 1}}), "__sq_code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(index_type_name(c.pair));
    std::optional<HnswBuildParams> hnsw;
    if (c.pair.sub_index == SubIndexKind::Hnsw) hnsw = HnswBuildParams{};
    auto b = IvfIndexBuilder::make(c.pair, ds, "vec", dir, DistanceType::L2, nullptr, std::nullopt,
                                   quantizer_interface(c.pair.quantizer).value(), true,
                                   sub_index_interface(c.pair.sub_index, hnsw, 1), true)
                 .value();
    b->quantizer = c.quantizer;
    auto built = block_on(b->build_partition(5, ids_first));
    ASSERT_TRUE(built) << built.error().display();
    EXPECT_EQ(built->first, 3u);
    if (c.pair.sub_index == SubIndexKind::Flat)
      EXPECT_EQ(built->second, 0u);
    else
      EXPECT_GE(built->second, 3u);
    auto local = std::make_shared<const vexil_io::ObjectStore>(vexil_io::object_store::new_local_object_store());
    auto scheduler = vexil_io::scheduler::scan_scheduler_new(local, 1 << 20);
    auto stored = block_on(read_partition_file(
        scheduler, pv::objectstore::Path::from_absolute_path(b->temp_dir() / storage_part_name(5)).value()));
    ASSERT_TRUE(stored) << stored.error().display();
    std::vector<std::string> columns;
    for (const auto& f : stored->batch.schema()->fields()) columns.push_back(f->name());
    // The stored file has its own fixed order, row ids and then codes, whichever way round the
    // input came. The name of the code column depends on the quantizer.
    EXPECT_EQ(columns, (std::vector<std::string>{"_rowid", c.code_column}));
    auto r = std::dynamic_pointer_cast<const col::UInt64Array>(stored->batch.column_by_name("_rowid"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::vector<uint64_t>(r->values().begin(), r->values().end()), (std::vector<uint64_t>{7, 8, 9}));
    // The flat sub-index part has no column to read back.
    EXPECT_TRUE(std::filesystem::exists(b->temp_dir() / index_part_name(5)));
    if (c.pair.sub_index == SubIndexKind::Flat) continue;
    auto indexed = block_on(read_partition_file(
        scheduler, pv::objectstore::Path::from_absolute_path(b->temp_dir() / index_part_name(5)).value()));
    ASSERT_TRUE(indexed) << indexed.error().display();
    // The second number returned by the build is thus the row count of the sub-index file,
    // confirmed by reading it back.
    EXPECT_EQ(uint64_t(indexed->batch.num_rows()), built->second);
  }
}

// Shuffled rows without usable row ids reach the storage of the builder's
// kind, which refuses them with its own error; nothing of the partition is
// written.
TEST_F(VectorIndexFiles, ShuffledRowsWithoutUsableRowIdsAreRefusedByTheirStorage) {
  auto ds = write(f32_rows(0, clustered(20, kDim, 2, 4), kDim), WriteMode::Create);
  auto dir = vp::index_dir_for_uuid(ds, "66666666-6666-4666-8666-666666666666").value();
  auto vectors = f32_vectors_of({0, 0, 0, 0, 0.5f, 0.5f, 0.5f, 0.5f, 1, 1, 1, 1}, kDim);
  auto vec_field = col::Field::make("vec", vectors->type(), true);
  // Two ways of lacking usable ids: this batch has no such column, and the next has one of the
  // right name but of signed integers.
  auto no_ids = col::RecordBatch::try_new(col::Schema::make({vec_field}), {vectors}).value();
  auto signed_ids = col::RecordBatch::try_new(
                        col::Schema::make({vec_field, col::Field::make("_rowid", col::DataType::int64(), true)}),
                        {vectors, col::Int64Array::from_values(std::vector<int64_t>{7, 8, 9})})
                        .value();
  // Eight bits give 256 codes for each of the 2 sub-vectors, each code 2 floats wide: 256 * 2 * 2
  // = 1024 = 256 * kDim. The values merely have to be finite, and they repeat from 0 to 2.
  std::vector<float> book(256 * kDim);
  for (size_t i = 0; i < book.size(); ++i) book[i] = float(i % 17) / 8.0f;
  const Quantizer pq(vv::ProductQuantizer{
      2, 8, kDim, vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values(book), kDim).value(),
      LDistance::L2});
  const Quantizer sq(vv::ScalarQuantizer{kDim, 8, vv::Range{0, 1}});
  const Quantizer flat(vv::FlatQuantizer{kDim, LDistance::L2});
  struct Case {
    const char* what;
    IndexPair pair;
    Quantizer quantizer;
    col::RecordBatch rows;
    vexil_core::ErrorKind kind;
    std::string message;
  };
  // Both product-quantized cases without ids expect the same message whether the sub-index is flat
  // or HNSW, so the refusal comes from the quantizer's storage and not from the graph. Flat
  // storage answers with a schema error, the others with an index error.
  const Case cases[] = {
      {"flat, no row ids",
       {SubIndexKind::Flat, QuantizerKind::Flat},
       flat,
       no_ids,
       vexil_core::ErrorKind::Schema,
       "column _rowid not found"},
      {"pq, no row ids",
       {SubIndexKind::Flat, QuantizerKind::PQ},
       pq,
       no_ids,
       vexil_core::ErrorKind::Index,
       "Row ID column not found from PQ storage"},
      {"pq, signed row ids",
       {SubIndexKind::Flat, QuantizerKind::PQ},
       pq,
       signed_ids,
       vexil_core::ErrorKind::Index,
       "Row ID column is not of type UInt64"},
      {"hnsw pq, no row ids",
       {SubIndexKind::Hnsw, QuantizerKind::PQ},
       pq,
       no_ids,
       vexil_core::ErrorKind::Index,
       "Row ID column not found from PQ storage"},
      {"hnsw sq, no row ids",
       {SubIndexKind::Hnsw, QuantizerKind::SQ},
       sq,
       no_ids,
       vexil_core::ErrorKind::Index,
       "Row ID column not found in the batch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<HnswBuildParams> hnsw;
    if (c.pair.sub_index == SubIndexKind::Hnsw) hnsw = HnswBuildParams{};
    auto b = IvfIndexBuilder::make(c.pair, ds, "vec", dir, DistanceType::L2, nullptr, std::nullopt,
                                   quantizer_interface(c.pair.quantizer).value(), true,
                                   sub_index_interface(c.pair.sub_index, hnsw, 1), true)
                 .value();
    b->ivf = vv::ivf::IvfModel{};
    b->ivf->centroids = f32_vectors_of({0, 0, 0, 0, 1, 1, 1, 1});
    b->quantizer = c.quantizer;
    b->shuffle_reader =
        std::make_shared<FixedShuffleReader>(std::vector<FixedShuffleReader::Part>{{0, std::nullopt}, {3, c.rows}});
    auto st = block_on(b->build_partitions());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), c.kind) << st.error().display();
    // The message is compared whole, so text added around the storage's own error would fail the
    // test.
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_FALSE(std::filesystem::exists(b->temp_dir() / storage_part_name(1)));
    EXPECT_FALSE(std::filesystem::exists(b->temp_dir() / index_part_name(1)));
    // The empty partition 0 could have been finished, yet no size is recorded, since the step as a
    // whole was refused.
    EXPECT_TRUE(b->partition_sizes.empty());
  }
}

// The flat quantizers' step normalises a Cosine build as the trained ones
// do, which binary vectors refuse: a binary index under Cosine fails there.
TEST_F(VectorIndexFiles, BinaryVectorsRefuseCosineAtTheQuantizerStep) {
  // 40 vectors of 4 bytes, all of value 7.
  auto ds = write(u8_rows(0, std::vector<uint8_t>(40 * 4, 7), 4), WriteMode::Create);
  auto dir = vp::index_dir_for_uuid(ds, "66666666-6666-4666-8666-666666666666").value();
  auto b = IvfIndexBuilder::make({SubIndexKind::Flat, QuantizerKind::FlatBin}, ds, "vec", dir, DistanceType::Cosine,
                                 nullptr, std::nullopt, quantizer_interface(QuantizerKind::FlatBin).value(), true,
                                 sub_index_interface(SubIndexKind::Flat), true)
               .value();
  // With a model already set, the run does not have to train one on binary vectors and gets to the
  // quantizer step.
  b->ivf = vv::ivf::IvfModel{};
  b->ivf->centroids = vexil_arrow::fixed_size_list_from_values(col::UInt8Array::from_values({1, 2, 3, 4}), 4).value();
  // No rows to shuffle: the run goes from the quantizer step to the
  // partitions.
  b->shuffle_reader = std::make_shared<EmptyShuffleReader>(
      col::Schema::make({col::Field::make("vec", col::DataType::fixed_size_list_of(col::DataType::uint8(), 4), true)}));
  auto st = block_on(b->build());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), vexil_core::ErrorKind::Arrow);
  EXPECT_NE(st.error().display().find("Normalize only supports float array"), std::string::npos)
      << st.error().display();
  // The failure comes before a quantizer is stored, which shows that the run stopped at this step
  // and not later among the partitions.
  EXPECT_FALSE(b->quantizer);
}

TEST_F(VectorIndexFiles, ResidualTrainingRefusesAModelWithoutCentroids) {
  auto ds = write(f32_rows(0, clustered(60, kDim, 2, 4), kDim), WriteMode::Create);
  auto dir = vp::index_dir_for_uuid(ds, "77777777-7777-4777-8777-777777777777").value();
  PQBuildParams pq;
  pq.num_sub_vectors = 2;
  pq.num_bits = 4;
  pq.sample_rate = 4;
  // Under L2 the codes are trained on residuals, which need the centroids;
  // under Dot they are trained on the vectors themselves.
  for (const auto distance : {DistanceType::L2, DistanceType::Dot}) {
    auto b = IvfIndexBuilder::make({SubIndexKind::Flat, QuantizerKind::PQ}, ds, "vec", dir, distance, nullptr,
                                   std::nullopt, quantizer_interface(QuantizerKind::PQ, pq, std::nullopt, 7).value(),
                                   true, sub_index_interface(SubIndexKind::Flat), true)
                 .value();
    // A model is present but has neither centroids nor partitions. This gets past the check for a
    // missing model, so the lack of centroids has to be noticed by the training itself.
    b->ivf = vv::ivf::IvfModel{};
    b->shuffle_reader = std::make_shared<EmptyShuffleReader>(col::Schema::make(
        {col::Field::make("vec", col::DataType::fixed_size_list_of(col::DataType::float32(), kDim), true)}));
    auto st = block_on(b->build());
    // Both distances end in an error, so failing proves little by itself. What separates them is
    // the message and whether a quantizer was set: L2 stops in training, and Dot goes on to the
    // merge.
    ASSERT_FALSE(st);
    if (distance == DistanceType::L2) {
      EXPECT_EQ(st.error().kind(), vexil_core::ErrorKind::Index) << st.error().display();
      EXPECT_NE(st.error().display().find("holds no centroids"), std::string::npos) << st.error().display();
      EXPECT_FALSE(b->quantizer);
    } else {
      // Trained; the model without partitions then has nothing to merge.
      EXPECT_TRUE(b->quantizer);
      EXPECT_NE(st.error().display().find("no partition to merge"), std::string::npos) << st.error().display();
    }
  }
}

// The system's temporary directory set to `dir` while it lives.
class ScopedTmpdir {
 public:
  // The old value is copied into a string before setenv, because the pointer from getenv may no
  // longer be valid once the variable changes. The environment belongs to the whole process, so
  // other threads see the new directory as well.
  explicit ScopedTmpdir(const std::filesystem::path& dir) {
    if (const char* v = ::getenv("TMPDIR")) saved_ = v;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  // A variable that was not set before is removed again rather than set to an empty string, which
  // a reader of TMPDIR could treat differently.
  ~ScopedTmpdir() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(VectorIndexFiles, TemporaryDirectoriesGoAndIndexesWithoutRowsAreRefused) {
  auto tmp = dir_ / "tmp";
  std::filesystem::create_directories(tmp);
  // The object must live to the end of the test, since both builds below have to use this
  // directory. Keeping it inside the test's own directory means that anything found there was left
  // by these builds.
  ScopedTmpdir restore(tmp);

  // Every vector unusable (NaN): the given centroids are used and the
  // shuffle drops every row, so no partition stores a row: the index is
  // refused, nothing is recorded and neither file is finished.
  std::vector<float> nan(100 * kDim, std::nanf(""));
  auto ds = write(f32_rows(0, nan, kDim), WriteMode::Create);
  auto p = vp::vector::ivf_flat_params(2, DistanceType::L2);
  auto centroids = f32_vectors_of({0, 0, 0, 0, 1, 1, 1, 1});
  // Without given centroids the build would have to train them, and there is no usable vector to
  // train on.
  std::get<IvfBuildParams>(p.stages[0].stage).centroids = std::shared_ptr<const void>(centroids);
  auto created = block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "empty", p, false));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), vexil_core::ErrorKind::Index);
  EXPECT_EQ(created.error().message(), "no partition of the index holds a stored row");
  auto entries = block_on(vp::load_indices_by_name(ds, "empty"));
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  const auto indices = dir_ / "ds.vexil" / "_indices";
  // Whether the index directory exists after the refusal is left open. Empty folders are accepted,
  // but no regular file may remain in it.
  if (std::filesystem::exists(indices)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(indices))
      EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  // A failing build (sub-vectors that do not divide the dimension) leaves
  // no temporary directory either.
  auto good = write(f32_rows(0, clustered(300, kDim, 2, 8), kDim), WriteMode::Overwrite);
  // Three sub-vectors cannot share 4 dimensions evenly, which is the fault that makes this build
  // fail.
  auto bad = vp::vector::ivf_pq_params(2, 8, 3, DistanceType::L2, 10);
  bad.version = vp::IndexLayoutVersion::V3;
  EXPECT_FALSE(block_on(vp::create_index(good, {"vec"}, IndexType::Vector, "bad", bad, false)));
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// A build makes its temporary directory before it chooses what to build:
// when none can be made, every request whose stages pass their first
// checks fails with that IO error, whichever build it would choose.
TEST_F(VectorIndexFiles, TheTemporaryDirectoryComesBeforeTheChoiceOfBuild) {
  auto ds = write(f32_rows(0, clustered(300, kDim, 2, 8), kDim), WriteMode::Create);
  // None of these nested directories is created, so making a temporary directory inside fails.
  ScopedTmpdir unusable(dir_ / "no" / "such" / "dir");
  struct Case {
    std::string what;
    std::string column;
    VectorIndexParams params;
    vexil_core::ErrorKind kind;
    std::string message;
  };
  // The first case fails its stage check and so reports that instead of the IO error. The second
  // would be refused for its column later on, but the temporary directory is tried first. The
  // third keeps the default layout, which selects the first-generation build. An empty message
  // means that the kind alone is compared.
  const Case cases[] = {
      {"no stage", "vec", VectorIndexParams{}, vexil_core::ErrorKind::Index,
       "Build Vector Index: must have at least 1 stage"},
      {"one stage over a column that is not a vector", "id", vp::vector::ivf_flat_params(2, DistanceType::L2),
       vexil_core::ErrorKind::IO, ""},
      {"the first-generation IVF_PQ build", "vec", vp::vector::ivf_pq_params(2, 8, 4, DistanceType::L2, 10),
       vexil_core::ErrorKind::IO, ""},
  };
  for (const auto& c : cases) {
    auto built = block_on(
        build_vector_index(ds, c.column, "idx", "00000000-0000-4000-8000-0000000000aa", c.params, BuilderOptions{}));
    ASSERT_FALSE(built) << c.what;
    EXPECT_EQ(built.error().kind(), c.kind) << c.what << ": " << built.error().display();
    if (!c.message.empty()) EXPECT_EQ(built.error().message(), c.message) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ds.vexil" / "_indices"));
}

// A temporary directory whose path is not UTF-8 cannot be a store path:
// the build fails with an IO error and the directory it made goes.
TEST_F(VectorIndexFiles, ATemporaryDirectoryWhosePathIsNotUtf8IsRefusedAndRemoved) {
  auto ds = write(f32_rows(0, clustered(300, kDim, 2, 8), kDim), WriteMode::Create);
  // The byte 0xff does not occur in any valid UTF-8 text, so every path below this directory is
  // unusable as a store path while the file system can still hold it.
  const auto odd = dir_ / std::string("tmp\xff");
  std::filesystem::create_directories(odd);
  ScopedTmpdir restore(odd);
  auto built = block_on(build_vector_index(ds, "vec", "idx", "00000000-0000-4000-8000-0000000000ab",
                                           vp::vector::ivf_flat_params(2, DistanceType::L2), BuilderOptions{}));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), vexil_core::ErrorKind::IO) << built.error().display();
  EXPECT_NE(built.error().display().find("not valid UTF-8"), std::string::npos) << built.error().display();
  // The outer directory belongs to the test and stays. It must be empty, so the one the build made
  // inside it has been removed in spite of the failure.
  EXPECT_TRUE(std::filesystem::is_empty(odd));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ds.vexil" / "_indices"));
}

// A table whose scan yields no row: the shuffle logs that it has nothing
// to shuffle, every partition is visited and found empty, every entry is
// merged as empty, and the index is then refused for want of a stored row.
TEST_F(VectorIndexFiles, ATableWithoutRowsVisitsAndMergesEveryPartitionBeforeTheRefusal) {
  auto ds = write(f32_rows(0, clustered(20, kDim, 2, 4), kDim), WriteMode::Create);
  // Every row is deleted but the schema remains, so the column checks pass and the build runs on
  // to the steps that meet no data.
  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, "id >= 0")));
  auto p = vp::vector::ivf_flat_params(2, DistanceType::L2);
  // The centroids are given because there are no rows to train them on. There are two, which sets
  // the number of partitions seen in the log lines.
  std::get<IvfBuildParams>(p.stages[0].stage).centroids =
      std::shared_ptr<const void>(f32_vectors_of({0, 0, 0, 0, 1, 1, 1, 1}));
  pv::tracing::ScopedCapture capture(pv::tracing::Level::info);
  auto built =
      block_on(build_vector_index(ds, "vec", "idx", "00000000-0000-4000-8000-0000000000bb", p, BuilderOptions{}));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), vexil_core::ErrorKind::Index);
  EXPECT_EQ(built.error().message(), "no partition of the index holds a stored row");
  std::vector<std::string> lines;
  // Lines about training data and the quantizer are filtered out. What remains is 1 line for the
  // shuffle, 2 for visiting partitions and 2 * 2 for merging, 7 in all.
  for (const auto& e : capture->find(kBuilderTarget, pv::tracing::Level::info))
    if (e.message.find("training data") == std::string::npos && e.message.find("quantizer") == std::string::npos)
      lines.push_back(e.message);
  std::string shown;
  for (const auto& l : lines) shown += l + " | ";
  ASSERT_EQ(lines.size(), 7u) << shown;
  EXPECT_EQ(lines[0], "no data to shuffle");
  // Both partitions are visited (largest first, both empty) and neither is
  // built.
  for (size_t i : {1, 2}) {
    // Just the start and the progress at the end are compared, 1/2 and then 2/2. With two equally
    // empty partitions the test does not fix which is visited first, while the merge lines after
    // them are expected in partition order.
    EXPECT_EQ(lines[i].rfind("building partition ", 0), 0u) << lines[i];
    const std::string progress = fmt::format(", progress {}/2", i);
    EXPECT_EQ(lines[i].substr(lines[i].size() - progress.size()), progress) << lines[i];
  }
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
            (std::vector<std::string>{"merging partition 0/2", "merged partition 0/2", "merging partition 1/2",
                                      "merged partition 1/2"}));
}

// The first fragment's vectors are all unusable (NaN): the transform leaves
// nothing of its batch. The rows of the fragments after it are still
// shuffled and indexed, neither refused nor left out with that batch.
TEST_F(VectorIndexFiles, ABatchTheFiltersEmptyDoesNotStopTheRowsAfterIt) {
  std::vector<float> nan(10 * kDim, std::nanf(""));
  // The dataset returned here is not used, because the append below returns the one that has both
  // fragments.
  write(f32_rows(0, nan, kDim), WriteMode::Create);
  auto ds = write(f32_rows(10, clustered(30, kDim, 2, 4), kDim), WriteMode::Append);
  // The test depends on the NaN rows forming a fragment of their own ahead of the good ones, so
  // that is checked before building.
  ASSERT_EQ(ds.fragments().size(), 2u);
  auto p = vp::vector::ivf_flat_params(2, DistanceType::L2);
  std::get<IvfBuildParams>(p.stages[0].stage).centroids =
      std::shared_ptr<const void>(f32_vectors_of({0, 0, 0, 0, 1, 1, 1, 1}));
  const std::string uuid = "00000000-0000-4000-8000-0000000000cc";
  auto built = block_on(build_vector_index(ds, "vec", "idx", uuid, p, BuilderOptions{}));
  ASSERT_TRUE(built) << built.error().display();
  auto index = block_on(ivf::v2::IVFIndex::open(ds.object_store(), vp::index_dir_for_uuid(ds, uuid).value(), uuid,
                                                vexil_core::cache::metadata_cache_new(0), col::DataType::float32()));
  ASSERT_TRUE(index) << index.error().display();
  uint64_t stored = 0;
  // The lengths come from the storage's model and not from the index file's, whose lengths count
  // sub-index rows and are zero for a flat index.
  for (uint32_t l : index.value()->storage().ivf.lengths) stored += l;
  // 30 is the number of rows appended. None of the 10 NaN rows is counted, and none of the good
  // ones is lost with the emptied batch.
  EXPECT_EQ(stored, 30u);
}

}  // namespace
}  // namespace vexil::index::vector::testing
