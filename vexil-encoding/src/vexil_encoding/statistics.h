// Statistics of data blocks.
//
// A block built from Arrow arrays computes its statistics once, at the end
// of its construction, into its `BlockInfo`; encoders read them afterwards
// to choose encodings. A statistic value is a UInt64 array without nulls;
// every kind but `BitWidth` holds one element.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "pv/base/debug.h"
#include "pv/columnar/array.h"
#include "vexil_core/error.h"

namespace vexil_encoding::data {
class DataBlock;
struct FixedWidthDataBlock;
struct VariableWidthBlock;
struct StructDataBlock;
}  // namespace vexil_encoding::data

namespace vexil_encoding::statistics {

enum class Stat : uint8_t { BitWidth, DataSize, Cardinality, FixedSize, NullCount, MaxLength };

std::string_view stat_name(Stat s);
void debug_fmt(pv::DebugWriter& w, const Stat& s);

// The values of bits-per-chunk statistics come in chunks of this many values.
inline constexpr uint64_t ELEMS_PER_CHUNK = 1024;

using StatValue = std::shared_ptr<const pv::columnar::UInt64Array>;
// A statistic's numbers as the record keeps them: one for every kind but
// `BitWidth`, whose one number a chunk is also most often one.
using StatNumbers = boost::container::small_vector<uint64_t, 1>;
inline constexpr size_t kStatKinds = 6;

// The shared statistics record of a block: filled once, then read-only.
// It keeps the numbers themselves; a statistic is made an array only when
// it is asked for as one.
class BlockInfo {
 public:
  struct Entry {
    Stat stat;
    StatNumbers numbers;
  };
  bool empty() const;
  std::optional<StatNumbers> numbers(Stat s) const;
  // Stores the values under the write lock, in the order given; a kind
  // already stored keeps its first value.
  void store(std::span<Entry> values);
  // Stores kind `s` as the numbers `compute` gives, computed once, when
  // they are first read (by `numbers` or the debug form): a statistic
  // nobody asks for costs no pass over the values. `compute` must give
  // the same numbers whenever it is called, so it holds what it reads.
  // A kind already stored keeps its first value.
  void store_when_read(Stat s, std::function<StatNumbers()> compute);
  void debug_fmt(pv::DebugWriter& w) const;

 private:
  // Computes the kinds stored to be computed when read; the write lock is held.
  void compute_deferred_locked() const;

  mutable std::shared_mutex mu_;
  mutable std::array<StatNumbers, kStatKinds> numbers_;
  uint8_t stored_ = 0;  // bit k: kind k is stored
  // Bit k: kind k is stored but not computed yet; `deferred_[k]` computes it.
  mutable uint8_t deferred_bits_ = 0;
  mutable std::array<std::function<StatNumbers()>, kStatKinds> deferred_;
};
// A block's statistics record. Blocks built to be encoded hold one from the
// start, and their clones share it; a decoded block, whose statistics are
// read by nobody, may hold none (null) until statistics are computed for it.
using BlockInfoRef = std::shared_ptr<BlockInfo>;
inline BlockInfoRef new_block_info() { return std::make_shared<BlockInfo>(); }
// The record as read and shown: an empty one when the block holds none.
const BlockInfo& block_info_of(const BlockInfoRef& info);

// SipHash-1-3 of a byte string under a 128-bit key.
uint64_t siphash13(uint64_t k0, uint64_t k1, std::span<const uint8_t> bytes);
// The same construction with 2 compression and 4 finalisation rounds.
uint64_t siphash24(uint64_t k0, uint64_t k1, std::span<const uint8_t> bytes);

// HyperLogLog++ cardinality estimator over keyed 64-bit hashes: `precision`
// bits select one of 2^precision registers; while few values were seen it
// keeps their indices at `sparse_precision` bits and counts linearly.
class HyperLogLogPlus {
 public:
  // Random hash keys.
  HyperLogLogPlus(uint8_t precision, uint8_t sparse_precision);
  HyperLogLogPlus(uint8_t precision, uint8_t sparse_precision, uint64_t k0, uint64_t k1);

  // Inserts one value given as the bytes it hashes.
  void insert_bytes(std::span<const uint8_t> bytes) { insert_hash(siphash13(k0_, k1_, bytes)); }
  // Inserts a byte string hashed as its length (8 bytes, little-endian) then its bytes.
  void insert_length_prefixed(std::span<const uint8_t> bytes);
  void insert_hash(uint64_t hash);
  double count() const;

 private:
  void to_dense();
  uint8_t p_, sp_;
  uint64_t k0_, k1_;
  bool sparse_ = true;
  std::vector<uint32_t> sparse_set_;  // sorted distinct (index << 6 | rank) at sparse precision
  std::vector<uint8_t> registers_;
};

// Truncates an estimate to u64: negative and NaN give 0, too large gives the maximum.
uint64_t estimate_to_u64(double estimate);

// The statistics of a block; the statistics step of block construction.
vexil_core::Status compute_stat(data::FixedWidthDataBlock& block);
vexil_core::Status compute_stat(data::VariableWidthBlock& block);
vexil_core::Status compute_stat(data::StructDataBlock& block);
// FixedWidth, VariableWidth or Struct; any other block kind computes none.
vexil_core::Status compute_stat(data::DataBlock& block);

// The stored (or on-demand) value of `stat` for the block, or none.
vexil_core::Result<std::optional<StatValue>> get_stat(const data::DataBlock& block, Stat stat);
// The same as the record's numbers.
vexil_core::Result<std::optional<StatNumbers>> get_stat_numbers(const data::DataBlock& block, Stat stat);
// get_stat, where absence is a caller error: "{} DataBlock does not have `{}` statistics."
vexil_core::Result<StatValue> require_stat(const data::DataBlock& block, Stat stat);
// The numbers of require_stat, without making an array of them.
vexil_core::Result<StatNumbers> require_stat_numbers(const data::DataBlock& block, Stat stat);
// The single element of require_stat.
vexil_core::Result<uint64_t> require_single_stat(const data::DataBlock& block, Stat stat);

}  // namespace vexil_encoding::statistics
