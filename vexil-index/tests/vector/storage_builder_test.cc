/*
 * Follows an IVF partition from batch to file and back. A batch with a vector column and a trained
 * quantizer become a storage of codes, which can be remapped, written and loaded again. A shared
 * helper trains the quantizers, and the tests loop over the kinds with the same checks. Distances
 * to a fixed query show whether the codes came through unchanged. The file tests write one index
 * file in a temporary directory, reopen it and compare what is loaded with the storages that were
 * built.
 */
#include <gtest/gtest.h>

#include <concepts>
#include <filesystem>

#include "support.h"
#include "vexil_index/vector/ivf/quantization_storage.h"
#include "vexil_index/vector/storage_builder.h"
#include "vexil_io/scheduler.h"
#include "vexil_io/scheduler_store.h"

namespace vexil_index::vector::storage {
namespace {

using namespace vector::testing;
namespace fs = std::filesystem;

template <class T>
T wait(pv::runtime::Task<T> t) {
  // Blocks until the task finishes, so the tests can call the asynchronous file functions in a
  // straight line. The task is moved in and can't be used again.
  return pv::runtime::block_on(std::move(t));
}

constexpr int32_t kDim = 8;

// Row ids run on from first_id, and the seed picks the vectors. The label column is neither id nor
// vector; it shows what happens to other columns.
col::RecordBatch partition_batch(uint64_t first_id, size_t rows, uint64_t seed) {
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < rows; ++i) ids.push_back(first_id + i);
  return batch_of({{"_rowid", row_ids(ids)},
                   {"vec", f32_vectors(gaussian(rows * kDim, seed), kDim)},
                   {"label", col::UInt32Array::from_values(std::vector<uint32_t>(rows, 7))}});
}

std::vector<std::string> names_of(const col::Schema& s) {
  std::vector<std::string> out;
  for (const auto& f : s.fields()) out.push_back(f->name());
  return out;
}

// One trained quantizer of each kind over the same training vectors.
std::vector<Quantizer> quantizers() {
  // The tests pick from the result by position, so the order Flat, Scalar, Product must stay. Two
  // sub-vectors split the 8 dimensions into 4 each, and 8 bits allow 256 codes for each, fewer
  // than the 300 training rows.
  auto training = partition_batch(0, 300, 1).column_by_name("vec");
  pq::PQBuildParams params;
  params.num_sub_vectors = 2;
  params.num_bits = 8;
  params.max_iters = 5;
  params.seed = 3;
  std::vector<Quantizer> out;
  out.emplace_back(flat::index::build_flat_quantizer(*training, DistanceType::L2).value());
  out.emplace_back(sq::build_sq_from_vectors(*training, DistanceType::L2, {}).value());
  out.emplace_back(pq::build_pq_from_data(*training, DistanceType::L2, params).value());
  return out;
}

TEST(StorageBuilders, CodesReplaceTheVectorColumn) {
  struct Case {
    QuantizationType type;
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {QuantizationType::Flat, {"_rowid", "label", "flat"}},
      {QuantizationType::Scalar, {"_rowid", "label", "__sq_code"}},
      {QuantizationType::Product, {"_rowid", "label", "__pq_code"}},
  };
  auto qs = quantizers();
  auto batch = partition_batch(100, 20, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.type));
    const Quantizer& q = qs[c.type == QuantizationType::Flat ? 0 : c.type == QuantizationType::Scalar ? 1 : 2];
    auto s = build_storage("vec", q, DistanceType::L2, batch);
    ASSERT_TRUE(s) << error_text(s);
    EXPECT_EQ((*s)->len(), 20u);
    EXPECT_EQ((*s)->row_ids().front(), 100u);
    auto stored = (*s)->to_batches();
    ASSERT_TRUE(stored) << error_text(stored);
    // Order matters in this comparison: the vector column goes, the others keep their order, and
    // the codes come last.
    EXPECT_EQ(names_of(*stored->front().schema()), c.columns);
    EXPECT_TRUE(stored->front().schema()->metadata().count("storage_metadata"));
    // The batch given stays as it was.
    EXPECT_EQ(names_of(*batch.schema()), (std::vector<std::string>{"_rowid", "vec", "label"}));

    auto missing = build_storage("nope", q, DistanceType::L2, batch);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), vexil_core::ErrorKind::Schema);
    EXPECT_EQ(missing.error().message(), "column nope not found");
  }
  // The flat storage keeps the vectors themselves.
  auto flat = build_flat_storage("vec", std::get<FlatQuantizer>(qs[0].value()), DistanceType::L2, batch);
  ASSERT_TRUE(flat);
  EXPECT_EQ(floats(*list_values(*col::as_fixed_size_list(*(*flat)->to_batches()->front().column_by_name("flat")))),
            floats(*list_values(*col::as_fixed_size_list(*batch.column_by_name("vec")))));
  // A vector column named like the codes still leaves the codes.
  auto renamed = batch_of({{"_rowid", batch.column_by_name("_rowid")}, {"__sq_code", batch.column_by_name("vec")}});
  // Input and codes share a name here, so dropping the input by name after the codes are added
  // would remove the codes too.
  auto sq_named = build_sq_storage("__sq_code", std::get<ScalarQuantizer>(qs[1].value()), DistanceType::L2, renamed);
  ASSERT_TRUE(sq_named) << error_text(sq_named);
  EXPECT_EQ((*sq_named)->len(), 20u);
}

TEST(StorageBuilders, RemapKeepsOrderAndCodes) {
  auto qs = quantizers();
  auto labelled = partition_batch(10, 5, 4);
  // The stored form of a partition: its row ids and its vectors.
  auto batch = batch_of({{"_rowid", labelled.column_by_name("_rowid")}, {"vec", labelled.column_by_name("vec")}});
  auto query = list_values(*f32_vectors(gaussian(kDim, 9), kDim));
  // Starts at 1: the Scalar and Product storages are remapped here, the Flat one at 0 is not.
  for (size_t k = 1; k < qs.size(); ++k) {
    SCOPED_TRACE(k);
    // Only the row ids and the codes are rewritten: a storage that also
    // carries another column is refused, and stays as it was.
    auto wide = build_storage("vec", qs[k], DistanceType::L2, labelled).value();
    auto refused = wide->remap({{11, 12}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::Arrow) << refused.error().display();
    EXPECT_EQ(wide->row_ids(), (std::vector<uint64_t>{10, 11, 12, 13, 14}));

    auto s = build_storage("vec", qs[k], DistanceType::L2, batch).value();
    auto before = s->distance_calculator(*query).value()->distance_all();

    auto same = s->remap({});
    ASSERT_TRUE(same) << error_text(same);
    EXPECT_EQ((*same)->row_ids(), s->row_ids());

    RowIdMapping gone;
    for (uint64_t id : s->row_ids()) gone[id] = std::nullopt;
    // Dropping every row is not an error; the result is a storage of length 0.
    auto none = s->remap(gone);
    ASSERT_TRUE(none) << error_text(none);
    EXPECT_EQ((*none)->len(), 0u);

    // 11 goes and 13 becomes 99 in place: the ids are not sorted again, so 99 stays before 14. The
    // distances left are the old ones at positions 0, 2, 3 and 4, with no tolerance, since
    // remapping must not change the codes.
    auto moved = s->remap({{11, std::nullopt}, {13, 99}});
    ASSERT_TRUE(moved) << error_text(moved);
    EXPECT_EQ((*moved)->row_ids(), (std::vector<uint64_t>{10, 12, 99, 14}));
    auto after = (*moved)->distance_calculator(*query).value()->distance_all();
    EXPECT_EQ(after, (std::vector<float>{before[0], before[2], before[3], before[4]}));
  }
}

// A temporary directory that lives as long as the object; write and open share one file name in
// it. The path depends only on the process id and the constructor clears it, so two instances
// alive at once in one process would delete each other's file.
struct StorageDir {
  fs::path dir;
  StorageDir() {
    dir = fs::temp_directory_path() / ("vexil_storage_file_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~StorageDir() { fs::remove_all(dir); }

  Result<ivf::IvfModel> write(std::vector<std::shared_ptr<const VectorStorageInterface>> partitions) {
    auto store = vexil_io::object_store::new_local_object_store();
    auto path = pv::objectstore::Path::from_absolute_path(dir / "auxiliary.idx").value();
    auto ow = wait(vexil_io::object_store::object_store_create(store, path));
    if (!ow) return pv::Err(std::move(ow).error());
    auto writer = vexil_file::v2::writer::FileWriter::file_writer_without_schema(std::move(ow).value(), {});
    // One all-zero centroid for each partition; no test here searches by centroid. This has to run
    // before partitions is moved from in the next statement, because it reads their number.
    auto centroids = f32_vectors(std::vector<float>(partitions.size() * kDim, 0), kDim);
    return wait(write_ivf_quantization_storage(*writer, centroids, std::move(partitions), DistanceType::L2));
  }

  Result<IvfQuantizationStorageRef> open() {
    // Opens the file through a new store, scheduler and reader, so nothing is handed over in
    // memory from write. A failed stage returns its error for the caller to print.
    auto shared = std::make_shared<const vexil_io::ObjectStore>(vexil_io::object_store::new_local_object_store());
    auto scheduler = vexil_io::scheduler::scan_scheduler_new(vexil_io::scheduler::scheduler_store(shared), 1 << 20);
    auto path = pv::objectstore::Path::from_absolute_path(dir / "auxiliary.idx").value();
    auto file = wait(vexil_io::scheduler::scan_scheduler_open_file(scheduler, path));
    if (!file) return pv::Err(std::move(file).error());
    auto reader = wait(vexil_file::v2::reader::FileReader::try_open(std::move(file).value(), std::nullopt,
                                                                    vexil_core::cache::metadata_cache_new(0)));
    if (!reader) return pv::Err(std::move(reader).error());
    return wait(open_ivf_quantization_storage(std::move(reader).value()));
  }
};

TEST(QuantizationStorageFile, PartitionsAndQuantizerComeBackAsBuilt) {
  auto qs = quantizers();
  auto query = list_values(*f32_vectors(gaussian(kDim, 21), kDim));
  // The empty partition sits in the middle, so a reader that skipped it would hand partition 2 the
  // wrong rows.
  const size_t sizes[] = {30, 0, 17};
  for (const auto& q : qs) {
    SCOPED_TRACE(int(q.type()));
    StorageDir dir;
    std::vector<std::shared_ptr<const VectorStorageInterface>> built;
    uint64_t next = 0;
    for (size_t p = 0; p < 3; ++p) {
      // next gives the partitions separate id ranges, 0..29, none, then 30..46, so rows loaded
      // from the wrong partition show up in the row id check.
      built.push_back(build_storage("vec", q, DistanceType::L2, partition_batch(next, sizes[p], 40 + p)).value());
      next += sizes[p];
    }
    auto model = dir.write(built);
    ASSERT_TRUE(model) << error_text(model);
    EXPECT_EQ(model->lengths, (std::vector<uint32_t>{30, 0, 17}));
    auto opened = dir.open();
    ASSERT_TRUE(opened) << error_text(opened);
    for (size_t p = 0; p < 3; ++p) {
      auto loaded = wait(load_quantization_partition(*opened, q.type(), p));
      ASSERT_TRUE(loaded) << error_text(loaded);
      EXPECT_EQ((*loaded)->row_ids(), built[p]->row_ids());
      if (sizes[p] == 0) continue;
      EXPECT_EQ((*loaded)->distance_calculator(*query).value()->distance_all(),
                built[p]->distance_calculator(*query).value()->distance_all());
    }
    auto back = ivf_storage_quantizer(**opened, q.type());
    ASSERT_TRUE(back) << error_text(back);
    if (auto* sq = std::get_if<ScalarQuantizer>(&q.value())) EXPECT_EQ(std::get<ScalarQuantizer>(back->value()), *sq);
    if (auto* f = std::get_if<FlatQuantizer>(&q.value())) EXPECT_EQ(std::get<FlatQuantizer>(back->value()), *f);
    if (auto* pq = std::get_if<ProductQuantizer>(&q.value())) {
      const auto& r = std::get<ProductQuantizer>(back->value());
      EXPECT_EQ(r.num_sub_vectors, pq->num_sub_vectors);
      EXPECT_EQ(r.num_bits, pq->num_bits);
      EXPECT_EQ(floats(*list_values(*r.codebook)), floats(*list_values(*pq->codebook)));
    }
    // The storage's own operations, for the quantizer's kind, give the same
    // partitions and quantizer.
    std::visit(
        [&](const auto& built_q) {
          using Q = std::decay_t<decltype(built_q)>;
          for (size_t p = 0; p < 3; ++p) {
            auto part = wait((*opened)->template load_partition<Q>(p));
            ASSERT_TRUE(part) << error_text(part);
            EXPECT_EQ((*part)->row_ids(), built[p]->row_ids());
            if (sizes[p] > 0)
              EXPECT_EQ((*part)->distance_calculator(*query).value()->distance_all(),
                        built[p]->distance_calculator(*query).value()->distance_all());
          }
          EXPECT_FALSE(wait((*opened)->template load_partition<Q>(3)));
          auto rebuilt = (*opened)->template quantizer<Q>();
          ASSERT_TRUE(rebuilt) << error_text(rebuilt);
          // The choice is made at compile time, since a quantizer type without == would not
          // compile in the first branch; such a type is compared by its fields.
          if constexpr (std::equality_comparable<Q>) {
            EXPECT_EQ(*rebuilt, built_q);
          } else {
            EXPECT_EQ(rebuilt->num_sub_vectors, built_q.num_sub_vectors);
            EXPECT_EQ(floats(*list_values(*rebuilt->codebook)), floats(*list_values(*built_q.codebook)));
          }
        },
        q.value());
    // Another kind cannot be read from this metadata.
    const QuantizationType other =
        q.type() == QuantizationType::Scalar ? QuantizationType::Product : QuantizationType::Scalar;
    EXPECT_FALSE(ivf_storage_quantizer(**opened, other));
  }
}

TEST(QuantizationStorageFile, RefusalsAndTheFirstMetadataEntry) {
  StorageDir dir;
  EXPECT_FALSE(dir.write({}));
  auto qs = quantizers();
  auto flat = build_storage("vec", qs[0], DistanceType::L2, partition_batch(0, 4, 5)).value();
  auto sq = build_storage("vec", qs[1], DistanceType::L2, partition_batch(4, 4, 6)).value();
  // One file holds one quantizer kind. Partitions are counted from 0, so the message names the
  // second one, which differs from the first.
  auto mixed = dir.write({flat, sq});
  ASSERT_FALSE(mixed);
  EXPECT_NE(mixed.error().display().find("partition 1 stores"), std::string::npos) << mixed.error().display();

  // Filled in by hand with metadata alone and no file behind it. The second entry is not JSON, so
  // success shows that it is not parsed.
  IvfQuantizationStorage s;
  s.metadata = {"{\"dim\":3}", "not json"};
  auto first = ivf_storage_flat_quantizer(s);
  ASSERT_TRUE(first) << error_text(first);
  EXPECT_EQ(first->dim, 3u);
  s.metadata.clear();
  EXPECT_FALSE(ivf_storage_quantizer(s, QuantizationType::Flat));
  // The text ends where the value of dim would start; the parser's own message must stay visible
  // in the displayed error.
  s.metadata = {"{\"dim\":"};
  auto cut = ivf_storage_flat_quantizer(s);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().display().find("EOF while parsing a value"), std::string::npos) << cut.error().display();
}

}  // namespace
}  // namespace vexil_index::vector::storage
