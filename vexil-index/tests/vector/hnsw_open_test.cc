/*
 * Tests opening an HNSW index from its two files and using it through the vector index interface,
 * with scalar and with product quantization. The fixture's constructor writes the graph file; a
 * test then writes one auxiliary file, scalar or product quantized, and opens a reader on it. From
 * there control goes through open_hnsw_index to an index without a graph, then through
 * load_partition to one that can be searched. Other tests damage or swap the metadata to pin down
 * which error is reported, and a minimal index class checks the interface's default methods.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "graph_support.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_file/writer.h"
#include "vexil_index/vector/hnsw/builder.h"
#include "vexil_index/vector/hnsw/index.h"
#include "vexil_index/vector/ivf/storage.h"
#include "vexil_index/vector/utils.h"
#include "vexil_io/utils.h"
#include "vexil_table/format/self_described.h"

namespace vexil_index::vector::hnsw::index {
namespace {

using namespace vector::testing;
namespace fs = std::filesystem;

// Runs a task to its end on the calling thread's behalf and hands back its result, so the tests
// can be written as plain sequential code. The task is moved in and cannot be waited on twice.
template <class T>
T wait(pv::runtime::Task<T> t) {
  return pv::runtime::block_on(std::move(t));
}

constexpr size_t kDim = 4;
// Vectors 0 to 11 fall in partition 0 and 12 to 29 in partition 2. The empty one in the middle
// checks that partition numbers, offsets and metadata stay in step when a partition adds no rows.
// The sum must remain 30, the count used for values and row ids.
const size_t kSizes[] = {12, 0, 18};

// An IVF_HNSW_SQ index as the first-generation writer leaves it: a
// first-format auxiliary file (codes equal to the integer vector values,
// "vexil:index", "vexil:sq", the IVF model at a position) and the graph
// rows of every partition in an index file.
struct HnswFiles {
  fs::path dir;
  vexil_io::ObjectStore store = vexil_io::object_store::new_local_object_store();
  Points points;
  // Holds one entry more than there are partitions. The empty partition repeats its start, so
  // entries 1 and 2 are equal.
  std::vector<uint64_t> graph_offsets{0};
  StorageReaderRef index;

  // The directory name depends on the process alone, so a second fixture in the same process
  // clears the first one's files. A test that needs two must be done with the first before it
  // makes the second.
  HnswFiles() {
    dir = fs::temp_directory_path() / ("vexil_hnsw_open_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<float> values;
    // Since 251 is prime and there are only 120 values, no value repeats, and so no two vectors
    // are alike. Each is a whole number below 251 and fits a byte code: vector 0 is 0, 37, 74, 111
    // and vector 1 is 148, 185, 222, 8.
    for (size_t i = 0; i < 30 * kDim; ++i) values.push_back(float((i * 37) % 251));
    points = Points{values, kDim};
    std::vector<col::RecordBatch> rows;
    std::vector<HnswMetadata> graphs;
    size_t begin = 0;
    for (size_t len : kSizes) {
      Points part{std::vector<float>(values.begin() + std::ptrdiff_t(begin * kDim),
                                     values.begin() + std::ptrdiff_t((begin + len) * kDim)),
                  kDim};
      // A fixed seed and one thread: the same graphs every run, which the
      // narrow searches below must find their rows in.
      auto g = builder::build_hnsw_graph(*part.storage(), params_with(4, 20, 3), builder::HnswBuildOptions{7, 1});
      auto b = *builder::hnsw_graph_to_batch(*g);
      // Metadata is added for the empty partition too, although its rows are skipped below.
      // Without that entry partition 2 would find its metadata at position 1.
      graphs.push_back(*parse_record<HnswMetadata>(b.schema()->metadata().at("vexil:hnsw")));
      if (b.num_rows() > 0) rows.push_back(*b.with_schema(build_graph_schema()));
      graph_offsets.push_back(graph_offsets.back() + uint64_t(b.num_rows()));
      begin += len;
    }
    auto with_meta = build_graph_schema()->with_metadata({{std::string(kPartitionMetadataKey), encode_record(graphs)}});
    index = *stored_file(dir, "index.idx", std::make_shared<const col::Schema>(with_meta), rows);
  }
  ~HnswFiles() { fs::remove_all(dir); }

  // `keys` replace the defaults; "-" leaves a key out.
  void write_auxiliary(std::map<std::string, std::string> keys = {}) {
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < 30; ++i) ids.push_back(500 + i);
    // The narrowing is exact, and together with bounds of 0 to 255 in the quantizer record it
    // makes each code decode to the value it came from.
    std::vector<uint8_t> codes(points.values.begin(), points.values.end());
    auto batch = batch_of({{"_rowid", row_ids(ids)}, {"__sq_code", vectors_of<col::UInt8Type>(codes, kDim)}});
    auto engine = vexil_core::datatypes::schema::schema_from_arrow_schema(*batch.schema()).value();
    auto path = pv::objectstore::Path::from_absolute_path(dir / "auxiliary.idx").value();
    auto w = wait(vexil_file::writer::FileWriter::try_new(store, path, engine, {},
                                                          vexil_table::format::first_format_schema_manifest()))
                 .value();
    ASSERT_TRUE(wait(w->write({batch})));
    auto model = std::make_shared<ivf::IvfModel>();
    // The model carries the partition lengths, which cut the 30 stored rows into 12, 0 and 18;
    // they must follow the order in which the rows were written.
    for (size_t len : kSizes) model->add_partition(uint32_t(len));
    ASSERT_TRUE(wait(ivf::storage::write_ivf_model(model, *w)));
    std::map<std::string, std::string> all = {
        {"vexil:index", R"({"type":"IVF_HNSW_SQ","distance_type":"l2"})"},
        {"vexil:sq", R"({"dim":4,"num_bits":8,"bounds":{"start":0.0,"end":255.0}})"}};
    // Overrides go in before any key reaches the writer, so a replaced default is never written
    // alongside its replacement.
    for (auto& [k, v] : keys) all[k] = v;
    for (auto& [k, v] : all)
      if (v != "-") w->add_metadata(k, v);
    ASSERT_TRUE(wait(w->finish()));
  }

  // The same rows product-quantized (two sub-vectors, 4-bit codes) with
  // "vexil:pq" and its codebook tensor at a position of the file.
  void write_pq_auxiliary(const pq::ProductQuantizer& quantizer) {
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < 30; ++i) ids.push_back(500 + i);
    auto codes = pq::quantize_vectors(quantizer, *f32_vectors(points.values, int32_t(kDim))).value();
    auto batch = batch_of({{"_rowid", row_ids(ids)}, {"__pq_code", codes}});
    auto engine = vexil_core::datatypes::schema::schema_from_arrow_schema(*batch.schema()).value();
    auto path = pv::objectstore::Path::from_absolute_path(dir / "auxiliary.idx").value();
    auto w = wait(vexil_file::writer::FileWriter::try_new(store, path, engine, {},
                                                          vexil_table::format::first_format_schema_manifest()))
                 .value();
    ASSERT_TRUE(wait(w->write({batch})));
    // The codebook goes into the file body before the metadata is built, because the record has to
    // name the position that this write returns.
    auto tensor = ivf::fixed_size_list_to_tensor(*quantizer.codebook).value();
    auto position = wait(vexil_io::traits::write_message(w->object_writer(), tensor));
    ASSERT_TRUE(position);
    auto model = std::make_shared<ivf::IvfModel>();
    for (size_t len : kSizes) model->add_partition(uint32_t(len));
    ASSERT_TRUE(wait(ivf::storage::write_ivf_model(model, *w)));
    // The record holds the codebook's position and the shape needed to read codes: bits,
    // sub-vector count and dimension.
    ProductQuantizationMetadata md;
    md.codebook_position = *position;
    md.num_bits = quantizer.num_bits;
    md.num_sub_vectors = quantizer.num_sub_vectors;
    md.dimension = quantizer.dimension;
    w->add_metadata("vexil:index", R"({"type":"IVF_HNSW_PQ","distance_type":"l2"})");
    w->add_metadata("vexil:pq", encode_record(md));
    ASSERT_TRUE(wait(w->finish()));
  }

  // Gives a plain object reader and does not look at the contents, so a damaged file also gets
  // through here and fails later, inside open_hnsw_index. Call it after the auxiliary file has
  // been written.
  vexil_file::reader::ReaderRef auxiliary() const {
    auto path = pv::objectstore::Path::from_absolute_path(dir / "auxiliary.idx").value();
    auto r = wait(vexil_io::object_store::object_store_open(store, path));
    EXPECT_TRUE(r) << error_text(r);
    return vexil_file::reader::ReaderRef(std::move(r).value());
  }
};

TEST(OpenHnswIndex, OpensLoadsAndSearchesThroughTheInterface) {
  HnswFiles f;
  f.write_auxiliary();
  auto opened = wait(open_hnsw_index(f.index, f.auxiliary(), false, QuantizationType::Scalar));
  ASSERT_TRUE(opened) << error_text(opened);
  auto handle = (*opened)->as_vector_index();
  ASSERT_TRUE(handle) << error_text(handle);
  // The reference borrows from handle, which has to outlive it.
  const VectorIndexInterface& idx = **handle;
  EXPECT_EQ(idx.distance_type(), DistanceType::L2);
  EXPECT_FALSE(idx.use_residual());
  EXPECT_TRUE(idx.is_loadable());
  EXPECT_TRUE(idx.check_can_remap());
  EXPECT_EQ(idx.index_type(), scalar::IndexType::Vector);
  EXPECT_EQ(idx.sub_index_type().value(), (SubIndexPair{SubIndexType::Hnsw, QuantizationType::Scalar}));
  auto q = idx.quantizer();
  ASSERT_TRUE(q) << error_text(q);
  // The quantizer is rebuilt from the "vexil:sq" text, so its dimension, bits and bounds must
  // equal those in the fixture's record.
  EXPECT_EQ(std::get<ScalarQuantizer>(q->value()), (ScalarQuantizer{kDim, 8, Range{0.0, 255.0}}));
  EXPECT_EQ(idx.debug(), "None");
  // The residual flag is taken from the caller; the same two files open with either value.
  auto residual = wait(open_hnsw_index(f.index, f.auxiliary(), true, QuantizationType::Scalar));
  ASSERT_TRUE(residual);
  EXPECT_TRUE((*residual)->use_residual());
  // Opening reads no graph, so searching before a partition is loaded is an error and not an empty
  // answer.
  auto unloaded = wait(idx.search(VectorQuery{f.points.query(3), 3}, nullptr));
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error().message(), "HNSW index not loaded");

  // Partition 2 holds vectors 12..29 with row ids 512..529.
  auto loaded = wait(idx.load_partition(f.index, f.graph_offsets[2], f.graph_offsets[3] - f.graph_offsets[2], 2));
  ASSERT_TRUE(loaded) << error_text(loaded);
  // Vector 20 lies in partition 2 and has row id 500 + 20, and no other vector equals it, so a
  // search for one row can only rightly give 520.
  auto r = wait((*loaded)->search(VectorQuery{f.points.query(20), 1}, nullptr));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(row_ids_of(*r), (std::vector<uint64_t>{520}));
  auto ids = (*loaded)->row_ids();
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 18u);
  EXPECT_EQ(ids->front(), 512u);
  // A prefilter is made ready before the search.
  auto allow = std::make_shared<prefilter::MaskPrefilter>(allow_only({515}));
  auto filtered = wait((*loaded)->search(VectorQuery{f.points.query(20), 1}, allow));
  ASSERT_TRUE(filtered) << error_text(filtered);
  EXPECT_EQ(row_ids_of(*filtered), (std::vector<uint64_t>{515}));
  // The empty partition loads the empty graph.
  auto empty = wait(idx.load_partition(f.index, f.graph_offsets[1], 0, 1));
  ASSERT_TRUE(empty) << error_text(empty);
  auto none = wait((*empty)->search(VectorQuery{f.points.query(0), 2}, nullptr));
  ASSERT_TRUE(none) << error_text(none);
  EXPECT_EQ(none->num_rows(), 0);

  // What only the IVF layouts do.
  struct Refusal {
    std::string name;
    std::optional<Error> error;
    std::string message;
  };
  // The calls run while the array is built, before the loop starts. Messages are matched as parts
  // of the displayed text, so the shorter "not implemented" would also accept the longer forms.
  const Refusal refusals[] = {
      {"find_partitions", idx.find_partitions(VectorQuery{}).error(), "not implemented: only for IVF"},
      {"ivf_model", idx.ivf_model().error(), "not implemented: only for IVF"},
      {"search_in_partition", wait(idx.search_in_partition(0, VectorQuery{}, nullptr)).error(),
       "not implemented: only for IVF"},
      {"included_fragments", wait(idx.included_fragments()).error(), "not implemented"},
      {"remap_to", wait(idx.remap_to(nullptr, {}, "vec", pv::objectstore::Path())).error(),
       "not implemented: only for v3 index"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error->kind(), vexil_core::ErrorKind::NotSupported);
    EXPECT_NE(c.error->display().find(c.message), std::string::npos) << c.error->display();
  }
}

// A product quantizer of two sub-vectors and 4-bit codes trained on the
// fixture's points.
Result<pq::ProductQuantizer> train_pq(const HnswFiles& f) {
  pq::PQBuildParams params;
  params.num_sub_vectors = 2;
  params.num_bits = 4;
  params.max_iters = 5;
  params.seed = 11;
  return pq::build_pq_from_data(*f32_vectors(f.points.values, int32_t(kDim)), DistanceType::L2, params);
}

TEST(OpenHnswIndex, ProductQuantizedPartitions) {
  HnswFiles f;
  auto quantizer = train_pq(f);
  ASSERT_TRUE(quantizer) << error_text(quantizer);
  f.write_pq_auxiliary(*quantizer);
  auto opened = wait(open_hnsw_index(f.index, f.auxiliary(), true, QuantizationType::Product));
  ASSERT_TRUE(opened) << error_text(opened);
  // This test opens with the residual flag on, and the scalar test above mainly with it off, so
  // both settings pass through the loading path.
  EXPECT_TRUE((*opened)->use_residual());
  EXPECT_EQ((*opened)->sub_index_type().value(), (SubIndexPair{SubIndexType::Hnsw, QuantizationType::Product}));
  auto q = (*opened)->quantizer();
  ASSERT_TRUE(q) << error_text(q);
  const auto& back = std::get<ProductQuantizer>(q->value());
  EXPECT_EQ(back.num_bits, 4u);
  // Equal codebook values show that the tensor was found at the position named in the metadata and
  // read back whole.
  EXPECT_EQ(floats(*back.codebook->visible_values()), floats(*quantizer->codebook->visible_values()));

  auto loaded =
      wait((*opened)->load_partition(f.index, f.graph_offsets[0], f.graph_offsets[1] - f.graph_offsets[0], 0));
  ASSERT_TRUE(loaded) << error_text(loaded);
  auto ids = (*loaded)->row_ids();
  ASSERT_TRUE(ids);
  // Row ids come back in stored order, 500 to 511, for the 12 vectors of partition 0.
  EXPECT_EQ(*ids, (std::vector<uint64_t>{500, 501, 502, 503, 504, 505, 506, 507, 508, 509, 510, 511}));
  auto r = wait((*loaded)->search(VectorQuery{f.points.query(4), 3}, nullptr));
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_EQ(r->num_rows(), 3);
  // Product codes only approximate the vectors, so neither the order nor an exact match is
  // asserted, just that the rows belong to partition 0, whose ids end at 511.
  for (uint64_t id : row_ids_of(*r)) EXPECT_LT(id, 512u);
}

TEST(OpenHnswIndex, AuxiliaryMetadataErrors) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> keys;
    std::string message;
  };
  // The second case is valid JSON of the wrong shape, and the third a well-formed record with a
  // distance name that is not known. In each case a single key differs from a file that opens.
  const Case cases[] = {
      {"no index key", {{"vexil:index", "-"}}, "Reading quantization storage: index key vexil:index not found"},
      {"index key not a record", {{"vexil:index", "[1]"}}, "Failed to parse index metadata: [1]"},
      {"unknown distance", {{"vexil:index", R"({"type":"IVF_HNSW_SQ","distance_type":"manhattan"})"}}, "manhattan"},
      {"no quantizer record", {{"vexil:sq", "-"}}, "metadata key vexil:sq not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case, destroyed at the end of the pass, so no auxiliary file
    // carries over to the next one.
    HnswFiles f;
    f.write_auxiliary(c.keys);
    auto r = wait(open_hnsw_index(f.index, f.auxiliary(), true, QuantizationType::Scalar));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
  }
}

// The index kind names the quantizer whose record is read: codes of the
// other quantizer are refused, not searched as if they were the kind's.
TEST(OpenHnswIndex, TheKindsQuantizerRecordIsRequired) {
  HnswFiles scalar_file;
  scalar_file.write_auxiliary();
  // The file is sound and its own index record says IVF_HNSW_SQ; what fails is the search for the
  // product record that the caller's kind asks for.
  auto as_product = wait(open_hnsw_index(scalar_file.index, scalar_file.auxiliary(), true, QuantizationType::Product));
  ASSERT_FALSE(as_product);
  EXPECT_EQ(as_product.error().kind(), vexil_core::ErrorKind::Index);
  EXPECT_EQ(as_product.error().message(), "Reading PQ storage: metadata key vexil:pq not found");

  // Building this fixture clears the directory shared with scalar_file, which is not used again
  // below.
  HnswFiles product_file;
  auto quantizer = train_pq(product_file);
  ASSERT_TRUE(quantizer) << error_text(quantizer);
  product_file.write_pq_auxiliary(*quantizer);
  auto as_scalar = wait(open_hnsw_index(product_file.index, product_file.auxiliary(), false, QuantizationType::Scalar));
  ASSERT_FALSE(as_scalar);
  EXPECT_EQ(as_scalar.error().kind(), vexil_core::ErrorKind::Index);
  EXPECT_EQ(as_scalar.error().message(), "Reading SQ metadata: metadata key vexil:sq not found");
}

// The graph file's list is read before the auxiliary file's reader is
// opened: with both damaged, the list's error is the one reported.
TEST(OpenHnswIndex, ReadsTheGraphListBeforeOpeningTheAuxiliaryFile) {
  HnswFiles f;
  {
    // The inner block closes the stream, so the bytes have reached the file before a reader is
    // opened on it.
    std::ofstream out(f.dir / "auxiliary.idx", std::ios::binary);
    out << "not a data file, not one at all";
  }
  // The text parses as JSON, but its element 1 is not a metadata record. The error therefore names
  // HnswMetadata, the word both checks below look for.
  auto bad_list = build_graph_schema()->with_metadata({{std::string(kPartitionMetadataKey), "[1]"}});
  auto index = stored_file(f.dir, "bad.idx", std::make_shared<const col::Schema>(bad_list), {});
  ASSERT_TRUE(index) << error_text(index);
  auto r = wait(open_hnsw_index(*index, f.auxiliary(), true, QuantizationType::Scalar));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("HnswMetadata"), std::string::npos) << r.error().display();
  // The graph list whole, the damaged auxiliary file is the failure.
  auto damaged = wait(open_hnsw_index(f.index, f.auxiliary(), true, QuantizationType::Scalar));
  ASSERT_FALSE(damaged);
  // The word must be absent this time: with a good list the failure has to come from the auxiliary
  // file.
  EXPECT_EQ(damaged.error().display().find("HnswMetadata"), std::string::npos) << damaged.error().display();
}

// Plain overrides neither load_partition nor remap_to, so the calls below reach the interface's
// own versions: the first passes on to load and drops the partition number, the second refuses.
TEST(VectorIndexDefaults, LoadSectionForwardsToLoad) {
  // An index kind with no partition loading of its own.
  class Plain final : public VectorIndexInterface {
   public:
    // Mutable because load is const yet has to record the offset and length it receives.
    mutable std::vector<std::pair<uint64_t, uint64_t>> loads;
    std::string debug() const override { return "Plain"; }
    size_t total_size() const override { return 0; }
    size_t size_of_children(scalar::SizeContext&) const override { return 0; }
    Result<std::shared_ptr<const scalar::VectorIndex>> as_vector_index() const override {
      return pv::Err(Error::index("none"));
    }
    Result<pv::json::Value> statistics() const override { return pv::json::Value(); }
    scalar::IndexType index_type() const override { return scalar::IndexType::Vector; }
    pv::runtime::Task<Result<Roaring>> included_fragments() const override { co_return Roaring(); }
    pv::runtime::Task<Result<col::RecordBatch>> search(VectorQuery, PrefilterRef) const override {
      co_return pv::Err(Error::index("none"));
    }
    Result<std::shared_ptr<const col::UInt32Array>> find_partitions(const VectorQuery&) const override {
      return pv::Err(Error::index("none"));
    }
    pv::runtime::Task<Result<col::RecordBatch>> search_in_partition(uint64_t, VectorQuery,
                                                                    PrefilterRef) const override {
      co_return pv::Err(Error::index("none"));
    }
    bool is_loadable() const override { return false; }
    bool use_residual() const override { return false; }
    Status check_can_remap() const override { return Status(); }
    pv::runtime::Task<Result<VectorIndexRef>> load(StorageReaderRef, uint64_t offset, uint64_t length) const override {
      loads.emplace_back(offset, length);
      // Failing with a text of its own lets the test see that load's error comes back through
      // load_partition unchanged.
      co_return pv::Err(Error::index("Flat index does not support load"));
    }
    Result<std::vector<uint64_t>> row_ids() const override { return std::vector<uint64_t>{}; }
    pv::runtime::Task<Status> remap(storage::RowIdMapping) const override { co_return Status(); }
    DistanceType distance_type() const override { return DistanceType::L2; }
    Result<ivf::IvfModel> ivf_model() const override { return ivf::IvfModel{}; }
    Result<Quantizer> quantizer() const override { return Quantizer(FlatQuantizer{}); }
    Result<SubIndexPair> sub_index_type() const override { return SubIndexPair{}; }
  };
  Plain plain;
  // Two different partition numbers with the same range must give the same forwarded call. The
  // null reader does no harm, since this load never touches it.
  for (uint64_t partition : {uint64_t(0), uint64_t(7)}) {
    auto r = wait(plain.load_partition(nullptr, 3, 9, partition));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Flat index does not support load");
  }
  // One entry for each call, both {3, 9}: offset and length arrive in order and each call is
  // forwarded exactly once.
  EXPECT_EQ(plain.loads, (std::vector<std::pair<uint64_t, uint64_t>>{{3, 9}, {3, 9}}));
  auto to = wait(plain.remap_to(nullptr, {}, "vec", pv::objectstore::Path()));
  ASSERT_FALSE(to);
  EXPECT_NE(to.error().display().find("not implemented: only for v3 index"), std::string::npos);
}

}  // namespace
}  // namespace vexil_index::vector::hnsw::index
