// What the benchmarks read of their own process and of the machine beside
// their figures: resident memory lines and the load average.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace pv_bench {

// Kilobytes of a "/proc/self/status" line ("VmRSS", "VmHWM", "RssAnon",
// "RssFile"); 0 when the line is absent.
inline uint64_t status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
  }
  return 0;
}

// The one-minute load average of the machine.
inline double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

}  // namespace pv_bench
