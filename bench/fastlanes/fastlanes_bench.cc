// Chunk packing and unpacking through the run-time width entry points, data
// in L1, beside a memcpy of the chunk's unpacked bytes and of its packed
// bytes. Items are values; bytes are unpacked bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "vexil_encoding/compression_algo/fastlanes.h"

namespace fl = vexil_encoding::compression_algo::fastlanes;

namespace {

template <class T>
std::vector<T> random_values(unsigned w) {
  std::mt19937_64 rng(w);
  std::vector<T> v(fl::ELEMS_PER_CHUNK);
  const T mask = w >= 8 * sizeof(T) ? T(~T(0)) : T((T(1) << w) - 1);
  for (auto& x : v) x = static_cast<T>(rng()) & mask;
  return v;
}

// One direction of one (T, W) pair through the entry point.
template <class T, unsigned W, bool Pack>
void BM_Chunk(benchmark::State& state) {
  const auto values = random_values<T>(W);
  std::vector<T> packed(fl::packed_len<T>(W));
  (void)fl::pack_chunk<T>(W, values, packed);
  std::vector<T> out(fl::ELEMS_PER_CHUNK);
  for (auto _ : state) {
    auto st = Pack ? fl::pack_chunk<T>(W, values, packed) : fl::unpack_chunk<T>(W, packed, out);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(packed.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * fl::ELEMS_PER_CHUNK);
  state.SetBytesProcessed(state.iterations() * fl::ELEMS_PER_CHUNK * sizeof(T));
}
template <class T, unsigned W>
void BM_Pack(benchmark::State& state) {
  BM_Chunk<T, W, true>(state);
}
template <class T, unsigned W>
void BM_Unpack(benchmark::State& state) {
  BM_Chunk<T, W, false>(state);
}

// memcpy of `bytes` per iteration, counted as 1024 values of T.
template <class T>
void BM_Memcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  // Source and destination 2 KiB apart modulo 4 KiB: the copy of a block
  // onto its own page offset takes a slow path on some processors.
  std::vector<unsigned char> buf(2 * bytes + 8192, 0x5A);
  const unsigned char* src = buf.data();
  unsigned char* dst = buf.data() + (bytes + 4095) / 4096 * 4096 + 2048;
  for (auto _ : state) {
    std::memcpy(dst, src, bytes);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * fl::ELEMS_PER_CHUNK);
  state.SetBytesProcessed(state.iterations() * fl::ELEMS_PER_CHUNK * sizeof(T));
}

}  // namespace

#define FASTLANES_PAIR(T, W)           \
  BENCHMARK_TEMPLATE(BM_Pack, T, W);   \
  BENCHMARK_TEMPLATE(BM_Unpack, T, W); \
  BENCHMARK_TEMPLATE(BM_Memcpy, T)->Arg(128 * W)->ArgName("packed_bytes")

FASTLANES_PAIR(uint8_t, 3);
FASTLANES_PAIR(uint16_t, 10);
FASTLANES_PAIR(uint32_t, 5);
FASTLANES_PAIR(uint32_t, 17);
FASTLANES_PAIR(uint64_t, 12);
FASTLANES_PAIR(uint64_t, 41);
FASTLANES_PAIR(uint64_t, 64);
BENCHMARK_TEMPLATE(BM_Memcpy, uint8_t)->Arg(1024)->ArgName("unpacked_bytes");
BENCHMARK_TEMPLATE(BM_Memcpy, uint16_t)->Arg(2048)->ArgName("unpacked_bytes");
BENCHMARK_TEMPLATE(BM_Memcpy, uint32_t)->Arg(4096)->ArgName("unpacked_bytes");
BENCHMARK_TEMPLATE(BM_Memcpy, uint64_t)->Arg(8192)->ArgName("unpacked_bytes");
