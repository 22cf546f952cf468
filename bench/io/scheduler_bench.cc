/*
 * Times the reading of many 64-byte ranges set 1024 bytes apart in a 16 MiB temporary file, in two
 * ways. One hands the whole list to a file scheduler as a single request and waits once; the other
 * awaits one read_range after another on a plain reader. Both take their file from fixture() and
 * their list from ranges(), so they ask for the same bytes. The reported rate counts only the
 * bytes asked for, not the gaps a merged read may fetch as well.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "vexil_io/local.h"
#include "vexil_io/scheduler_store.h"

namespace {

namespace sch = vexil_io::scheduler;
namespace os = pv::objectstore;
using pv::runtime::block_on;

constexpr size_t kFileSize = 16u << 20;
constexpr size_t kReadSize = 64;
constexpr size_t kStride = 1024;  // gaps well under one block: every read merges

struct Fixture {
  std::filesystem::path dir;
  os::Path path;
  // The process id in the folder's name keeps two runs at the same time from writing or deleting
  // each other's file.
  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("sched-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<char> data(kFileSize);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    std::ofstream(dir / "data.bin", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    path = os::Path::from_absolute_path(dir / "data.bin").value();
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::vector<sch::ByteRange> ranges(size_t n) {
  std::vector<sch::ByteRange> out;
  // Ranges are half-open: [0, 64), [1024, 1088) and so on. With n = 4096 the last one ends just
  // under 4 MiB; n may grow to 16384 before the list passes the file's end.
  for (size_t i = 0; i < n; ++i) out.push_back({i * kStride, i * kStride + kReadSize});
  return out;
}

pv::runtime::Task<size_t> through_scheduler(const sch::FileScheduler& f, std::vector<sch::ByteRange> rs) {
  auto p = f.submit_request(std::move(rs), 0);
  auto r = co_await p.wait();
  size_t total = 0;
  for (auto& b : r.value()) total += b.size();
  co_return total;
}

void BM_SchedulerCoalesced(benchmark::State& state) {
  auto record = std::make_shared<const vexil_io::ObjectStore>(vexil_io::object_store::new_local_object_store());
  auto s = sch::scan_scheduler_new(record, sch::default_io_buffer_size(record));
  auto f = block_on(sch::scan_scheduler_open_file(s, fixture().path, 0)).value();
  auto rs = ranges(static_cast<size_t>(state.range(0)));
  // The list is copied on each iteration, since the request takes it over by move; that copy is
  // part of the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(block_on(through_scheduler(f, rs)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rs.size() * kReadSize));
}

pv::runtime::Task<size_t> direct(const vexil_io::ObjectReader& r, const std::vector<sch::ByteRange>& rs) {
  size_t total = 0;
  // Each read is awaited before the next begins, so nothing overlaps and no two ranges can be
  // merged.
  for (const auto& x : rs) total += (co_await r.read_range(x.start, x.end)).value().size();
  co_return total;
}

void BM_DirectRangedReads(benchmark::State& state) {
  auto reader = block_on(vexil_io::local::LocalObjectReader::open(fixture().path, 4096, std::nullopt)).value();
  auto rs = ranges(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(block_on(direct(*reader, rs)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rs.size() * kReadSize));
}

}  // namespace

BENCHMARK(BM_SchedulerCoalesced)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DirectRangedReads)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();
