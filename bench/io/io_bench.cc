// Ranged reads of one local file: the engine's local reader (blocking pool,
// one buffer per range) beside a plain pread loop on the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "vexil_io/local.h"

namespace {

namespace fs = std::filesystem;
constexpr size_t kFileSize = 64ull << 20;

const fs::path& bench_file() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / "pv-io-bench.bin";
    // A file of the right size left by an earlier run is used again; one cut short by an
    // interrupted run has another size and is written anew.
    if (!fs::exists(p) || fs::file_size(p) != kFileSize) {
      std::ofstream out(p, std::ios::binary);
      std::vector<char> block(1 << 20);
      std::mt19937 rng(7);
      for (auto& c : block) c = static_cast<char>(rng());
      for (size_t i = 0; i < kFileSize / block.size(); ++i) out.write(block.data(), block.size());
    }
    return p;
  }();
  return path;
}

// The fixed seed gives both benchmarks the same 256 start offsets for a given size. Taking the
// remainder by kFileSize - range keeps o + range below the file's end, so no read comes up short
// there; range must stay below kFileSize, or the divisor is zero or wraps around.
std::vector<size_t> offsets(size_t range) {
  std::vector<size_t> out;
  std::mt19937_64 rng(42);
  for (int i = 0; i < 256; ++i) out.push_back(rng() % (kFileSize - range));
  return out;
}

void BM_LocalReaderRanges(benchmark::State& state) {
  size_t range = static_cast<size_t>(state.range(0));
  auto path = pv::objectstore::Path::from_absolute_path(bench_file()).value();
  auto reader = pv::runtime::block_on(vexil_io::local::LocalObjectReader::open(path, 4096, std::nullopt)).value();
  auto offs = offsets(range);
  size_t i = 0;
  for (auto _ : state) {
    size_t o = offs[i++ % offs.size()];
    auto r = pv::runtime::block_on(reader->read_range(o, o + range));
    benchmark::DoNotOptimize(r.value().data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(range));
}

void BM_PlainPread(benchmark::State& state) {
  size_t range = static_cast<size_t>(state.range(0));
  int fd = ::open(bench_file().c_str(), O_RDONLY);
  auto offs = offsets(range);
  size_t i = 0;
  for (auto _ : state) {
    size_t o = offs[i++ % offs.size()];
    std::vector<uint8_t> buf(range);
    size_t got = 0;
    // pread may return fewer bytes than asked for: after 4096 of 65536, the next call asks for
    // 61440 at o + 4096. Zero or an error ends the loop.
    while (got < range) {
      ssize_t k = ::pread(fd, buf.data() + got, range - got, off_t(o + got));
      if (k <= 0) break;
      got += size_t(k);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  ::close(fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(range));
}

// Wall time is the measure, as the reader's work on other threads would not show in the calling
// thread's CPU time.
BENCHMARK(BM_LocalReaderRanges)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_PlainPread)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace
