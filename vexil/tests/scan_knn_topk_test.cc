// The exact nearest-neighbour chain (distance node under the top-k node)
// run as one stream: same rows as measuring every batch and sorting, ties
// in row-id order (here also their input order) whatever order the batches
// are measured in.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "dataset_test_support.h"
#include "pv/columnar/compute.h"
#include "pv/query/memory_pool.h"
#include "pv/query/nodes.h"
#include "scan_files.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/io/exec/knn.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_index/vector/flat/distance.h"

namespace vexil::io::exec {
namespace {

namespace cl = pv::columnar;
namespace q = pv::query;
using vexil_linalg::distance::DistanceType;

constexpr int32_t kDim = 4;

q::TaskContextRef ctx() { return q::TaskContext::from_session(q::SessionContext()); }

struct Rows {
  std::vector<std::optional<uint64_t>> ids;
  std::vector<float> flat;
  std::vector<bool> valid;
};

cl::RecordBatch batch_of(const Rows& r, int32_t dim = kDim) {
  auto item = cl::Field::make("item", cl::DataType::float32(), true);
  cl::BooleanBufferBuilder b(r.valid.size());
  for (bool v : r.valid) b.append(v);
  auto vec =
      cl::FixedSizeListArray::try_new(item, dim, cl::Float32Array::from_values(r.flat), cl::NullBuffer(b.finish()))
          .value();
  std::vector<int64_t> n;
  for (size_t i = 0; i < r.ids.size(); ++i) n.push_back(int64_t(r.ids[i].value_or(999999)));
  auto schema = cl::Schema::make({cl::Field::make("n", cl::DataType::int64(), false),
                                  cl::Field::make("vec", vec->type(), true), vexil_core::row_id_field()});
  return cl::RecordBatch::try_new(schema,
                                  {cl::Int64Array::from_values(std::move(n)), vec, cl::UInt64Array::from(r.ids)})
      .value();
}

// Batches of the given sizes; vectors drawn from a few values so that many
// rows tie; every 7th vector null and every 11th row id null.
std::vector<cl::RecordBatch> make_batches(const std::vector<size_t>& sizes, uint64_t seed, int32_t dim = kDim) {
  std::mt19937_64 rng(seed);
  std::vector<cl::RecordBatch> out;
  uint64_t id = 0;
  for (size_t size : sizes) {
    Rows r;
    for (size_t i = 0; i < size; ++i, ++id) {
      r.ids.push_back(id % 11 == 5 ? std::nullopt : std::optional<uint64_t>(id));
      r.valid.push_back(id % 7 != 3);
      for (int32_t d = 0; d < dim; ++d) r.flat.push_back(float(int(rng() % 3)) - 1.0f);
    }
    out.push_back(batch_of(r, dim));
  }
  return out;
}

std::vector<int64_t> column_n(const std::vector<cl::RecordBatch>& out) {
  std::vector<int64_t> got;
  for (const auto& b : out) {
    auto n = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("n"));
    for (int64_t i = 0; i < n->len(); ++i) got.push_back(n->value(i));
  }
  return got;
}

// Every batch measured, then the k first rows by distance, nulls last,
// ties in input order.
std::vector<cl::RecordBatch> expected_rows(const std::vector<cl::RecordBatch>& batches, const cl::Array& query,
                                           DistanceType dt, size_t k) {
  std::vector<cl::RecordBatch> measured;
  for (const auto& b : batches) {
    if (b.num_rows() == 0) continue;
    measured.push_back(vexil_index::vector::flat::compute_distance_now(query, dt, "vec", b).value());
  }
  if (measured.empty()) return {};
  auto schema = measured[0].schema();
  return {knn::top_k_rows(schema, measured, size_t(*schema->index_of("_distance")), k).value()};
}

std::vector<int64_t> expected(const std::vector<cl::RecordBatch>& batches, const cl::Array& query, DistanceType dt,
                              size_t k) {
  return column_n(expected_rows(batches, query, dt, k));
}

// The bits of each row's distance (nulls as a value no float has here).
std::vector<uint64_t> distance_bits(const std::vector<cl::RecordBatch>& out) {
  std::vector<uint64_t> got;
  for (const auto& b : out) {
    auto d = std::dynamic_pointer_cast<const cl::Float32Array>(b.column_by_name("_distance"));
    for (int64_t i = 0; i < d->len(); ++i)
      got.push_back(d->is_null(i) ? uint64_t(1) << 32 : std::bit_cast<uint32_t>(d->value(i)));
  }
  return got;
}

q::QResult<std::vector<cl::RecordBatch>> run(const std::vector<cl::RecordBatch>& batches, cl::ArrayRef query,
                                             DistanceType dt, size_t k) {
  auto mem = q::MemoryExec::try_new({batches}, batches[0].schema()).value();
  auto dist = knn::new_knn_distance_exec(mem, "vec", std::move(query), dt).value();
  auto top = knn::DistanceTopKExec::try_new(dist, k).value();
  auto stream = top->execute(0, ctx());
  if (!stream.has_value()) return pv::Err(std::move(stream).error());
  return pv::runtime::block_on(q::collect(std::move(stream).value()));
}

TEST(ScanKnnTopKTest, EqualsMeasuringEveryBatchThenSorting) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    DistanceType dt;
    size_t k;
  };
  const std::vector<Case> cases = {
      {"one batch, k below its rows", {50}, DistanceType::L2, 10},
      {"many batches and empty ones", {9, 0, 30, 1, 0, 17, 40, 3}, DistanceType::L2, 12},
      {"cosine, k of one", {20, 20, 20}, DistanceType::Cosine, 1},
      {"dot, k equal to a batch", {8, 8, 8, 8}, DistanceType::Dot, 8},
      {"k above every row: nulls last", {6, 0, 5}, DistanceType::L2, 40},
      {"more batches than measured at once", std::vector<size_t>(60, 5), DistanceType::L2, 25},
  };
  auto query = cl::Float32Array::from_values({0.5f, -1.0f, 0.0f, 1.0f});
  for (const auto& c : cases) {
    for (uint64_t seed : {1u, 2u}) {
      auto batches = make_batches(c.sizes, seed);
      auto out = run(batches, query, c.dt, c.k);
      ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().display();
      ASSERT_EQ(out.value().size(), 1u) << c.name;
      EXPECT_EQ(out.value()[0].schema()->field(3).name(), "_distance") << c.name;
      EXPECT_EQ(column_n(out.value()), expected(batches, *query, c.dt, c.k)) << c.name << " seed " << seed;
    }
  }
}

// The k nearest are one batch and then the end, and the stream says so as
// soon as it has handed them out: a coalescing step above it passes them on
// as they are, holding nothing in the query's memory pool (here a pool of a
// single byte, which any batch held back would exceed).
TEST(ScanKnnTopKTest, TheNearestRowsAreTheLastItemAndPassACoalesceUnheld) {
  auto batches = make_batches({9, 30, 17}, 3);
  auto query = cl::Float32Array::from_values({0.5f, -1.0f, 0.0f, 1.0f});
  std::vector<cl::RecordBatch> measured;
  for (const auto& b : batches)
    measured.push_back(vexil_index::vector::flat::compute_distance_now(*query, DistanceType::L2, "vec", b).value());
  auto tiny = [] {
    auto env = std::make_shared<q::RuntimeEnv>();
    env->memory_pool = q::fair_spill_pool(1);
    return q::TaskContext::from_session(q::SessionContext(q::SessionConfig{8192, 1}, env));
  };
  // Over the distance node (measured in the top-k's stream) and over rows
  // measured already.
  auto mem = q::MemoryExec::try_new({batches}, batches[0].schema()).value();
  auto measured_mem = q::MemoryExec::try_new({measured}, measured[0].schema()).value();
  const std::vector<std::pair<const char*, q::ExecutionPlanRef>> inputs = {
      {"distance node", knn::new_knn_distance_exec(mem, "vec", query, DistanceType::L2).value()},
      {"measured rows", measured_mem},
  };
  const auto want = expected(batches, *query, DistanceType::L2, 10);
  for (const auto& [name, input] : inputs) {
    auto top = knn::DistanceTopKExec::try_new(input, 10).value();
    auto stream = top->execute(0, ctx()).value();
    EXPECT_EQ(stream->size_hint(), q::SizeHint(0, 1)) << name;
    auto first = pv::runtime::block_on(stream->next());
    ASSERT_TRUE(first && first->has_value()) << name;
    EXPECT_EQ(column_n({first->value()}), want) << name;
    EXPECT_EQ(stream->size_hint(), q::SizeHint(0, 0)) << name;
    EXPECT_FALSE(pv::runtime::block_on(stream->next())) << name;

    auto coalesced = std::make_shared<const q::CoalesceBatchesExec>(top, 8192);
    auto out = pv::runtime::block_on(q::collect(coalesced->execute(0, tiny()).value()));
    ASSERT_TRUE(out.has_value()) << name << ": " << out.error().display();
    EXPECT_EQ(column_n(out.value()), want) << name;
  }
}

TEST(ScanKnnTopKTest, TiesKeepInputOrderWhateverBatchIsMeasuredFirst) {
  // Every vector is the same: all distances tie. A large first batch takes
  // longer to measure than the small ones after it, yet its rows come first.
  std::vector<size_t> sizes{20000, 3, 3, 3, 3, 3, 3, 3};
  Rows all;
  std::vector<cl::RecordBatch> batches;
  uint64_t id = 0;
  for (size_t size : sizes) {
    Rows r;
    for (size_t i = 0; i < size; ++i, ++id) {
      r.ids.push_back(id);
      r.valid.push_back(true);
      for (int32_t d = 0; d < kDim; ++d) r.flat.push_back(1.0f);
    }
    batches.push_back(batch_of(r));
  }
  auto query = cl::Float32Array::from_values({0, 0, 0, 0});
  for (int round = 0; round < 5; ++round) {
    auto out = run(batches, query, DistanceType::L2, 4);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(column_n(out.value()), (std::vector<int64_t>{0, 1, 2, 3})) << "round " << round;
  }
}

// Once a search keeps k rows, a batch hands on only its rows not farther
// than the k-th: a row at that very distance still enters where its row id
// comes first, as do nearer rows, and farther ones stay out.
TEST(ScanKnnTopKTest, LaterBatchesEnterAtTheKthDistanceByRowId) {
  // Rows of `ids`, vector `at` each (null where `at` is empty).
  auto rows = [](std::vector<uint64_t> ids, std::vector<std::optional<float>> at) {
    Rows r;
    for (size_t i = 0; i < ids.size(); ++i) {
      r.ids.push_back(ids[i]);
      r.valid.push_back(at[i].has_value());
      for (int32_t d = 0; d < kDim; ++d) r.flat.push_back(at[i].value_or(0.0f));
    }
    return batch_of(r);
  };
  struct Case {
    const char* name;
    std::vector<cl::RecordBatch> batches;
    size_t k;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"ties at the k-th with lower row ids come later",
       {rows({10, 11, 12, 13}, {1, 1, 1, 1}), rows({3, 2, 20, 1}, {1, 1, 1, 2})},
       3,
       {2, 3, 10}},
      {"nearer rows later, farther ones and nulls after them",
       {rows({5, 6, 7}, {2, 2, 1}), rows({8, 9, 4}, {std::nullopt, 3, 0}), rows({1, 0}, {2, 0.5f})},
       3,
       {4, 0, 7}},
      {"the k-th has no distance: nothing is left out by it",
       {rows({5, 6, 7}, {1, std::nullopt, std::nullopt}), rows({2, 1}, {std::nullopt, 7})},
       3,
       {5, 1, 6}},
  };
  auto query = cl::Float32Array::from_values({0, 0, 0, 0});
  for (const auto& c : cases) {
    auto out = run(c.batches, query, DistanceType::L2, c.k);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().display();
    EXPECT_EQ(column_n(out.value()), c.want) << c.name;
  }
}

// A search that reads more vectors than the stream measures in its own task
// (a few MiB) queues the rest, for compute threads free for them and for
// its own task, which measures them all when no thread is free: the same
// rows in the same order as measuring every batch, ties and nulls
// included, whatever order the batches are measured in; a failing batch,
// queued or the task's own, fails the stream.
TEST(ScanKnnTopKTest, LargeSearchesSpreadOverThePoolWithTheSameRows) {
  namespace rt = vexil_core::utils::runtime;
  for (bool busy_pool : {false, true}) {
    SCOPED_TRACE(busy_pool ? "every compute thread held elsewhere" : "an idle pool");
    std::vector<rt::ComputeSlot> held;
    for (size_t i = 0; busy_pool && i < rt::cpu_runtime_threads(); ++i) held.push_back(rt::ComputeSlot::held());
    constexpr int32_t kWide = 256;  // 1 KiB a vector
    struct Case {
      const char* name;
      std::vector<size_t> sizes;
      size_t k;
    };
    const std::vector<Case> cases = {
        {"batches of 1,024 rows past the task's share", std::vector<size_t>(20, 1024), 15},
        {"a wide first batch, then small and empty ones", {9000, 7, 300, 0, 2048, 5, 4100}, 40},
        {"k above every row", {3000, 3000, 3000}, 10000},
    };
    std::vector<float> values(kWide);
    for (int32_t d = 0; d < kWide; ++d) values[size_t(d)] = float(d % 3) - 1.0f;
    auto query = cl::Float32Array::from_values(values);
    for (const auto& c : cases) {
      for (DistanceType dt : {DistanceType::L2, DistanceType::Cosine}) {
        auto batches = make_batches(c.sizes, 5, kWide);
        auto out = run(batches, query, dt, c.k);
        ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().display();
        ASSERT_EQ(out.value().size(), 1u) << c.name;
        EXPECT_EQ(column_n(out.value()), expected(batches, *query, dt, c.k)) << c.name;
      }
    }
    auto bad = run(make_batches({9000}, 6, kWide), cl::Float64Array::from_values(std::vector<double>(kWide, 0.0)),
                   DistanceType::L2, 3);
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().display().find("Cannot downcast"), std::string::npos) << bad.error().display();
  }
}

// The rows the compute threads pick for a search are released once the
// search is done, also where those threads measure nothing after it: a
// large search keeping every row of its batches (k above their rows) holds
// none of their columns once it returned.
TEST(ScanKnnTopKTest, ADoneSearchHoldsNoneOfItsBatches) {
  constexpr int32_t kWide = 256;  // 1 KiB a vector: 12 MiB, past the task's share
  auto batches = make_batches(std::vector<size_t>(12, 1024), 7, kWide);
  std::vector<float> values(kWide);
  for (int32_t d = 0; d < kWide; ++d) values[size_t(d)] = float(d % 5) - 2.0f;
  auto query = cl::Float32Array::from_values(values);
  {
    auto out = run(batches, query, DistanceType::L2, 20000);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(column_n(out.value()), expected(batches, *query, DistanceType::L2, 20000));
  }
  // The compute threads finish their last hand-over on their own time.
  auto held = [&] {
    size_t n = 0;
    for (const auto& b : batches)
      for (size_t c = 0; c < b.num_columns(); ++c) n += size_t(b.column(c).use_count() - 1);
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (held() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(held(), 0u);
}

// A search that queued batches for helpers hands back every compute slot
// before it returns, also when the pool is too busy for the helpers to
// start and its task measured every batch itself: the next caller finds as
// many free threads as there are.
TEST(ScanKnnTopKTest, ASearchLeavesNoComputeSlotBehind) {
  namespace rt = vexil_core::utils::runtime;
  const size_t threads = rt::cpu_runtime_threads();
  auto free_slots = [] {
    std::vector<rt::ComputeSlot> taken;
    while (auto s = rt::ComputeSlot::try_take()) taken.push_back(std::move(*s));
    return taken.size();
  };
  ASSERT_EQ(free_slots(), threads);
  // Every pool thread held up by work that takes no slot.
  std::mutex mu;
  std::condition_variable cv;
  size_t started = 0;
  bool release = false;
  for (size_t i = 0; i < threads; ++i) {
    boost::asio::post(rt::cpu_runtime().get_executor(), [&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --started;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started == threads; });
  }
  constexpr int32_t kWide = 256;  // 1 KiB a vector: 20 MiB in all, past the task's share
  auto batches = make_batches(std::vector<size_t>(20, 1024), 5, kWide);
  std::vector<float> values(kWide);
  for (int32_t d = 0; d < kWide; ++d) values[size_t(d)] = float(d % 3) - 1.0f;
  auto query = cl::Float32Array::from_values(values);
  auto out = run(batches, query, DistanceType::L2, 15);
  const size_t after = free_slots();
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    cv.wait(lock, [&] { return started == 0; });
  }
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(column_n(out.value()), expected(batches, *query, DistanceType::L2, 15));
  EXPECT_EQ(after, threads);
}

// Searches side by side over one table take each other's queued batches:
// each gets its own rows, and one that fails (a query of another type,
// found on a batch past the task's share, which another search's task or a
// helper may measure) fails alone.
TEST(ScanKnnTopKTest, SearchesSideBySideGetTheirOwnRows) {
  constexpr int32_t kWide = 256;  // 1 KiB a vector
  // 5,000 rows first (past the task's share, so queued), then 1 MiB batches.
  std::vector<size_t> sizes(16, 1024);
  sizes.insert(sizes.begin(), 5000);
  const auto batches = make_batches(sizes, 9, kWide);
  struct Search {
    cl::ArrayRef query;
    DistanceType dt;
    size_t k;
  };
  std::vector<Search> searches;
  for (size_t i = 0; i < 6; ++i) {
    std::vector<float> values(kWide);
    for (int32_t d = 0; d < kWide; ++d) values[size_t(d)] = float((d + int32_t(i)) % 3) - 1.0f;
    searches.push_back(
        {cl::Float32Array::from_values(values), i % 2 ? DistanceType::Cosine : DistanceType::L2, 5 + 7 * i});
  }
  const auto bad_query = cl::Float64Array::from_values(std::vector<double>(kWide, 0.0));
  std::vector<std::vector<int64_t>> want;
  std::vector<std::vector<uint64_t>> want_distances;
  for (const auto& s : searches) {
    const auto rows = expected_rows(batches, *s.query, s.dt, s.k);
    want.push_back(column_n(rows));
    want_distances.push_back(distance_bits(rows));
  }
  for (int round = 0; round < 3; ++round) {
    std::vector<q::QResult<std::vector<cl::RecordBatch>>> got(searches.size() + 1,
                                                              pv::Err(q::QueryError::execution("")));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < searches.size(); ++i)
      threads.emplace_back([&, i] { got[i] = run(batches, searches[i].query, searches[i].dt, searches[i].k); });
    threads.emplace_back([&] { got.back() = run(batches, bad_query, DistanceType::L2, 3); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < searches.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " search " << i);
      ASSERT_TRUE(got[i].has_value()) << got[i].error().display();
      EXPECT_EQ(column_n(got[i].value()), want[i]);
      // The L2 searches' batches over the same vectors may be measured in
      // one pass: their distances are still each search's own, bit for bit.
      EXPECT_EQ(distance_bits(got[i].value()), want_distances[i]);
    }
    ASSERT_FALSE(got.back().has_value());
    EXPECT_NE(got.back().error().display().find("Cannot downcast"), std::string::npos) << got.back().error().display();
  }
}

TEST(ScanKnnTopKTest, KOfZeroAndMeasuringErrors) {
  auto batches = make_batches({5, 5}, 3);
  auto none = run(batches, cl::Float32Array::from_values({0, 0, 0, 0}), DistanceType::L2, 0);
  ASSERT_TRUE(none.has_value()) << none.error().display();
  ASSERT_EQ(none.value().size(), 1u);
  EXPECT_EQ(none.value()[0].num_rows(), 0);

  // A query of another type than the vectors fails the stream.
  auto bad = run(batches, cl::Float64Array::from_values({0, 0, 0, 0}), DistanceType::L2, 3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().display().find("Cannot downcast"), std::string::npos) << bad.error().display();
}

// Batches of `n` and `_distance` (null where the value is NaN here) for the
// top-k alone.
std::vector<cl::RecordBatch> distance_batches(const std::vector<std::vector<float>>& values) {
  auto schema = cl::Schema::make({cl::Field::make("n", cl::DataType::int64(), false),
                                  cl::Field::make("_distance", cl::DataType::float32(), true)});
  std::vector<cl::RecordBatch> out;
  int64_t n = 0;
  for (const auto& v : values) {
    std::vector<int64_t> ns;
    std::vector<std::optional<float>> d;
    for (float x : v) {
      ns.push_back(n++);
      d.push_back(std::isnan(x) ? std::nullopt : std::optional<float>(x));
    }
    out.push_back(
        cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values(std::move(ns)), cl::Float32Array::from(d)})
            .value());
  }
  return out;
}

TEST(ScanKnnTopKTest, KeepsTheKFirstRowsByDistanceWhateverTheyComeIn) {
  // The model: every row in input order, stably sorted by distance, nulls
  // last, cut to k.
  auto model = [](const std::vector<std::vector<float>>& values, size_t k) {
    std::vector<std::pair<float, int64_t>> rows;
    int64_t n = 0;
    for (const auto& v : values)
      for (float x : v) rows.emplace_back(std::isnan(x) ? INFINITY : x, n++);
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      const bool an = std::isinf(a.first), bn = std::isinf(b.first);
      return an != bn ? bn : a.first < b.first;
    });
    std::vector<int64_t> out;
    for (size_t i = 0; i < std::min(k, rows.size()); ++i) out.push_back(rows[i].second);
    return out;
  };
  const float null = NAN;
  struct Case {
    const char* name;
    std::vector<std::vector<float>> values;
    size_t k;
  };
  std::vector<std::vector<float>> singles(20, std::vector<float>{});
  for (size_t i = 0; i < singles.size(); ++i) singles[i] = {float((i * 7) % 5)};
  const std::vector<Case> cases = {
      {"one batch in order, k above its rows", {{0.5f, 1, 1, 2, null}}, 8},
      {"one batch in order, k below its rows", {{0.5f, 1, 1, 2, 3, null}}, 3},
      {"one batch in order, k its rows", {{0, 0, 1, 2}}, 4},
      {"one batch out of order", {{2, 0.5f, null, 1, 0.5f}}, 5},
      {"one batch out of order, cut", {{2, 0.5f, null, 1, 0.5f, -1}}, 3},
      {"a null before numbers", {{null, 1, 2}}, 3},
      {"two batches each in order", {{1, 3, 5}, {0, 2, 4}}, 6},
      {"the second batch after the first", {{1, 2}, {3, 4}}, 4},
      {"more rows than k over batches", {{5, 4, 3}, {2, 1, 0}, {2, 2, 7}}, 4},
      {"ties across batches keep their order", {{1, 1}, {1, 1}, {0, 1}}, 3},
      {"more batches than kept before folding, k above all", singles, 100},
      {"more batches than kept before folding, cut", singles, 6},
      {"negative distances and zero", {{-0.0f, 0.0f, -1}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batches = distance_batches(c.values);
    auto top = knn::top_k_rows(batches[0].schema(), batches, 1, c.k);
    ASSERT_TRUE(top.has_value()) << top.error().display();
    EXPECT_EQ(column_n({top.value()}), model(c.values, c.k));
    // The distances come with their rows.
    auto d = std::dynamic_pointer_cast<const cl::Float32Array>(top.value().column(1));
    ASSERT_TRUE(d);
    auto n = std::dynamic_pointer_cast<const cl::Int64Array>(top.value().column(0));
    std::vector<float> flat;
    for (const auto& v : c.values) flat.insert(flat.end(), v.begin(), v.end());
    for (int64_t i = 0; i < d->len(); ++i) {
      const float want = flat[size_t(n->value(i))];
      EXPECT_EQ(d->is_null(i), std::isnan(want)) << i;
      if (!d->is_null(i)) EXPECT_EQ(d->value(i), want) << i;
    }
  }
}

TEST(ScanKnnTopKTest, VectorsLeftOutGiveTheSameRowsAndDistances) {
  auto query = cl::Float32Array::from_values({0.5f, -1.0f, 0.0f, 1.0f});
  for (const std::vector<size_t>& sizes : {std::vector<size_t>{50}, std::vector<size_t>{9, 0, 30, 1, 17}}) {
    auto batches = make_batches(sizes, 4);
    auto mem = q::MemoryExec::try_new({batches}, batches[0].schema()).value();
    std::vector<cl::RecordBatch> outs;
    for (bool keep : {true, false}) {
      auto dist = knn::new_knn_distance_exec(mem, "vec", query, DistanceType::L2, keep).value();
      // The node alone and under the top-k.
      for (bool top : {false, true}) {
        q::ExecutionPlanRef plan = dist;
        if (top) plan = knn::DistanceTopKExec::try_new(dist, 12).value();
        auto got = pv::runtime::block_on(q::collect(plan->execute(0, ctx()).value()));
        ASSERT_TRUE(got.has_value()) << got.error().display();
        std::vector<std::string> names;
        const auto plan_schema = plan->schema();
        for (const auto& f : plan_schema->fields()) names.push_back(f->name());
        EXPECT_EQ(names, keep ? (std::vector<std::string>{"n", "vec", "_rowid", "_distance"})
                              : (std::vector<std::string>{"n", "_rowid", "_distance"}));
        auto one = cl::concat_batches(plan->schema(), got.value()).value();
        EXPECT_TRUE(one.schema()->fields_equal(*plan->schema()));
        outs.push_back(keep ? one.remove_column(1) : one);
      }
    }
    ASSERT_EQ(outs.size(), 4u);
    // Same rows, same distances bit for bit, same nulls.
    for (size_t i : {0, 1}) {
      const auto& a = outs[i];
      const auto& b = outs[i + 2];
      ASSERT_EQ(a.num_rows(), b.num_rows());
      EXPECT_EQ(column_n({a}), column_n({b}));
      auto da = std::dynamic_pointer_cast<const cl::Float32Array>(a.column(2));
      auto db = std::dynamic_pointer_cast<const cl::Float32Array>(b.column(2));
      for (int64_t r = 0; r < a.num_rows(); ++r) {
        ASSERT_EQ(da->is_null(r), db->is_null(r));
        if (!da->is_null(r)) EXPECT_EQ(std::bit_cast<uint32_t>(da->value(r)), std::bit_cast<uint32_t>(db->value(r)));
      }
    }
    EXPECT_EQ(column_n({outs[1]}), expected(batches, *query, DistanceType::L2, 12));
  }
}

// Through the scanner over files of either format: two fragments with
// deleted rows, read in small batches; vectors of a few values so that
// many rows tie. The k nearest are the live rows by distance, ties in
// storage order.
class ScanKnnFilesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { dir_ = vexil::dataset::testing::scratch_dir("scan-knn"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_P(ScanKnnFilesTest, NearestRowsInStorageOrderOfTies) {
  const bool first_format = GetParam();
  auto item = cl::Field::make("item", cl::DataType::float32(), true);
  auto schema = cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), false),
                                  cl::Field::make("vec", cl::DataType::fixed_size_list(item, 2), true)});
  const std::vector<float> query{0.0f, 0.0f};
  std::vector<testing::files::FragmentSpec> specs;
  std::vector<std::pair<float, int64_t>> live;
  for (uint64_t f = 0; f < 2; ++f) {
    std::vector<int64_t> ids;
    std::vector<float> flat;
    std::set<uint32_t> deleted{1, 7, 30};
    for (uint32_t r = 0; r < 40; ++r) {
      int64_t id = int64_t(f * 100 + r);
      float x = float((r * 7 + f) % 3), y = float((r * 5) % 2);
      ids.push_back(id);
      flat.push_back(x);
      flat.push_back(y);
      if (!deleted.count(r)) live.emplace_back(x * x + y * y, id);
    }
    auto vec = cl::FixedSizeListArray::from_values(cl::Float32Array::from_values(flat), 2).value();
    auto rows = cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values(ids), vec}).value();
    specs.push_back({f, rows, deleted, 6});
  }
  testing::files::DatasetFiles files(dir_, first_format, *schema);
  files.write(specs);
  auto ds = files.open();
  std::stable_sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The scan under the search reads whole fragments at once whatever the
  // scanner's batch size; the setting makes it read 4 rows at once, so that
  // ties also meet across batches of one fragment.
  for (const char* setting : {static_cast<const char*>(nullptr), "4"}) {
    if (setting) ::setenv("VEXIL_DEFAULT_BATCH_SIZE", setting, 1);
    for (size_t k : {size_t(5), size_t(23), size_t(200)}) {
      auto s = vexil::dataset::scanner::scan(ds);
      ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
      s.batch_size(4);
      ASSERT_TRUE(s.set_nearest("vec", cl::Float32Array::from_values(query), k).has_value());
      auto out = pv::runtime::block_on(s.try_into_batches());
      ASSERT_TRUE(out.has_value()) << out.error().display();
      std::vector<int64_t> got;
      for (const auto& b : out.value()) {
        auto ids = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("id"));
        for (int64_t i = 0; i < ids->len(); ++i) got.push_back(ids->value(i));
      }
      std::vector<int64_t> want;
      for (size_t i = 0; i < std::min(k, live.size()); ++i) want.push_back(live[i].second);
      EXPECT_EQ(got, want) << "k=" << k << (setting ? ", 4 rows a read" : "");
    }
    ::unsetenv("VEXIL_DEFAULT_BATCH_SIZE");
  }
}

INSTANTIATE_TEST_SUITE_P(BothFormats, ScanKnnFilesTest, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? std::string("FirstFormat") : std::string("SecondFormat");
});

}  // namespace
}  // namespace vexil::io::exec
