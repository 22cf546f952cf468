/*
 * Exercises loading one partition's HNSW graph into an index value and searching it, on 60 small
 * vectors whose right answers follow from their positions. A fixture writes an auxiliary file of
 * codes and row ids and an index file of graph rows, and remembers where each partition's graph
 * rows begin. Opening gives an index with no graph in it; loading reads a row range and returns a
 * new index value, and a search succeeds only on such a loaded value. Further tests cover search
 * widths, span nesting, refusals and statistics.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "../../../testing/span_recorder/span_recorder.h"
#include "graph_support.h"
#include "pv/tracing/tracing.h"
#include "pv/json/writer.h"
#include "vexil_index/vector/hnsw/index.h"

namespace vexil_index::vector::hnsw::index {
namespace {

using namespace vector::testing;
using builder::build_hnsw_graph;
using builder::hnsw_graph_to_batch;

constexpr size_t kDim = 4;

// Two partitions of 20 and 40 scalar-quantized vectors whose codes equal
// their (integer) values, with their graphs stored one after the other.
struct Files {
  // storage.reader shares the aux reader. The two index readers serve the same graph rows and
  // differ in whether their schema carries the list of partition metadata.
  std::shared_ptr<const storage_file::QuantizedStorageReader> aux, index, index_without_metadata;
  IvfQuantizationStorageV1 storage;
  std::vector<HnswMetadata> graphs;
  std::vector<uint64_t> graph_offsets;  // first graph row of each partition, then the end
  Points points;
};

// Vector i gets row id 100 + i, so partition 0 owns ids 100 to 119 and partition 1 owns 120 to
// 159. The tests turn query positions into expected ids by this rule. The distance type is set on
// the storage and is not passed to the graph build.
Files make_files(const std::filesystem::path& dir, DistanceType dt) {
  Files f;
  std::mt19937 rng(5);
  std::vector<float> values(60 * kDim);
  for (auto& v : values) v = float(rng() % 256);
  f.points = Points{values, kDim};
  std::vector<uint8_t> codes(values.begin(), values.end());
  std::vector<uint64_t> ids(60);
  for (size_t i = 0; i < 60; ++i) ids[i] = 100 + i;
  // Eight bits over 0 to 255 make a step of 1, so code 200 stands for 200.0 and a stored vector is
  // at distance 0 from itself.
  auto meta = R"({"dim":4,"num_bits":8,"bounds":{"start":0.0,"end":255.0}})";
  auto aux_batch = batch_of({{"_rowid", row_ids(ids)}, {"__sq_code", vectors_of<col::UInt8Type>(codes, kDim)}},
                            {{"vexil:sq", meta}});
  f.aux = *stored_file(dir, "auxiliary.idx", aux_batch.schema(), {aux_batch});
  f.storage.reader = f.aux;
  f.storage.quantizer_metadata = *storage_file::load_sq_metadata(*f.aux);
  // Lengths go in by row order and must add up to the 60 stored rows: partition 1 starts at row 20
  // because partition 0 has 20.
  f.storage.ivf.add_partition(20);
  f.storage.ivf.add_partition(40);
  f.storage.distance_type = dt;

  std::vector<col::RecordBatch> rows;
  f.graph_offsets = {0};
  // Each pair is a start and a length, not an end: {20, 40} covers vectors 20 to 59, which are
  // floats 80 up to 240 of values.
  for (auto [begin, len] : {std::pair<size_t, size_t>{0, 20}, {20, 40}}) {
    Points part{std::vector<float>(values.begin() + std::ptrdiff_t(begin * kDim),
                                   values.begin() + std::ptrdiff_t((begin + len) * kDim)),
                kDim};
    // A fixed seed and one thread: the same graphs every run, which the
    // narrow searches below must find their rows in.
    auto g = build_hnsw_graph(*part.storage(), params_with(4, 20, 3), builder::HnswBuildOptions{7, 1});
    auto b = *hnsw_graph_to_batch(*g);
    // The graph's metadata is taken from the batch's own schema here, because the rows stored
    // below carry the common graph schema instead.
    f.graphs.push_back(*parse_record<HnswMetadata>(b.schema()->metadata().at("vexil:hnsw")));
    rows.push_back(*b.with_schema(build_graph_schema()));
    f.graph_offsets.push_back(f.graph_offsets.back() + uint64_t(b.num_rows()));
  }
  // The list is stored under one schema key and its position is the partition number, so it has to
  // stay in the order the partitions were built.
  auto with_meta = build_graph_schema()->with_metadata({{std::string(kPartitionMetadataKey), encode_record(f.graphs)}});
  f.index = *stored_file(dir, "index.idx", std::make_shared<const col::Schema>(with_meta), rows);
  f.index_without_metadata = *stored_file(dir, "index_plain.idx", build_graph_schema(), rows);
  return f;
}

class HnswSubIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("vexil_hnsw_index_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    files_ = make_files(dir_, DistanceType::L2);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Two layers are unwrapped: the outer one says whether the metadata could be read, the inner one
  // whether the schema has any.
  HNSWIndex opened() const {
    auto meta = partition_graph_metadata_of(*files_.index->schema());
    EXPECT_TRUE(meta && *meta);
    return HNSWIndex(files_.storage, *meta, false);
  }
  // Neighbouring offsets give the row range, so partition p needs entry p + 1 as well; the closing
  // entry of graph_offsets serves the last partition.
  Result<HNSWIndex> load(const HNSWIndex& idx, size_t p) const {
    uint64_t off = files_.graph_offsets[p], len = files_.graph_offsets[p + 1] - off;
    return pv::runtime::block_on(idx.load_hnsw_partition(files_.index, off, len, p));
  }

  std::filesystem::path dir_;
  Files files_;
};

TEST(HnswSearchWidths, RefineFactorAndEf) {
  struct Case {
    size_t k;
    std::optional<size_t> ef;
    std::optional<uint32_t> refine;
    size_t want_k, want_ef;
  };
  // Without an explicit ef the width is one and a half times the refined k, rounded down: 7 gives
  // 10, and 10 refined by 3 gives 30 and 45. An explicit ef is not scaled, so the last case ends
  // with ef 20 below k 30.
  for (Case c : {Case{10, {}, {}, 10, 15}, Case{10, {}, 3, 30, 45}, Case{7, {}, {}, 7, 10}, Case{10, 20, 3, 30, 20}}) {
    auto w = search_widths(VectorQuery{nullptr, c.k, c.ef, c.refine});
    EXPECT_EQ(w.k, c.want_k);
    EXPECT_EQ(w.ef, c.want_ef);
  }
}

TEST_F(HnswSubIndex, LoadsAPartitionAndSearchesIt) {
  HNSWIndex idx = opened();
  prefilter::PassThroughPrefilter none;
  auto unloaded = idx.search_loaded(VectorQuery{files_.points.query(25), 5}, none);
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error().message(), "HNSW index not loaded");
  EXPECT_FALSE(idx.row_ids());
  EXPECT_EQ(idx.debug_text(), "None");

  auto loaded = load(idx, 1);
  ASSERT_TRUE(loaded) << error_text(loaded);
  // Query 25 is itself stored, in partition 1 as row 125, so it must come first with distance
  // exactly 0.
  auto r = loaded->search_loaded(VectorQuery{files_.points.query(25), 5}, none);
  ASSERT_TRUE(r) << error_text(r);
  auto ids = row_ids_of(*r);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[0], 125u);
  EXPECT_EQ(distances_of(*r)[0], 0.0f);
  for (uint64_t id : ids) EXPECT_GE(id, 120u) << "rows of partition 1 only";
  EXPECT_EQ(loaded->row_ids()->size(), 40u);
  // Built with max_level 3.
  EXPECT_EQ(loaded->debug_text(), "Some(HNSW(max_layers: 3))");
  EXPECT_GT(loaded->size_of_children(), idx.size_of_children());

  // Refining turns k 10 into 30, which the explicit ef of 20 cannot hold, so the search is refused
  // rather than widened.
  auto refined = loaded->search_loaded(VectorQuery{files_.points.query(25), 10, 20, 3}, none);
  ASSERT_FALSE(refined);
  EXPECT_EQ(refined.error().message(), "ef must be greater than or equal to k");

  // Blocking the best match must not shorten the answer: 39 other rows remain, enough to fill all
  // five places.
  auto pf = block({125});
  auto filtered = loaded->search_loaded(VectorQuery{files_.points.query(25), 5}, pf);
  ASSERT_TRUE(filtered);
  auto kept = row_ids_of(*filtered);
  EXPECT_EQ(kept.size(), 5u);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), 125u), 0);

  // Two loads of one partition answer alike; the opened value is unchanged.
  auto again = load(idx, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->search_loaded(VectorQuery{files_.points.query(30), 8}, none),
            *loaded->search_loaded(VectorQuery{files_.points.query(30), 8}, none));
  EXPECT_FALSE(idx.loaded());
}

// The partition's graph is searched inside the index search's span.
TEST_F(HnswSubIndex, TheGraphSearchRunsInsideTheIndexSearch) {
  auto loaded = load(opened(), 1);
  ASSERT_TRUE(loaded) << error_text(loaded);
  prefilter::PassThroughPrefilter none;
  auto log = std::make_shared<pvtest::SpanParents>();
  // Capture and subscriber are installed after the load, so the log covers the search alone.
  pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
  pv::tracing::ScopedSubscriber installed(log);
  ASSERT_TRUE(loaded->search_loaded(VectorQuery{files_.points.query(25), 5}, none));
  EXPECT_EQ(log->parents_of("vexil_index::vector::hnsw::builder search"),
            std::vector<std::string>{"vexil_index::vector::hnsw::index HNSWIndex::search"});
}

TEST_F(HnswSubIndex, RefusalsAndFixedAnswers) {
  HNSWIndex idx = opened();
  // A length of zero loads an empty graph even though partition 0 has metadata, and searching it
  // gives zero rows, not an error.
  auto empty_range = pv::runtime::block_on(idx.load_hnsw_partition(files_.index, 0, 0, 0));
  ASSERT_TRUE(empty_range) << error_text(empty_range);
  prefilter::PassThroughPrefilter none;
  auto nothing = empty_range->search_loaded(VectorQuery{files_.points.query(1), 3}, none);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->num_rows(), 0);

  // The metadata list has entries 0 and 1, so partition 2 is refused.
  auto beyond = pv::runtime::block_on(idx.load_hnsw_partition(files_.index, 0, 1, 2));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind(), vexil_core::ErrorKind::Index);

  // A missing key is a successful read with no value; the failure comes later, when a partition is
  // loaded. A key with unreadable text, tried at the end of this test, fails at once.
  auto no_meta = partition_graph_metadata_of(*files_.index_without_metadata->schema());
  ASSERT_TRUE(no_meta);
  EXPECT_FALSE(*no_meta);
  HNSWIndex bare(files_.storage, std::nullopt, true);
  EXPECT_TRUE(bare.use_residual());
  auto refused = pv::runtime::block_on(bare.load_hnsw_partition(files_.index_without_metadata, 0, 5, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "No partition metadata found");
  EXPECT_FALSE(bare.first_partition_metadata());
  EXPECT_EQ(*idx.first_partition_metadata(), files_.graphs[0]);

  EXPECT_EQ(pv::runtime::block_on(idx.remap({})).error().message(), "Remapping HNSW in this way not supported");
  auto remap_to = pv::runtime::block_on(idx.remap_to(nullptr, {}, "vec", pv::objectstore::Path()));
  ASSERT_FALSE(remap_to);
  EXPECT_EQ(remap_to.error().kind(), vexil_core::ErrorKind::NotSupported);
  EXPECT_NE(remap_to.error().display().find("not implemented: only for v3 index"), std::string::npos);
  EXPECT_TRUE(idx.is_loadable());
  EXPECT_FALSE(idx.use_residual());

  auto broken = col::Schema(col::Fields{}, col::Metadata{{std::string(kPartitionMetadataKey), "[{"}});
  EXPECT_FALSE(partition_graph_metadata_of(broken));
}

TEST_F(HnswSubIndex, StatisticsNameTheDistance) {
  // A subdirectory keeps these files from replacing the fixture's, which have the same names;
  // TearDown removes both.
  auto cosine = make_files(dir_ / "cos", DistanceType::Cosine);
  HNSWIndex idx(cosine.storage, cosine.graphs, false);
  EXPECT_EQ(idx.statistics()->to_string(), R"({"index_type":"HNSW","distance_type":"cosine"})");
}

}  // namespace
}  // namespace vexil_index::vector::hnsw::index
