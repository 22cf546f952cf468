/*
 * Produces the random numbers that decide which rows are sampled. A 32-byte key, taken from the
 * operating system or given by the caller, fills the ChaCha state; refill turns the state into
 * blocks of 16 words, next_u64 hands them out in pairs, and below maps them to a range without
 * bias. Equal keys give equal sequences.
 */
#include "fsst/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace fsst {
namespace {

// n must be 1 to 31, since a shift by 32 is undefined; quarter passes 16, 12, 8 and 7.
inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

}  // namespace

ChaChaRng::ChaChaRng(const Seed& key) {
  state_[0] = 0x61707865;
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) {
    state_[4 + i] = uint32_t(key[4 * i]) | uint32_t(key[4 * i + 1]) << 8 | uint32_t(key[4 * i + 2]) << 16 |
                    uint32_t(key[4 * i + 3]) << 24;
  }
  // Block counter and nonce start at zero.
}

void ChaChaRng::refill() {
  std::array<uint32_t, 16> x = state_;
  // Ten double rounds, first the columns and then the diagonals, make up the 20 rounds of
  // ChaCha20.
  for (int i = 0; i < 10; ++i) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14);
    quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15);
    quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13);
    quarter(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) block_[i] = x[i] + state_[i];
  // 64-bit block counter in words 12-13.
  if (++state_[12] == 0) ++state_[13];
  used_ = 0;
}

uint64_t ChaChaRng::next_u64() {
  // used_ starts at 16, so the first call fills the block; one block serves eight calls.
  if (used_ + 2 > 16) refill();
  uint64_t v = uint64_t(block_[used_]) | uint64_t(block_[used_ + 1]) << 32;
  used_ += 2;
  return v;
}

uint64_t ChaChaRng::below(uint64_t bound) {
  // Multiply-shift with rejection of the biased low range.
  unsigned __int128 m = (unsigned __int128)next_u64() * bound;
  uint64_t low = uint64_t(m);
  if (low < bound) {
    // This is 2^64 mod bound, computed only when low is small enough to matter. For bound 3 it is
    // 1, so only a low half of 0 is drawn again.
    uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      m = (unsigned __int128)next_u64() * bound;
      low = uint64_t(m);
    }
  }
  return uint64_t(m >> 64);
}

Result<Seed> os_seed() {
  Seed seed{};
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so reading goes on
  // until the seed is full.
  while (got < seed.size()) {
    ssize_t n = getrandom(seed.data() + got, seed.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pv::Err(Error(ErrorKind::Other, fmt::format("failed to read the operating system's entropy source: {}",
                                                         std::strerror(errno))));
    }
    got += size_t(n);
  }
  return seed;
}

}  // namespace fsst
