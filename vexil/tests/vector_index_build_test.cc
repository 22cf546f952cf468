// Vector indexes built through index management, reopened and searched
// against brute force, and the files they leave.
#include "vector_index_fixture.h"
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

constexpr int32_t kDim = 16;
constexpr size_t kRows = 1200;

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
  EXPECT_TRUE(f) << f.error().display();
  auto r = block_on(vexil_file::v2::reader::FileReader::try_open(std::move(f).value(), std::nullopt,
                                                                 vexil_core::cache::metadata_cache_new(0)));
  EXPECT_TRUE(r) << r.error().display();
  return r.value()->metadata()->file_schema->metadata;
}

class VectorIndexBuild : public VectorDatasetTest {
 protected:
  void SetUp() override {
    VectorDatasetTest::SetUp();
    install_vector_index_builder();
  }

  std::string uuid_of(const vexil::dataset::Dataset& ds, const std::string& name) {
    auto entries = block_on(vp::load_indices_by_name(ds, name));
    EXPECT_TRUE(entries) << entries.error().display();
    EXPECT_FALSE(entries->empty());
    return vexil_table::format::uuid_to_string(entries->back().uuid);
  }

  // Mean recall@10 over `queries` of the index against brute force.
  double recall(const vexil::dataset::Dataset& ds, const ivf::v2::IVFIndexRef& index, const std::vector<float>& values,
                DistanceType d, size_t queries, uint64_t nprobes) {
    auto ids = ids_by_rowid(ds);
    double sum = 0;
    auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
    for (size_t q = 0; q < queries; ++q) {
      const float* qv = &values[(q * 37 % kRows) * kDim];
      ivf::v2::VectorQuery query;
      query.key = col::Float32Array::from_values(std::vector<float>(qv, qv + kDim));
      query.k = 10;
      query.nprobes = nprobes;
      query.ef = 80;
      auto r = block_on(index->search(query, pass));
      EXPECT_TRUE(r) << r.error().display();
      if (!r) return 0;
      EXPECT_LE(r->num_rows(), 10);
      sum += overlap(result_ids(*r, ids), brute_force(values, kDim, qv, 10, d));
    }
    return sum / double(queries);
  }
};

TEST_F(VectorIndexBuild, EveryPairUnderEveryDistanceFindsTheNearestRows) {
  auto values = clustered(kRows, kDim, 8, 11);
  write(f32_rows(0, values, kDim), WriteMode::Create);
  struct Case {
    std::string kind;
    double min_recall;
  };
  const Case kinds[] = {{"IVF_FLAT", 0.99}, {"IVF_PQ", 0.6}, {"IVF_HNSW_PQ", 0.6}, {"IVF_HNSW_SQ", 0.85}};
  const DistanceType distances[] = {DistanceType::L2, DistanceType::Cosine, DistanceType::Dot};
  for (const auto& c : kinds) {
    for (DistanceType d : distances) {
      const std::string name = c.kind + "_" + std::to_string(int(d));
      SCOPED_TRACE(name);
      auto ds = reopen();
      auto p = params_of(c.kind, d);
      auto created = block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, name, p, false));
      ASSERT_TRUE(created) << created.error().display();
      auto fresh = reopen();
      auto index = block_on(open_ivf_v2_index(fresh, "vec", uuid_of(fresh, name)));
      ASSERT_TRUE(index) << index.error().display();
      EXPECT_EQ((*index)->index_type(), c.kind);
      EXPECT_EQ((*index)->num_partitions(), 4u);
      // Every partition probed: only the quantizer's loss remains.
      EXPECT_GE(recall(fresh, *index, values, d, 20, 4), c.min_recall);
    }
  }
}

TEST_F(VectorIndexBuild, FilesCarryTheirThreeKeysAndTheirModels) {
  auto values = clustered(kRows, kDim, 8, 5);
  auto ds = write(f32_rows(0, values, kDim), WriteMode::Create);
  auto created = block_on(
      vp::create_index(ds, {"vec"}, IndexType::Vector, "flat", params_of("IVF_FLAT", DistanceType::L2), false));
  ASSERT_TRUE(created) << created.error().display();
  auto dir = dir_ / "ds.vexil" / "_indices" / uuid_of(ds, "flat");
  auto aux = file_metadata(dir / "auxiliary.idx");
  auto idx = file_metadata(dir / "index.idx");
  EXPECT_EQ(aux.size(), 3u);
  EXPECT_EQ(idx.size(), 3u);
  EXPECT_EQ(aux.at("distance_type"), "l2");
  EXPECT_EQ(aux.at("vexil:ivf"), "1");
  EXPECT_EQ(aux.at("storage_metadata"), "[\"{\\\"dim\\\":16}\"]");
  EXPECT_EQ(idx.at("vexil:index"), "{\"type\":\"IVF_FLAT\",\"distance_type\":\"l2\"}");
  EXPECT_EQ(idx.at("vexil:ivf"), "1");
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
  EXPECT_EQ(std::set<uint64_t>(ids->begin(), ids->end()).size(), kRows);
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
  ASSERT_EQ(list->size(), 4u);
  for (const auto& m : *list) EXPECT_NE(m.find("\"entry_point\""), std::string::npos) << m;
  auto sm = vexil_index::vector::decode_record<std::vector<std::string>>(aux.at("storage_metadata"));
  ASSERT_TRUE(sm);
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
  auto rows = block_on((*index)->storage_rows(0));
  ASSERT_TRUE(rows) << rows.error().display();
  auto codes = col::downcast<col::FixedSizeListArray>(rows->column_by_name("__pq_code"));
  ASSERT_TRUE(codes);
  auto part = block_on((*index)->load_partition(0, false));
  ASSERT_TRUE(part) << part.error().display();
  auto* storage =
      dynamic_cast<const vexil_index::vector::pq::storage::ProductQuantizationStorage*>(part.value()->storage.get());
  ASSERT_TRUE(storage);
  auto stored = col::as_primitive<col::UInt8Type>(*codes->visible_values())->values();
  auto loaded = storage->pq_code();
  ASSERT_EQ(stored.size(), loaded.size());
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), loaded.begin()));
  EXPECT_EQ(part.value()->graph->len(), storage->len());
}

// An opened graph whose bottom level is slotted leaves that level's
// distances in the index file: searching needs none, and read back from the
// file they go with the lists the graph holds.
TEST_F(VectorIndexBuild, AnOpenedGraphReadsItsBottomDistancesBackFromTheFile) {
  namespace hb = vexil_index::vector::hnsw::builder;
  auto values = clustered(kRows, kDim, 8, 6);
  auto ds = write(f32_rows(0, values, kDim), WriteMode::Create);
  IvfBuildParams ivf;
  ivf.num_partitions = 1;
  HnswBuildParams hnsw;
  hnsw.m = 4;
  hnsw.ef_construction = 40;
  auto created = block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "g",
                                           vp::vector::ivf_hnsw_sq_params(DistanceType::L2, ivf, hnsw, {}), false));
  ASSERT_TRUE(created) << created.error().display();
  auto index = block_on(open_ivf_v2_index(ds, "vec", uuid_of(ds, "g")));
  ASSERT_TRUE(index) << index.error().display();
  auto part = block_on((*index)->load_partition(0, false));
  ASSERT_TRUE(part) << part.error().display();
  const auto& graph = *part.value()->graph;
  const auto& bottom = graph.state().compact[0];
  ASSERT_FALSE(bottom.slots.empty()) << "the case needs a slotted bottom level";
  EXPECT_TRUE(bottom.dists_stored);
  EXPECT_TRUE(bottom.dists.empty());
  EXPECT_FALSE(hb::hnsw_graph_to_batch(graph));
  auto full = block_on(hb::with_stored_distances(graph));
  ASSERT_TRUE(full) << full.error().display();
  ASSERT_TRUE(hb::hnsw_graph_to_batch(*full));
  size_t measured = 0;
  for (uint32_t id = 0; id < graph.len(); ++id) {
    auto n = full->node_snapshot(id);
    ASSERT_EQ(n.neighbors[0].size(), bottom.ids_of(id).size()) << id;
    for (const auto& nb : n.neighbors[0]) {
      EXPECT_GE(nb.dist, 0.0f) << id;
      ++measured;
    }
  }
  EXPECT_GT(measured, graph.len());
}

}  // namespace
}  // namespace vexil::index::vector::testing
