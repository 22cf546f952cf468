// IVF_PQ indexes of the single-file layout built over a dataset, opened
// again and searched: recall against brute force, partition loads under
// concurrent searches, prefilters, and the build's refusals.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "../../testing/span_recorder/span_recorder.h"
#include "pv/columnar/cast.h"
#include "pv/runtime/task_set.h"
#include "pv/tracing/tracing.h"
#include "scan_memory_source.h"
#include "vector_index_fixture.h"
#include "vexil/dataset/delete.h"
#include "vexil/index/cache.h"
#include "vexil/index/dataset_prefilter.h"
#include "vexil/index/vector/build.h"
#include "vexil/index/vector/ivf/io/pq_partitions.h"
#include "vexil/index/vector/ivf/ivf.h"
#include "vexil/index/vector/ivf/v1/adapter.h"
#include "vexil/index/vector/ivf/v1/build.h"
#include "vexil/index/vector/ivf/v1/file.h"
#include "vexil/index/vector/ivf/v1/index.h"
#include "vexil/index/vector/ivf/v1/optimize.h"
#include "vexil/index/vector/ivf/v1/remap.h"
#include "vexil/index/vector/open.h"
#include "vexil/index/vector/pq/index.h"
#include "vexil/index/vector/pq/train.h"
#include "vexil_index/vector/common.h"
#include "vexil_index/vector/ivf/model.h"
#include "vexil_index/vector/ivf/shuffler.h"
#include "vexil_index/vector/pq/distance.h"
#include "vexil_linalg/kernels/normalize.h"

namespace vexil::index::vector::testing {
namespace {

using vexil::dataset::write::WriteMode;
namespace v1 = ::vexil::index::vector::ivf::v1;

// The tests come in two groups. The first puts ScriptedPartitions under IVFIndex, or feeds
// hand-made streams to the partition writer, so that spans, sizes, merging and refusals show
// without a trained index. The second, on VectorV1Search, writes 2000 rows, builds and reopens a
// real index with build_and_open, and compares its answers with brute_force. Row r of the values
// has id r, and ids_by_rowid turns the row ids of an answer into such ids, so the two sides can be
// compared. Loaded partitions are kept by session and uuid, so indexes that share a session need
// uuids of their own.
constexpr int32_t kDim = 16;
constexpr size_t kRows = 2000;
constexpr const char* kUuid = "0f8c2b3e-1d2a-4c5b-9e7f-123456789abc";

IvfBuildParams ivf_params(uint64_t partitions) {
  IvfBuildParams p;
  p.num_partitions = partitions;
  p.max_iters = 20;
  return p;
}

// When a codebook is trained, m has to divide kDim: 16 gives one dimension a code, 8 gives two,
// and 5 is refused by the trainer. Codes of num_bits bits need 2^num_bits training rows, so 8 bits
// need 256.
PQBuildParams pq_params(uint64_t m, uint64_t num_bits = 8) {
  PQBuildParams p;
  p.num_sub_vectors = m;
  p.num_bits = num_bits;
  p.max_iters = 20;
  return p;
}

// The key is a stored row's own vector: row 3 takes values 48 to 63. The refine factor is left at
// its default, and tests that need another one set it on the returned query.
v1::LegacyQuery query_of(const std::vector<float>& values, size_t row, size_t k, uint64_t nprobes) {
  v1::LegacyQuery q;
  q.key = col::Float32Array::from_values(
      std::vector<float>(values.begin() + row * kDim, values.begin() + (row + 1) * kDim));
  q.k = k;
  q.nprobes = nprobes;
  return q;
}

// Every partition answers with the same batch; what the IVF index does
// around the partition searches shows alone.
class ScriptedPartitions final : public v1::LegacyVectorIndex {
 public:
  // With a refusal given, statistics() fails with that text. A copy made by load() does not carry
  // it on.
  explicit ScriptedPartitions(col::RecordBatch batch, std::optional<std::string> statistics_refusal = std::nullopt)
      : batch_(std::move(batch)), statistics_refusal_(std::move(statistics_refusal)) {}
  std::string debug_text() const override { return "ScriptedPartitions"; }
  bool is_loadable() const override { return true; }
  bool use_residual() const override { return false; }
  v1::LinalgDistance distance_type() const override { return v1::LinalgDistance::L2; }
  // Query and prefilter are ignored, k included, so a partition may answer with more rows than
  // were asked for. The cut to k and the ordering seen in the tests are therefore the work of the
  // IVF level alone.
  pv::runtime::Task<vexil_core::Result<col::RecordBatch>> search(v1::LegacyQuery, v1::PrefilterRef) const override {
    co_return batch_;
  }
  pv::runtime::Task<vexil_core::Result<v1::LegacyVectorIndexRef>> load(std::shared_ptr<const vexil_io::ObjectReader>,
                                                                       uint64_t, uint64_t) const override {
    // The event marks a real partition read. A partition found in the cache never gets here, so
    // the absence of the event shows that nothing was read. The reader argument is not touched,
    // which is why these tests can build indexes over a null reader.
    pv::tracing::event(pv::tracing::Level::debug, "scripted_partitions", "partition read");
    co_return v1::LegacyVectorIndexRef(std::make_shared<const ScriptedPartitions>(batch_));
  }
  // A fixed size, so that the test of the reported sizes can work out the exact difference the
  // shared sub-index makes.
  size_t memory_size() const override { return 64; }
  vexil_core::Result<pv::json::Value> statistics() const override {
    if (statistics_refusal_) return pv::Err(vexil_core::Error::index(*statistics_refusal_));
    return pv::json::Value(pv::json::Object{});
  }
  pv::runtime::Task<vexil_core::Result<vexil_core::utils::mask::Bitmap>> fragments() const override {
    co_return vexil_core::utils::mask::Bitmap{};
  }

 private:
  col::RecordBatch batch_;
  std::optional<std::string> statistics_refusal_;
};

// The "load_partition" spans a search opens, with their fields.
struct LoadSpans final : pv::tracing::Subscriber {
  void on_event(const pv::tracing::Event&) override {}
  void on_span_new(const pv::tracing::SpanData& s) override {
    // A subscriber is told of every span, so all but the IVF level's partition loads are dropped
    // here.
    if (s.target != "vexil::index::vector::ivf" || s.name != "load_partition") return;
    std::map<std::string, std::string> fields;
    for (const auto& f : s.fields()) fields[f.name] = f.value;
    // Partitions may be loaded on pool threads, several at a time, so the list is guarded.
    std::lock_guard lock(mu);
    // One string a load, such as "0/true": partition 0, loaded with leave to write it to the
    // cache.
    loads.push_back(fields["partition_id"] + "/" + fields["write_cache"]);
  }
  // Hands over what was recorded since the last call and empties the list, so that one subscriber
  // can serve several checks in a row. The result is sorted because the loads of a search may open
  // their spans in any order.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    std::vector<std::string> out = std::move(loads);
    // A moved-from vector is left in an unspecified state, so it is cleared before more spans are
    // added.
    loads.clear();
    std::sort(out.begin(), out.end());
    return out;
  }
  std::mutex mu;
  std::vector<std::string> loads;
};

// A search runs in its span and each partition's read in the span of its
// load, inside the search's. A partition found in the cache is loaded in
// its span as well, by the search and by the partition searches of the
// plan nodes alike.
TEST(VectorV1Index, SearchesAndPartitionLoadsRunInTheirSpans) {
  auto batch = col::RecordBatch::try_new(
                   col::Schema::make({col::Field::make("_distance", col::DataType::float32(), true),
                                      col::Field::make("_rowid", col::DataType::uint64(), true)}),
                   {col::Float32Array::from_values({1, 2}), col::UInt64Array::from_values({1, 2})})
                   .value();
  ::vexil_index::vector::ivf::IvfModel model;
  // The centroids are (0, 0) and (1, 1), and the key (0.5, 0.5) lies equally far from both. With
  // nprobes 2 both partitions are searched, so the tie does not matter.
  model.centroids = vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values({0, 0, 1, 1}), 2).value();
  for (size_t p = 0; p < 2; ++p) model.add_partition(2);
  auto session = vexil::dataset::new_session();
  auto index = v1::IVFIndex::new_over_sub_index(session, kUuid, std::move(model), nullptr,
                                                std::make_shared<const ScriptedPartitions>(batch),
                                                v1::LinalgDistance::L2)
                   .value();
  v1::LegacyQuery q;
  q.key = col::Float32Array::from_values({0.5f, 0.5f});
  q.k = 2;
  q.nprobes = 2;
  std::vector<pv::tracing::CapturedEvent> reads;
  {
    // The partition reads are debug events, so the capture has to be at debug level. It lives in
    // this block alone; the cached searches below get a capture of their own that starts empty.
    pv::tracing::ScopedCapture cap(pv::tracing::Level::debug);
    auto r = block_on(index->search(q, std::make_shared<vexil_index::prefilter::PassAllPrefilter>()));
    ASSERT_TRUE(r) << r.error().display();
    reads = cap->find("scripted_partitions");
  }
  ASSERT_EQ(reads.size(), 2u);
  // A sub-index of neither the PQ nor the graph kind: a plain vector
  // index, shown as IVF_PQ.
  EXPECT_EQ(index->index_type(), vexil_index::scalar::IndexType::Vector);
  EXPECT_EQ(vexil_index::scalar::index_type_display_name(index->index_type()), "IVF_PQ");
  for (const auto& e : reads) {
    const std::vector<std::string> want{"IVFIndex::search", "load_partition"};
    std::vector<std::string> seen;
    // Other spans may lie between the two, so only these names are kept. Their order still counts:
    // the search has to be the outer one.
    for (const auto& s : e.spans)
      if (s == want[0] || s == want[1]) seen.push_back(s);
    EXPECT_EQ(seen, want);
  }

  // Both partitions are cached now: nothing is read, each load still shows.
  auto spans = std::make_shared<LoadSpans>();
  const std::vector<std::string> both{"0/true", "1/true"};
  // The interface wraps the same index, so it meets the partitions the first search put in the
  // cache.
  auto iface = std::make_shared<const v1::IvfV1Interface>(index);
  vexil_index::vector::VectorQuery asked;
  asked.key = q.key;
  asked.k = 2;
  asked.nprobes = 2;
  {
    pv::tracing::ScopedCapture cap(pv::tracing::Level::debug);
    pv::tracing::ScopedSubscriber recording(spans);
    auto again = block_on(index->search(q, std::make_shared<vexil_index::prefilter::PassAllPrefilter>()));
    ASSERT_TRUE(again) << again.error().display();
    // Two partitions of two rows give four candidates, which the merge cuts to k = 2.
    EXPECT_EQ(again->num_rows(), 2);
    // Taking the spans here also empties the list; the next check then sees only those of
    // search_partitions.
    EXPECT_EQ(spans->taken(), both);
    auto each = block_on(iface->search_partitions({0, 1}, asked, nullptr));
    ASSERT_EQ(each.size(), 2u);
    for (const auto& r : each) EXPECT_TRUE(r) << r.error().display();
    EXPECT_EQ(spans->taken(), both);
    EXPECT_TRUE(cap->find("scripted_partitions").empty());
  }
}

// The index interface's sizes: the record plus what it holds. The IVF
// level counts its sub-index (once for all that share it) but not its
// model; a PQ level counts its codebook, codes and row ids.
TEST(VectorV1Index, ReportedSizesAreTheRecordAndWhatItHolds) {
  auto session = vexil::dataset::new_session();
  // Both indexes below share this one object. That is what the last check on them turns on: a
  // shared child is counted once in a size context.
  auto sub = std::make_shared<const ScriptedPartitions>(
      col::RecordBatch::new_empty(col::Schema::make({col::Field::make("_rowid", col::DataType::uint64(), true)})));
  auto over = [&](size_t partitions) {
    ::vexil_index::vector::ivf::IvfModel model;
    model.centroids = vexil_arrow::fixed_size_list_from_values(
                          col::Float32Array::from_values(std::vector<float>(partitions * 2, 1.0f)), 2)
                          .value();
    for (size_t p = 0; p < partitions; ++p) model.add_partition(1);
    return std::make_shared<const v1::IvfV1Interface>(
        v1::IVFIndex::new_over_sub_index(session, kUuid, std::move(model), nullptr, sub, v1::LinalgDistance::L2)
            .value());
  };
  // 2 and 500 partitions make models of very different sizes. Equal child sizes below show that
  // the model is not counted.
  auto small = over(2), big = over(500);
  // A context remembers what has been counted already. `a` sees only the small index, while `b`
  // sees the big one first and the small one after it.
  vexil_index::scalar::SizeContext a, b;
  const size_t children = small->size_of_children(a);
  EXPECT_EQ(big->size_of_children(b), children);
  EXPECT_GE(children, sub->memory_size());
  EXPECT_EQ(small->total_size(), sizeof(v1::IVFIndex) + children);
  // The sub-index, already counted for `big`, adds nothing a second time.
  EXPECT_EQ(small->size_of_children(b), children - sub->memory_size());

  ::vexil_index::vector::pq::ProductQuantizer pq{
      1, 1, 2, vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values({0, 0, 1, 1}), 2).value(),
      v1::LinalgDistance::L2};
  // The codebook has two rows, so a code can only be 0 or 1. The three rows carry the codes 0, 1,
  // 1 and the row ids 1, 2, 3.
  auto rows = pq::PQIndex::with_rows(pq, v1::LinalgDistance::L2, {0, 1, 1}, {1, 2, 3});
  ASSERT_TRUE(rows) << rows.error().display();
  auto part = v1::as_vector_index_interface(rows.value(), nullptr);
  ASSERT_TRUE(part) << part.error().display();
  vexil_index::scalar::SizeContext c;
  const size_t held = part.value()->size_of_children(c);
  // Three code bytes and three row ids of eight bytes make 27 bytes. This is a lower bound, since
  // the codebook comes on top.
  EXPECT_GE(held, 3u + 3 * sizeof(uint64_t));
  EXPECT_EQ(part.value()->total_size(), sizeof(pq::PQIndex) + held);
}

// The statistics convert the centroids before they ask the sub-index: of
// the two refusals, the centroids' comes out; with centroids of floats the
// sub-index's does.
TEST(VectorV1Index, StatisticsConvertTheCentroidsBeforeAskingTheSubIndex) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "v1_statistics_order";
  std::filesystem::create_directories(dir);
  const auto file = dir / "index.idx";
  { std::ofstream(file) << "x"; }
  // The stream above is closed at the end of its block, so the byte is in the file before the
  // store opens it. Unlike its neighbours this test passes a real reader, because the statistics
  // also name the index's uri; the file's content plays no part.
  auto store = vexil_io::object_store::new_local_object_store();
  std::shared_ptr<const vexil_io::ObjectReader> reader =
      block_on(
          vexil_io::object_store::object_store_open(store, pv::objectstore::Path::from_absolute_path(file).value()))
          .value();
  auto session = vexil::dataset::new_session();
  auto sub = std::make_shared<const ScriptedPartitions>(
      col::RecordBatch::new_empty(col::Schema::make({col::Field::make("_rowid", col::DataType::uint64(), true)})),
      "no statistics here");
  struct Case {
    col::ArrayRef values;
    std::string expect;
  };
  // Both cases fail, and the sub-index refuses in both, so only the text tells which step came
  // first. The Int32 centroids are taken by the model and by new_over_sub_index without complaint
  // and are refused only when the statistics convert them.
  for (const Case& c : {Case{col::Int32Array::from_values({1, 2}),
                             "IVF centroids must be FixedSizeList of floating "
                             "number, got: Int32"},
                        Case{col::Float32Array::from_values({1, 2}), "no statistics here"}}) {
    SCOPED_TRACE(c.expect);
    ::vexil_index::vector::ivf::IvfModel model;
    model.centroids = vexil_arrow::fixed_size_list_from_values(c.values, 2).value();
    model.add_partition(1);
    auto index =
        v1::IVFIndex::new_over_sub_index(session, kUuid, std::move(model), reader, sub, v1::LinalgDistance::L2).value();
    auto stats = index->statistics();
    ASSERT_FALSE(stats);
    EXPECT_NE(stats.error().display().find(c.expect), std::string::npos) << stats.error().display();
  }
}

// Partitions that find no row: the answer keeps the columns they answer
// with (a graph's distances are not nullable), and partition results
// without distances are refused whether they hold rows or not.
TEST(VectorV1Index, PartitionsWithoutRowsAnswerUnderTheirOwnColumns) {
  auto session = vexil::dataset::new_session();
  // The distance field is declared not nullable, which sets it apart from the nullable one of the
  // other scripted batches. An answer put together from a fixed schema would fail the nullability
  // check below.
  auto graph_like = col::Schema::make({col::Field::make("_distance", col::DataType::float32(), false),
                                       col::Field::make("_rowid", col::DataType::uint64(), true)});
  auto no_distance = col::Schema::make({col::Field::make("_rowid", col::DataType::uint64(), true)});
  v1::LegacyQuery q;
  q.key = col::Float32Array::from_values({0.5f, 0.5f});
  q.k = 3;
  q.nprobes = 2;
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  // Both indexes live in one session, which keeps partitions by uuid. Under a shared uuid the
  // second index would be handed the first one's cached partitions and would never show its
  // missing column.
  const std::string uuids[] = {"2f8c2b3e-1d2a-4c5b-9e7f-123456789abc", "3f8c2b3e-1d2a-4c5b-9e7f-123456789abc"};
  const col::SchemaRef schemas[] = {graph_like, no_distance};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(schemas[i]->fields_to_string());
    ::vexil_index::vector::ivf::IvfModel model;
    model.centroids = vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values({0, 0, 1, 1}), 2).value();
    for (size_t p = 0; p < 2; ++p) model.add_partition(0);
    auto index =
        v1::IVFIndex::new_over_sub_index(
            session, uuids[i], std::move(model), nullptr,
            std::make_shared<const ScriptedPartitions>(col::RecordBatch::new_empty(schemas[i])), v1::LinalgDistance::L2)
            .value();
    // Through partition reads, then with both partitions cached.
    for (int round = 0; round < 2; ++round) {
      auto got = block_on(index->search(q, pass));
      if (schemas[i] == no_distance) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), vexil_core::ErrorKind::IO);
        EXPECT_NE(got.error().display().find("_distance column does not exist in batch: "), std::string::npos)
            << got.error().display();
        // The refusal is expected in both rounds, so this goes on to the cached round and skips
        // the checks of an answer.
        continue;
      }
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->num_rows(), 0);
      EXPECT_EQ(got->schema()->fields_to_string(), graph_like->fields_to_string());
      EXPECT_FALSE(got->schema()->field(0).nullable());
    }
  }
}

TEST(VectorV1Index, MergeLimitPartitionLoadsAndRefusals) {
  constexpr size_t kParts = 3;
  // Four rows per partition, distances 4, 3, 2, 1 (unsorted on purpose).
  auto scored = col::RecordBatch::try_new(
                    col::Schema::make({col::Field::make("_distance", col::DataType::float32(), true),
                                       col::Field::make("_rowid", col::DataType::uint64(), true)}),
                    {col::Float32Array::from_values({4, 3, 2, 1}), col::UInt64Array::from_values({1, 2, 3, 4})})
                    .value();
  auto unscored = col::RecordBatch::try_new(col::Schema::make({col::Field::make("_rowid", col::DataType::uint64(), true)}),
                                            {col::UInt64Array::from_values({1, 2})})
                      .value();
  // Kept in a plain variable because the last refusal below lets go of it. The index holds its
  // session only weakly.
  auto session = vexil::dataset::new_session();
  // Each index under a uuid of its own: the session keeps loaded
  // partitions by uuid.
  auto index_over = [&](const col::RecordBatch& batch, std::string uuid) {
    ::vexil_index::vector::ivf::IvfModel model;
    // Three partitions, all answering with the same four rows, so a search that probes all three
    // has 12 candidates to merge.
    model.centroids =
        vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values({0, 0, 1, 1, 2, 2}), 2).value();
    for (size_t p = 0; p < kParts; ++p) model.add_partition(4);
    return v1::IVFIndex::new_over_sub_index(session, std::move(uuid), std::move(model), nullptr,
                                            std::make_shared<const ScriptedPartitions>(batch), v1::LinalgDistance::L2)
        .value();
  };
  auto query = [](size_t k, uint32_t refine) {
    v1::LegacyQuery q;
    q.key = col::Float32Array::from_values({0.5f, 0.5f});
    q.k = k;
    q.nprobes = kParts;
    q.refine_factor = refine;
    return q;
  };
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();

  // k rows, or k x refine_factor candidates for a re-ranking above; all in
  // ascending distance.
  auto index = index_over(scored, kUuid);
  struct Limit {
    size_t k;
    uint32_t refine;
    int64_t rows;
  };
  // The limit is k times the refine factor, bounded by the 12 candidates: 2 x 3 gives 6 rows, 5 x
  // 3 asks for 15 and gets 12, and a factor of 0 gives an empty answer, not an error.
  for (const Limit c : {Limit{2, 1, 2}, Limit{2, 3, 6}, Limit{5, 3, 12}, Limit{2, 0, 0}}) {
    SCOPED_TRACE(fmt::format("k {} refine {}", c.k, c.refine));
    auto got = block_on(index->search(query(c.k, c.refine), pass));
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->num_rows(), c.rows);
    auto d = std::dynamic_pointer_cast<const col::Float32Array>(got->column_by_name("_distance"));
    // The partitions answer in descending order, so ascending distances prove that the merge
    // sorts. For k 2 and refine 3 the six rows have the distances 1, 1, 1, 2, 2, 2.
    for (int64_t i = 1; i < got->num_rows(); ++i) EXPECT_LE(d->value(i - 1), d->value(i));
  }

  // Each call is held as a function and run inside the loop, so the cases happen in the order of
  // the table.
  struct Refusal {
    std::string name;
    std::function<vexil_core::Status()> run;
    vexil_core::ErrorKind kind;
    std::string message;
  };
  auto unscored_index = index_over(unscored, "1f8c2b3e-1d2a-4c5b-9e7f-123456789abc");
  // Drops the value of a successful result and keeps only the error, so calls with different
  // result types fit in one table.
  auto status_of = [](auto r) { return r ? vexil_core::Status{} : vexil_core::Status(pv::Err(std::move(r).error())); };
  // The order matters: the last case ends the session the indexes depend on, so a case that needs
  // a live session has to stand before it.
  const Refusal refusals[] = {
      {"partition results without distances",
       [&] { return status_of(block_on(unscored_index->search(query(2, 1), pass))); }, vexil_core::ErrorKind::IO,
       "_distance column does not exist in batch: " + unscored.schema()->fields_to_string()},
      {"partition past the model", [&] { return status_of(block_on(index->load_partition(kParts, true))); },
       vexil_core::ErrorKind::Index, "partition id 3 is out of range of 3 partitions"},
      {"loaded as a sub-index", [&] { return status_of(block_on(index->load(nullptr, 0, 0))); },
       vexil_core::ErrorKind::Index, "Flat index does not support load"},
      {"session gone",
       [&] {
         // This was the test's own hold on the session, and the index has only a weak one.
         // Partition 0 was loaded by the searches above, yet the load still fails, because the
         // cache belongs to the session.
         session.reset();
         return status_of(block_on(index->load_partition(0, true)));
       },
       vexil_core::ErrorKind::Internal, "attempt to use index after dataset was destroyed"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto st = r.run();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), r.kind) << st.error().display();
    EXPECT_NE(st.error().display().find(r.message), std::string::npos) << st.error().display();
  }
}

// The partitions of `streams` (two code bytes a row) written into a new
// index file at `path`.
std::pair<vexil_core::Status, std::unique_ptr<v1::IvfPqFileWriter>> write_partitions(
    const std::filesystem::path& path, uint64_t partitions, std::vector<pv::query::SendableRecordBatchStream> streams) {
  auto store = vexil_io::object_store::new_local_object_store();
  // Two sub-vectors, matching the two code bytes of a row in the streams; the call below repeats
  // the number and adds the code width of 8 bits.
  auto writer = v1::IvfPqFileWriter::create(store, pv::objectstore::Path::from_absolute_path(path).value(), 2).value();
  auto st = block_on(ivf::io::write_ivf_pq_partitions(*writer, partitions, 2, 8, std::move(streams), nullptr));
  // The writer is handed back with the status so that a caller can look at lengths() after a
  // failure too. Nothing calls finish() here, so these files carry no metadata and are not meant
  // to be opened.
  return {std::move(st), std::move(writer)};
}

// A file whose rows would hold no code bytes is not finished, even with
// no row to code: it could answer no search.
TEST(VectorV1Index, AFileOfNoSubVectorsIsNotFinished) {
  auto dir = vexil::dataset::testing::scratch_dir("pq-none");
  auto store = vexil_io::object_store::new_local_object_store();
  const auto path = dir / "index.idx";
  // Zero sub-vectors are accepted when the file is created, and so is the empty partition below.
  // The refusal comes from finish().
  auto writer = v1::IvfPqFileWriter::create(store, pv::objectstore::Path::from_absolute_path(path).value(), 0);
  ASSERT_TRUE(writer) << writer.error().display();
  ASSERT_TRUE(block_on(writer.value()->write_partition({}, {})));
  auto st = block_on(writer.value()->finish(v1::IvfPqMetadata{}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), vexil_core::ErrorKind::Index);
  EXPECT_EQ(st.error().message(), "an IVF_PQ index needs at least one sub-vector");
  // The writer goes first, so the path is checked once nothing holds the unfinished file any more.
  writer.value().reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);
}

TEST(VectorV1Index, ShuffledStreamFailuresNameTheRead) {
  // One shuffled batch: partition 0, two rows of two code bytes.
  auto code_type = col::DataType::fixed_size_list_of(col::DataType::uint8(), 2);
  auto schema = col::Schema::make({col::Field::make("__ivf_part_id", col::DataType::uint32(), true),
                                   col::Field::make("_rowid", col::DataType::uint64(), true),
                                   col::Field::make("__pq_code", code_type, true)});
  auto batch = col::RecordBatch::try_new(
                   schema, {col::UInt32Array::from_values({0, 0}), col::UInt64Array::from_values({7, 8}),
                            vexil_arrow::fixed_size_list_from_values(col::UInt8Array::from_values({1, 2, 3, 4}), 2).value()})
                   .value();
  // The inner text is taken from the query error itself, so the cases pin down only the words the
  // index code puts in front of it.
  const std::string boom = pv::query::QueryError::execution("boom").display();
  struct Case {
    std::string name;
    // Batches the stream gives before it fails. Their number decides which read meets the error.
    std::vector<col::RecordBatch> before;
    std::string message;
  };
  // A stream's first read and its later reads report their errors in different words. With no
  // batch before it, the failure belongs to the first read; with one batch, it shows up when the
  // writer asks for the next.
  const Case cases[] = {
      {"first read", {}, "failed to read batch: " + boom},
      {"read after a batch", {batch}, "IVF Shuffler::failed to read batch: " + boom},
  };
  auto dir = vexil::dataset::testing::scratch_dir("pq-parts");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<pv::query::SendableRecordBatchStream> streams;
    streams.push_back(std::make_unique<vexil::io::exec::testing::ScriptedStream>(c.before, "boom", schema));
    auto [st, writer] = write_partitions(dir / (c.name + ".idx"), 2, std::move(streams));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), vexil_core::ErrorKind::IO);
    EXPECT_NE(st.error().display().find(c.message), std::string::npos) << st.error().display();
  }
  std::filesystem::remove_all(dir);
}

TEST(VectorV1Index, PartitionWriterReadsEachStreamUpToItsEnd) {
  auto code_type = col::DataType::fixed_size_list_of(col::DataType::uint8(), 2);
  auto schema = col::Schema::make({col::Field::make("__ivf_part_id", col::DataType::uint32(), true),
                                   col::Field::make("_rowid", col::DataType::uint64(), true),
                                   col::Field::make("__pq_code", code_type, true)});
  // n rows of partition p, row ids from `first`.
  auto rows = [&](uint32_t p, uint64_t first, size_t n) {
    std::vector<uint32_t> parts(n, p);
    std::vector<uint64_t> ids;
    std::vector<uint8_t> codes;
    for (size_t i = 0; i < n; ++i) {
      ids.push_back(first + i);
      // The first code byte is the row's number in the batch and the second its partition. With n
      // = 0 the three columns stay empty, which gives the empty batch used below.
      codes.insert(codes.end(), {uint8_t(i), uint8_t(p)});
    }
    return col::RecordBatch::try_new(
               schema, {col::UInt32Array::from_values(parts), col::UInt64Array::from_values(ids),
                        vexil_arrow::fixed_size_list_from_values(col::UInt8Array::from_values(codes), 2).value()})
        .value();
  };
  auto uncoded =
      col::RecordBatch::try_new(col::Schema::make({col::Field::make("__ivf_part_id", col::DataType::uint32(), true),
                                                   col::Field::make("_rowid", col::DataType::uint64(), true)}),
                                {col::UInt32Array::from_values({0}), col::UInt64Array::from_values({1})})
          .value();
  struct Case {
    std::string name;
    std::vector<std::vector<col::RecordBatch>> streams;
    std::vector<uint32_t> lengths;
    // Unset means the write succeeds, and then `lengths` holds the expected rows of each
    // partition.
    std::optional<vexil_core::ErrorKind> kind;
    std::string message;
  };
  // Three partitions are written, and rows of one partition are gathered from all streams. In the
  // first case partition 0 takes 2 rows from one stream and 3 from the other, which makes 5. An
  // empty batch counts as the end of its stream, so the four rows of partition 1 behind it are not
  // written. Partitions 7, 9 and so on are never asked for, and their rows stay out without an
  // error.
  const Case cases[] = {
      {"two streams", {{rows(0, 0, 2), rows(2, 10, 1)}, {rows(0, 20, 3), rows(1, 30, 2)}}, {5, 2, 1}, {}, ""},
      {"an empty batch ends its stream", {{rows(0, 0, 2), rows(0, 5, 0), rows(1, 10, 4)}}, {2, 0, 0}, {}, ""},
      {"partitions past the count stay unread", {{rows(1, 0, 2), rows(7, 10, 3)}, {rows(9, 20, 1)}}, {0, 2, 0}, {}, ""},
      {"a stream without batches",
       {{rows(0, 0, 2)}, {}},
       {},
       vexil_core::ErrorKind::IO,
       "failed to read batch: end of stream"},
      {"a batch without codes", {{uncoded}}, {}, vexil_core::ErrorKind::Index, "code column __pq_code not found"},
  };
  auto dir = vexil::dataset::testing::scratch_dir("pq-writes");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<pv::query::SendableRecordBatchStream> streams;
    for (const auto& batches : c.streams) streams.push_back(pv::query::memory_stream(schema, batches));
    pv::tracing::ScopedCapture capture(pv::tracing::Level::info);
    auto [st, writer] = write_partitions(dir / (c.name + ".idx"), 3, std::move(streams));
    std::vector<std::string> lines;
    // The writer logs a line for each partition it has written; the capture is opened before the
    // write so that none is missed.
    for (const auto& e : capture->find(ivf::io::kPartitionWriterTarget, pv::tracing::Level::info))
      lines.push_back(e.message);
    if (c.kind) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().kind(), *c.kind);
      EXPECT_NE(st.error().display().find(c.message), std::string::npos) << st.error().display();
      // True only for the case with an empty second stream. It fails before any partition is
      // written, although the first stream has rows to give.
      if (c.streams.back().empty()) {
        EXPECT_TRUE(writer->lengths().empty());
      }
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().display();
    EXPECT_EQ(writer->lengths(), c.lengths);
    // A partition without rows is still written and logged, so there are three lines whatever the
    // lengths are.
    ASSERT_EQ(lines.size(), 3u);
    for (size_t p = 0; p < lines.size(); ++p) {
      EXPECT_EQ(lines[p].rfind(fmt::format("Wrote partition {} in ", p), 0), 0u) << lines[p];
      EXPECT_EQ(lines[p].substr(lines[p].size() - 3), " ms") << lines[p];
    }
  }
  std::filesystem::remove_all(dir);
}

class VectorV1Search : public VectorDatasetTest {
 protected:
  void SetUp() override {
    // The base class has to go first: it prepares the directory that write() and uri() use.
    VectorDatasetTest::SetUp();
    // The last two arguments are repeated in OptimizeTakesInAppendedRows, whose longer draw must
    // begin with exactly these rows.
    values_ = clustered(kRows, kDim, 8, 17);
    // At most 500 rows a file makes four fragments of the 2000 rows. The test of the engine
    // interface counts on four.
    ds_ = write(f32_rows(0, values_, kDim), WriteMode::Create, 500);
  }

  // The path for kUuid only. An index built under another uuid lies in a directory of its own.
  std::filesystem::path index_file() const { return std::filesystem::path(uri()) / "_indices" / kUuid / "index.idx"; }

  // Builds an index of eight partitions over the current ds_ and opens it from a new handle. A
  // failure is recorded and comes back as a null pointer, so callers check the result before they
  // use it. The seed is a parameter because two indexes trained with different seeds must not be
  // merged, which one test relies on.
  v1::IVFIndexRef build_and_open(DistanceType d, uint64_t m = 8, std::string uuid = kUuid, uint64_t seed = 11,
                                 uint64_t num_bits = 8) {
    ivf::IvfPqBuildOptions options;
    options.seed = seed;
    auto st = block_on(ivf::build_ivf_pq(ds_, "vec", "v", uuid, d, ivf_params(8), pq_params(m, num_bits), options));
    EXPECT_TRUE(st) << st.error().display();
    // The index holds its session weakly: the reopened handle stays.
    ds_ = reopen();
    auto index = block_on(v1::open_ivf_pq_index(ds_, "vec", uuid));
    EXPECT_TRUE(index) << index.error().display();
    return index ? index.value() : nullptr;
  }

  std::vector<float> values_;
  vexil::dataset::Dataset ds_;
};

TEST_F(VectorV1Search, BuildReopenAndSearchFindTheNearestRows) {
  // One code per dimension quantizes finely; two dimensions a code less so.
  struct Case {
    DistanceType distance;
    uint64_t m;
    double min_recall;
  };
  for (const Case& c : {Case{DistanceType::L2, 16, 0.95}, Case{DistanceType::Cosine, 16, 0.95},
                        Case{DistanceType::Dot, 16, 0.85}, Case{DistanceType::L2, 8, 0.8}}) {
    SCOPED_TRACE(::testing::Message() << int(c.distance) << " m " << c.m);
    // All rounds build under kUuid, so the files of the round before are removed first.
    std::filesystem::remove_all(std::filesystem::path(uri()) / "_indices");
    auto index = build_and_open(c.distance, c.m);
    ASSERT_NE(index, nullptr);
    auto bytes = std::filesystem::file_size(index_file());
    // A row costs m code bytes and eight bytes of row id. For m = 16 that is 2000 x 24 = 48000
    // bytes, and the file has to be larger because the metadata follows the rows.
    EXPECT_GT(bytes, kRows * (c.m + 8));
    EXPECT_EQ(index->num_partitions(), 8u);
    EXPECT_EQ(index->distance_type(), ivf::to_linalg_distance(c.distance));
    uint64_t total = 0;
    for (auto n : index->ivf_model().lengths) total += n;
    // The lengths add up to the row count, so the build neither lost a row nor put one into two
    // partitions.
    EXPECT_EQ(total, kRows);

    auto ids = ids_by_rowid(ds_);
    auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
    double recall = 0;
    const std::vector<size_t> queries = {0, 13, 250, 777, 1024, 1500, 1999, 42, 901, 1333};
    for (size_t row : queries) {
      // All eight partitions are probed, so a missed neighbour is the work of the codes and not of
      // the choice of partitions.
      auto r = block_on(index->search(query_of(values_, row, 10, 8), pass));
      ASSERT_TRUE(r) << r.error().display();
      ASSERT_EQ(r->num_rows(), 10);
      auto d = std::dynamic_pointer_cast<const col::Float32Array>(r->column_by_name("_distance"));
      ASSERT_NE(d, nullptr);
      for (int64_t i = 1; i < d->len(); ++i) EXPECT_LE(d->value(i - 1), d->value(i));
      recall += overlap(result_ids(*r, ids), brute_force(values_, kDim, &values_[row * kDim], 10, c.distance));
    }
    // The floor holds for the mean over the ten queries; a single query may fall below it.
    EXPECT_GE(recall / double(queries.size()), c.min_recall);
  }
}

// 4-bit codes come out of the encoder two to a byte; the file keeps one
// byte a code, so both widths write m code bytes a row and search alike.
TEST_F(VectorV1Search, FourAndEightBitCodesBuildAndSearch) {
  struct Case {
    uint64_t num_bits;
    double min_recall;
  };
  for (const Case& c : {Case{4, 0.6}, Case{8, 0.9}}) {
    SCOPED_TRACE(::testing::Message() << "num_bits " << c.num_bits);
    std::filesystem::remove_all(std::filesystem::path(uri()) / "_indices");
    // The uuid and the seed are the defaults, written out only to reach the last argument.
    auto index = build_and_open(DistanceType::L2, 16, kUuid, 11, c.num_bits);
    ASSERT_NE(index, nullptr);
    // Partitions of m code bytes and a row id a row, one after another,
    // then the metadata.
    const auto& model = index->ivf_model();
    ASSERT_FALSE(model.offsets.empty());
    EXPECT_EQ(model.offsets.front(), 0u);
    // An offset is where a partition's bytes start, so two neighbours differ by 24 bytes a row: a
    // partition of 250 rows takes 6000. The same stride holds for 4-bit codes, which shows that
    // they are not packed in the file.
    for (size_t p = 0; p + 1 < model.offsets.size(); ++p)
      EXPECT_EQ(model.offsets[p + 1] - model.offsets[p], model.lengths[p] * (16 + 8)) << "partition " << p;
    // The last partition has no next offset to compare with, so the file size bounds it. The size
    // has to be strictly larger, as the metadata comes after.
    EXPECT_GT(std::filesystem::file_size(index_file()), model.offsets.back() + model.lengths.back() * (16 + 8));
    auto ids = ids_by_rowid(ds_);
    auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
    double recall = 0;
    const std::vector<size_t> queries = {0, 13, 250, 777, 1024, 1500, 1999, 42, 901, 1333};
    for (size_t row : queries) {
      SCOPED_TRACE(row);
      auto r = block_on(index->search(query_of(values_, row, 10, 8), pass));
      ASSERT_TRUE(r) << r.error().display();
      ASSERT_EQ(r->num_rows(), 10);
      auto got = result_ids(*r, ids);
      // The stored vector asked for is among its own nearest rows.
      EXPECT_NE(std::find(got.begin(), got.end(), int64_t(row)), got.end());
      recall += overlap(got, brute_force(values_, kDim, &values_[row * kDim], 10, DistanceType::L2));
    }
    EXPECT_GE(recall / double(queries.size()), c.min_recall);
  }
}

// find_partitions selects by the key as given, with L2 under Cosine: a key
// a thousand times shorter is not normalised first, so the centroids
// nearest the origin come first. (A search normalises it.)
TEST_F(VectorV1Search, FindPartitionsTakesTheKeyAsGiven) {
  auto index = build_and_open(DistanceType::Cosine);
  ASSERT_NE(index, nullptr);
  const auto& centroids = *index->ivf_model().centroids;
  auto c = std::dynamic_pointer_cast<const col::Float32Array>(centroids.visible_values());
  ASSERT_NE(c, nullptr);
  for (size_t row : {size_t(3), size_t(700), size_t(1500)}) {
    SCOPED_TRACE(row);
    std::vector<float> key(values_.begin() + row * kDim, values_.begin() + (row + 1) * kDim);
    // Shrinking the key moves it next to the origin. Had it been normalised first, the factor
    // would cancel out and the partitions nearest the row itself would be chosen.
    for (auto& v : key) v *= 0.001f;
    // The expected choice, worked out by hand: the L2 distance to each centroid as stored, paired
    // with the partition number, so that sorting puts the nearest first.
    std::vector<std::pair<float, uint32_t>> by_l2;
    for (int64_t p = 0; p < centroids.len(); ++p)
      by_l2.push_back({l2(key.data(), c->values().data() + p * kDim, kDim), uint32_t(p)});
    std::sort(by_l2.begin(), by_l2.end());
    // nprobes is 3, so three partitions are expected back, nearest first.
    v1::LegacyQuery q = query_of(values_, row, 10, 3);
    q.key = col::Float32Array::from_values(key);
    auto found = index->find_partitions(q);
    ASSERT_TRUE(found) << found.error().display();
    std::vector<uint32_t> got(found.value()->values().begin(), found.value()->values().end());
    EXPECT_EQ(got, (std::vector<uint32_t>{by_l2[0].second, by_l2[1].second, by_l2[2].second}));
  }
}

// Keys of other element types or lengths are refused by the step that
// meets them first, with its own kind and text. A search normalises a
// Cosine key (no float values: the normalisation refuses) and selects
// against the Float32 centroids as stored (another element type: the
// assignment refuses). A partition searched directly takes the key as
// received: under L2 and Cosine the element-wise subtraction of the
// centroid refuses another type or length; under Dot the key goes to the
// PQ distances, which take any float width and refuse integers.
TEST_F(VectorV1Search, EachStepRefusesTheKeysItCannotTake) {
  const std::vector<float> row(values_.begin() + 3 * kDim, values_.begin() + 4 * kDim);
  const col::ArrayRef f32 = col::Float32Array::from_values(row);
  // The keys, their names and the two expectation arrays of a case share one index, so all four
  // lists have to keep the order Int32, Float16, Float64, Float32.
  const col::ArrayRef keys[] = {col::Int32Array::from_values(std::vector<int32_t>(kDim, 1)),
                                col::cast(*f32, col::DataType::float16()).value(),
                                col::cast(*f32, col::DataType::float64()).value(), f32};
  const std::string types[] = {"Int32", "Float16", "Float64", "Float32"};
  const std::string different = "Centroids and vectors have different types: Float32 != ";
  struct Expect {
    vexil_core::ErrorKind kind;
    std::string message;  // empty: answered
  };
  using K = vexil_core::ErrorKind;
  struct Case {
    DistanceType distance;
    Expect search[4];
    Expect in_partition[4];
  };
  // How the table reads: under Cosine an Int32 key fails at the normalisation, while a Float16 key
  // gets past it and fails at the assignment against Float32 centroids. Under Dot a partition
  // searched directly subtracts no centroid, so Float16 and Float64 keys are answered there
  // although a whole search refuses them.
  const Case cases[] = {
      {DistanceType::L2,
       {{K::Arrow, different + "Int32"}, {K::Arrow, different + "Float16"}, {K::Arrow, different + "Float64"}, {}},
       {{K::Arrow, "Invalid arithmetic operation: Int32 - Float32"},
        {K::Arrow, "Invalid arithmetic operation: Float16 - Float32"},
        {K::Arrow, "Invalid arithmetic operation: Float64 - Float32"},
        {}}},
      {DistanceType::Cosine,
       {{K::Arrow, "Normalize only supports float array, got: Int32"},
        {K::Arrow, different + "Float16"},
        {K::Arrow, different + "Float64"},
        {}},
       {{K::Arrow, "Invalid arithmetic operation: Int32 - Float32"},
        {K::Arrow, "Invalid arithmetic operation: Float16 - Float32"},
        {K::Arrow, "Invalid arithmetic operation: Float64 - Float32"},
        {}}},
      {DistanceType::Dot,
       {{K::Arrow, different + "Int32"}, {K::Arrow, different + "Float16"}, {K::Arrow, different + "Float64"}, {}},
       {{K::Index, "unsupported data type: Int32"}, {}, {}, {}}},
  };
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  // An assertion that fails in here leaves only this function; the keys after it are still tried.
  auto check = [](const Result<col::RecordBatch>& found, const Expect& e) {
    if (e.message.empty()) {
      ASSERT_TRUE(found) << found.error().display();
      EXPECT_GT(found->num_rows(), 0);
      return;
    }
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), e.kind) << found.error().display();
    EXPECT_NE(found.error().display().find(e.message), std::string::npos) << found.error().display();
  };
  int n = 0;
  for (const Case& c : cases) {
    // The last digit of the uuid counts the cases. The indexes of all three metrics then stand
    // side by side, and none has to be removed before the next build.
    auto index = build_and_open(c.distance, 8, fmt::format("00000000-0000-4000-8000-0000000000e{}", n++));
    ASSERT_NE(index, nullptr);
    // The partition searched directly is the one the row lies in.
    v1::LegacyQuery probe = query_of(values_, 3, 10, 1);
    auto nearest = index->find_partitions(probe);
    ASSERT_TRUE(nearest) << nearest.error().display();
    const uint32_t p = nearest.value()->value(0);
    for (size_t t = 0; t < std::size(keys); ++t) {
      SCOPED_TRACE(::testing::Message() << int(c.distance) << " " << types[t]);
      v1::LegacyQuery q = query_of(values_, 3, 10, 3);
      q.key = keys[t];
      check(block_on(index->search(q, pass)), c.search[t]);
      check(block_on(index->search_in_partition(p, q, pass)), c.in_partition[t]);
      // Probing no partition refuses the same keys: the key is normalised
      // and measured against the centroids before the choice comes out
      // empty.
      q.nprobes = 0;
      auto none = block_on(index->search(q, pass));
      if (c.search[t].message.empty()) {
        ASSERT_TRUE(none) << none.error().display();
        EXPECT_EQ(none->num_rows(), 0);
      } else {
        check(none, c.search[t]);
      }
    }
    // A Float32 key longer than the centroids: the subtraction's refusal.
    if (c.distance == DistanceType::L2) {
      v1::LegacyQuery q = query_of(values_, 3, 10, 3);
      // 17 values against centroids of 16. The type is right here, so the length is what the
      // subtraction objects to.
      q.key = col::Float32Array::from_values(std::vector<float>(kDim + 1, 1.0f));
      check(block_on(index->search_in_partition(p, q, pass)),
            {K::Arrow, fmt::format("arrays of different length ({} and {})", kDim + 1, kDim)});
    }
  }
}

// Each partition's nearest rows and distances are those of the L2 table of
// the query's residual to that partition's own centroid, whether its search
// makes the table whole or from the partition's and the query's terms; in a
// search of many, later partitions leave out rows already beaten.
TEST_F(VectorV1Search, PartitionDistancesAreThoseOfTheResidualTable) {
  for (DistanceType d : {DistanceType::L2, DistanceType::Cosine}) {
    SCOPED_TRACE(int(d));
    std::filesystem::remove_all(std::filesystem::path(uri()) / "_indices");
    auto index = build_and_open(d, 8);
    ASSERT_NE(index, nullptr);
    auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
    // Partitions searched directly take the key as received: a Cosine
    // key comes to them of unit length, as the search and the plan hand it.
    auto q = query_of(values_, 250, 5, 8);
    auto key = vexil_index::vector::typed_values<col::Float32Type>(*q.key);
    // The copy is needed: `key` only looks into the array that q.key holds, and q.key is replaced
    // a few lines below.
    std::vector<float> query(key.begin(), key.end());
    if (d == DistanceType::Cosine) query = vexil_linalg::kernels::normalize_vector(std::span<const float>(query));
    q.key = col::Float32Array::from_values(query);
    std::vector<uint32_t> all(index->num_partitions());
    for (uint32_t p = 0; p < all.size(); ++p) all[p] = p;
    // All partitions in one call and in ascending order. Partition 0 is therefore the first, with
    // no earlier rows to be beaten by.
    auto together = block_on(index->search_partitions(all, q, pass));
    ASSERT_EQ(together.size(), all.size());
    std::vector<vexil_core::Result<col::RecordBatch>> alones;
    for (uint32_t p : all) {
      SCOPED_TRACE(p);
      // Loaded without writing to the cache. `part` owns the index that the raw pointer below
      // looks at, so it has to live to the end of the round.
      auto part = block_on(index->load_partition(p, false));
      ASSERT_TRUE(part) << part.error().display();
      const auto* pq = dynamic_cast<const pq::PQIndex*>(part.value().get());
      ASSERT_NE(pq, nullptr);
      auto centroid = vexil_index::vector::ivf::storage::ivf_model_centroid(index->ivf_model(), p);
      auto c = vexil_index::vector::typed_values<col::Float32Type>(*centroid);
      std::vector<float> residual(query.size());
      // The codes describe a row's offset from its partition's centroid, so the query is moved by
      // the same centroid before it is compared with them.
      for (size_t j = 0; j < query.size(); ++j) residual[j] = query[j] - c[j];
      const auto& quantizer = pq->quantizer();
      // Held in a variable of its own, since the view passed to the table below does not keep the
      // values alive.
      const col::ArrayRef book = quantizer.codebook->visible_values();
      // The reference is made the plain way: for each of the eight sub-vectors the table has the
      // distance from the residual's part to each of the 256 code words, 2048 entries in all. A
      // row's distance is the sum of the eight entries its codes point at.
      auto table = vexil_index::vector::pq::distance::build_l2_distance_table<float>(
          vexil_index::vector::typed_values<col::Float32Type>(*book), 8, size_t(quantizer.num_sub_vectors), residual);
      ASSERT_TRUE(table);
      auto want = vexil_index::vector::pq::distance::distances_from_table(*table, 8, size_t(quantizer.num_sub_vectors),
                                                                           pq->codes());
      ASSERT_TRUE(want);
      // The rows are in stored order here, while a search answers nearest first.
      std::sort(want->begin(), want->end());
      auto alone = block_on(index->search_in_partition(p, q, pass));
      ASSERT_TRUE(alone) << alone.error().display();
      auto got = std::dynamic_pointer_cast<const col::Float32Array>(alone->column_by_name("_distance"));
      ASSERT_NE(got, nullptr);
      // A partition with fewer than five rows answers with all it has.
      ASSERT_EQ(size_t(got->len()), std::min<size_t>(5, want->size()));
      // The tolerance grows with the distance, from 1e-4 at distance 0 to 1e-3 at distance 9. A
      // table put together from separate terms rounds differently from one made whole.
      for (int64_t i = 0; i < got->len(); ++i)
        EXPECT_NEAR(got->value(i), (*want)[size_t(i)], 1e-4f * (1.0f + (*want)[size_t(i)])) << i;
      alones.push_back(std::move(alone));
    }
    const auto [kept, each] = expect_partitions_answer_as_alone(together, alones, 5);
    // The first partition asked has nothing to be measured against, so it gives its full five
    // rows.
    EXPECT_EQ(together[0]->num_rows(), 5);
    // A strict bound: without it the test would also pass if the shared search never left out a
    // row.
    EXPECT_LT(kept, each) << "no partition left out a beaten row";
  }
}

// Starts n equal searches at once and counts those that found rows. The arguments are taken by
// value because a coroutine may outlive the call that made it, and references could dangle once it
// is suspended.
pv::runtime::Task<size_t> search_together(v1::IVFIndexRef index, v1::LegacyQuery q, v1::PrefilterRef pf, int n) {
  pv::runtime::TaskSet<vexil_core::Result<col::RecordBatch>> set;
  for (int i = 0; i < n; ++i) set.spawn(index->search(q, pf));
  size_t ok = 0;
  // join_next gives an empty value once all tasks are done, which ends the loop.
  while (auto done = co_await set.join_next()) {
    // Checked from the outside in: the task itself ended well, its search succeeded, and the
    // answer has rows. A failed task is left out of the count, so the caller sees a number below
    // n.
    if (*done && done->value() && done->value()->num_rows() > 0) ++ok;
  }
  co_return ok;
}

TEST_F(VectorV1Search, PartitionsLoadOnceUnderConcurrentSearches) {
  auto index = build_and_open(DistanceType::L2);
  ASSERT_NE(index, nullptr);
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  // Eight searches want the same partition at the same moment. One of them reads it and the others
  // have to wait for that read, or the count below would be above one.
  EXPECT_EQ(block_on(search_together(index, query_of(values_, 5, 10, 1), pass, 8)), 8u);
  EXPECT_EQ(index->partition_reads(), 1u);
  // Probing every partition reads each of the others once more.
  EXPECT_EQ(block_on(search_together(index, query_of(values_, 5, 10, 8), pass, 4)), 4u);
  // Seven more reads on top of the first. Four searches ran together here too, and none repeated
  // another's work.
  EXPECT_EQ(index->partition_reads(), 8u);
  // The whole index comes from the session's cache the second time.
  auto again = block_on(v1::open_ivf_pq_index(ds_, "vec", kUuid));
  ASSERT_TRUE(again);
  auto first = block_on(v1::open_ivf_pq_index(ds_, "vec", kUuid));
  ASSERT_TRUE(first);
  // The same object and not merely an equal one: opening an index again within a session gives
  // back the kept one.
  EXPECT_EQ(again.value().get(), first.value().get());
  // A partition past the model is looked up (one miss) and refused.
  const uint64_t misses = ds_.session()->indexes().misses();
  const uint64_t hits = ds_.session()->indexes().hits();
  // Eight partitions are numbered 0 to 7. The range check comes after the first lookup and before
  // the second one that a missing partition in range would cause, so a single miss is counted.
  auto out = block_on(index->load_partition(8, true));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().display().find("partition id 8 is out of range of 8 partitions"), std::string::npos);
  EXPECT_EQ(ds_.session()->indexes().misses(), misses + 1);
  EXPECT_EQ(ds_.session()->indexes().hits(), hits);
}

// The session's cache counts each partition load as the loads go: a
// partition found nowhere is looked up twice (before and after its lock),
// a cached one once; a search counts nothing more than its loads.
TEST_F(VectorV1Search, CacheCountersSeeEachPartitionLoadOnly) {
  auto index = build_and_open(DistanceType::L2);
  ASSERT_NE(index, nullptr);
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  auto& cache = ds_.session()->indexes();
  // The counts are what the step itself adds, not running totals.
  struct Step {
    const char* name;
    std::function<bool()> run;
    uint64_t misses, hits;
  };
  // The steps build on each other, so their order cannot change. Two uncached partitions cost two
  // lookups each, 4 misses. Those two then give 2 hits. A search of all eight has six partitions
  // left to load, 12 misses, and 2 hits again. The list {2, 5, 2} looks up partition 2 once for
  // each time it is named, hence 3 hits.
  const std::vector<Step> steps = {
      {"a search of two uncached partitions",
       [&] { return bool(block_on(index->search(query_of(values_, 5, 10, 2), pass))); }, 4, 0},
      {"a search of the same two, cached",
       [&] { return bool(block_on(index->search(query_of(values_, 5, 10, 2), pass))); }, 0, 2},
      {"a search of every partition, two cached",
       [&] { return bool(block_on(index->search(query_of(values_, 5, 10, 8), pass))); }, 12, 2},
      {"a list of partitions, all cached",
       [&] {
         auto r = block_on(index->search_partitions({2, 5, 2}, query_of(values_, 5, 10, 1), pass));
         return r.size() == 3 && r[0] && r[1] && r[2];
       },
       0, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // The counters belong to the whole session, so opening the index has already moved them. Only
    // differences are compared.
    const uint64_t misses = cache.misses(), hits = cache.hits();
    ASSERT_TRUE(s.run());
    EXPECT_EQ(cache.misses() - misses, s.misses);
    EXPECT_EQ(cache.hits() - hits, s.hits);
  }
  // Eight partitions, eight reads over the four steps: the double lookup does not lead to a double
  // read.
  EXPECT_EQ(index->partition_reads(), 8u);
}

// A list of partitions, some asked twice and one past the model: each
// partition is read once, a second call answers the same from the cache,
// and the one past the model keeps its error in its place.
TEST_F(VectorV1Search, PartitionListsReadEachPartitionOnce) {
  auto index = build_and_open(DistanceType::L2);
  ASSERT_NE(index, nullptr);
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  // Five places but three partitions to read: 2 is named twice, and 9 lies past the eight there
  // are.
  const std::vector<uint32_t> asked{2, 5, 2, 9, 0};
  auto first = block_on(index->search_partitions(asked, query_of(values_, 5, 10, 1), pass));
  EXPECT_EQ(index->partition_reads(), 3u);
  // The second call finds all three partitions in the cache, and its answers have to be equal in
  // every row to the first ones.
  auto second = block_on(index->search_partitions(asked, query_of(values_, 5, 10, 1), pass));
  EXPECT_EQ(index->partition_reads(), 3u);
  ASSERT_EQ(first.size(), asked.size());
  ASSERT_EQ(second.size(), asked.size());
  std::vector<vexil_core::Result<col::RecordBatch>> alone;
  for (size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(i);
    // The same partition by itself, as a measure for the shared call; it has no other partitions
    // whose rows could beat its own.
    alone.push_back(block_on(index->search_in_partition(asked[i], query_of(values_, 5, 10, 1), pass)));
    if (asked[i] == 9) {
      ASSERT_FALSE(first[i]);
      ASSERT_FALSE(second[i]);
      EXPECT_NE(second[i].error().display().find("partition id 9 is out of range of 8 partitions"),
                std::string::npos);
      continue;
    }
    ASSERT_TRUE(first[i]) << first[i].error().display();
    ASSERT_TRUE(second[i]) << second[i].error().display();
    EXPECT_TRUE(first[i].value() == second[i].value());
  }
  EXPECT_GT(first[0].value().num_rows(), 0);
  // A partition asked twice gives its rows once more only where they are
  // not beaten yet.
  expect_partitions_answer_as_alone(first, alone, 10);
}

// With debug spans on, every partition search waits for the prefilter in a
// "wait_for_ready" span of its own, inside its sub-index's search, also
// when the prefilter is ready already and filters nothing.
TEST_F(VectorV1Search, EachPartitionSearchWaitsForThePrefilterInItsSpan) {
  auto index = build_and_open(DistanceType::L2);
  ASSERT_NE(index, nullptr);
  auto list = block_on(vexil::index::load_indices(ds_));
  ASSERT_TRUE(list) << list.error().display();
  auto prefilter = vexil::index::DatasetPrefilter::create(ds_, *list.value(), nullptr);
  // The prefilter is made ready before anything is recorded. The spans counted below are therefore
  // opened by searches that have nothing left to wait for.
  ASSERT_TRUE(block_on(prefilter->wait_for_ready()));
  for (int round = 0; round < 2; ++round) {  // partitions read, then cached
    SCOPED_TRACE(round);
    // A new log each round, so the three spans of the first round are not counted again in the
    // second.
    auto log = std::make_shared<pvtest::SpanParents>();
    pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
    pv::tracing::ScopedSubscriber installed(log);
    // Three partitions are probed, so exactly three waits have to show, each with a partition
    // search as its direct parent.
    auto r = block_on(index->search(query_of(values_, 9, 10, 3), prefilter));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(log->parents_of("vexil::index::prefilter wait_for_ready"),
              std::vector<std::string>(3, "vexil::index::vector::pq PQIndex::search"));
  }
}

TEST_F(VectorV1Search, EmptyProbesPrefiltersAndStatistics) {
  auto index = build_and_open(DistanceType::L2);
  ASSERT_NE(index, nullptr);
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  // Probing nothing is not an error. The answer is empty but still carries both columns, so a
  // caller can read it like any other.
  auto none = block_on(index->search(query_of(values_, 0, 10, 0), pass));
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(none->num_rows(), 0);
  ASSERT_EQ(none->num_columns(), 2u);
  EXPECT_EQ(none->schema()->field(0).name(), "_distance");
  EXPECT_EQ(none->schema()->field(0).type().id(), col::TypeId::Float32);
  EXPECT_EQ(none->schema()->field(1).name(), "_rowid");
  EXPECT_EQ(none->schema()->field(1).type().id(), col::TypeId::UInt64);

  // The nearest rows of a query are blocked: none comes back.
  auto ids = ids_by_rowid(ds_);
  // Twenty rows are fetched and the ten nearest are then blocked, which leaves enough close rows
  // for the next search to move on to.
  auto first = block_on(index->search(query_of(values_, 9, 20, 8), pass));
  ASSERT_TRUE(first);
  auto rows = std::dynamic_pointer_cast<const col::UInt64Array>(first->column_by_name("_rowid"));
  vexil_core::utils::mask::RowIdTreeMap block;
  std::set<uint64_t> blocked;
  for (int64_t i = 0; i < 10; ++i) {
    blocked.insert(rows->value(i));
    vexil_core::utils::mask::row_id_tree_map_insert(block, rows->value(i));
  }
  // The first member, the list of allowed rows, stays unset: all rows pass except the blocked
  // ones.
  auto masked = std::make_shared<vexil_index::prefilter::MaskPrefilter>(
      vexil_core::utils::mask::RowIdMask{std::nullopt, std::move(block)});
  auto second = block_on(index->search(query_of(values_, 9, 10, 8), masked));
  ASSERT_TRUE(second) << second.error().display();
  // Still ten rows. The mask is applied before the cut to k; if it were applied after, this query
  // would come back empty, as its ten nearest are all blocked.
  EXPECT_EQ(second->num_rows(), 10);
  auto got = std::dynamic_pointer_cast<const col::UInt64Array>(second->column_by_name("_rowid"));
  for (int64_t i = 0; i < got->len(); ++i) EXPECT_FALSE(blocked.count(got->value(i)));

  // refine_factor widens the answer for a re-ranking above the index.
  auto q = query_of(values_, 9, 5, 8);
  q.refine_factor = 3;
  auto refined = block_on(index->search(q, pass));
  ASSERT_TRUE(refined);
  // 5 x 3 = 15 rows, still in the order of the code distances. The index hands them up and does no
  // re-ranking itself.
  EXPECT_EQ(refined->num_rows(), 15);

  auto stats = index->statistics().value().to_string();
  EXPECT_NE(stats.find("\"index_type\":\"IVF_PQ\""), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"num_partitions\":8"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"sub_index\":{\"index_type\":\"PQ\",\"nbits\":8,\"num_sub_vectors\":8,\"dimension\":16"),
            std::string::npos)
      << stats;
}

// The error of a call that must fail, for a table of refusals.
template <class R>
vexil_core::Status refusal_of(R r) {
  // A success becomes an empty status, which expect_refusals then reports as a failure of that
  // case.
  if (r) return vexil_core::Status{};
  return pv::Err(std::move(r).error());
}

struct Refusal {
  std::string name;
  std::function<vexil_core::Status()> run;
  std::string message;
};

// The text only has to occur within the message, so prefixes added on the way up do no harm. The
// first call that wrongly succeeds ends the table.
void expect_refusals(const std::vector<Refusal>& refusals) {
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto st = r.run();
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().display().find(r.message), std::string::npos) << st.error().display();
  }
}

TEST_F(VectorV1Search, TheEngineInterfaceAnswersForTheIvfAndThePqStage) {
  auto index = build_and_open(DistanceType::L2);
  ASSERT_NE(index, nullptr);
  auto opened = block_on(::vexil::index::vector::open_vector_index(ds_, "vec", kUuid));
  ASSERT_TRUE(opened) << opened.error().display();
  // A reference into `opened`, which has to stay in scope for as long as it is used.
  const vexil_index::vector::VectorIndexInterface& ivf_level = *opened.value();

  // Statistics: the members in order, the centroids as rows of floats.
  auto stats = ivf_level.statistics();
  ASSERT_TRUE(stats) << stats.error().display();
  std::vector<std::string> keys;
  // The object keeps its members in the order they were written, so this comparison pins the order
  // down as well as the names.
  for (const auto& [k, v] : stats->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"index_type", "uuid", "uri", "metric_type", "num_partitions", "sub_index",
                                            "partitions", "centroids"}));
  const auto& rows = stats->find("centroids")->as_array();
  ASSERT_EQ(rows.size(), 8u);
  // The array is kept in a variable because the view made from it on the next line does not own
  // the values.
  const col::ArrayRef centroid_values = index->ivf_model().centroids->visible_values();
  const auto centroids = vexil_index::vector::typed_values<col::Float32Type>(*centroid_values);
  for (size_t r = 0; r < rows.size(); ++r) {
    ASSERT_EQ(rows[r].as_array().size(), size_t(kDim));
    for (size_t j = 0; j < size_t(kDim); ++j)
      EXPECT_FLOAT_EQ(float(rows[r].as_array()[j].as_number().as_double()), centroids[r * kDim + j]);
  }

  // The fragments: every partition read, none kept in the cache.
  std::set<uint32_t> expected;
  // The upper 32 bits of a row id are the fragment and the lower 32 the row's place in it: (2 <<
  // 32) + 7 is row 7 of fragment 2.
  for (const auto& [rowid, id] : ids_by_rowid(ds_)) expected.insert(uint32_t(rowid >> 32));
  ASSERT_EQ(expected.size(), 4u);
  for (int round = 0; round < 2; ++round) {
    const uint64_t reads = index->partition_reads();
    auto fragments = block_on(ivf_level.included_fragments());
    ASSERT_TRUE(fragments) << fragments.error().display();
    EXPECT_EQ(std::set<uint32_t>(fragments->begin(), fragments->end()), expected);
    // Eight reads in the second round as well. Had the first round left its partitions in the
    // cache, the count would have stood still.
    EXPECT_EQ(index->partition_reads(), reads + 8);
  }

  EXPECT_TRUE(ivf_level.ivf_model());
  // The IVF level answers false here although its codes are made of residuals; the PQ level
  // further down answers true, since it is the one that needs the centroid taken off the key.
  EXPECT_FALSE(ivf_level.use_residual());
  EXPECT_FALSE(ivf_level.is_loadable());
  expect_refusals({
      {"quantizer", [&] { return refusal_of(ivf_level.quantizer()); }, "not implemented: only for v2 IVFIndex"},
      {"sub-index type", [&] { return refusal_of(ivf_level.sub_index_type()); },
       "not implemented: only for v2 IVFIndex"},
      {"row ids", [&] { return refusal_of(ivf_level.row_ids()); },
       "not yet implemented: this method is for only IVF_HNSW_* index"},
      {"load", [&] { return refusal_of(block_on(ivf_level.load(nullptr, 0, 1))); }, "Flat index does not support load"},
      {"remap", [&] { return block_on(ivf_level.remap({})); }, "Remapping IVF in this way not supported"},
  });

  // The same file without its IVF stage opens as the PQ index alone.
  constexpr const char* kPqOnly = "5d6e7f80-1111-4222-8333-444455556666";
  // The file of the PQ stage alone is made by hand: read the index message, take out the IVF
  // stage, copy the file and append the changed message with a new tail. The partition bytes stay
  // where they were, so the offsets of the original model still fit the copy.
  auto reader = block_on(vexil_io::object_store::object_store_open(
      *ds_.object_store(), pv::objectstore::Path::from_absolute_path(index_file()).value()));
  ASSERT_TRUE(reader);
  auto message = block_on(v1::read_index_proto(std::move(reader).value()));
  ASSERT_TRUE(message) << message.error().display();
  auto& stages = message->get_vector_index()->stages;
  // remove_if only moves the stages that stay to the front; erase then cuts off what is left
  // behind them.
  stages.erase(std::remove_if(stages.begin(), stages.end(), [](const auto& s) { return s.get_ivf() != nullptr; }),
               stages.end());
  const auto pq_dir = std::filesystem::path(uri()) / "_indices" / kPqOnly;
  std::filesystem::create_directories(pq_dir);
  std::filesystem::copy_file(index_file(), pq_dir / "index.idx");
  {
    // The size before anything is appended is where the new message will start. It has to be read
    // before the stream below writes.
    const uint64_t position = std::filesystem::file_size(pq_dir / "index.idx");
    std::vector<uint8_t> body(message->encoded_len());
    message->write_to(body.data());
    std::ofstream out(pq_dir / "index.idx", std::ios::binary | std::ios::app);
    // Writes a number in little-endian order, lowest byte first: 258 in two bytes comes out as 2,
    // 1.
    auto put = [&](uint64_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) out.put(char((v >> (8 * i)) & 0xff));
    };
    // The message stands behind its length in four bytes. The 16 bytes that end the file follow:
    // the message's position in eight, two 2-byte numbers, and the four letters of the marker. An
    // opener starts from this end, so the tail and the message that came with the copy are no
    // longer looked at.
    put(body.size(), 4);
    out.write(reinterpret_cast<const char*>(body.data()), std::streamsize(body.size()));
    put(position, 8);
    put(0, 2);
    put(1, 2);
    out.write("VEXL", 4);
  }
  // Opened only after the block above has closed the stream, so the appended bytes are all in the
  // file.
  auto pq_opened = block_on(::vexil::index::vector::open_vector_index(ds_, "vec", kPqOnly));
  ASSERT_TRUE(pq_opened) << pq_opened.error().display();
  const vexil_index::vector::VectorIndexInterface& pq_level = *pq_opened.value();
  EXPECT_EQ(pq_level.index_type(), vexil_index::scalar::IndexType::Vector);
  EXPECT_TRUE(pq_level.is_loadable());
  EXPECT_TRUE(pq_level.use_residual());
  EXPECT_TRUE(pq_level.check_can_remap());
  auto pair = pq_level.sub_index_type();
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair, (vexil_index::vector::SubIndexPair{vexil_index::vector::SubIndexType::Flat,
                                                      vexil_index::vector::QuantizationType::Product}));
  auto pq_stats = pq_level.statistics();
  ASSERT_TRUE(pq_stats);
  EXPECT_EQ(pq_stats->find("index_type")->as_string(), "PQ");
  const auto key = query_of(values_, 3, 5, 1);
  vexil_index::vector::VectorQuery q;
  q.key = key.key;
  q.k = 5;
  // The PQ level has its codebook but no codes until a partition is loaded through it. Calls that
  // need rows therefore report that it is not initialized, while those that need partitions say
  // they are for IVF only.
  expect_refusals({
      {"find partitions", [&] { return refusal_of(pq_level.find_partitions(q)); }, "not implemented: only for IVF"},
      {"search in partition", [&] { return refusal_of(block_on(pq_level.search_in_partition(0, q, nullptr))); },
       "not implemented: only for IVF"},
      {"ivf model", [&] { return refusal_of(pq_level.ivf_model()); }, "not implemented: only for IVF"},
      {"quantizer", [&] { return refusal_of(pq_level.quantizer()); }, "not implemented: only for IVF"},
      {"row ids", [&] { return refusal_of(pq_level.row_ids()); },
       "not yet implemented: this method is for only IVF_HNSW_* index"},
      {"search without rows", [&] { return refusal_of(block_on(pq_level.search(q, nullptr))); },
       "PQIndex::search: PQ is not initialized"},
      {"fragments without rows", [&] { return refusal_of(block_on(pq_level.included_fragments())); },
       "PQIndex::calculate_included_frags: PQ is not initialized"},
  });
  // A partition loaded through it holds that partition's rows.
  const auto& model = index->ivf_model();
  // The place of partition 2 comes from the IVF model of the first file, in bytes for the offset
  // and in rows for the length. The level is given no reader with this call.
  auto part = block_on(pq_level.load(nullptr, model.offsets[2], model.lengths[2]));
  ASSERT_TRUE(part) << part.error().display();
  auto frags = block_on(part.value()->included_fragments());
  ASSERT_TRUE(frags) << frags.error().display();
  // The same partition by way of the IVF index, as the measure for the one loaded above.
  auto direct = block_on(index->load_partition(2, false));
  ASSERT_TRUE(direct);
  auto direct_frags = block_on(direct.value()->fragments());
  ASSERT_TRUE(direct_frags);
  EXPECT_EQ(frags.value(), direct_frags.value());
  EXPECT_FALSE(frags->isEmpty());
  // A remap rewrites the loaded rows in place: rows mapped to nothing leave.
  vexil_index::vector::storage::RowIdMapping gone;
  const auto pq_index = std::dynamic_pointer_cast<const pq::PQIndex>(direct.value());
  // The ids are read from the IVF index's partition, while the remap changes `part`, which is an
  // object of its own with the same rows.
  for (uint64_t id : pq_index->row_ids()) gone[id] = std::nullopt;
  ASSERT_TRUE(block_on(part.value()->remap(gone)));
  auto left = block_on(part.value()->included_fragments());
  ASSERT_TRUE(left) << left.error().display();
  // With no rows left there are no fragments either. The answer is an empty set and not the error
  // of a level that never had rows.
  EXPECT_TRUE(left->isEmpty());
}

TEST_F(VectorV1Search, RefusedBuildsSayWhyAndLeaveNoFile) {
  // A pointer that is set but leads to no centroids. The checks reached here ask only whether
  // centroids were given, so nothing looks behind it.
  auto centroids = std::make_shared<const void*>(nullptr);
  // The directory does not exist. The refusals have to come before any attempt to read the
  // buffers, or the message would be another.
  const auto spill =
      std::make_pair(pv::objectstore::Path::parse("nowhere").value(), std::vector<std::string>{"unsorted.vexil"});
  struct Case {
    std::string what;
    IvfBuildParams ivf;
    PQBuildParams pq;
    std::string column;
    std::string expect;
  };
  std::vector<Case> cases;
  {
    // One set of parameters is changed step by step. Each push_back stores a copy, so later
    // changes do not reach the cases already listed.
    auto p = ivf_params(4);
    p.precomputed_partitions_file = "file:///x";
    p.precomputed_shuffle_buffers = spill;
    cases.push_back(
        {"file and buffers", p, pq_params(8), "vec", "precomputed_partitions_file requires centroids to be set"});
    p.centroids = centroids;
    cases.push_back({"file and buffers with centroids", p, pq_params(8), "vec",
                     "precomputed_shuffle_buffers and precomputed_partitions_file are mutually exclusive"});
    // With centroids set and the file gone, the missing codebook is the next thing to be refused.
    p.precomputed_partitions_file.reset();
    cases.push_back({"buffers without codebook", p, pq_params(8), "vec",
                     "precomputed_shuffle_buffers requires codebooks to be set"});
    // Starts anew, because `p` has its centroids by now and this case needs them missing.
    auto q = ivf_params(4);
    q.precomputed_shuffle_buffers = spill;
    cases.push_back({"buffers without centroids", q, pq_params(8), "vec",
                     "precomputed_shuffle_buffers requires centroids to be set"});
  }
  cases.push_back({"missing column", ivf_params(4), pq_params(8), "nope",
                   "Building index: column nope does not exist in dataset: "});
  cases.push_back({"not a vector", ivf_params(4), pq_params(8), "id",
                   "VectorIndex requires the column data type to be fixed size list of float32s, got Int64"});
  // The trainer refuses them (a given codebook is used as it is).
  cases.push_back({"sub-vectors that do not divide", ivf_params(4), pq_params(5), "vec",
                   "num_sub_vectors must divide vector dimension 16, but got 5"});
  {
    // A given codebook cut into no sub-vectors: the rows cannot be coded.
    auto none = pq_params(0);
    // 256 code words of 16 values, a well-formed codebook. The refusal is thus about the zero
    // sub-vectors, and it comes up when rows are coded, not when the codebook is taken in.
    none.codebook = std::shared_ptr<const void>(
        col::ArrayRef(col::Float32Array::from_values(std::vector<float>(256 * kDim, 0.5f))));
    cases.push_back({"a codebook of no sub-vectors", ivf_params(4), none, "vec",
                     "ProductQuantization: num_sub_vectors must be positive"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = block_on(ivf::build_ivf_pq(ds_, c.column, "v", kUuid, DistanceType::L2, c.ivf, c.pq));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().display().find(c.expect), std::string::npos) << st.error().display();
    // No case in this test ever succeeds, so a file at this path could only be the leftover of a
    // refused build.
    EXPECT_FALSE(std::filesystem::exists(index_file()));
  }
}

TEST_F(VectorV1Search, TrainingLeavesOutNullAndNonFiniteVectors) {
  // 300 rows of which 100 hold NaN: 200 usable rows cannot train 256 codes.
  auto values = clustered(300, kDim, 4, 2);
  // A single NaN, in the first value of rows 0, 3, 6 and so on up to 297, is enough to leave out
  // the whole row.
  for (size_t i = 0; i < 100; ++i) values[i * 3 * kDim] = std::nanf("");
  // The fixture has already written its 2000 rows to this place. They are cleared away so that the
  // new dataset can be created there.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  auto ds = write(f32_rows(0, values, kDim), WriteMode::Create, 500);
  // Codes of 8 bits need 2^8 = 256 training rows. 300 rows would be enough, so the refusal shows
  // that the hundred rows with NaN were not counted.
  auto st = block_on(ivf::build_ivf_pq(ds, "vec", "v", kUuid, DistanceType::L2, ivf_params(2), pq_params(4)));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().display().find("Not enough rows to train PQ. Requires 256 rows but only 200 available"),
            std::string::npos)
      << st.error().display();
  EXPECT_FALSE(std::filesystem::exists(index_file()));
}

// A given codebook is taken as it is, whatever the parameters say of a
// trained one; only its value type and its fit to the dimension are
// checked. A trained one is refused by the trainer.
TEST_F(VectorV1Search, GivenCodebooksAreUsedAsTheyAre) {
  // The values do not matter here, only their type and number: 256 rows of 16.
  std::vector<float> book(256 * kDim, 0.5f);
  // The parameters hold the codebook as a columnar array.
  auto floats = std::shared_ptr<const void>(col::ArrayRef(col::Float32Array::from_values(book)));
  auto ints = std::shared_ptr<const void>(col::ArrayRef(col::Int32Array::from_values(std::vector<int32_t>(kDim, 1))));
  std::vector<float> longer = book;
  // 4096 values fill 256 rows of 16; three more leave a last row that is not full.
  longer.resize(book.size() + 3, 0.5f);
  auto part_row = std::shared_ptr<const void>(col::ArrayRef(col::Float32Array::from_values(longer)));
  struct Case {
    std::string what;
    std::shared_ptr<const void> codebook;
    uint64_t m;
    uint64_t bits;
    std::string error;  // empty: a quantizer of that codebook
  };
  // The first two cases would be refused for a trained codebook or for codes that must fit a byte.
  // With a codebook given, neither m nor the bits are held against it, and both are passed on as
  // they were asked for.
  const Case cases[] = {
      {"a codebook with sub-vectors that do not divide", floats, 5, 8, ""},
      {"a codebook with wider codes than a byte", floats, 8, 9, ""},
      {"a codebook of integers", ints, 8, 8, "Wrong codebook data type: Int32"},
      {"a codebook whose last values fill no row", part_row, 8, 8,
       "Invalid argument error: the codebook's 4099 values do not divide into rows of 16 values"},
      {"no codebook, sub-vectors that do not divide", nullptr, 5, 8,
       "num_sub_vectors must divide vector dimension 16, but got 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto params = pq_params(c.m);
    params.num_bits = c.bits;
    // An unset codebook is what sends the build down the training road, so the parameter is
    // touched only when the case has one.
    if (c.codebook) params.codebook = c.codebook;
    pv::tracing::ScopedCapture capture(pv::tracing::Level::info);
    auto q = block_on(pq::build_pq_model(ds_, "vec", kDim, DistanceType::Cosine, params, std::nullopt));
    std::vector<std::string> lines;
    for (const auto& e : capture->find(pq::kPqTarget, pv::tracing::Level::info)) lines.push_back(e.message);
    if (c.codebook) EXPECT_EQ(lines, std::vector<std::string>{"Normalize training data for PQ training: Cosine"});
    if (!c.error.empty()) {
      ASSERT_FALSE(q);
      EXPECT_NE(q.error().display().find(c.error), std::string::npos) << q.error().display();
      if (c.codebook == part_row) EXPECT_EQ(q.error().kind(), vexil_core::ErrorKind::Arrow);
      // Only the case without a codebook goes on from here; the others failed before any training
      // and have no more lines to show.
      if (c.codebook) continue;
      // The training road logs up to the trainer: the loading time padded
      // to two characters, the rows loaded, the parameters one a line.
      ASSERT_EQ(lines.size(), 6u);
      EXPECT_EQ(lines[0], "Start to train PQ code: PQ5, bits=8");
      EXPECT_EQ(lines[1], "Loading training data for PQ. Sample size: 65536");
      EXPECT_EQ(lines[2].rfind("Finished loading training data in ", 0), 0u) << lines[2];
      EXPECT_GE(lines[2].size(), std::string("Finished loading training data in 00 seconds").size()) << lines[2];
      // The sample asked for is larger than the dataset, so all 2000 rows are loaded.
      EXPECT_EQ(lines[3], fmt::format("starting to compute partitions for PQ training, sample size: {}", kRows));
      EXPECT_EQ(lines[4], "Normalize training data for PQ training: Cosine");
      EXPECT_EQ(lines[5].rfind("Start train PQ: params=PQBuildParams {\n    num_sub_vectors: 5,", 0), 0u) << lines[5];
      continue;
    }
    ASSERT_TRUE(q) << q.error().display();
    EXPECT_EQ(q->num_sub_vectors, c.m);
    EXPECT_EQ(q->num_bits, c.bits);
    EXPECT_EQ(q->codebook->len(), 256);
    // Cosine was asked for, yet the quantizer works with L2. The vectors are normalised first, and
    // at unit length the squared L2 distance is 2 - 2cos, so both put rows in the same order.
    EXPECT_EQ(q->distance_type, vexil_linalg::distance::DistanceType::L2);
  }
}

// Partition p's (row id, row-major codes) pairs, in stored order.
std::vector<std::pair<uint64_t, std::vector<uint8_t>>> partition_rows(const v1::IVFIndexRef& index, uint64_t p) {
  // Loaded without writing to the cache, so looking at an index does not change what later loads
  // find there.
  auto part = block_on(index->load_partition(p, false));
  EXPECT_TRUE(part) << part.error().display();
  auto pq = std::dynamic_pointer_cast<const pq::PQIndex>(part.value());
  const size_t m = size_t(pq->quantizer().num_sub_vectors);
  // The codes are asked for row by row, since the slices below need the m codes of a row next to
  // each other: with m = 8, row 2 takes bytes 16 to 23.
  auto codes = pq->row_major_codes();
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> out;
  for (size_t i = 0; i < pq->num_rows(); ++i)
    out.push_back({pq->row_ids()[i], std::vector<uint8_t>(codes.begin() + i * m, codes.begin() + (i + 1) * m)});
  return out;
}

TEST_F(VectorV1Search, PrecomputedAssignmentsAndShuffleFilesFillThePartitions) {
  constexpr uint64_t kParts = 4;
  // The first four rows serve as centroids. With these given, the partitions are fixed before the
  // build and no clustering decides them.
  auto centroids =
      vexil_arrow::fixed_size_list_from_values(
          col::Float32Array::from_values(std::vector<float>(values_.begin(), values_.begin() + kParts * kDim)), kDim)
          .value();
  auto with_centroids = ivf_params(kParts);
  with_centroids.centroids = std::static_pointer_cast<const void>(centroids);
  ivf::IvfPqBuildOptions options;
  options.seed = 3;
  const auto ids = ids_by_rowid(ds_);

  // Assignments by id, whatever the nearest centroid; a column the build
  // does not read rides along.
  std::vector<uint64_t> rowids;
  std::vector<uint32_t> parts;
  std::vector<std::set<uint64_t>> expected(kParts);
  // Partition id % 4, so row 6 goes to partition 2 wherever its vector lies. `rowids` and `parts`
  // are filled together, and equal positions belong to the same row.
  for (const auto& [rowid, id] : ids) {
    rowids.push_back(rowid);
    parts.push_back(uint32_t(id % kParts));
    expected[id % kParts].insert(rowid);
  }
  // Writes the assignments as a dataset of their own and returns its path. Without the partition
  // column the `note` column still holds the same numbers, so a build that went by position or
  // type instead of by name would not notice the gap.
  auto write_assignments = [&](const std::string& name, bool with_partition) {
    std::vector<col::FieldRef> fields{col::Field::make("row_id", col::DataType::uint64(), false),
                                      col::Field::make("note", col::DataType::uint32(), false)};
    std::vector<col::ArrayRef> columns{col::UInt64Array::from_values(rowids), col::UInt32Array::from_values(parts)};
    if (with_partition) {
      fields.push_back(col::Field::make("partition", col::DataType::uint32(), false));
      columns.push_back(col::UInt32Array::from_values(parts));
    }
    auto batch = col::RecordBatch::try_new(col::Schema::make(fields), columns).value();
    const std::string target = (dir_ / name).string();
    auto reader = std::make_unique<col::VectorRecordBatchReader>(batch.schema(), std::vector<col::RecordBatch>{batch});
    auto written = block_on(vexil::dataset::write::write_dataset(target, {}, std::move(reader)));
    EXPECT_TRUE(written) << written.error().display();
    return target;
  };

  {
    SCOPED_TRACE("assignments without their partition column");
    auto params = with_centroids;
    params.precomputed_partitions_file = write_assignments("bad.vexil", false);
    auto st = block_on(ivf::build_ivf_pq(ds_, "vec", "v", kUuid, DistanceType::L2, params, pq_params(8), options));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().display().find("partition column"), std::string::npos) << st.error().display();
    // This case has to come before the one that succeeds, since both use kUuid and the check is
    // that no file is there.
    EXPECT_FALSE(std::filesystem::exists(index_file()));
  }
  {
    SCOPED_TRACE("assignments");
    auto params = with_centroids;
    params.precomputed_partitions_file = write_assignments("assign.vexil", true);
    pv::tracing::ScopedCapture capture(pv::tracing::Level::info);
    auto st = block_on(ivf::build_ivf_pq(ds_, "vec", "v", kUuid, DistanceType::L2, params, pq_params(8), options));
    ASSERT_TRUE(st) << st.error().display();
    EXPECT_TRUE(capture->contains("vexil::index::vector::ivf", pv::tracing::Level::info,
                                  "Loading precomputed partitions from file: " + *params.precomputed_partitions_file));
    ds_ = reopen();
    auto index = block_on(v1::open_ivf_pq_index(ds_, "vec", kUuid));
    ASSERT_TRUE(index) << index.error().display();
    for (uint64_t p = 0; p < kParts; ++p) {
      std::set<uint64_t> got;
      for (const auto& [rowid, code] : partition_rows(index.value(), p)) got.insert(rowid);
      // Equal sets mean the file's assignment won over the nearest centroid, and that no row was
      // lost or placed elsewhere.
      EXPECT_EQ(got, expected[p]) << p;
    }
  }

  // Spill files of an earlier shuffle: the column is not read again, the
  // partitions hold exactly the spilled rows and codes.
  constexpr const char* kSpilled = "7a8b9c0d-2222-4333-8444-555566667777";
  const auto spill_dir = dir_ / "spill";
  std::filesystem::create_directories(spill_dir);
  constexpr int32_t kM = 8;
  // Five rows for a dataset of 2000: partition 0 gets 9 and 11, partition 1 gets 7, partition 3
  // gets 5 and 2, and partition 2 stays empty. If the build read the column after all, the other
  // rows would turn up as well.
  std::vector<uint64_t> spilled_ids{5, 9, 2, 7, 11};
  std::vector<uint32_t> spilled_parts{3, 0, 3, 1, 0};
  std::vector<uint8_t> codes;
  // A row's codes can be told from its id: row 9 has 90 to 97 and row 11 has 110 to 117. The
  // largest still fits a byte, so no two rows get the same codes by wrapping round.
  for (size_t i = 0; i < spilled_ids.size(); ++i)
    for (int32_t j = 0; j < kM; ++j) codes.push_back(uint8_t(spilled_ids[i] * 10 + j));
  auto spill_batch =
      col::RecordBatch::try_new(
          col::Schema::make(
              {col::Field::make("_rowid", col::DataType::uint64(), true),
               col::Field::make("__pq_code", col::DataType::fixed_size_list_of(col::DataType::uint8(), kM), true),
               col::Field::make("__ivf_part_id", col::DataType::uint32(), true)}),
          {col::UInt64Array::from_values(spilled_ids),
           vexil_arrow::fixed_size_list_from_values(col::UInt8Array::from_values(codes), kM).value(),
           col::UInt32Array::from_values(spilled_parts)})
          .value();
  // The names of the spill files come back, and the build needs them together with the directory.
  auto names = block_on(vexil_index::vector::ivf::shuffler::spill_unsorted(
      pv::objectstore::Path::from_absolute_path(spill_dir).value(),
      pv::query::memory_stream(spill_batch.schema(), {spill_batch})));
  ASSERT_TRUE(names) << names.error().display();
  // Shuffle buffers hold finished codes, so the build asks for the codebook they were made with as
  // well as for the centroids. The codes here are invented, so any codebook of the right size will
  // do.
  std::vector<float> book(256 * kDim);
  for (size_t i = 0; i < book.size(); ++i) book[i] = float(i % 97) / 97.0f;
  auto pq = pq_params(kM);
  pq.codebook =
      std::static_pointer_cast<const void>(std::shared_ptr<const col::Array>(col::Float32Array::from_values(book)));
  auto params = with_centroids;
  params.precomputed_shuffle_buffers =
      std::make_pair(pv::objectstore::Path::from_absolute_path(spill_dir).value(), names.value());
  auto st = block_on(ivf::build_ivf_pq(ds_, "vec", "v", kSpilled, DistanceType::L2, params, pq, options));
  ASSERT_TRUE(st) << st.error().display();
  ds_ = reopen();
  auto index = block_on(v1::open_ivf_pq_index(ds_, "vec", kSpilled));
  ASSERT_TRUE(index) << index.error().display();
  // Looking up a partition that got no rows gives an empty list, which is what partition 2 has to
  // hold.
  std::map<uint64_t, std::vector<std::pair<uint64_t, std::vector<uint8_t>>>> want;
  for (size_t i = 0; i < spilled_ids.size(); ++i)
    want[spilled_parts[i]].push_back(
        {spilled_ids[i], std::vector<uint8_t>(codes.begin() + i * kM, codes.begin() + (i + 1) * kM)});
  for (uint64_t p = 0; p < kParts; ++p) {
    auto got = partition_rows(index.value(), p);
    // Both sides are sorted, so the test says nothing about the order of rows within a partition.
    std::sort(got.begin(), got.end());
    auto w = want[p];
    std::sort(w.begin(), w.end());
    EXPECT_EQ(got, w) << p;
  }
  // The caller's spill files stay.
  EXPECT_TRUE(std::filesystem::exists(spill_dir / names->front()));
}

TEST_F(VectorV1Search, RemapKeepsPartitionOrderWithoutDeletedRows) {
  auto index = build_and_open(DistanceType::L2);
  ASSERT_NE(index, nullptr);
  // Every row of partition 0 leaves; elsewhere every third row leaves,
  // every third moves and the rest keep their ids.
  v1::RowIdMap mapping;
  // Rows are added in stored order and later compared without sorting, so the remap has to keep
  // that order within each partition.
  std::vector<std::vector<std::pair<uint64_t, std::vector<uint8_t>>>> expected(8);
  for (uint64_t p = 0; p < 8; ++p) {
    auto rows = partition_rows(index, p);
    for (size_t i = 0; i < rows.size(); ++i) {
      const uint64_t id = rows[i].first;
      if (p == 0 || i % 3 == 0) {
        mapping[id] = std::nullopt;
      } else if (i % 3 == 1) {
        // Adds 9 to the fragment part of the id and leaves the row's place alone. Fragments 0 to 3
        // become 9 to 12, so a moved id cannot meet one that was kept.
        mapping[id] = id + (uint64_t(9) << 32);
        expected[p].push_back({id + (uint64_t(9) << 32), rows[i].second});
      } else {
        // These ids are not put into the mapping at all. An id the mapping does not know stays as
        // it is, unlike one mapped to nothing, which is dropped.
        expected[p].push_back(rows[i]);
      }
    }
  }
  constexpr const char* kNew = "1a2b3c4d-0000-4000-8000-00000000000a";
  auto st = block_on(v1::remap_ivf_pq_index(ds_, "vec", kUuid, kNew, "v", 3, index, mapping));
  ASSERT_TRUE(st) << st.error().display();
  auto remapped = block_on(v1::open_ivf_pq_index(ds_, "vec", kNew));
  ASSERT_TRUE(remapped) << remapped.error().display();
  // A partition that lost all its rows keeps its place with length 0; removing it would shift the
  // numbers of those behind it away from their centroids.
  EXPECT_EQ(remapped.value()->ivf_model().lengths[0], 0u);
  for (uint64_t p = 0; p < 8; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(partition_rows(remapped.value(), p), expected[p]);
  }
  // The old file is as it was.
  EXPECT_EQ(partition_rows(index, 1).size(), index->ivf_model().lengths[1]);
}

// A delta in the window that is not of the single-file layout is refused
// before any file is written.
TEST_F(VectorV1Search, OptimizeRefusesDeltasOfAnotherLayout) {
  // The index itself is only needed on disk, as the one the optimize would start from.
  ASSERT_NE(build_and_open(DistanceType::L2), nullptr);
  ::vexil::index::vector::install_vector_index_builder();
  auto made = block_on(::vexil::index::create_index(
      ds_, {"vec"}, IndexType::Vector, "flat", ::vexil::index::vector::ivf_flat_params(2, DistanceType::L2), false));
  ASSERT_TRUE(made) << made.error().display();
  auto entries = block_on(::vexil::index::load_indices_by_name(ds_, "flat"));
  ASSERT_TRUE(entries && entries->size() == 1);
  const std::string other = vexil_table::format::uuid_to_string(entries->front().uuid);
  // Counted after both indexes exist, so a directory added by the refused optimize would show as
  // one more.
  const size_t before = entries_in(std::filesystem::path(uri()) / "_indices");
  auto refused = block_on(v1::optimize_first_generation_index(ds_, "vec", kUuid, {other}, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::Index);
  EXPECT_EQ(refused.error().message(), "optimizing vector index: it is not a IVF index");
  EXPECT_EQ(entries_in(std::filesystem::path(uri()) / "_indices"), before);

  // The check over a list: the single-file indexes come back in order, as
  // the same indexes; one of the other layout anywhere fails the list.
  auto single = block_on(::vexil::index::vector::open_vector_index(ds_, "vec", kUuid));
  auto two_file = block_on(::vexil::index::vector::open_vector_index(ds_, "vec", other));
  ASSERT_TRUE(single && two_file);
  // Naming the same index twice is allowed, and the result has two places for it.
  const std::vector<vexil_index::vector::VectorIndexRef> both_single{single.value(), single.value()};
  auto taken = ::vexil::index::vector::ivf::downcast_to_ivf_index(both_single);
  ASSERT_TRUE(taken) << taken.error().display();
  ASSERT_EQ(taken.value().size(), 2u);
  EXPECT_EQ(taken.value()[0], v1::as_ivf_v1(single.value()));
  EXPECT_NE(taken.value()[1], nullptr);
  // The wrong layout is tried in the last place and in the first, so a check that looked at one
  // end only would be caught.
  for (const auto& list : {std::vector<vexil_index::vector::VectorIndexRef>{single.value(), two_file.value()},
                           std::vector<vexil_index::vector::VectorIndexRef>{two_file.value(), single.value()}}) {
    auto failed = ::vexil::index::vector::ivf::downcast_to_ivf_index(list);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), vexil_core::ErrorKind::Index);
    EXPECT_EQ(failed.error().message(), "optimizing vector index: it is not a IVF index");
  }
  // An empty list is no error and gives an empty list back.
  EXPECT_TRUE(::vexil::index::vector::ivf::downcast_to_ivf_index({}).value().empty());
}

TEST_F(VectorV1Search, OptimizeTakesInAppendedRows) {
  auto index = build_and_open(DistanceType::L2, 16);
  ASSERT_NE(index, nullptr);
  std::set<uint64_t> indexed_fragments;
  // The fragment ids are noted before the append, because afterwards they are the only way to tell
  // old fragments from new ones.
  for (const auto& f : ds_.fragments()) indexed_fragments.insert(f.id);
  // More rows of the same clusters: the first rows of the draw are the
  // indexed ones.
  auto drawn = clustered(kRows + 500, kDim, 8, 17);
  // If the longer draw did not begin with the fixture's rows, the cut below would give rows that
  // overlap or belong to other clusters.
  ASSERT_TRUE(std::equal(values_.begin(), values_.end(), drawn.begin()));
  std::vector<float> more(drawn.begin() + long(values_.size()), drawn.end());
  // 500 rows at 250 a file make two new fragments, and their ids start at 2000 to go on from the
  // rows already there.
  ds_ = write(f32_rows(int64_t(kRows), more, kDim), WriteMode::Append, 250);
  std::vector<vexil_table::format::Fragment> unindexed;
  for (const auto& f : ds_.fragments())
    if (!indexed_fragments.count(f.id)) unindexed.push_back(f);
  ASSERT_EQ(unindexed.size(), 2u);
  // The index is its own only delta here: its rows are merged with those of the two new fragments
  // into an index under a new uuid, which is returned.
  auto uuid = block_on(v1::optimize_ivf_pq_index(ds_, "vec", kUuid, {kUuid}, unindexed));
  ASSERT_TRUE(uuid) << uuid.error().display();
  auto merged = block_on(v1::open_ivf_pq_index(ds_, "vec", *uuid));
  ASSERT_TRUE(merged) << merged.error().display();
  uint64_t total = 0;
  for (auto n : merged.value()->ivf_model().lengths) total += n;
  EXPECT_EQ(total, kRows + 500);

  // brute_force needs the values in id order, so the appended rows go behind the first 2000.
  std::vector<float> all = values_;
  all.insert(all.end(), more.begin(), more.end());
  auto ids = ids_by_rowid(ds_);
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  double recall = 0;
  // Four queries from the appended rows and two from the old ones, so neither part can be missing
  // without the recall falling.
  const std::vector<size_t> queries = {2001, 2100, 2250, 2499, 5, 1700};
  for (size_t row : queries) {
    auto r = block_on(merged.value()->search(query_of(all, row, 10, 8), pass));
    ASSERT_TRUE(r) << r.error().display();
    recall += overlap(result_ids(*r, ids), brute_force(all, kDim, &all[row * kDim], 10, DistanceType::L2));
  }
  EXPECT_GE(recall / double(queries.size()), 0.9);

  // An index trained apart cannot be merged into this one.
  constexpr const char* kOther = "1a2b3c4d-0000-4000-8000-00000000000b";
  // Only the seed differs, yet that gives other centroids and another codebook. Codes made with
  // one model mean nothing under the other, which is why the merge has to refuse.
  ASSERT_NE(build_and_open(DistanceType::L2, 16, kOther, 12), nullptr);
  // Counted again here, after the successful merge and the second build, each of which added a
  // directory.
  const size_t before = entries_in(std::filesystem::path(uri()) / "_indices");
  auto refused = block_on(v1::optimize_ivf_pq_index(ds_, "vec", kUuid, {kUuid, kOther}, unindexed));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("was trained apart"), std::string::npos) << refused.error().display();
  EXPECT_EQ(entries_in(std::filesystem::path(uri()) / "_indices"), before);
}

TEST_F(VectorV1Search, IndexManagementCreatesLegacyIndexesAndDeletedRowsStayOut) {
  ::vexil::index::vector::install_vector_index_builder();
  auto params = ::vexil::index::vector::ivf_pq_params(8, 8, 16, DistanceType::L2, 20);
  // The layout is set outright, so the test does not depend on what ivf_pq_params chooses.
  params.version = IndexLayoutVersion::Legacy;
  auto created = block_on(::vexil::index::create_index(ds_, {"vec"}, IndexType::Vector, "v", params, false));
  ASSERT_TRUE(created) << created.error().display();
  ds_ = reopen();
  auto entries = block_on(::vexil::index::load_indices_by_name(ds_, "v"));
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), 1u);
  const std::string uuid = vexil_table::format::uuid_to_string(entries->front().uuid);
  auto index = block_on(v1::open_ivf_pq_index(ds_, "vec", uuid));
  ASSERT_TRUE(index) << index.error().display();

  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds_, "id < 1000")));
  ds_ = reopen();
  // Taken after the delete, so it holds the living rows only, and `kept` becomes the set the brute
  // force may choose from.
  auto ids = ids_by_rowid(ds_);
  std::set<int64_t> kept;
  for (auto& [r, id] : ids) kept.insert(id);
  // The deletion leaves the index file alone, so the index still holds the codes of the deleted
  // rows. This prefilter is what keeps them out of the answers.
  auto deletions = ::vexil::index::DatasetPrefilter::create(ds_, *entries, nullptr);
  auto reopened = block_on(v1::open_ivf_pq_index(ds_, "vec", uuid));
  ASSERT_TRUE(reopened) << reopened.error().display();
  // Rows 0 and 999 are deleted, and their own vectors are used as keys. They would be among the
  // first rows found if the prefilter let them through; row 1200 is a living one for comparison.
  for (size_t row : {0u, 999u, 1200u}) {
    auto r = block_on(reopened.value()->search(query_of(values_, row, 10, 8), deletions));
    ASSERT_TRUE(r) << r.error().display();
    auto got = result_ids(*r, ids);
    ASSERT_EQ(got.size(), 10u);
    for (int64_t id : got) EXPECT_GE(id, 1000);
    EXPECT_GE(overlap(got, brute_force(values_, kDim, &values_[row * kDim], 10, DistanceType::L2, &kept)), 0.8);
  }
}

// Passes every row and keeps what `observe` tells each time a search asks
// it which rows pass.
template <class T>
class RecordingPrefilter final : public vexil_index::prefilter::RowPrefilter {
 public:
  explicit RecordingPrefilter(T (*observe)()) : observe_(observe) {}
  // Waiting and ready() are not recorded. Only the calls that decide about rows go through seen(),
  // and those are what the tests make claims about.
  pv::runtime::Task<vexil_core::Status> wait_for_ready() override { co_return vexil_core::Status{}; }
  bool is_empty() const override {
    // Recorded before answering, because a search that learns here that nothing is filtered may
    // never ask for the mask.
    seen();
    return true;
  }
  bool ready() const override { return true; }
  std::shared_ptr<const vexil_index::prefilter::RowIdMask> mask() const override {
    seen();
    return std::make_shared<const vexil_index::prefilter::RowIdMask>();
  }
  std::vector<uint64_t> filter_row_ids(std::span<const uint64_t> row_ids) const override {
    seen();
    return {row_ids.begin(), row_ids.end()};
  }
  // Gives back what was noted and leaves an empty set, so one filter can serve a cold search and
  // then a warm one.
  std::set<T> take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  void seen() const {
    // The observation is made in the asking thread and before the lock, so it reflects the
    // caller's own thread or span.
    T value = observe_();
    std::lock_guard lock(mu_);
    seen_.insert(std::move(value));
  }
  T (*observe_)();
  // Searches on several pool threads may ask at once, through methods that are const; hence a
  // lock, and members that may change in const methods.
  mutable std::mutex mu_;
  mutable std::set<T> seen_;
};

// The threads the partition searches asked it from.
std::thread::id this_thread() { return std::this_thread::get_id(); }
// The span current where it was asked.
std::string current_span() {
  // Outside any span the result is an empty string. It then shows up in the recorded set next to
  // the span's name and makes the comparison fail.
  const auto current = pv::tracing::Span::current();
  return current.is_none() ? std::string() : current.data()->name;
}

// (distance, row id) of every row of an answer, in its order.
std::vector<std::pair<float, uint64_t>> scored_rows(const col::RecordBatch& b) {
  auto d = std::dynamic_pointer_cast<const col::Float32Array>(b.column_by_name("_distance"));
  auto r = std::dynamic_pointer_cast<const col::UInt64Array>(b.column_by_name("_rowid"));
  std::vector<std::pair<float, uint64_t>> out;
  // Missing columns or columns of another type give an empty list, so callers compare sizes before
  // they compare rows.
  if (!d || !r) return out;
  for (int64_t i = 0; i < b.num_rows(); ++i) out.emplace_back(d->value(i), r->value(i));
  return out;
}

// A partition's search asks its prefilter only from inside its span: the
// scan of the codes on the compute pool and the search made on the calling
// thread alike.
TEST_F(VectorV1Search, APartitionSearchRunsInsideItsSpan) {
  auto index = build_and_open(DistanceType::L2, 8);
  ASSERT_NE(index, nullptr);
  auto part = block_on(index->load_partition(0, false));
  ASSERT_TRUE(part) << part.error().display();
  auto pq = std::dynamic_pointer_cast<const pq::PQIndex>(part.value());
  ASSERT_NE(pq, nullptr);
  // The spans are debug spans, so without this capture none would be current and the filter would
  // note empty names.
  pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
  auto filter = std::make_shared<RecordingPrefilter<std::string>>(&current_span);
  const auto q = query_of(values_, 7, 10, 1);
  ASSERT_TRUE(block_on(pq->search(q, filter)));
  // A set with this one name says that all the calls came from inside the span, not just that some
  // did.
  EXPECT_EQ(filter->take(), std::set<std::string>{"PQIndex::search"});
  // This call is no coroutine to wait for: the work is done on the calling thread, and the result
  // is there when it returns.
  auto now = pq->search_in_task(q, *filter);
  // Two levels are checked: that there is an answer at all, and that it is not an error.
  ASSERT_TRUE(now.has_value() && now->has_value());
  EXPECT_EQ(filter->take(), std::set<std::string>{"PQIndex::search"});
}

// A search whose partitions must be read reads them in tasks of the pools;
// once they are cached the same search answers the same rows and distances
// without leaving the calling thread.
TEST_F(VectorV1Search, CachedPartitionsAreSearchedOnTheCallingThread) {
  for (DistanceType d : {DistanceType::L2, DistanceType::Cosine}) {
    SCOPED_TRACE(int(d));
    std::filesystem::remove_all(std::filesystem::path(uri()) / "_indices");
    auto index = build_and_open(d, 8);
    ASSERT_NE(index, nullptr);
    auto filter = std::make_shared<RecordingPrefilter<std::thread::id>>(&this_thread);
    // More rows than a partition holds: the answer draws on several.
    const auto q = query_of(values_, 777, 400, 4);
    const auto caller = std::this_thread::get_id();

    auto cold = block_on(index->search(q, filter));
    ASSERT_TRUE(cold) << cold.error().display();
    EXPECT_EQ(index->partition_reads(), 4u);
    auto cold_threads = filter->take();
    ASSERT_FALSE(cold_threads.empty());
    // The set must not contain the caller at all. A single partition searched in place while
    // others were still being read would fail this.
    EXPECT_FALSE(cold_threads.count(caller)) << "partitions read and searched on the calling thread";

    auto warm = block_on(index->search(q, filter));
    ASSERT_TRUE(warm) << warm.error().display();
    EXPECT_EQ(index->partition_reads(), 4u);
    // Exactly one thread, the caller's. The take() after the cold search had emptied the set, so
    // no pool thread from before can show up here.
    EXPECT_EQ(filter->take(), std::set<std::thread::id>{caller});

    ASSERT_EQ(warm->num_rows(), 400);
    auto want = scored_rows(*cold);
    auto got = scored_rows(*warm);
    ASSERT_EQ(got.size(), want.size());
    // The order of the answer is checked before the sorting below would hide a mistake in it.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1].first, got[i].first);
    // Rows at equal distances may come in either order, and at the last
    // distance either of them may be kept.
    std::sort(want.begin(), want.end());
    // Pairs sort by distance and then by row id, which puts rows at equal distances into the same
    // order on both sides.
    std::sort(got.begin(), got.end());
    const float last = want.back().first;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first) << i;
      // Row ids are compared only below the last distance. If three rows tie for the last two
      // places, the cold and the warm search may keep different ones, but the distances have to
      // agree all the same.
      if (want[i].first < last) {
        EXPECT_EQ(got[i].second, want[i].second) << i;
      }
    }
  }
}

}  // namespace
}  // namespace vexil::index::vector::testing
