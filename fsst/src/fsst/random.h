// The generator that draws the sample of rows: ChaCha20 keyed with 32 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "fsst/fsst.h"

namespace fsst {

class ChaChaRng {
 public:
  explicit ChaChaRng(const Seed& key);
  uint64_t next_u64();
  // Uniform in [0, bound); bound must be positive.
  uint64_t below(uint64_t bound);

 private:
  void refill();
  std::array<uint32_t, 16> state_{};
  std::array<uint32_t, 16> block_{};
  size_t used_ = 16;
};

// 32 bytes from the operating system's entropy source.
Result<Seed> os_seed();

}  // namespace fsst
