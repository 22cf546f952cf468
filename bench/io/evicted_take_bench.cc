// A take of scattered values from a mapped file whose pages an earlier take
// asked for and that were evicted since: the pages asked for again in one
// request before the values are copied (what a take does), beside the
// values copied with no request, each touch of an evicted page then waiting
// for its own read (what a take did when it never asked for a page twice).
// Before each take the file's pages are dropped from the page cache and
// from the mapping. Prints, per way and run, the wall time and the page
// faults that read the disk; the ways alternate run by run.
//
// PV_BENCH_VALUES sets the values taken (default 5,000, 512 bytes each, one
// a page, spread over a file of 64 MiB); PV_BENCH_RUNS the runs (default 5).
//
//   cmake --build build-rel --target bench_io_evicted_take
//   build-rel/bench/io/bench_io_evicted_take
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <vector>

#include "pv/base/random.h"
#include "pv/runtime/runtime.h"
#include "vexil_io/local.h"
#include "vexil_io/mapped.h"

namespace {

namespace fs = std::filesystem;
using vexil_io::local::MappedObjectReader;
using vexil_io::local::PageAdvice;

long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

long major_faults() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_majflt;
}

// Drops the file's pages from this process's mapping and from the page cache.
void evict(const MappedObjectReader& reader, const fs::path& file) {
  const auto bytes = reader.mapped_bytes();
  ::madvise(const_cast<uint8_t*>(bytes.data()), bytes.size(), MADV_DONTNEED);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

}  // namespace

int main() {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t pages = (size_t(64) << 20) / page;
  const size_t values = std::min<size_t>(pages, size_t(std::max(1L, env_long("PV_BENCH_VALUES", 5000))));
  const int runs = int(std::max(1L, env_long("PV_BENCH_RUNS", 5)));
  const fs::path file = fs::temp_directory_path() / ("evicted-take-" + pv::uuid_v4() + ".bin");
  {
    std::vector<char> bytes(pages * page);
    std::mt19937_64 rng(7);
    for (auto& b : bytes) b = char(rng());
    std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  }
  auto opened = pv::runtime::block_on(vexil_io::local::LocalObjectReader::open(
      pv::objectstore::Path::from_absolute_path(file).value(), 4096, std::nullopt));
  if (!opened) {
    std::fprintf(stderr, "cannot open %s: %s\n", file.c_str(), opened.error().display().c_str());
    return 1;
  }
  auto reader = std::dynamic_pointer_cast<const MappedObjectReader>(vexil_io::local::reader_for_immutable_file(
      std::shared_ptr<const vexil_io::ObjectReader>(std::move(opened).value())));
  if (!reader) {
    std::fprintf(stderr, "the file could not be mapped\n");
    return 1;
  }
  const uint8_t* base = reader->mapped_bytes().data();
  std::vector<size_t> at(pages);
  std::iota(at.begin(), at.end(), size_t(0));
  std::shuffle(at.begin(), at.end(), std::mt19937_64(11));
  at.resize(values);
  std::sort(at.begin(), at.end());

  std::vector<uint8_t> out(values * 512);
  auto take = [&](bool ask) {
    if (ask) {
      PageAdvice advice(values);
      for (size_t p : at) reader->ask_once(advice, base + p * page + 64, 512);
      advice.ask();
    }
    for (size_t i = 0; i < values; ++i) std::copy_n(base + at[i] * page + 64, 512, out.data() + i * 512);
  };
  // The first take asks for every page: later ones meet pages asked for.
  take(true);
  std::printf("%zu values of 512 bytes on pages of their own, a file of %zu MiB\n", values, pages * page >> 20);
  for (int r = 0; r < runs; ++r) {
    for (bool ask : {r % 2 == 0, r % 2 != 0}) {
      evict(*reader, file);
      const long f0 = major_faults();
      const auto t0 = std::chrono::steady_clock::now();
      take(ask);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      std::printf("run %d %-22s %8.2f ms, %ld faults reading the disk\n", r + 1,
                  ask ? "asked again:" : "touched one by one:", ms, major_faults() - f0);
    }
  }
  reader.reset();
  fs::remove(file);
  return 0;
}
