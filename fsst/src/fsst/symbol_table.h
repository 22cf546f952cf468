// The symbol table: how it is learned from a sample, renumbered for coding,
// serialised, and how strings are coded with it.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fsst/fsst.h"
#include "fsst/random.h"

namespace fsst {

// Codes while a table is learned: 0-255 are the escaped bytes, 256 + k the
// k-th real symbol, 511 a symbol without a code yet.
inline constexpr uint16_t CODE_MASK = 511;
inline constexpr uint16_t CODE_NONE = 511;
inline constexpr uint64_t SLOT_FREE = uint64_t(1) << 32;
// A finalised code-table entry for a byte without a symbol: code 511 (low
// byte the escape), length 1.
inline constexpr uint16_t ESCAPE_ENTRY = 0x11FF;
inline constexpr size_t WINDOW_BYTES = 511;
inline constexpr size_t SAMPLE_TARGET = 16384;

// A symbol: its bytes, first byte lowest, and the packed word of ignored
// bits (0-15), code (16-27) and length (28-31).
struct Symbol {
  uint64_t value = 0;
  uint64_t packed = SLOT_FREE;

  static Symbol make(uint64_t value, uint32_t length, uint16_t code) {
    uint32_t ignored = 8 * (8 - length);
    uint64_t mask = length >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * length)) - 1;
    return Symbol{value & mask, uint64_t(ignored) | uint64_t(code & 0xFFF) << 16 | uint64_t(length) << 28};
  }
  uint32_t length() const { return uint32_t(packed >> 28) & 0xF; }
  uint16_t code() const { return uint16_t(packed >> 16) & CODE_MASK; }
  uint32_t ignored_bits() const { return uint32_t(packed) & 0xFFFF; }
  uint8_t first() const { return uint8_t(value); }
  uint16_t first2() const { return uint16_t(value); }
  bool taken() const { return packed < SLOT_FREE; }
  // The coder's entry for this symbol: code | length << 12.
  uint16_t entry() const { return uint16_t(packed >> 16); }
  // Whether the 8 bytes of `word` begin with this symbol.
  // (Stored symbols have at most 56 ignored bits, free slots none.)
  bool matches(uint64_t word) const { return taken() & (value == (word & (~uint64_t(0) >> (packed & 63)))); }
  friend bool operator==(const Symbol&, const Symbol&) = default;
};

// Slot of the hash table for the first three bytes of `word`.
inline uint32_t hash_slot(uint64_t word) {
  uint32_t p = uint32_t(word & 0xFFFFFF) * 2971215073u;
  return (p ^ (p >> 15)) & 1023;
}

struct SymbolTable {
  std::array<uint16_t, 65536> two_byte_codes;
  std::array<uint16_t, 256> one_byte_codes;
  std::array<Symbol, 512> symbols;
  std::array<Symbol, 1024> hash_slots;
  uint16_t n_symbols = 0;
  uint16_t terminator = 256;
  uint16_t suffix_limit = CODE_MASK + 1;
  std::array<uint8_t, 9> length_counts{};

  explicit SymbolTable(uint16_t terminator = 256) : terminator(terminator) { clear(); }
  // Back to the pseudo-symbols only, keeping the terminator.
  void clear();
  // Adds a real symbol under the next code; false (nothing added) when a
  // symbol of 3 bytes or more finds its hash slot taken or the table is full.
  bool add(Symbol s);
  // Longest match at `at` with `remaining` bytes left (learning numbering).
  uint16_t find_longest(const uint8_t* at, size_t remaining) const;
  // The coder's entry (code | length << 12) for the 8 bytes at a position of
  // a finalised table: the hash slot's symbol, else the two-byte table's.
  uint16_t coder_entry(uint64_t word) const {
    const Symbol& slot = hash_slots[hash_slot(word)];
    return slot.matches(word) ? slot.entry() : two_byte_codes[uint16_t(word)];
  }
};

// Counters of one learning pass.
struct SymbolCounters {
  std::array<uint16_t, 512> single{};
  std::vector<uint16_t> pairs = std::vector<uint16_t>(512 * 512, 0);
  void count1(uint16_t c) {
    if (single[c] != 0xFFFF) ++single[c];
  }
  void count2(uint16_t a, uint16_t b) {
    uint16_t& v = pairs[size_t(a) * 512 + b];
    if (v != 0xFFFF) ++v;
  }
  uint16_t pair(uint16_t a, uint16_t b) const { return pairs[size_t(a) * 512 + b]; }
};

// A sample of strings: bytes and offsets (n + 1 entries for n strings).
struct Sample {
  std::vector<uint8_t> bytes;
  std::vector<size_t> offsets;
};

// Draws rows of the input at random until the sample holds 16384 bytes (or a
// bounded number of draws found too few bytes), then ends it with an empty
// string. Offsets must be in range and number at least two.
Sample draw_sample(ChaChaRng& rng, std::span<const uint8_t> input, std::span<const int32_t> offsets);

// The lowest byte value among the least frequent ones of the sample, 256
// when every value occurs 32768 times or more.
uint16_t choose_terminator(std::span<const uint8_t> sample);

// Counts one pass over the sample with `table`; returns the gain (bytes
// saved against the plain strings).
int64_t count_pass(const SymbolTable& table, const Sample& sample, SymbolCounters& counters, int level);

// Rebuilds `table` from the counters of a pass at `level`.
void rebuild(SymbolTable& table, SymbolCounters& counters, int level);

// Learns a table from the sample and finalises it for coding.
Result<std::unique_ptr<SymbolTable>> build_symbol_table(const Sample& sample);

// Renumbers a learned table's symbols to 0 … n-1 and turns its code tables
// into coder entries.
void finalize(SymbolTable& table);

// Writes the header, values and lengths of a finalised table.
void write_table(const SymbolTable& table, std::span<uint8_t> out);

// Codes every string with a finalised table; `output` and `output_offsets`
// are cut to what was produced.
Result<> compress_strings(const SymbolTable& table, std::span<const uint8_t> input, std::span<const int32_t> offsets,
                          std::vector<uint8_t>& output, std::vector<int32_t>& output_offsets);

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline void store_le64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  __builtin_memcpy(p, &v, 8);
}

}  // namespace fsst
