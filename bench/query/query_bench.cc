// `a > 250000 AND b < 0.5` over 10 million rows in batches of 8192: the
// engine's predicate evaluation and filter plan beside a hand-written loop
// over the same arrays. The difference is the engine's overhead above the
// raw kernel. Each benchmark reports rows per second.
//
// Then a sort of the first million rows by `b`, in memory and under a pool
// of a few MiB that makes it spill sorted runs to disk and merge them.
//
// Last, planning costs that grow with the size of a filter: simplifying and
// coercing a disjunction of N equality tests (as long filters written by
// programs are), and a left-deep chain of N additions; the time per term
// should stay flat as N grows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pv/columnar/columnar.h"
#include "pv/query/nodes.h"
#include "pv/query/plan.h"
#include "pv/query/simplify.h"

namespace {

namespace cl = pv::columnar;
namespace q = pv::query;

constexpr int64_t kRows = 10'000'000;
constexpr int64_t kBatch = 8192;
constexpr int64_t kThreshold = 250'000;

struct Data {
  cl::SchemaRef schema;
  std::vector<cl::RecordBatch> batches;
  int64_t expected = 0;  // rows that pass, counted directly
};

const Data& data() {
  static const Data d = [] {
    Data out;
    out.schema = cl::Schema::make(
        {cl::Field::make("a", cl::DataType::int64(), false), cl::Field::make("b", cl::DataType::float64(), false)});
    uint64_t state = 42;
    auto next = [&state] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return state >> 33;
    };
    for (int64_t start = 0; start < kRows; start += kBatch) {
      const int64_t n = std::min(kBatch, kRows - start);
      std::vector<int64_t> a(static_cast<size_t>(n));
      std::vector<double> b(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) {
        a[size_t(i)] = int64_t(next() % 1'000'000);
        b[size_t(i)] = double(next() % 1'000'000) / 1e6;
        out.expected += (a[size_t(i)] > kThreshold && b[size_t(i)] < 0.5) ? 1 : 0;
      }
      out.batches.push_back(
          cl::RecordBatch::try_new(out.schema, std::vector<cl::ArrayRef>{cl::Int64Array::from_values(std::move(a)),
                                                                         cl::Float64Array::from_values(std::move(b))})
              .value());
    }
    return out;
  }();
  return d;
}

q::ExprRef predicate() {
  return q::and_(q::binary(q::col("a"), q::Operator::Gt, q::lit(cl::ScalarValue::int64(kThreshold))),
                 q::binary(q::col("b"), q::Operator::Lt, q::lit(cl::ScalarValue::float64(0.5))));
}

void check(benchmark::State& state, int64_t got) {
  if (got != data().expected) {
    state.SkipWithError("the filter counted a different number of rows");
  }
}

// The engine's physical expression: one boolean mask per batch.
void BM_EnginePredicate(benchmark::State& state) {
  const auto& d = data();
  auto expr = q::create_physical_expr(*predicate(), *d.schema).value();
  int64_t count = 0;
  for (auto _ : state) {
    count = 0;
    for (const auto& batch : d.batches) {
      auto mask = q::evaluate_predicate(*expr, batch);
      if (!mask.has_value()) {
        state.SkipWithError(mask.error().display().c_str());
        return;
      }
      count += (*mask)->true_count();
    }
    benchmark::DoNotOptimize(count);
  }
  check(state, count);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_EnginePredicate)->Unit(benchmark::kMillisecond);

// The whole filter plan: scan from memory, filter, collect the kept rows.
void BM_EngineFilterPlan(benchmark::State& state) {
  const auto& d = data();
  auto scan = q::MemoryExec::try_new({d.batches}, d.schema).value();
  auto filter = q::FilterExec::try_new(q::create_physical_expr(*predicate(), *d.schema).value(), scan).value();
  auto ctx = q::TaskContext::from_session(q::SessionContext());
  int64_t count = 0;
  for (auto _ : state) {
    auto stream = q::run_plan_stream(filter, ctx).value();
    auto out = pv::runtime::block_on(q::collect(std::move(stream)));
    if (!out.has_value()) {
      state.SkipWithError(out.error().display().c_str());
      return;
    }
    count = 0;
    for (const auto& b : *out) count += b.num_rows();
    benchmark::DoNotOptimize(count);
  }
  check(state, count);
  state.SetItemsProcessed(state.iterations() * kRows);
}
// The plan runs on the runtime's threads: wall time is the measure.
BENCHMARK(BM_EngineFilterPlan)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same predicate written by hand over the raw values, into a packed
// bit mask like the engine's.
void BM_HandWrittenLoop(benchmark::State& state) {
  const auto& d = data();
  std::vector<uint64_t> mask(static_cast<size_t>((kBatch + 63) / 64));
  int64_t count = 0;
  for (auto _ : state) {
    count = 0;
    for (const auto& batch : d.batches) {
      auto a = static_cast<const cl::Int64Array&>(*batch.column(0)).values();
      auto b = static_cast<const cl::Float64Array&>(*batch.column(1)).values();
      std::fill(mask.begin(), mask.end(), 0);
      for (size_t i = 0; i < a.size(); ++i) {
        const uint64_t keep = (a[i] > kThreshold) & (b[i] < 0.5);
        mask[i / 64] |= keep << (i % 64);
      }
      for (size_t w = 0; w < (a.size() + 63) / 64; ++w) count += __builtin_popcountll(mask[w]);
      benchmark::DoNotOptimize(mask.data());
    }
    benchmark::DoNotOptimize(count);
  }
  check(state, count);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_HandWrittenLoop)->Unit(benchmark::kMillisecond);

// Sorting one million rows; the argument is the pool size in MiB (0 for an
// unbounded pool).
void BM_Sort(benchmark::State& state) {
  const auto& d = data();
  constexpr size_t kSortBatches = 1'000'000 / kBatch;
  std::vector<cl::RecordBatch> input(d.batches.begin(), d.batches.begin() + kSortBatches);
  int64_t rows = 0;
  for (const auto& b : input) rows += b.num_rows();
  auto scan = q::MemoryExec::try_new({input}, d.schema).value();
  q::PhysicalSortExpr by_b{q::create_physical_expr(*q::col("b"), *d.schema).value(), {}};
  auto sort = std::make_shared<const q::SortExec>(std::vector<q::PhysicalSortExpr>{by_b}, scan);
  auto env = std::make_shared<q::RuntimeEnv>();
  if (state.range(0) > 0) env->memory_pool = q::fair_spill_pool(size_t(state.range(0)) << 20);
  auto ctx = q::TaskContext::from_session(q::SessionContext(q::SessionConfig{}, env));
  for (auto _ : state) {
    auto stream = q::run_plan_stream(sort, ctx).value();
    auto out = pv::runtime::block_on(q::collect(std::move(stream)));
    if (!out.has_value()) {
      state.SkipWithError(out.error().display().c_str());
      return;
    }
    int64_t count = 0;
    for (const auto& b : *out) count += b.num_rows();
    if (count != rows) state.SkipWithError("the sort lost rows");
  }
  state.counters["spilled_runs"] = double(sort->spill_count()) / double(state.iterations());
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_Sort)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

const cl::Schema& plan_schema() {
  static const cl::SchemaRef s = cl::Schema::make({cl::Field::make("a", cl::DataType::int64(), false)});
  return *s;
}

// The OR of the tests "a = k" for k in [lo, hi), as a balanced tree (the parser's shape
// for long runs of one operator).
q::ExprRef disjunction(int64_t lo, int64_t hi) {
  if (hi - lo == 1) return q::binary(q::col("a"), q::Operator::Eq, q::lit(cl::ScalarValue::int64(lo)));
  int64_t mid = lo + (hi - lo) / 2;
  return q::or_(disjunction(lo, mid), disjunction(mid, hi));
}

void BM_SimplifyDisjunction(benchmark::State& state) {
  const auto& schema = plan_schema();
  auto filter = disjunction(0, state.range(0));
  for (auto _ : state) {
    auto simplified = q::simplify(filter);
    auto coerced = simplified.has_value() ? q::coerce_types(*simplified, schema) : pv::Err(simplified.error());
    if (!coerced.has_value()) {
      state.SkipWithError(coerced.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(coerced);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SimplifyDisjunction)->Arg(2'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

// "a + a + ... + a > 0", simplified, coerced and compiled.
void BM_PlanAdditionChain(benchmark::State& state) {
  const auto& schema = plan_schema();
  q::ExprRef sum = q::col("a");
  for (int64_t i = 1; i < state.range(0); ++i) sum = q::binary(sum, q::Operator::Plus, q::col("a"));
  auto filter = q::binary(sum, q::Operator::Gt, q::lit(cl::ScalarValue::int64(0)));
  for (auto _ : state) {
    auto simplified = q::simplify(filter);
    auto coerced = simplified.has_value() ? q::coerce_types(*simplified, schema) : pv::Err(simplified.error());
    auto compiled = coerced.has_value() ? q::create_physical_expr(**coerced, schema) : pv::Err(coerced.error());
    if (!compiled.has_value()) {
      state.SkipWithError(compiled.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(compiled);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlanAdditionChain)->Arg(100)->Arg(1'000)->Unit(benchmark::kMillisecond);

}  // namespace
