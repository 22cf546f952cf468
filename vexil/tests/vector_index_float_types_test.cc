// IVF_FLAT over Float16, Float32 and Float64 columns: built, searched and
// optimized alike. Values are multiples of 1/8, exact in every width, so
// every partition probed must give the brute-force nearest rows.
#include <cmath>

#include "pv/columnar/cast.h"
#include "vector_index_fixture.h"
#include "vexil/index/vector/build.h"
#include "vexil/index/vector/builder/partition_files.h"
#include "vexil/index/vector/ivf/v1/centroids.h"
#include "vexil/index/vector/ivf/v2/index.h"
#include "vexil/index/vector/open.h"
#include "vexil_io/scheduler_store.h"
#include "vexil_io/traced_store.h"

namespace vexil::index::vector::testing {
namespace {

using vexil::dataset::write::WriteMode;
namespace vp = ::vexil::index;

constexpr int32_t kDim = 8;
constexpr size_t kFirst = 300;
constexpr size_t kMore = 100;
constexpr uint64_t kPartitions = 4;

std::vector<float> eighths(std::vector<float> v) {
  for (auto& x : v) x = std::round(x * 8) / 8;
  return v;
}

col::RecordBatch rows_of(const col::DataType& item, int64_t first, const std::vector<float>& values) {
  auto f32 = f32_rows(first, values, kDim);
  auto vec = col::cast(*f32.column(1), col::DataType::fixed_size_list_of(item, kDim));
  EXPECT_TRUE(vec) << vec.error().display();
  return col::RecordBatch::try_new(vector_schema(item, kDim), {f32.column(0), vec.value()}).value();
}

class VectorIndexFloatTypes : public VectorDatasetTest {
 protected:
  void SetUp() override {
    VectorDatasetTest::SetUp();
    install_vector_index_builder();
    values_ = eighths(clustered(kFirst + kMore, kDim, 6, 41));
  }

  std::shared_ptr<const ivf::v2::IVFIndex> open_named(const vexil::dataset::Dataset& ds, const std::string& name,
                                                      const col::DataType& item) {
    auto entries = block_on(vp::load_indices_by_name(ds, name));
    EXPECT_TRUE(entries && entries->size() == 1);
    const std::string uuid = vexil_table::format::uuid_to_string(entries->back().uuid);
    auto r = block_on(ivf::v2::IVFIndex::open(ds.object_store(), vp::index_dir_for_uuid(ds, uuid).value(), uuid,
                                              vexil_core::cache::metadata_cache_new(0), item));
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : nullptr;
  }

  // Probes every partition for `rows` of the values; the distances of the
  // rows found must be the brute-force top k's, row by row.
  void expect_exact(const vexil::dataset::Dataset& ds, const ivf::v2::IVFIndex& index, const col::DataType& item,
                    DistanceType d, size_t rows, double tolerance) {
    auto by_rowid = ids_by_rowid(ds);
    auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
    for (size_t q : {size_t(2), size_t(77), size_t(150), rows - 1}) {
      SCOPED_TRACE(q);
      const float* key = &values_[q * kDim];
      ivf::v2::VectorQuery query;
      // The scanner hands the key over in the column's element type.
      auto f32 = col::Float32Array::from_values(std::vector<float>(key, key + kDim));
      query.key = col::cast(*f32, item).value();
      query.k = 10;
      query.nprobes = kPartitions;
      auto r = block_on(index.search(query, pass));
      ASSERT_TRUE(r) << r.error().display();
      ASSERT_EQ(r->num_rows(), 10);
      std::vector<float> live(values_.begin(), values_.begin() + rows * kDim);
      auto truth = brute_force(live, kDim, key, 10, d);
      std::vector<float> want, got;
      for (int64_t id : truth) want.push_back(distance_of(d, &values_[size_t(id) * kDim], key, kDim));
      for (int64_t id : result_ids(*r, by_rowid)) {
        ASSERT_GE(id, 0);
        ASSERT_LT(size_t(id), rows);
        got.push_back(distance_of(d, &values_[size_t(id) * kDim], key, kDim));
      }
      std::sort(got.begin(), got.end());
      for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i], want[i], tolerance * std::max(1.0f, std::fabs(want[i]))) << i;
    }
  }

  // The statistics list every centroid in 32-bit floats whatever the
  // column's width, and a direct probe ranks the centroids by L2 on the key
  // as given, also under cosine (the search normalises, not the probe).
  void expect_statistics_and_probes(const ivf::v2::IVFIndex& index, const col::DataType& item, DistanceType d) {
    auto want = ivf::centroids_as_float_rows(*index.ivf_model().centroids);
    ASSERT_TRUE(want);
    ASSERT_EQ(want->size(), kPartitions);
    auto stats = index.statistics();
    ASSERT_TRUE(stats) << stats.error().display();
    const auto* listed = stats->find("centroids");
    ASSERT_TRUE(listed && listed->is_array());
    ASSERT_EQ(listed->as_array().size(), kPartitions);
    for (size_t p = 0; p < kPartitions; ++p) {
      const auto& row = listed->as_array()[p].as_array();
      ASSERT_EQ(row.size(), size_t(kDim));
      for (size_t j = 0; j < size_t(kDim); ++j) EXPECT_FLOAT_EQ(float(row[j].as_number().as_double()), (*want)[p][j]);
    }

    if (d == DistanceType::Dot) return;
    std::vector<float> key(values_.begin() + 5 * kDim, values_.begin() + 6 * kDim);
    for (auto& x : key) x *= 7;
    std::vector<std::pair<float, uint32_t>> by_l2;
    for (uint32_t p = 0; p < kPartitions; ++p) {
      float sum = 0;
      for (size_t j = 0; j < size_t(kDim); ++j) sum += ((*want)[p][j] - key[j]) * ((*want)[p][j] - key[j]);
      by_l2.push_back({sum, p});
    }
    std::sort(by_l2.begin(), by_l2.end());
    ivf::v2::VectorQuery query;
    query.key = col::cast(*col::Float32Array::from_values(key), item).value();
    query.nprobes = kPartitions;
    auto ids = index.find_partitions(query);
    ASSERT_TRUE(ids) << ids.error().display();
    ASSERT_EQ(size_t(ids.value()->len()), size_t(kPartitions));
    for (size_t i = 0; i < size_t(kPartitions); ++i) EXPECT_EQ(ids.value()->value(int64_t(i)), by_l2[i].second) << i;
  }

  std::vector<float> values_;
};

TEST_F(VectorIndexFloatTypes, EveryFloatWidthSearchesAndOptimizesUnderEveryDistance) {
  struct Case {
    std::string name;
    col::DataType item;
    // Cosine vectors are normalised in the column's width.
    double cosine_tolerance;
  };
  const Case cases[] = {{"f16", col::DataType::float16(), 2e-3},
                        {"f32", col::DataType::float32(), 1e-5},
                        {"f64", col::DataType::float64(), 1e-5}};
  const DistanceType distances[] = {DistanceType::L2, DistanceType::Cosine, DistanceType::Dot};
  for (const auto& c : cases) {
    for (DistanceType d : distances) {
      const std::string name = c.name + "_" + std::to_string(int(d));
      SCOPED_TRACE(name);
      const double tolerance = d == DistanceType::Cosine ? c.cosine_tolerance : 1e-5;
      std::filesystem::remove_all(dir_ / "ds.vexil");
      std::vector<float> first(values_.begin(), values_.begin() + kFirst * kDim);
      auto ds = write(rows_of(c.item, 0, first), WriteMode::Create, 200);
      auto created = block_on(
          vp::create_index(ds, {"vec"}, IndexType::Vector, "v", vp::vector::ivf_flat_params(kPartitions, d), false));
      ASSERT_TRUE(created) << created.error().display();
      auto index = open_named(ds, "v", c.item);
      ASSERT_TRUE(index);
      EXPECT_EQ(index->index_type(), "IVF_FLAT");
      expect_exact(ds, *index, c.item, d, kFirst, tolerance);
      expect_statistics_and_probes(*index, c.item, d);

      // Appended rows folded in by optimize are found as exactly.
      std::vector<float> more(values_.begin() + kFirst * kDim, values_.end());
      ds = write(rows_of(c.item, int64_t(kFirst), more), WriteMode::Append, 200);
      vp::OptimizeOptions options;
      options.num_indices_to_merge = 1;
      auto optimized = block_on(vp::optimize_indices(ds, options));
      ASSERT_TRUE(optimized) << optimized.error().display();
      auto fresh = open_named(ds, "v", c.item);
      ASSERT_TRUE(fresh);
      auto ids = block_on(fresh->row_ids());
      ASSERT_TRUE(ids);
      EXPECT_EQ(std::set<uint64_t>(ids->begin(), ids->end()).size(), kFirst + kMore);
      expect_exact(ds, *fresh, c.item, d, kFirst + kMore, tolerance);
    }
  }
}

// The stored vectors of every partition, by row id, as the storage file
// holds them (in 64-bit floats, exact for every width), and the file's
// vector column type.
std::pair<col::DataType, std::map<uint64_t, std::vector<double>>> stored_vectors(const vexil::dataset::Dataset& ds,
                                                                                 const std::string& uuid) {
  auto local = std::make_shared<const vexil_io::ObjectStore>(vexil_io::object_store::new_local_object_store());
  auto scheduler = vexil_io::scheduler::scan_scheduler_new(local, 1 << 20);
  auto file = block_on(read_partition_file(scheduler, vp::index_dir_for_uuid(ds, uuid).value().child("auxiliary.idx")));
  EXPECT_TRUE(file) << file.error().display();
  if (!file) return {};
  const auto& batch = file->batch;
  auto ids = col::downcast<col::UInt64Array>(batch.column_by_name("_rowid"));
  auto flat = col::downcast<col::FixedSizeListArray>(batch.column_by_name("flat"));
  EXPECT_TRUE(ids && flat);
  if (!ids || !flat) return {};
  auto wide = col::cast(*flat->visible_values(), col::DataType::float64());
  EXPECT_TRUE(wide) << wide.error().display();
  if (!wide) return {};
  const auto* values = col::as_primitive<col::Float64Type>(*wide.value());
  const size_t dim = size_t(flat->value_length());
  std::map<uint64_t, std::vector<double>> out;
  for (size_t r = 0; r < size_t(ids->len()); ++r)
    out[ids->value(int64_t(r))] = std::vector<double>(values->values().begin() + ptrdiff_t(r * dim),
                                                      values->values().begin() + ptrdiff_t((r + 1) * dim));
  return {flat->type(), std::move(out)};
}

// Counts the reads that reach a store.
class ReadCountingStore final : public vexil_io::object_store::tracing::TracedObjectStore {
 public:
  using TracedObjectStore::TracedObjectStore;
  pv::runtime::Task<pv::objectstore::Result<pv::objectstore::GetResult>> get_opts(
      const pv::objectstore::Path& location, pv::objectstore::GetOptions opts) override {
    ++reads;
    co_return co_await TracedObjectStore::get_opts(location, std::move(opts));
  }
  pv::runtime::Task<pv::objectstore::Result<pv::Bytes>> get_range(const pv::objectstore::Path& location,
                                                                  pv::objectstore::ByteRange range) override {
    ++reads;
    co_return co_await TracedObjectStore::get_range(location, range);
  }
  pv::runtime::Task<pv::objectstore::Result<std::vector<pv::Bytes>>> get_ranges(
      const pv::objectstore::Path& location, std::vector<pv::objectstore::ByteRange> ranges) override {
    ++reads;
    co_return co_await TracedObjectStore::get_ranges(location, std::move(ranges));
  }
  std::atomic<int> reads{0};
};

// A remap moves rows to new ids and keeps their vectors as stored: the
// storage file keeps the column's width and every value, also where the
// index scores them as 32-bit floats. Each partition's rows are read from
// the store once, and a partition a remap emptied stays empty in the next.
TEST_F(VectorIndexFloatTypes, ARemapKeepsTheStoredVectorsOfEveryFloatWidth) {
  const col::DataType items[] = {col::DataType::float16(), col::DataType::float32(), col::DataType::float64()};
  for (const auto& item : items) {
    SCOPED_TRACE(item.to_string());
    std::filesystem::remove_all(dir_ / "ds.vexil");
    std::vector<float> first(values_.begin(), values_.begin() + kFirst * kDim);
    auto batch = rows_of(item, 0, first);
    if (item.id() == col::TypeId::Float64) {
      // Values a 32-bit float cannot hold.
      std::vector<double> fine;
      for (float v : first) fine.push_back(double(v) + 1.0 / 3.0);
      auto vec = vexil_arrow::fixed_size_list_from_values(col::Float64Array::from_values(fine), kDim).value();
      batch = col::RecordBatch::try_new(vector_schema(item, kDim), {batch.column(0), vec}).value();
    }
    auto ds = write(batch, WriteMode::Create, 200);
    auto created = block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "v",
                                             vp::vector::ivf_flat_params(kPartitions, DistanceType::L2), false));
    ASSERT_TRUE(created) << created.error().display();
    auto entries = block_on(vp::load_indices_by_name(ds, "v"));
    ASSERT_TRUE(entries);
    const std::string old_uuid = vexil_table::format::uuid_to_string(entries->back().uuid);
    // The index reads through a store that counts its reads.
    auto counter = std::make_shared<ReadCountingStore>(ds.object_store()->inner);
    auto counted = std::make_shared<vexil_io::ObjectStore>(*ds.object_store());
    counted->inner = counter;
    counted->scheme = "file-object-store";
    auto open_counted = [&](const std::string& uuid) {
      auto r = block_on(ivf::v2::IVFIndex::open(counted, vp::index_dir_for_uuid(ds, uuid).value(), uuid,
                                                vexil_core::cache::metadata_cache_new(0), item));
      EXPECT_TRUE(r) << r.error().display();
      return r ? *r : nullptr;
    };
    auto index = open_counted(old_uuid);
    ASSERT_TRUE(index);
    // The reads of every partition's stored rows, once each.
    counter->reads = 0;
    for (uint64_t p = 0; p < kPartitions; ++p) ASSERT_TRUE(block_on(index->storage_rows(p)));
    const int reads_once = counter->reads.load();
    ASSERT_GT(reads_once, 0);

    const std::string new_uuid = "77777777-7777-4777-8777-777777777777";
    vexil_index::vector::storage::RowIdMapping mapping;
    mapping[0] = 100000;
    mapping[1] = std::nullopt;
    counter->reads = 0;
    auto remapped =
        block_on(index->remap_to(*ds.object_store(), mapping, vp::index_dir_for_uuid(ds, new_uuid).value()));
    ASSERT_TRUE(remapped) << remapped.error().display();
    EXPECT_EQ(counter->reads.load(), reads_once);

    auto [old_type, old_rows] = stored_vectors(ds, old_uuid);
    auto [new_type, new_rows] = stored_vectors(ds, new_uuid);
    EXPECT_EQ(old_type, col::DataType::fixed_size_list_of(item, kDim));
    EXPECT_EQ(new_type, old_type);
    ASSERT_EQ(old_rows.size(), kFirst);
    ASSERT_EQ(new_rows.size(), kFirst - 1);
    EXPECT_FALSE(new_rows.count(0) || new_rows.count(1));
    EXPECT_EQ(new_rows[100000], old_rows.at(0));
    // Row ids are addresses: the second fragment's start at 1 << 32.
    for (const auto& [id, v] : old_rows) {
      if (id < 2) continue;
      auto it = new_rows.find(id);
      ASSERT_NE(it, new_rows.end()) << id;
      EXPECT_EQ(it->second, v) << id;
    }
    // The rewritten index loads as the first one did.
    auto fresh = open_counted(new_uuid);
    ASSERT_TRUE(fresh);
    for (uint64_t p = 0; p < kPartitions; ++p) {
      auto part = block_on(fresh->load_partition(p, false));
      ASSERT_TRUE(part) << part.error().display();
    }

    // A second remap drops every row of one partition (the first that has
    // rows: the training may leave one without); a third, of that copy,
    // keeps the partition empty and every other row where it was.
    uint64_t dropped = 0;
    while (dropped + 1 < kPartitions && fresh->partition_size(dropped).value() == 0) ++dropped;
    auto part0 = block_on(fresh->storage_rows(dropped));
    ASSERT_TRUE(part0) << part0.error().display();
    ASSERT_GT(part0->num_rows(), 0);
    auto ids0 = col::downcast<col::UInt64Array>(part0->column_by_name("_rowid"));
    ASSERT_TRUE(ids0);
    vexil_index::vector::storage::RowIdMapping drop0;
    for (int64_t r = 0; r < ids0->len(); ++r) drop0[ids0->value(r)] = std::nullopt;
    const std::string emptied_uuid = "88888888-8888-4888-8888-888888888888";
    const std::string again_uuid = "99999999-9999-4999-8999-999999999999";
    ASSERT_TRUE(block_on(fresh->remap_to(*ds.object_store(), drop0, vp::index_dir_for_uuid(ds, emptied_uuid).value())));
    auto emptied = open_counted(emptied_uuid);
    ASSERT_TRUE(emptied);
    ASSERT_EQ(emptied->partition_size(dropped).value(), 0u);
    auto again = block_on(emptied->remap_to(*ds.object_store(), vexil_index::vector::storage::RowIdMapping(),
                                            vp::index_dir_for_uuid(ds, again_uuid).value()));
    ASSERT_TRUE(again) << again.error().display();
    auto last = open_counted(again_uuid);
    ASSERT_TRUE(last);
    for (uint64_t p = 0; p < kPartitions; ++p) {
      EXPECT_EQ(last->partition_size(p).value(), emptied->partition_size(p).value()) << p;
      auto part = block_on(last->load_partition(p, false));
      ASSERT_TRUE(part) << part.error().display();
      // The training may leave a partition without rows from the start:
      // every partition without rows, and only those, has no storage.
      EXPECT_EQ(part.value()->storage == nullptr, last->partition_size(p).value() == 0) << p;
    }
    auto [last_type, last_rows] = stored_vectors(ds, again_uuid);
    EXPECT_EQ(last_type, old_type);
    EXPECT_EQ(last_rows.size(), new_rows.size() - size_t(ids0->len()));
    for (const auto& [id, v] : last_rows) {
      auto it = new_rows.find(id);
      ASSERT_NE(it, new_rows.end()) << id;
      EXPECT_EQ(v, it->second) << id;
    }
  }
}

// The partitions are chosen against the centroids as stored: a key of
// another element type than the column's is refused by the assignment,
// whether probed directly or searched (under cosine a key of no float
// values is refused first, by the normalisation).
TEST_F(VectorIndexFloatTypes, KeysOfAnotherElementTypeAreRefusedWhenPartitionsAreChosen) {
  std::vector<float> first(values_.begin(), values_.begin() + kFirst * kDim);
  const col::ArrayRef f32 = col::Float32Array::from_values(std::vector<float>(first.begin(), first.begin() + kDim));
  const std::string different = "Centroids and vectors have different types: Float32 != ";
  struct Case {
    DistanceType distance;
    col::ArrayRef key;
    std::string find;    // empty: answered
    std::string search;  // empty: answered
  };
  const Case cases[] = {
      {DistanceType::L2, col::Int32Array::from_values(std::vector<int32_t>(kDim, 1)), different + "Int32",
       different + "Int32"},
      {DistanceType::L2, col::cast(*f32, col::DataType::float64()).value(), different + "Float64",
       different + "Float64"},
      {DistanceType::L2, f32, "", ""},
      {DistanceType::Cosine, col::Int32Array::from_values(std::vector<int32_t>(kDim, 1)), different + "Int32",
       "Normalize only supports float array, got: Int32"},
      {DistanceType::Cosine, col::cast(*f32, col::DataType::float16()).value(), different + "Float16",
       different + "Float16"},
      {DistanceType::Cosine, f32, "", ""},
  };
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  std::optional<DistanceType> built;
  std::shared_ptr<const ivf::v2::IVFIndex> index;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.distance) << " " << c.key->type().to_string());
    if (built != c.distance) {
      std::filesystem::remove_all(dir_ / "ds.vexil");
      auto ds = write(rows_of(col::DataType::float32(), 0, first), WriteMode::Create, 200);
      auto created = block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "v",
                                               vp::vector::ivf_flat_params(kPartitions, c.distance), false));
      ASSERT_TRUE(created) << created.error().display();
      index = open_named(ds, "v", col::DataType::float32());
      ASSERT_TRUE(index);
      built = c.distance;
    }
    ivf::v2::VectorQuery query;
    query.key = c.key;
    query.k = 5;
    query.nprobes = 2;
    auto ids = index->find_partitions(query);
    auto found = block_on(index->search(query, pass));
    for (const auto& [message, error] :
         {std::pair{c.find, ids ? std::optional<std::string>() : ids.error().display()},
          std::pair{c.search, found ? std::optional<std::string>() : found.error().display()}}) {
      if (message.empty()) {
        EXPECT_FALSE(error) << *error;
        continue;
      }
      ASSERT_TRUE(error);
      EXPECT_NE(error->find(message), std::string::npos) << *error;
    }
    if (!ids) EXPECT_EQ(ids.error().kind(), vexil_core::ErrorKind::Arrow);
    if (!found) EXPECT_EQ(found.error().kind(), vexil_core::ErrorKind::Arrow);
    if (c.find.empty()) EXPECT_EQ(ids.value()->len(), 2);
    if (c.search.empty()) EXPECT_EQ(found->num_rows(), 5);
    // Probing no partition refuses the same keys: the key is normalised and
    // measured against the centroids before the choice comes out empty.
    query.nprobes = 0;
    auto none = block_on(index->search(query, pass));
    if (c.search.empty()) {
      ASSERT_TRUE(none) << none.error().display();
      EXPECT_EQ(none->num_rows(), 0);
    } else {
      ASSERT_FALSE(none);
      EXPECT_EQ(none.error().kind(), vexil_core::ErrorKind::Arrow);
      EXPECT_NE(none.error().display().find(c.search), std::string::npos) << none.error().display();
    }
  }
}

// A partition of a product-quantized index, of either layout, measures the
// key in the codebook's element type, the column's: a Float32 key given
// straight to a partition of a Float16 index is refused by the residual's
// subtraction (L2) or by the codes' distances (Dot), not converted.
TEST_F(VectorIndexFloatTypes, PartitionsOfAProductQuantizedIndexTakeKeysOfTheCodebooksType) {
  std::vector<float> first(values_.begin(), values_.begin() + kFirst * kDim);
  const col::ArrayRef f32 = col::Float32Array::from_values(std::vector<float>(first.begin(), first.begin() + kDim));
  const col::ArrayRef f16 = col::cast(*f32, col::DataType::float16()).value();
  using K = vexil_core::ErrorKind;
  struct Case {
    IndexLayoutVersion layout;
    DistanceType distance;
    col::ArrayRef key;
    K kind;
    std::string message;  // empty: answered
  };
  const std::string subtraction = "Invalid arithmetic operation: Float32 - Float16";
  const Case cases[] = {
      {IndexLayoutVersion::Legacy, DistanceType::L2, f16, {}, ""},
      {IndexLayoutVersion::Legacy, DistanceType::L2, f32, K::Arrow, subtraction},
      {IndexLayoutVersion::Legacy, DistanceType::Dot, f16, {}, ""},
      {IndexLayoutVersion::Legacy, DistanceType::Dot, f32, K::Index, "unsupported data type: Float32"},
      {IndexLayoutVersion::V3, DistanceType::L2, f16, {}, ""},
      {IndexLayoutVersion::V3, DistanceType::L2, f32, K::Arrow, subtraction},
      {IndexLayoutVersion::V3, DistanceType::Dot, f16, {}, ""},
      {IndexLayoutVersion::V3, DistanceType::Dot, f32, K::Index,
       "PQ storage: the query is Float32 but the codebook holds Float16"},
  };
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  std::optional<std::pair<IndexLayoutVersion, DistanceType>> built;
  std::optional<vexil::dataset::Dataset> ds;  // a first-generation index needs its dataset alive
  vexil_index::vector::VectorIndexRef index;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.layout) << " " << int(c.distance) << " " << c.key->type().to_string());
    if (built != std::pair{c.layout, c.distance}) {
      index = nullptr;
      ds.reset();
      std::filesystem::remove_all(dir_ / "ds.vexil");
      ds = write(rows_of(col::DataType::float16(), 0, first), WriteMode::Create, 200);
      auto params = vp::vector::ivf_pq_params(kPartitions, 8, 4, c.distance, 20);
      params.version = c.layout;
      auto created = block_on(vp::create_index(*ds, {"vec"}, IndexType::Vector, "v", params, false));
      ASSERT_TRUE(created) << created.error().display();
      auto entries = block_on(vp::load_indices_by_name(*ds, "v"));
      ASSERT_TRUE(entries && entries->size() == 1);
      auto opened = block_on(
          vp::vector::open_vector_index(*ds, "vec", vexil_table::format::uuid_to_string(entries->back().uuid)));
      ASSERT_TRUE(opened) << opened.error().display();
      index = std::move(opened).value();
      built = std::pair{c.layout, c.distance};
    }
    vexil_index::vector::VectorQuery query;
    query.key = f16;
    query.k = 5;
    query.nprobes = 1;
    auto parts = index->find_partitions(query);
    ASSERT_TRUE(parts) << parts.error().display();
    query.key = c.key;
    auto found = block_on(index->search_in_partition(parts.value()->value(0), query, pass));
    if (c.message.empty()) {
      ASSERT_TRUE(found) << found.error().display();
      EXPECT_GT(found->num_rows(), 0);
      continue;
    }
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), c.kind) << found.error().display();
    EXPECT_NE(found.error().display().find(c.message), std::string::npos) << found.error().display();
  }
}

// IVF_PQ keeps the column's float type in its codebook; an index of either
// layout over Float16 or Float64 vectors answers the scanner's nearest
// search as one over Float32 vectors does.
TEST_F(VectorIndexFloatTypes, ProductQuantizedIndexesOfEveryFloatWidthAnswerNearestSearches) {
  struct Width {
    std::string name;
    col::DataType item;
  };
  const Width widths[] = {
      {"f16", col::DataType::float16()}, {"f32", col::DataType::float32()}, {"f64", col::DataType::float64()}};
  // The flat and graph sub-indexes of the two-file layout hand the key (or
  // its residual) to the codes' storage in the codebook's own type.
  const std::string layouts[] = {"single file", "two files", "graph"};
  auto params_of = [](const std::string& layout, DistanceType d) {
    if (layout == "graph") {
      IvfBuildParams ivf;
      ivf.num_partitions = kPartitions;
      PQBuildParams pq;
      pq.num_sub_vectors = 4;
      pq.num_bits = 8;
      HnswBuildParams hnsw;
      hnsw.m = 12;
      hnsw.ef_construction = 60;
      return vp::vector::ivf_hnsw_pq_params(d, ivf, hnsw, pq);
    }
    auto params = vp::vector::ivf_pq_params(kPartitions, 8, 4, d, 20);
    params.version = layout == "single file" ? IndexLayoutVersion::Legacy : IndexLayoutVersion::V3;
    return params;
  };
  std::vector<float> rows(values_.begin(), values_.begin() + kFirst * kDim);
  for (const auto& w : widths) {
    for (const auto& layout : layouts) {
      for (DistanceType d : {DistanceType::L2, DistanceType::Cosine, DistanceType::Dot}) {
        SCOPED_TRACE(w.name + " " + layout + " " + std::to_string(int(d)));
        std::filesystem::remove_all(dir_ / "ds.vexil");
        auto ds = write(rows_of(w.item, 0, rows), WriteMode::Create, 200);
        auto params = params_of(layout, d);
        auto created = block_on(vp::create_index(ds, {"vec"}, IndexType::Vector, "v", params, false));
        ASSERT_TRUE(created) << created.error().display();
        double recall = 0;
        const size_t queries[] = {3, 90, 181, 299};
        for (size_t q : queries) {
          const float* key = &rows[q * kDim];
          auto s = vexil::dataset::scanner::scan(ds);
          ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
          ASSERT_TRUE(s.set_nearest("vec", col::Float32Array::from_values(std::vector<float>(key, key + kDim)), 10));
          ASSERT_TRUE(s.nprobes(kPartitions).has_value());
          // A graph built afresh each run (its levels drawn at random) over
          // these few, much-tied vectors misses up to half the nearest at the
          // default breadth of 15 in some builds: the searches are given a
          // breadth that reaches every node, so what is measured is the
          // codes of each float width, not the luck of one graph.
          if (layout == "graph") ASSERT_TRUE(s.ef(200).has_value());
          auto plan = block_on(s.explain_plan(false));
          ASSERT_TRUE(plan.has_value()) << plan.error().display();
          EXPECT_NE(plan.value().find("ANNSubIndex"), std::string::npos) << plan.value();
          auto found = block_on(s.try_into_batches());
          ASSERT_TRUE(found.has_value()) << found.error().display();
          std::vector<int64_t> got;
          for (const auto& b : found.value()) {
            auto id = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
            ASSERT_NE(id, nullptr);
            for (int64_t i = 0; i < id->len(); ++i) got.push_back(id->value(i));
          }
          EXPECT_EQ(got.size(), 10u);
          recall += overlap(got, brute_force(rows, kDim, key, 10, d));
        }
        EXPECT_GE(recall / double(std::size(queries)), 0.7);
      }
    }
  }
}

}  // namespace
}  // namespace vexil::index::vector::testing
