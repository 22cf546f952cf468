// Throughput of the selection kernels next to memcpy of the same data. Each
// benchmark reports the bytes of the values it produces per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "pv/columnar/columnar.h"

using namespace pv::columnar;

namespace {

// 2^20 is 1,048,576 rows. It divides evenly by 16, so the concat benchmarks' slices of 65,536 rows
// cover the whole array.
constexpr int64_t kRows = 1 << 20;

// The array is built on the first call and shared by every later one, so its cost stays outside
// the timed loops. The fixed seed repeats the same values in each run.
std::shared_ptr<Int64Array> ints() {
  static auto a = [] {
    std::vector<int64_t> v(kRows);
    std::mt19937_64 rng(1);
    for (auto& x : v) x = int64_t(rng());
    return Int64Array::from_values(std::move(v));
  }();
  return a;
}

std::shared_ptr<StringArray> strings() {
  static auto a = [] {
    // The longest value, "value-99999", has 11 bytes, so kRows * 12 exceeds the total length of
    // the text.
    StringBuilder b(kRows, kRows * 12);
    for (int64_t i = 0; i < kRows; ++i) b.append_value("value-" + std::to_string(i % 100000));
    return b.finish().value();
  }();
  return a;
}

// Adds up the array's own buffers. For strings this counts the offsets as well as the text.
size_t value_bytes(const Array& a) {
  size_t n = 0;
  for (const auto& b : a.data().buffers()) n += b.size();
  return n;
}

void BM_MemcpyInt64(benchmark::State& state) {
  auto a = ints();
  std::vector<uint8_t> dst(size_t(kRows) * 8);
  for (auto _ : state) {
    std::memcpy(dst.data(), a->data().buffer(0).data(), dst.size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dst.size()));
}
BENCHMARK(BM_MemcpyInt64);

void BM_MemcpyStrings(benchmark::State& state) {
  auto a = strings();
  // The destination has room for both buffers back to back. The reported bytes match the copied
  // ones as long as the array holds just buffers 0 and 1.
  size_t n = value_bytes(*a);
  std::vector<uint8_t> dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), a->data().buffer(0).data(), a->data().buffer(0).size());
    std::memcpy(dst.data() + a->data().buffer(0).size(), a->data().buffer(1).data(), a->data().buffer(1).size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_MemcpyStrings);

std::shared_ptr<UInt32Array> random_indices() {
  static auto idx = [] {
    std::vector<uint32_t> v(kRows);
    std::mt19937 rng(2);
    // The modulo keeps each index within the array. Rows may be drawn more than once and others
    // not at all.
    for (auto& x : v) x = uint32_t(rng() % kRows);
    return UInt32Array::from_values(std::move(v));
  }();
  return idx;
}

void BM_TakeInt64(benchmark::State& state) {
  auto a = ints();
  auto idx = random_indices();
  for (auto _ : state) benchmark::DoNotOptimize(take(*a, *idx).value());
  state.SetBytesProcessed(int64_t(state.iterations()) * kRows * 8);
}
BENCHMARK(BM_TakeInt64);

void BM_TakeStrings(benchmark::State& state) {
  auto a = strings();
  auto idx = random_indices();
  for (auto _ : state) benchmark::DoNotOptimize(take(*a, *idx).value());
  // The result has as many rows as the source, so the source's size is used for the rate. The
  // taken text can differ a little in length, since rows repeat.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(value_bytes(*a)));
}
BENCHMARK(BM_TakeStrings);

// Selectivity in percent.
std::shared_ptr<BooleanArray> mask(int percent) {
  std::vector<bool> v(kRows);
  std::mt19937 rng(3);
  // The remainder runs from 0 to 99, so 10 keeps the draws 0 to 9, about one row in ten. The fixed
  // seed gives both filter benchmarks the same mask for a given percentage.
  for (size_t i = 0; i < v.size(); ++i) v[i] = int(rng() % 100) < percent;
  return BooleanArray::from_values(v);
}

void BM_FilterInt64(benchmark::State& state) {
  auto a = ints();
  auto m = mask(int(state.range(0)));
  size_t out = 0;
  for (auto _ : state) {
    auto r = filter(*a, *m).value();
    // The number of rows kept is only near the asked percentage, so the bytes come from the result
    // itself. Each iteration filters the same input, so the last size holds for all.
    out = size_t(r->len()) * 8;
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out));
}
BENCHMARK(BM_FilterInt64)->Arg(10)->Arg(50)->Arg(90);

void BM_FilterStrings(benchmark::State& state) {
  auto a = strings();
  auto m = mask(int(state.range(0)));
  size_t out = 0;
  for (auto _ : state) {
    auto r = filter(*a, *m).value();
    out = value_bytes(*r);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out));
}
BENCHMARK(BM_FilterStrings)->Arg(10)->Arg(50)->Arg(90);

void BM_ConcatInt64(benchmark::State& state) {
  auto a = ints();
  std::vector<ArrayRef> parts;
  // Slices are cut before timing starts, leaving the join alone in the loop.
  for (int64_t i = 0; i < 16; ++i) parts.push_back(a->slice(i * (kRows / 16), kRows / 16));
  for (auto _ : state) benchmark::DoNotOptimize(concat(parts).value());
  state.SetBytesProcessed(int64_t(state.iterations()) * kRows * 8);
}
BENCHMARK(BM_ConcatInt64);

void BM_ConcatStrings(benchmark::State& state) {
  auto a = strings();
  std::vector<ArrayRef> parts;
  for (int64_t i = 0; i < 16; ++i) parts.push_back(a->slice(i * (kRows / 16), kRows / 16));
  for (auto _ : state) benchmark::DoNotOptimize(concat(parts).value());
  // Joining the sixteen slices restores every row of the source, so the source's size is also that
  // of the output.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(value_bytes(*a)));
}
BENCHMARK(BM_ConcatStrings);

}  // namespace
