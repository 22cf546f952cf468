// The builder's part files: two per built partition in its private
// temporary directory, merged in partition order into the index files;
// partitions built one after another, and a remap's files the same
// whatever the number of partitions it loads at once; nothing left behind
// by a failed or cancelled build or remap.
#include <stdlib.h>

#include <cinttypes>
#include <cstdio>
#include <set>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "pv/runtime/sync.h"
#include "pv/runtime/task_set.h"
#include "pv/tracing/tracing.h"
#include "vector_index_fixture.h"
#include "vexil/index/vector/build.h"
#include "vexil/index/vector/builder/builder.h"
#include "vexil/index/vector/builder/partition_files.h"
#include "vexil/index/vector/ivf/v2/index.h"
#include "vexil_io/scheduler_store.h"

namespace vexil::index::vector::testing {
namespace {

using vexil::dataset::write::WriteMode;
namespace vp = ::vexil::index;
namespace vv = ::vexil_index::vector;
namespace fs = std::filesystem;

constexpr int32_t kDim = 4;
constexpr uint64_t kPartitions = 11;
// No row lies near this centroid.
constexpr uint64_t kEmptyPartition = 5;

// Row r sits near centroid r % 11 (10 x c in every coordinate), except
// that the rows of centroid 5 go to centroid 6.
std::vector<float> rows_around_centroids(size_t n) {
  std::vector<float> out;
  for (size_t r = 0; r < n; ++r) {
    size_t c = r % kPartitions;
    if (c == kEmptyPartition) c = kEmptyPartition + 1;
    for (int32_t j = 0; j < kDim; ++j) out.push_back(float(c * 10) + float((r * 7 + size_t(j)) % 5) * 0.1f);
  }
  return out;
}

std::shared_ptr<const col::FixedSizeListArray> grid_centroids() {
  std::vector<float> v;
  for (uint64_t c = 0; c < kPartitions; ++c)
    for (int32_t j = 0; j < kDim; ++j) v.push_back(float(c * 10));
  return f32_vectors_of(v, kDim);
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::shared_ptr<const vexil_file::v2::reader::FileReader> open_file(const fs::path& file) {
  auto store = std::make_shared<const vexil_io::ObjectStore>(vexil_io::object_store::new_local_object_store());
  auto scheduler = vexil_io::scheduler::scan_scheduler_new(store, 1 << 20);
  auto f = block_on(vexil_io::scheduler::scan_scheduler_open_file(
      scheduler, pv::objectstore::Path::from_absolute_path(file).value()));
  EXPECT_TRUE(f) << f.error().display();
  auto r = block_on(vexil_file::v2::reader::FileReader::try_open(std::move(f).value(), std::nullopt,
                                                                 vexil_core::cache::metadata_cache_new(0)));
  EXPECT_TRUE(r) << r.error().display();
  return std::move(r).value();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

constexpr std::string_view kReaderTarget = "scripted_shuffle_reader";

// A shuffle reader over fixed partitions whose reads can be made to fail
// or to wait until the read is cancelled. Each read is told as an event.
class ScriptedShuffleReader final : public v3s::ShuffleReader {
 public:
  struct Script {
    std::optional<uint64_t> failing;
    std::optional<uint64_t> waiting;
    pv::runtime::Notify reached;
    pv::runtime::Notify release;
  };
  ScriptedShuffleReader(std::vector<col::RecordBatch> partitions, std::shared_ptr<Script> script)
      : partitions_(std::move(partitions)), script_(std::move(script)) {}

  pv::runtime::Task<Result<std::optional<pv::query::SendableRecordBatchStream>>> read_partition(
      uint64_t p) const override {
    co_return co_await read(partitions_.at(p), script_, p);
  }
  Result<uint64_t> partition_size(uint64_t p) const override { return uint64_t(partitions_.at(p).num_rows()); }

 private:
  static pv::runtime::Task<Result<std::optional<pv::query::SendableRecordBatchStream>>> read(
      col::RecordBatch rows, std::shared_ptr<Script> script, uint64_t p) {
    pv::tracing::event(pv::tracing::Level::info, kReaderTarget, fmt::format("reading partition {}", p));
    if (script->failing == p) co_return pv::Err(vexil_core::Error::io(vexil_core::error::box_text("disk went away")));
    if (script->waiting == p) {
      script->reached.notify_one();
      co_await script->release.notified();
    }
    std::vector<col::RecordBatch> batches;
    batches.push_back(rows);
    pv::query::SendableRecordBatchStream s = pv::query::memory_stream(rows.schema(), std::move(batches));
    co_return std::optional<pv::query::SendableRecordBatchStream>(std::move(s));
  }

  std::vector<col::RecordBatch> partitions_;
  std::shared_ptr<Script> script_;
};

pv::runtime::Task<vexil_core::Status> run_build(std::unique_ptr<IvfIndexBuilder> builder) {
  co_return co_await builder->build();
}

pv::runtime::Task<void> wait_for(std::shared_ptr<ScriptedShuffleReader::Script> script) {
  co_await script->reached.notified();
}

class VectorIndexParts : public VectorDatasetTest {
 protected:
  void SetUp() override {
    VectorDatasetTest::SetUp();
    install_vector_index_builder();
    // Every temporary directory of these tests lies here.
    tmp_ = dir_ / "tmp";
    fs::create_directories(tmp_);
    const char* saved = ::getenv("TMPDIR");
    saved_tmpdir_ = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    values_ = rows_around_centroids(440);
  }
  void TearDown() override {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    VectorDatasetTest::TearDown();
  }

  vp::VectorIndexParams params_of(IndexPair pair) const {
    auto p = vp::vector::ivf_flat_params(kPartitions, DistanceType::L2);
    if (pair.sub_index == SubIndexKind::Hnsw) {
      IvfBuildParams ivf;
      ivf.num_partitions = kPartitions;
      HnswBuildParams hnsw;
      hnsw.m = 8;
      hnsw.ef_construction = 40;
      if (pair.quantizer == QuantizerKind::PQ) {
        auto pq = std::get<PQBuildParams>(
            vp::vector::ivf_pq_params(kPartitions, 8, 2, DistanceType::L2, 50).stages.back().stage);
        p = vp::vector::ivf_hnsw_pq_params(DistanceType::L2, ivf, hnsw, pq);
      } else {
        p = vp::vector::ivf_hnsw_sq_params(DistanceType::L2, ivf, hnsw, SQBuildParams{});
      }
    } else if (pair.quantizer == QuantizerKind::PQ) {
      p = vp::vector::ivf_pq_params(kPartitions, 8, 2, DistanceType::L2, 50);
      p.version = vp::IndexLayoutVersion::V3;
    }
    std::get<IvfBuildParams>(p.stages[0].stage).centroids = std::shared_ptr<const void>(grid_centroids());
    return p;
  }

  // A builder of `pair` over `ds` with the grid's model, the flat quantizer
  // and `rows` as the shuffled partitions.
  // With `without_dataset` the builder is given none: the index directory
  // is still `ds`'s.
  // `pair` is the flat one or (HNSW, SQ); `parallelism` bounds the
  // partitions a remap loads at once.
  std::unique_ptr<IvfIndexBuilder> scripted_builder(const vexil::dataset::Dataset& ds, const std::string& uuid,
                                                    std::shared_ptr<ScriptedShuffleReader::Script> script,
                                                    bool without_dataset = false, IndexPair pair = {},
                                                    size_t parallelism = 1) {
    std::vector<col::RecordBatch> parts;
    for (uint64_t p = 0; p < kPartitions; ++p) {
      std::vector<float> v;
      std::vector<uint64_t> ids;
      for (size_t r = 0; r < values_.size() / kDim; ++r) {
        size_t c = r % kPartitions;
        if (c == kEmptyPartition) c = kEmptyPartition + 1;
        if (c != p) continue;
        v.insert(v.end(), values_.begin() + r * kDim, values_.begin() + (r + 1) * kDim);
        ids.push_back(r);
      }
      parts.push_back(
          col::RecordBatch::try_new(
              col::Schema::make(
                  {col::Field::make("vec", col::DataType::fixed_size_list_of(col::DataType::float32(), kDim), true),
                   col::Field::make("_rowid", col::DataType::uint64(), true)}),
              {f32_vectors_of(v, kDim), col::UInt64Array::from_values(ids)})
              .value());
    }
    BuilderOptions options;
    options.parallelism = parallelism;
    options.seed = 4;
    std::optional<vexil::dataset::Dataset> given;
    if (!without_dataset) given = ds;
    const bool graph = pair.sub_index == SubIndexKind::Hnsw;
    HnswBuildParams hnsw;
    hnsw.m = 8;
    hnsw.ef_construction = 40;
    auto b = IvfIndexBuilder::make(
                 pair, given, "vec", vp::index_dir_for_uuid(ds, uuid).value(), DistanceType::L2, nullptr, std::nullopt,
                 quantizer_interface(graph ? QuantizerKind::SQ : QuantizerKind::Flat).value(), true,
                 graph ? sub_index_interface(SubIndexKind::Hnsw, hnsw, 4) : sub_index_interface(SubIndexKind::Flat),
                 true, options)
                 .value();
    b->ivf = vv::ivf::IvfModel{};
    b->ivf->centroids = grid_centroids();
    if (graph) {
      b->quantizer = Quantizer(vv::ScalarQuantizer{kDim, 8, vv::Range{0, 110}});
    } else {
      b->quantizer = Quantizer(vv::FlatQuantizer{kDim, LDistance::L2});
    }
    b->shuffle_reader = std::make_shared<ScriptedShuffleReader>(std::move(parts), std::move(script));
    return b;
  }

  fs::path index_path(const std::string& uuid) const { return dir_ / "ds.vexil" / "_indices" / uuid; }

  std::shared_ptr<const ivf::v2::IVFIndex> open_uuid(const vexil::dataset::Dataset& ds, const std::string& uuid) {
    auto r = block_on(ivf::v2::IVFIndex::open(ds.object_store(), vp::index_dir_for_uuid(ds, uuid).value(), uuid,
                                              vexil_core::cache::metadata_cache_new(0), col::DataType::float32()));
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : nullptr;
  }

  fs::path tmp_;
  std::optional<std::string> saved_tmpdir_;
  std::vector<float> values_;
};

TEST_F(VectorIndexParts, EachNonEmptyPartitionGetsItsTwoFilesAndTheMergeReadsThemInOrder) {
  auto ds = write(f32_rows(0, values_, kDim), WriteMode::Create);
  struct Case {
    std::string name;
    IndexPair pair;
  };
  const Case cases[] = {{"flat", {SubIndexKind::Flat, QuantizerKind::Flat}},
                        {"hnsw", {SubIndexKind::Hnsw, QuantizerKind::SQ}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = params_of(c.pair);
    const auto& st = p.stages;
    const IvfBuildParams ivf_params = std::get<IvfBuildParams>(st[0].stage);
    std::optional<SQBuildParams> sq;
    std::optional<HnswBuildParams> hnsw;
    if (c.pair.sub_index == SubIndexKind::Hnsw) {
      hnsw = std::get<HnswBuildParams>(st[1].stage);
      sq = std::get<SQBuildParams>(st.back().stage);
    }
    auto shuffle_dir = TempDir::create().value();
    auto shuffler = v3s::new_ivf_shuffler(shuffle_dir->object_path().value(), kPartitions);
    BuilderOptions options;
    options.seed = 5;
    const std::string uuid = "55555555-5555-4555-8555-55555555555" + std::to_string(int(c.pair.sub_index));
    auto b = IvfIndexBuilder::make(c.pair, ds, "vec", vp::index_dir_for_uuid(ds, uuid).value(), DistanceType::L2,
                                   std::move(shuffler), ivf_params,
                                   quantizer_interface(c.pair.quantizer, std::nullopt, sq, 5).value(), true,
                                   sub_index_interface(c.pair.sub_index, hnsw, 5), true, options);
    ASSERT_TRUE(b) << b.error().display();
    // The guards of the merge keep the sizes in place.
    (*b)->partition_sizes.assign(2, {1, 0});
    auto no_ivf = block_on((*b)->merge_partitions());
    ASSERT_FALSE(no_ivf);
    EXPECT_NE(no_ivf.error().display().find("IVF not set before merge partitions"), std::string::npos);
    (*b)->ivf = vv::ivf::IvfModel{};
    (*b)->ivf->centroids = grid_centroids();
    auto no_quantizer = block_on((*b)->merge_partitions());
    ASSERT_FALSE(no_quantizer);
    EXPECT_NE(no_quantizer.error().display().find("quantizer not set before merge partitions"), std::string::npos);
    EXPECT_EQ((*b)->partition_sizes.size(), 2u);
    (*b)->ivf.reset();
    (*b)->partition_sizes.clear();

    pv::tracing::ScopedCapture capture(pv::tracing::Level::info);
    auto built = block_on((*b)->build());
    ASSERT_TRUE(built) << built.error().display();
    // The merge counts partitions from 0 out of the model's 11.
    std::vector<std::string> merge_lines;
    for (const auto& e : capture->find(kBuilderTarget, pv::tracing::Level::info))
      if (e.message.rfind("merg", 0) == 0) merge_lines.push_back(e.message);
    ASSERT_EQ(merge_lines.size(), 2 * kPartitions);
    EXPECT_EQ(merge_lines.front(), "merging partition 0/11");
    EXPECT_EQ(merge_lines.back(), "merged partition 10/11");
    // The merge took the sizes; the part files stay until the builder goes.
    EXPECT_TRUE((*b)->partition_sizes.empty());
    const fs::path temp = (*b)->temp_dir();
    EXPECT_EQ(temp.parent_path(), fs::canonical(tmp_));
    std::vector<std::string> expected;
    for (uint64_t i = 0; i < kPartitions; ++i) {
      if (i == kEmptyPartition) continue;
      expected.push_back(index_part_name(i));
      expected.push_back(storage_part_name(i));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(temp), expected);
    EXPECT_TRUE(fs::exists(temp / "storage_part10"));
    EXPECT_TRUE(fs::exists(temp / "index_part0"));

    auto local = std::make_shared<const vexil_io::ObjectStore>(vexil_io::object_store::new_local_object_store());
    auto scheduler = vexil_io::scheduler::scan_scheduler_new(local, 1 << 20);
    auto index = open_uuid(ds, uuid);
    ASSERT_TRUE(index);
    for (uint64_t i = 0; i < kPartitions; ++i) {
      SCOPED_TRACE(i);
      const uint64_t stored = index->partition_size(i).value();
      if (i == kEmptyPartition) {
        EXPECT_EQ(stored, 0u);
        EXPECT_EQ(index->sub_index_metadata(i), "");
        continue;
      }
      EXPECT_EQ(stored, i == kEmptyPartition + 1 ? 80u : 40u);
      auto storage = block_on(read_partition_file(
          scheduler, pv::objectstore::Path::from_absolute_path(temp / storage_part_name(i)).value()));
      ASSERT_TRUE(storage) << storage.error().display();
      EXPECT_EQ(uint64_t(storage->batch.num_rows()), stored);
      auto from_index = block_on(index->storage_rows(i));
      ASSERT_TRUE(from_index);
      EXPECT_EQ(
          std::dynamic_pointer_cast<const col::UInt64Array>(from_index->column_by_name("_rowid"))->values()[0],
          std::dynamic_pointer_cast<const col::UInt64Array>(storage->batch.column_by_name("_rowid"))->values()[0]);
      auto sub = open_file(temp / index_part_name(i));
      if (c.pair.sub_index == SubIndexKind::Flat) {
        // Written, without columns or rows, and never read.
        EXPECT_EQ(sub->num_rows(), 0u);
        EXPECT_TRUE(sub->metadata()->file_schema->fields.empty());
        EXPECT_TRUE(sub->metadata()->file_schema->metadata.empty());
      } else {
        // One row per node and level, as index.idx holds them.
        EXPECT_GE(sub->num_rows(), stored);
        EXPECT_EQ(sub->num_rows(), index->ivf_model().lengths[i]);
        EXPECT_EQ(sub->metadata()->file_schema->metadata.at("vexil:hnsw"), index->sub_index_metadata(i));
        EXPECT_FALSE(index->sub_index_metadata(i).empty());
      }
    }
    EXPECT_EQ(names_in(index_path(uuid)), (std::vector<std::string>{"auxiliary.idx", "index.idx"}));
    // A second merge finds nothing left to merge.
    auto again = block_on((*b)->merge_partitions());
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().display().find("no partition to merge"), std::string::npos);
    b.value().reset();
    EXPECT_FALSE(fs::exists(temp));
  }
}

// The merge records what it reads of each announced storage part: a part
// announced as empty is never opened, and the lengths are the rows read,
// not the rows announced. A part announced with rows that reads as no batch
// at all is refused by name, and neither index file is finished.
TEST_F(VectorIndexParts, TheMergeRecordsTheRowsItReadsOfEachAnnouncedPart) {
  auto ds = write(f32_rows(0, values_, kDim), WriteMode::Create);
  auto rows_of = [](uint64_t first, size_t n) {
    std::vector<float> v(n * kDim, 1.5f);
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(first + i);
    return col::RecordBatch::try_new(
               col::Schema::make(
                   {col::Field::make("_rowid", col::DataType::uint64(), true),
                    col::Field::make("flat", col::DataType::fixed_size_list_of(col::DataType::float32(), kDim), true)}),
               {col::UInt64Array::from_values(ids), f32_vectors_of(v, kDim)})
        .value();
  };
  struct Case {
    std::string name;
    // Rows of each storage part written (none: no file), and the rows
    // announced for it.
    std::vector<std::optional<size_t>> written;
    std::vector<uint64_t> announced;
    std::vector<uint64_t> offsets;
    std::vector<uint32_t> lengths;
  };
  const Case cases[] = {
      {"3, none, 5 announced as 3, 0, 7", {3, std::nullopt, 5}, {3, 0, 7}, {0, 3, 3}, {3, 0, 5}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = fmt::format("66666666-6666-4666-8666-66666666666{}", n++);
    auto b = scripted_builder(ds, uuid, std::make_shared<ScriptedShuffleReader::Script>());
    const auto temp = pv::objectstore::Path::from_absolute_path(b->temp_dir()).value();
    const auto local = vexil_io::object_store::new_local_object_store();
    for (size_t p = 0; p < c.written.size(); ++p) {
      if (!c.written[p]) continue;
      std::vector<col::RecordBatch> batches{rows_of(100 * p, *c.written[p])};
      ASSERT_TRUE(block_on(write_storage_part(local, temp, p, std::move(batches))));
    }
    // The model's other partitions are announced empty.
    b->partition_sizes.assign(kPartitions, {0, 0});
    for (size_t p = 0; p < c.announced.size(); ++p) b->partition_sizes[p].first = c.announced[p];
    auto offsets = c.offsets;
    auto lengths = c.lengths;
    offsets.resize(kPartitions, offsets.back() + lengths.back());
    lengths.resize(kPartitions, 0);
    auto merged = block_on(b->merge_partitions());
    ASSERT_TRUE(merged) << merged.error().display();
    auto index = open_uuid(ds, uuid);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->storage().ivf.offsets, offsets);
    EXPECT_EQ(index->storage().ivf.lengths, lengths);
    auto aux = open_file(index_path(uuid) / "auxiliary.idx");
    uint64_t total = 0;
    for (uint32_t l : c.lengths) total += l;
    EXPECT_EQ(aux->num_rows(), total);
    ASSERT_EQ(aux->metadata()->file_schema->fields.size(), 2u);
    EXPECT_EQ(aux->metadata()->file_schema->fields[1].name, "flat");
  }

  const std::string uuid = "66666666-6666-4666-8666-666666666669";
  auto b = scripted_builder(ds, uuid, std::make_shared<ScriptedShuffleReader::Script>());
  std::vector<col::RecordBatch> none{rows_of(0, 0)};
  ASSERT_TRUE(block_on(write_storage_part(vexil_io::object_store::new_local_object_store(),
                                          pv::objectstore::Path::from_absolute_path(b->temp_dir()).value(), 0,
                                          std::move(none))));
  b->partition_sizes.assign(kPartitions, {0, 0});
  b->partition_sizes[0].first = 4;
  auto refused = block_on(b->merge_partitions());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("storage_part0 yields no batch"), std::string::npos)
      << refused.error().display();
  EXPECT_TRUE(names_in(index_path(uuid)).empty());
}

// A storage part holds the partition's rows with the vector column coded
// last under its kind's name, and the quantizer's record alone: the table's
// schema metadata does not come through the shuffle, whose files' batches
// carry none. "auxiliary.idx" takes the parts' columns and none of their
// metadata: exactly its own three keys, for every sub-index and quantizer
// pair.
TEST_F(VectorIndexParts, StoragePartsAndTheStorageFileCarryOnlyTheirOwnMetadata) {
  col::Metadata table_md{{"owner", "atelier"}};
  // Binary rows around the same eleven centres, one byte per dimension.
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> byte_centres;
  for (size_t r = 0; r < values_.size() / kDim; ++r)
    for (int32_t j = 0; j < kDim; ++j) bytes.push_back(uint8_t((r % kPartitions) * 20 + (r * 7 + size_t(j)) % 3));
  for (uint64_t c = 0; c < kPartitions; ++c)
    for (int32_t j = 0; j < kDim; ++j) byte_centres.push_back(uint8_t(c * 20));
  struct Case {
    std::string name;
    IndexPair pair;
    std::string code_column;
  };
  const Case cases[] = {
      {"flat", {SubIndexKind::Flat, QuantizerKind::Flat}, "flat"},
      {"flat bin", {SubIndexKind::Flat, QuantizerKind::FlatBin}, "flat"},
      {"pq", {SubIndexKind::Flat, QuantizerKind::PQ}, "__pq_code"},
      {"hnsw sq", {SubIndexKind::Hnsw, QuantizerKind::SQ}, "__sq_code"},
      {"hnsw pq", {SubIndexKind::Hnsw, QuantizerKind::PQ}, "__pq_code"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool binary = c.pair.quantizer == QuantizerKind::FlatBin;
    auto rows = binary ? u8_rows(0, bytes, kDim) : f32_rows(0, values_, kDim);
    auto ds = write(rows.with_schema_metadata(table_md), n == 0 ? WriteMode::Create : WriteMode::Overwrite);
    auto p = params_of(c.pair);
    if (binary) {
      p = vp::vector::ivf_flat_params(kPartitions, DistanceType::Hamming);
      std::get<IvfBuildParams>(p.stages[0].stage).centroids = std::shared_ptr<const void>(
          vexil_arrow::fixed_size_list_from_values(col::UInt8Array::from_values(byte_centres), kDim).value());
    }
    const auto& st = p.stages;
    std::optional<PQBuildParams> pq;
    std::optional<SQBuildParams> sq;
    std::optional<HnswBuildParams> hnsw;
    if (c.pair.quantizer == QuantizerKind::PQ) pq = std::get<PQBuildParams>(st.back().stage);
    if (c.pair.quantizer == QuantizerKind::SQ) sq = std::get<SQBuildParams>(st.back().stage);
    if (c.pair.sub_index == SubIndexKind::Hnsw) hnsw = std::get<HnswBuildParams>(st[1].stage);
    auto shuffle_dir = TempDir::create().value();
    BuilderOptions options;
    options.seed = 7;
    const std::string uuid = "77777777-5555-4555-8555-55555555555" + std::to_string(n++);
    auto b = IvfIndexBuilder::make(c.pair, ds, "vec", vp::index_dir_for_uuid(ds, uuid).value(), p.metric_type,
                                   v3s::new_ivf_shuffler(shuffle_dir->object_path().value(), kPartitions),
                                   std::get<IvfBuildParams>(st[0].stage),
                                   quantizer_interface(c.pair.quantizer, pq, sq, 7).value(), true,
                                   sub_index_interface(c.pair.sub_index, hnsw, 7), true, options);
    ASSERT_TRUE(b) << b.error().display();
    auto built = block_on((*b)->build());
    ASSERT_TRUE(built) << built.error().display();

    // Both files: the row ids, then the codes; their metadata keys.
    auto layout_of = [&](const fs::path& file) {
      auto reader = open_file(file);
      const auto& schema = *reader->metadata()->file_schema;
      std::vector<std::string> columns;
      for (const auto& f : schema.fields) columns.push_back(f.name);
      EXPECT_EQ(columns, (std::vector<std::string>{"_rowid", c.code_column})) << file;
      return schema.metadata;
    };
    auto part = layout_of((*b)->temp_dir() / storage_part_name(0));
    std::set<std::string> keys;
    for (const auto& [k, v] : part) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"storage_metadata"}));
    // The record as the quantizer gives it, not the storage file's list.
    EXPECT_EQ(part["storage_metadata"].front(), '{');

    auto aux = layout_of(index_path(uuid) / "auxiliary.idx");
    std::set<std::string> aux_keys;
    for (const auto& [k, v] : aux) aux_keys.insert(k);
    EXPECT_EQ(aux_keys, (std::set<std::string>{"distance_type", "storage_metadata", "vexil:ivf"}));
    EXPECT_EQ(aux["storage_metadata"].front(), '[');
  }
}

// The quantizer step opens with its first line whatever it then meets: a
// builder given its model but a column the table lacks logs that line,
// then asks for its (empty) sample, whose projection refuses the column
// with its own error.
TEST_F(VectorIndexParts, TheQuantizerStepLogsItsFirstLineBeforeTheColumnIsLookedUp) {
  auto ds = write(f32_rows(0, values_, kDim), WriteMode::Create);
  auto b = IvfIndexBuilder::make(
      {}, ds, "missing", vp::index_dir_for_uuid(ds, "88888888-5555-4555-8555-555555555555").value(), DistanceType::L2,
      nullptr, std::nullopt, quantizer_interface(QuantizerKind::Flat).value(), true,
      sub_index_interface(SubIndexKind::Flat), true, {});
  ASSERT_TRUE(b) << b.error().display();
  (*b)->ivf = vv::ivf::IvfModel{};
  (*b)->ivf->centroids = grid_centroids();
  pv::tracing::ScopedCapture capture(pv::tracing::Level::info);
  auto built = block_on((*b)->build());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), vexil_core::ErrorKind::Schema) << built.error().display();
  const auto lines = capture->find(kBuilderTarget, pv::tracing::Level::info);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().message, "loading training data for quantizer. sample size: 0");
  // The sample's error ends the step before its second line.
  for (const auto& l : lines) EXPECT_EQ(l.message.find("Finished loading training data"), std::string::npos);
  EXPECT_FALSE((*b)->quantizer);
}

// Partitions are built one after another, whatever the number of
// partitions a remap may load at once: each is read after its first line
// and built before the next is read, its storage file written before its
// graph is built, and its graph's file last.
TEST_F(VectorIndexParts, PartitionsAreBuiltOneAfterAnotherStorageFirst) {
  auto ds = write(f32_rows(0, values_, kDim), WriteMode::Create);
  auto b = scripted_builder(ds, "66666666-6666-4666-8666-666666666666",
                            std::make_shared<ScriptedShuffleReader::Script>(), false,
                            IndexPair{SubIndexKind::Hnsw, QuantizerKind::SQ}, 8);
  pv::tracing::ScopedCapture capture(pv::tracing::Level::debug);
  auto built = block_on(b->build_partitions());
  ASSERT_TRUE(built) << built.error().display();
  // Each step told in order: "b p" building, "r p" read, "w" a file batch
  // written, "g n" a graph of n nodes, "d p" built.
  std::vector<std::string> steps;
  for (const auto& e : capture->events()) {
    uint64_t p = 0;
    if (e.target == kBuilderTarget && std::sscanf(e.message.c_str(), "building partition %" SCNu64, &p) == 1)
      steps.push_back(fmt::format("b {}", p));
    else if (e.target == kBuilderTarget && std::sscanf(e.message.c_str(), "partition %" SCNu64 " built", &p) == 1)
      steps.push_back(fmt::format("d {}", p));
    else if (e.target == kReaderTarget && std::sscanf(e.message.c_str(), "reading partition %" SCNu64, &p) == 1)
      steps.push_back(fmt::format("r {}", p));
    else if (e.target == "vexil_file::v2::writer" && e.message.starts_with("write_batch called"))
      steps.push_back("w");
    else if (std::sscanf(e.message.c_str(), "Building HNSW graph: num=%" SCNu64, &p) == 1)
      steps.push_back(fmt::format("g {}", p));
  }
  std::vector<std::string> expected;
  for (size_t i = 0; i < kPartitions; ++i) {
    ASSERT_LT(expected.size(), steps.size());
    uint64_t p = 0;
    ASSERT_EQ(std::sscanf(steps[expected.size()].c_str(), "b %" SCNu64, &p), 1) << steps[expected.size()];
    expected.push_back(fmt::format("b {}", p));
    if (p == kEmptyPartition) continue;
    const uint64_t rows = p == kEmptyPartition + 1 ? 80 : 40;
    for (std::string step : {fmt::format("r {}", p), std::string("w"), fmt::format("g {}", rows), std::string("w"),
                             fmt::format("d {}", p)})
      expected.push_back(std::move(step));
  }
  EXPECT_EQ(steps, expected);
  for (uint64_t p = 0; p < kPartitions; ++p) {
    const uint64_t rows = p == kEmptyPartition ? 0 : p == kEmptyPartition + 1 ? 80 : 40;
    EXPECT_EQ(b->partition_sizes[p].first, rows) << p;
    EXPECT_GE(b->partition_sizes[p].second, rows) << p;
  }
}

// Partitions are built largest first (partition 6 holds the rows of 5 as
// well, 5 none); the lines count positions in that order, and a partition
// without rows has only its first line.
TEST_F(VectorIndexParts, PartitionsBuildLargestFirstAndTheirLinesFollow) {
  auto ds = write(f32_rows(0, values_, kDim), WriteMode::Create);
  auto b =
      scripted_builder(ds, "77777777-7777-4777-8777-777777777777", std::make_shared<ScriptedShuffleReader::Script>());
  pv::tracing::ScopedCapture capture(pv::tracing::Level::info);
  auto built = block_on(b->build_partitions());
  ASSERT_TRUE(built) << built.error().display();
  std::vector<std::string> lines;
  for (const auto& e : capture->find(kBuilderTarget, pv::tracing::Level::info))
    if (e.message.find("partition") != std::string::npos && e.message.find("progress") != std::string::npos)
      lines.push_back(e.message);
  ASSERT_EQ(lines.size(), 2 * kPartitions - 1);
  // Partitions of equal size may come in any order between the first and
  // the last.
  std::set<uint64_t> middle;
  size_t at = 0;
  for (uint64_t i = 0; i < kPartitions; ++i) {
    uint64_t p = 0;
    ASSERT_EQ(std::sscanf(lines[at].c_str(), "building partition %" SCNu64, &p), 1) << lines[at];
    EXPECT_EQ(lines[at], fmt::format("building partition {}, progress {}/{}", p, i + 1, kPartitions));
    if (i == 0) EXPECT_EQ(p, kEmptyPartition + 1);
    if (i + 1 == kPartitions) {
      EXPECT_EQ(p, kEmptyPartition);
      EXPECT_EQ(at + 1, lines.size());
      break;
    }
    if (i > 0) middle.insert(p);
    ASSERT_LT(at + 1, lines.size());
    EXPECT_EQ(lines[at + 1], fmt::format("partition {} built, progress {}/{}", p, i + 1, kPartitions));
    at += 2;
  }
  EXPECT_EQ(middle, (std::set<uint64_t>{0, 1, 2, 3, 4, 7, 8, 9, 10}));
  // The sizes are kept by partition id.
  ASSERT_EQ(b->partition_sizes.size(), kPartitions);
  for (uint64_t p = 0; p < kPartitions; ++p) {
    const uint64_t rows = p == kEmptyPartition ? 0 : p == kEmptyPartition + 1 ? 80 : 40;
    EXPECT_EQ(b->partition_sizes[p], (PartitionSize{rows, 0})) << p;
  }
}

// A builder given its model, quantizer and shuffled rows needs no dataset
// to build and merge the index.
TEST_F(VectorIndexParts, ABuilderWithoutADatasetBuildsAndMerges) {
  auto ds = write(f32_rows(0, values_, kDim), WriteMode::Create);
  const std::string uuid = "77777777-7777-4777-8777-777777777770";
  auto b = scripted_builder(ds, uuid, std::make_shared<ScriptedShuffleReader::Script>(), true);
  auto built = block_on(b->build_partitions());
  ASSERT_TRUE(built) << built.error().display();
  auto merged = block_on(b->merge_partitions());
  ASSERT_TRUE(merged) << merged.error().display();
  auto index = open_uuid(ds, uuid);
  ASSERT_NE(index, nullptr);
  ASSERT_EQ(index->num_partitions(), kPartitions);
  for (uint64_t p = 0; p < kPartitions; ++p) {
    auto rows = index->partition_size(p);
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_EQ(*rows, p == kEmptyPartition ? 0u : p == kEmptyPartition + 1 ? 80u : 40u) << p;
  }
  auto ids = block_on(index->row_ids());
  ASSERT_TRUE(ids) << ids.error().display();
  EXPECT_EQ(ids->size(), values_.size() / kDim);
}

TEST_F(VectorIndexParts, FailedOrCancelledBuildsLeaveNoFileBehind) {
  auto ds = write(f32_rows(0, values_, kDim), WriteMode::Create);
  // A partition that cannot be read, after earlier partitions were written.
  {
    auto script = std::make_shared<ScriptedShuffleReader::Script>();
    script->failing = 7;
    const std::string uuid = "77777777-7777-4777-8777-777777777771";
    auto b = scripted_builder(ds, uuid, script);
    const fs::path temp = b->temp_dir();
    auto r = block_on(b->build());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("disk went away"), std::string::npos);
    EXPECT_TRUE(fs::exists(temp / "storage_part6"));
    b.reset();
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(names_in(index_path(uuid)).empty());
  }
  // A part file gone before the merge: the merge fails and the index
  // directory holds nothing.
  {
    auto script = std::make_shared<ScriptedShuffleReader::Script>();
    const std::string uuid = "77777777-7777-4777-8777-777777777772";
    auto b = scripted_builder(ds, uuid, script);
    ASSERT_TRUE(block_on(b->build_partitions()));
    fs::remove(b->temp_dir() / "storage_part3");
    auto r = block_on(b->merge_partitions());
    ASSERT_FALSE(r);
    EXPECT_TRUE(names_in(index_path(uuid)).empty());
  }
  // A build cancelled while a partition is read.
  {
    auto script = std::make_shared<ScriptedShuffleReader::Script>();
    script->waiting = 4;
    const std::string uuid = "77777777-7777-4777-8777-777777777773";
    auto b = scripted_builder(ds, uuid, script);
    const fs::path temp = b->temp_dir();
    auto handle = pv::runtime::spawn_joinable(pv::runtime::io_executor(), run_build(std::move(b)));
    block_on(wait_for(script));
    // Partitions before the waiting one are on disk.
    EXPECT_TRUE(fs::exists(temp / "storage_part3"));
    handle.abort();
    auto joined = block_on(handle.join());
    ASSERT_FALSE(joined);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(names_in(index_path(uuid)).empty());
  }
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(VectorIndexParts, RemapLoadsAWindowAndWritesEveryPartition) {
  auto ds = write(f32_rows(0, values_, kDim), WriteMode::Create);
  const std::string uuid = "88888888-8888-4888-8888-888888888880";
  BuilderOptions build_options;
  build_options.seed = 3;
  ASSERT_TRUE(block_on(build_vector_index(ds, "vec", "v", uuid, params_of(IndexPair{}), build_options)));
  auto index = open_uuid(ds, uuid);
  ASSERT_TRUE(index);
  // Every row of partition 2 leaves; row 0 moves; the rest stay.
  vv::storage::RowIdMapping mapping;
  auto part2 = block_on(index->load_partition(2, false));
  ASSERT_TRUE(part2);
  for (uint64_t id : (*part2)->storage->row_ids()) mapping[id] = std::nullopt;
  mapping[0] = 1000000;
  mapping[999999] = 5;  // not in the index: no effect

  std::vector<std::string> outputs;
  for (size_t window : {size_t(1), size_t(8)}) {
    SCOPED_TRACE(window);
    BuilderOptions options;
    options.parallelism = window;
    outputs.push_back(fmt::format("88888888-8888-4888-8888-{:012}", window));
    auto b = IvfIndexBuilder::for_remapping(*ds.object_store(), "vec",
                                            vp::index_dir_for_uuid(ds, outputs.back()).value(), index, options);
    ASSERT_TRUE(b) << b.error().display();
    auto r = block_on((*b)->remap_partitions(mapping));
    ASSERT_TRUE(r) << r.error().display();
    // Both files of every partition, the emptied one and the one that
    // never had rows included.
    EXPECT_EQ(names_in((*b)->temp_dir()).size(), 2 * kPartitions);
  }
  EXPECT_EQ(index->cached_partitions(), 0u);
  for (const char* file : {"auxiliary.idx", "index.idx"})
    EXPECT_TRUE(bytes_of(index_path(outputs[0]) / file) == bytes_of(index_path(outputs[1]) / file)) << file;

  auto remapped = open_uuid(ds, outputs[0]);
  ASSERT_TRUE(remapped);
  for (uint64_t p = 0; p < kPartitions; ++p) {
    SCOPED_TRACE(p);
    const uint64_t before = index->partition_size(p).value();
    EXPECT_EQ(remapped->partition_size(p).value(), p == 2 ? 0u : before);
  }
  auto ids = block_on(remapped->row_ids());
  ASSERT_TRUE(ids);
  std::set<uint64_t> got(ids->begin(), ids->end());
  EXPECT_EQ(got.size(), values_.size() / kDim - 40);
  EXPECT_TRUE(got.count(1000000));
  EXPECT_FALSE(got.count(0));
  EXPECT_EQ(got.size(), ids->size());
  EXPECT_FALSE(got.count(2));

  // A storage file that can no longer be read: the remap fails before any
  // part file is written and leaves the new directory absent.
  const fs::path aux = index_path(uuid) / "auxiliary.idx";
  fs::resize_file(aux, 64);
  const std::string failing = "88888888-8888-4888-8888-999999999999";
  {
    auto b = IvfIndexBuilder::for_remapping(*ds.object_store(), "vec", vp::index_dir_for_uuid(ds, failing).value(),
                                            index, BuilderOptions{});
    ASSERT_TRUE(b);
    auto r = block_on((*b)->remap_partitions(mapping));
    ASSERT_FALSE(r);
    EXPECT_TRUE(names_in((*b)->temp_dir()).empty());
  }
  EXPECT_FALSE(fs::exists(index_path(failing)));
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// A graph index is refused by the index itself before any partition is
// read; a builder asked directly to remap it reaches the first partition's
// graph, which refuses, and nothing is written.
TEST_F(VectorIndexParts, AGraphIndexRefusesToBeRemapped) {
  auto ds = write(f32_rows(0, values_, kDim), WriteMode::Create);
  const std::string uuid = "88888888-8888-4888-8888-888888888881";
  BuilderOptions build_options;
  build_options.seed = 3;
  ASSERT_TRUE(block_on(build_vector_index(ds, "vec", "v", uuid,
                                          params_of(IndexPair{SubIndexKind::Hnsw, QuantizerKind::SQ}), build_options)));
  auto index = open_uuid(ds, uuid);
  ASSERT_TRUE(index);
  vv::storage::RowIdMapping mapping;
  mapping[0] = 1000000;

  const std::string target = "88888888-8888-4888-8888-888888888882";
  auto refused = block_on(index->remap_to(*ds.object_store(), mapping, vp::index_dir_for_uuid(ds, target).value()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Remapping is not supported for index type IVF_HNSW_SQ");

  auto b = IvfIndexBuilder::for_remapping(*ds.object_store(), "vec", vp::index_dir_for_uuid(ds, target).value(), index,
                                          BuilderOptions{});
  ASSERT_TRUE(b) << b.error().display();
  auto r = block_on((*b)->remap_partitions(mapping));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::NotSupported);
  EXPECT_EQ(r.error().display().rfind("Not supported: not implemented: HNSW remap is not supported yet, ", 0), 0u)
      << r.error().display();
  EXPECT_TRUE(names_in((*b)->temp_dir()).empty());
  EXPECT_EQ(index->cached_partitions(), 0u);
  b->reset();
  EXPECT_FALSE(fs::exists(index_path(target)));
}

// Rows whose vectors are all unusable (NaN) leave the transform with
// nothing to shuffle: the build goes on with empty partitions and is
// refused for want of a stored row, nothing left behind.
TEST_F(VectorIndexParts, RowsTheFiltersAllLeaveOutGiveNothingToShuffle) {
  auto ds = write(f32_rows(0, std::vector<float>(20 * kDim, std::nanf("")), kDim), WriteMode::Create);
  auto p = vp::vector::ivf_flat_params(kPartitions, DistanceType::L2);
  std::get<IvfBuildParams>(p.stages[0].stage).centroids = std::shared_ptr<const void>(grid_centroids());
  pv::tracing::ScopedCapture capture(pv::tracing::Level::info);
  const std::string uuid = "00000000-0000-4000-8000-0000000000dd";
  auto built = block_on(build_vector_index(ds, "vec", "idx", uuid, p, BuilderOptions{}));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), vexil_core::ErrorKind::Index);
  EXPECT_EQ(built.error().message(), "no partition of the index holds a stored row");
  size_t nothing = 0;
  for (const auto& e : capture->find(kBuilderTarget, pv::tracing::Level::info))
    if (e.message == "no data to shuffle") ++nothing;
  EXPECT_EQ(nothing, 1u);
  EXPECT_TRUE(names_in(tmp_).empty());
}

TEST(VectorIndexPartitionRows, AColumnMissingFromThePartitionsRowsIsASchemaError) {
  auto vectors = f32_vectors_of({1, 2, 3, 4}, 2);
  auto ids = col::UInt64Array::from_values({7, 8});
  auto batch_of = [](std::vector<std::pair<std::string, col::ArrayRef>> columns) {
    col::Fields fields;
    std::vector<col::ArrayRef> arrays;
    for (auto& [name, array] : columns) {
      fields.push_back(col::Field::make(name, array->type(), true));
      arrays.push_back(array);
    }
    return col::RecordBatch::try_new(col::Schema::make(std::move(fields), {}), arrays).value();
  };
  struct Case {
    std::string name;
    col::RecordBatch batch;
    std::string message;
  };
  const Case cases[] = {
      {"no vectors", batch_of({{"_rowid", ids}}), "column vec not found"},
      {"no row ids", batch_of({{"vec", vectors}}), "column _rowid not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = project_vector_rows(c.batch, "vec");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Schema);
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto kept = project_vector_rows(batch_of({{"other", ids}, {"vec", vectors}, {"_rowid", ids}}), "vec");
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept->num_columns(), 2u);
  EXPECT_EQ(kept->schema()->field(0).name(), "vec");
}

}  // namespace
}  // namespace vexil::index::vector::testing
