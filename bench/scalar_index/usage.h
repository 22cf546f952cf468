#pragma once

#include <benchmark/benchmark.h>

#include <sys/resource.h>

namespace pv_bench {

// CPU time of all the process's threads and its context switches, to put
// beside a count of operations.
struct Usage {
  double cpu_s = 0;
  double switches = 0;
  static Usage now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    Usage out;
    out.cpu_s = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
    out.switches = double(u.ru_nvcsw + u.ru_nivcsw);
    return out;
  }
  // Per operation: cpu_us and switches counters.
  static void report(benchmark::State& state, const Usage& before, double ops) {
    const Usage after = now();
    state.counters["cpu_us"] = (after.cpu_s - before.cpu_s) / ops * 1e6;
    state.counters["switches"] = (after.switches - before.switches) / ops;
  }
};

}  // namespace pv_bench
