/*
 * Measures data blocks as they are built and answers later questions about them: bits needed per
 * chunk, byte sizes, longest value and estimated number of distinct values. The compute_stat
 * overloads read a block once and put the results in its BlockInfo; the get_stat and require_stat
 * families read them back, so computing has to come first. Bit widths of shared buffers are stored
 * as a closure that runs under the record's lock at the first read. Distinct counts come from a
 * HyperLogLog++ sketch fed by a keyed SipHash, which starts as a sorted sparse list and turns into
 * registers as it grows.
 */
#include "vexil_encoding/statistics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "vexil_encoding/data.h"

namespace vexil_encoding::statistics {

using vexil_core::Error;
using vexil_core::Result;
using vexil_core::Status;

std::string_view stat_name(Stat s) {
  // Indexed by the numeric value of Stat, so the order here must follow the enum's.
  static constexpr std::string_view kNames[] = {"BitWidth",  "DataSize",  "Cardinality",
                                                "FixedSize", "NullCount", "MaxLength"};
  return kNames[size_t(s)];
}

void debug_fmt(pv::DebugWriter& w, const Stat& s) { w.write(stat_name(s)); }

// ---------------------------------------------------------------------------
const BlockInfo& block_info_of(const BlockInfoRef& info) {
  // A block without a record reads as this shared empty one, which lets callers ask empty() or
  // numbers() without a null test.
  static const BlockInfo none;
  return info ? *info : none;
}

namespace {

StatValue array_of(const StatNumbers& numbers) {
  return pv::columnar::UInt64Array::from_values(std::vector<uint64_t>(numbers.begin(), numbers.end()));
}

}  // namespace

// A deferred statistic counts as stored, since store_when_read sets its bit in stored_ too.
bool BlockInfo::empty() const {
  std::shared_lock lock(mu_);
  return stored_ == 0;
}

// Readers of finished numbers share the lock. If the statistic is still deferred, the shared lock
// is dropped and an exclusive one taken; another thread may have done the work in between, which
// is harmless because compute_deferred_locked tests the bits again.
std::optional<StatNumbers> BlockInfo::numbers(Stat s) const {
  const uint8_t bit = uint8_t(1u << size_t(s));
  {
    std::shared_lock lock(mu_);
    if (!(stored_ & bit)) return std::nullopt;
    if (!(deferred_bits_ & bit)) return numbers_[size_t(s)];
  }
  std::unique_lock lock(mu_);
  // Runs whatever is deferred in this record, not just the statistic asked for.
  compute_deferred_locked();
  return numbers_[size_t(s)];
}

// The first value stored for a statistic wins: a later one is ignored, also when the first is
// still deferred. Entries that are taken are moved out of the caller's span.
void BlockInfo::store(std::span<Entry> values) {
  std::unique_lock lock(mu_);
  for (auto& [k, v] : values) {
    const uint8_t bit = uint8_t(1u << size_t(k));
    if (stored_ & bit) continue;
    numbers_[size_t(k)] = std::move(v);
    stored_ |= bit;
  }
}

// The closure later runs while mu_ is held exclusively, so it must not call back into this record,
// which would deadlock. It must also own what it reads, as it may run long after this call.
void BlockInfo::store_when_read(Stat s, std::function<StatNumbers()> compute) {
  std::unique_lock lock(mu_);
  const uint8_t bit = uint8_t(1u << size_t(s));
  if (stored_ & bit) return;
  deferred_[size_t(s)] = std::move(compute);
  deferred_bits_ |= bit;
  stored_ |= bit;
}

// The caller must hold mu_ exclusively, since this writes numbers_ and the deferred state from a
// const method.
void BlockInfo::compute_deferred_locked() const {
  for (size_t k = 0; k < kStatKinds; ++k) {
    if (!(deferred_bits_ & (1u << k))) continue;
    // The bit is cleared after the result is in place, so a computation that throws stays deferred
    // and can be tried again.
    numbers_[k] = deferred_[k]();
    // What the computation read is let go of with it.
    deferred_[k] = nullptr;
    deferred_bits_ = uint8_t(deferred_bits_ & ~(1u << k));
  }
}

void BlockInfo::debug_fmt(pv::DebugWriter& w) const {
  {
    std::shared_lock lock(mu_);
    if (deferred_bits_ != 0) {
      // A shared lock cannot be upgraded in place; asking for the exclusive one while still
      // holding it would block forever. The exclusive lock ends with this block, before the shared
      // one is taken again for printing.
      lock.unlock();
      std::unique_lock write(mu_);
      compute_deferred_locked();
    }
  }
  std::shared_lock lock(mu_);
  w.tuple("BlockInfo")
      .item_with([&](pv::DebugWriter& w2) {
        auto m = w2.map();
        for (size_t k = 0; k < kStatKinds; ++k) {
          if (!(stored_ & (1u << k))) continue;
          std::vector<uint64_t> values(numbers_[k].begin(), numbers_[k].end());
          m.entry(Stat(k), values);
        }
        m.finish();
      })
      .finish();
}

// ---------------------------------------------------------------------------
namespace {

// Needs b between 1 and 63, as a shift by 64 is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Streaming SipHash-c-d: bytes written in pieces hash like their concatenation.
template <int C, int D>
class SipHasher {
 public:
  SipHasher(uint64_t k0, uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  // Bytes first top up the tail, then whole words are taken directly. Example: after a write of 3
  // bytes, a write of 14 uses 5 to complete the tail, 8 as one word, and leaves 1 in the tail.
  void write(const uint8_t* p, size_t n) {
    total_ += n;
    while (n > 0) {
      tail_ |= uint64_t(*p) << (8 * ntail_);
      ++p;
      --n;
      if (++ntail_ == 8) {
        compress(tail_);
        tail_ = 0;
        ntail_ = 0;
      }
      // Whole words when the tail is empty.
      while (ntail_ == 0 && n >= 8) {
        uint64_t m;
        // Copied because p may be unaligned. The word matches the one the byte path builds, lowest
        // byte first, on a little-endian host.
        std::memcpy(&m, p, 8);
        compress(m);
        p += 8;
        n -= 8;
      }
    }
  }

  // The tail holds at most 7 bytes here, so its top byte is free for the low byte of the total
  // length. This changes the state: the hasher cannot be written to or finished again afterwards.
  uint64_t finish() {
    uint64_t b = (uint64_t(total_ & 0xff) << 56) | tail_;
    compress(b);
    v2_ ^= 0xff;
    for (int i = 0; i < D; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  // The word goes into v3_ before the C rounds and into v0_ after them; both steps and their order
  // are part of the SipHash definition.
  void compress(uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) round();
    v0_ ^= m;
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  // Bytes waiting in tail_, from 0 to 7 between writes.
  unsigned ntail_ = 0;
  uint64_t total_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;

}  // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, std::span<const uint8_t> bytes) {
  SipHasher13 h(k0, k1);
  h.write(bytes.data(), bytes.size());
  return h.finish();
}

uint64_t siphash24(uint64_t k0, uint64_t k1, std::span<const uint8_t> bytes) {
  SipHasher<2, 4> h(k0, k1);
  h.write(bytes.data(), bytes.size());
  return h.finish();
}

// ---------------------------------------------------------------------------
namespace {

// Two 32-bit draws make up one 64-bit key.
std::pair<uint64_t, uint64_t> random_keys() {
  std::random_device rd;
  auto word = [&] { return (uint64_t(rd()) << 32) | uint64_t(rd()); };
  uint64_t k0 = word();
  uint64_t k1 = word();
  return {k0, k1};
}

// The linear-counting cut-over of the dense estimate per precision (4..18).
constexpr double kThreshold[] = {10, 20, 40, 80, 220, 400, 900, 1800, 3100, 6500, 11500, 20000, 50000, 120000, 350000};

// The usual HyperLogLog bias correction for m registers; the closing formula is meant for 128
// registers or more.
double alpha(double m) {
  if (m == 16) return 0.673;
  if (m == 32) return 0.697;
  if (m == 64) return 0.709;
  return 0.7213 / (1.0 + 1.079 / m);
}

}  // namespace

// Fresh random keys per sketch mean that the same data may give slightly different estimates from
// one sketch to the next. The constructor with explicit keys gives repeatable ones.
HyperLogLogPlus::HyperLogLogPlus(uint8_t precision, uint8_t sparse_precision) : p_(precision), sp_(sparse_precision) {
  auto [k0, k1] = random_keys();
  k0_ = k0;
  k1_ = k1;
}

HyperLogLogPlus::HyperLogLogPlus(uint8_t precision, uint8_t sparse_precision, uint64_t k0, uint64_t k1)
    : p_(precision), sp_(sparse_precision), k0_(k0), k1_(k1) {}

// The top bits of the hash choose a slot, and the rank is the position of the first 1 in the
// remaining bits. The bit set below them bounds the rank: with a sparse precision of 25 and 39
// zero bits left, it is 40. That fits the 6 rank bits of an entry, and index plus rank take 31 of
// its 32 bits.
void HyperLogLogPlus::insert_hash(uint64_t hash) {
  if (sparse_) {
    uint32_t idx = uint32_t(hash >> (64 - sp_));
    uint64_t rest = (hash << sp_) | (uint64_t(1) << (sp_ - 1));
    uint32_t rank = uint32_t(std::countl_zero(rest)) + 1;
    uint32_t entry = (idx << 6) | rank;
    // Entries are ordered by index, one per index (the highest rank kept).
    auto it = std::lower_bound(sparse_set_.begin(), sparse_set_.end(), idx << 6);
    // Ranks start at 1, so an entry for idx sorts just after idx << 6 and the search lands on it
    // if present, else on the place to insert.
    if (it != sparse_set_.end() && (*it >> 6) == idx) {
      if ((*it & 63) < rank) *it = entry;
      return;
    }
    sparse_set_.insert(it, entry);
    // The sparse list stays while its 32-bit entries take no more room than
    // the dense registers (6 bits each).
    size_t m = size_t(1) << p_;
    // With precision 4 there are 16 registers, or 96 bits: three entries take exactly 96 and stay,
    // the fourth distinct index switches to dense.
    if (sparse_set_.size() * 32 > m * 6) to_dense();
    return;
  }
  size_t idx = size_t(hash >> (64 - p_));
  uint64_t rest = (hash << p_) | (uint64_t(1) << (p_ - 1));
  uint8_t rank = uint8_t(std::countl_zero(rest) + 1);
  if (registers_[idx] < rank) registers_[idx] = rank;
}

// Hashes the length as eight little-endian bytes, then the content. Equal values give equal hashes
// within a sketch, so repeats do not raise the estimate.
void HyperLogLogPlus::insert_length_prefixed(std::span<const uint8_t> bytes) {
  SipHasher13 h(k0_, k1_);
  uint8_t prefix[8];
  uint64_t len = bytes.size();
  for (int i = 0; i < 8; ++i) prefix[i] = uint8_t(len >> (8 * i));
  h.write(prefix, 8);
  h.write(bytes.data(), bytes.size());
  insert_hash(h.finish());
}

// Rebuilds the registers as if the hashes had been inserted densely. This needs a sparse precision
// no smaller than the dense one, and fewer than 32 bits between them.
void HyperLogLogPlus::to_dense() {
  registers_.assign(size_t(1) << p_, 0);
  const unsigned extra = sp_ - p_;
  for (uint32_t e : sparse_set_) {
    uint32_t idx = e >> 6;
    uint32_t rank = e & 63;
    size_t dense_idx = idx >> extra;
    uint32_t low = idx & ((uint32_t(1) << extra) - 1);
    uint8_t r;
    if (low != 0) {
      // The bits the dense index drops from the sparse one come first in the dense rank. With 21
      // extra bits, a low part whose top bit is set gives 11 - 11 + 1 = 1, and a low part of 1
      // gives 31 - 11 + 1 = 21.
      r = uint8_t(std::countl_zero(low) - (32 - extra) + 1);
    } else {
      // The dropped bits are all zero, so the run of zeros goes on into the stored rank: 21 + 40 =
      // 61, the same maximum that dense insertion reaches.
      r = uint8_t(extra + rank);
    }
    if (registers_[dense_idx] < r) registers_[dense_idx] = r;
  }
  sparse_set_.clear();
  sparse_set_.shrink_to_fit();
  sparse_ = false;
}

double HyperLogLogPlus::count() const {
  if (sparse_) {
    // Linear counting over the 2^sp_ sparse slots. It is nearly exact for so few entries: three
    // give just over 3, which estimate_to_u64 cuts to 3.
    double mp = std::ldexp(1.0, sp_);
    return mp * std::log(mp / (mp - double(sparse_set_.size())));
  }
  double m = double(registers_.size());
  double sum = 0;
  size_t zeros = 0;
  for (uint8_t r : registers_) {
    sum += std::ldexp(1.0, -int(r));
    if (r == 0) ++zeros;
  }
  double e = alpha(m) * m * m / sum;
  if (zeros > 0) {
    // Empty registers make linear counting the better estimate for small counts. With 16 registers
    // the threshold is 10: 9 empty ones give about 9.2, which is returned, while 8 give about
    // 11.1, so the raw estimate is used.
    double h = m * std::log(m / double(zeros));
    double threshold = p_ >= 4 && p_ <= 18 ? kThreshold[p_ - 4] : 2.5 * m;
    if (h <= threshold) return h;
  }
  return e;
}

uint64_t estimate_to_u64(double estimate) {
  // Written as a negation so that NaN also gives 0, along with zero and negative estimates. The
  // next test catches 2^64 and above, whose conversion would be undefined; what remains is rounded
  // down.
  if (!(estimate > 0)) return 0;
  if (estimate >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(estimate);
}

// ---------------------------------------------------------------------------
namespace {

// Sixteen registers keep the sketch tiny and cheap, at the price of a typical error of around a
// quarter once it is dense.
constexpr uint8_t kPrecision = 4;
constexpr uint8_t kSparsePrecision = 25;

using Entry = BlockInfo::Entry;

// The bits each chunk of ELEMS_PER_CHUNK values needs, over the values of
// `pieces` taken in order as one run (a chunk may span two pieces).
template <class T>
StatNumbers chunk_bit_widths_of(std::span<const std::span<const T>> pieces, uint64_t bits) {
  size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  StatNumbers out;
  out.reserve((total + ELEMS_PER_CHUNK - 1) / ELEMS_PER_CHUNK);
  T acc = 0;
  size_t in_chunk = 0;
  for (const auto& values : pieces) {
    size_t i = 0;
    while (i < values.size()) {
      const size_t n = std::min(values.size() - i, size_t(ELEMS_PER_CHUNK) - in_chunk);
      // OR keeps the highest bit set in any value, so one leading-zero count gives the width of
      // the largest. For 8-bit values 3 and 5 the OR is 7, with 5 leading zeros, so 3 bits. A
      // chunk of zeros gives 0. This needs an unsigned T of exactly `bits` bits.
      for (size_t k = i; k < i + n; ++k) acc |= values[k];
      i += n;
      in_chunk += n;
      // acc and in_chunk outlive the piece, so a chunk cut by a piece boundary continues in the
      // next piece.
      if (in_chunk == ELEMS_PER_CHUNK) {
        out.push_back(bits - uint64_t(std::countl_zero(acc)));
        acc = 0;
        in_chunk = 0;
      }
    }
  }
  // A shorter last chunk gets its own width; no values at all give an empty result.
  if (in_chunk > 0) out.push_back(bits - uint64_t(std::countl_zero(acc)));
  return out;
}

template <class T>
Result<StatNumbers> chunk_bit_widths(buffer::VexilBuffer& data, uint64_t bits) {
  // A buffer held in pieces of whole, aligned values is read piece by
  // piece, without joining it.
  if (data.in_pieces()) {
    std::vector<std::span<const T>> pieces;
    bool whole = true;
    data.for_each_piece([&](std::span<const uint8_t> p) {
      // Pieces are read in place through a T pointer, hence both tests. One piece that fails them
      // sends the whole buffer to the joined read below.
      if (p.size() % sizeof(T) != 0 || reinterpret_cast<uintptr_t>(p.data()) % alignof(T) != 0) whole = false;
      pieces.emplace_back(reinterpret_cast<const T*>(p.data()), p.size() / sizeof(T));
    });
    if (whole) return chunk_bit_widths_of<T>(pieces, bits);
  }
  auto view = PV_TRY(data.borrow_to_typed_slice<T>());
  const std::span<const T> one[] = {view.values()};
  return chunk_bit_widths_of<T>(one, bits);
}

// Whether the chunks' bit widths of `data` can be left until they are
// asked for: its bytes are shared, not the block's own list, so a clone
// holds them unchanged, and reading them later fails no check and touches
// nothing of the block's buffer (pieces are read in place, not joined).
template <class T>
bool widths_can_wait(const buffer::VexilBuffer& data) {
  // A size that is not a multiple of the value size is read at once, so that a failing read is
  // reported by compute_stat itself.
  if (data.is_owned() || data.size() % sizeof(T) != 0) return false;
  if (!data.in_pieces()) return true;
  bool whole = true;
  data.for_each_piece([&](std::span<const uint8_t> p) {
    if (p.size() % sizeof(T) != 0 || reinterpret_cast<uintptr_t>(p.data()) % alignof(T) != 0) whole = false;
  });
  return whole;
}

// The chunks' bit widths of a block's values, stored to be computed when
// first read where they can wait (only the mini-block encoder reads them,
// and most blocks are encoded otherwise), else computed now.
template <class T>
Status store_bit_widths(BlockInfo& info, buffer::VexilBuffer& data, uint64_t bits) {
  if (widths_can_wait<T>(data)) {
    // std::function needs a copyable closure, and the shared pointer provides that whatever the
    // buffer's own copy rules. The clone lives until the widths are computed or the record goes
    // away.
    auto held = std::make_shared<buffer::VexilBuffer>(PV_TRY(data.try_clone()));
    info.store_when_read(Stat::BitWidth, [held, bits]() {
      auto widths = chunk_bit_widths<T>(*held, bits);
      if (widths) return std::move(widths).value();
      // Shared bytes of whole values fail no check of the read; were one
      // to fail, every chunk is given the full width, which holds any value.
      const size_t values = held->size() / sizeof(T);
      // The parentheses matter: they mean this many copies of `bits`, where braces would list two
      // numbers.
      return StatNumbers((values + ELEMS_PER_CHUNK - 1) / ELEMS_PER_CHUNK, bits);
    });
    return {};
  }
  Entry entry{Stat::BitWidth, PV_TRY(chunk_bit_widths<T>(data, bits))};
  info.store({&entry, 1});
  return {};
}

// Returns the estimated distinct count and the longest value in bytes. Offsets 0, 3, 3, 7 give
// lengths 3, 0 and 4, so a longest of 4; the empty value counts as a value too.
template <class O>
Result<std::pair<uint64_t, uint64_t>> variable_width_stats(data::VariableWidthBlock& block) {
  auto view = PV_TRY(block.offsets.borrow_to_typed_slice<O>());
  auto offsets = view.values();
  // n values need n + 1 offsets; a block without values may also have none.
  if (offsets.size() != block.num_values + 1 && !(block.num_values == 0 && offsets.empty()))
    return pv::Err(Error::internal(
        fmt::format("variable-width block of {} values has {} offsets", block.num_values, offsets.size())));
  const uint64_t data_len = block.data.size();
  for (size_t i = 0; i < offsets.size(); ++i) {
    // Checked for the whole list before any value is read: the loop below subtracts neighbouring
    // offsets as unsigned numbers and reads the bytes between them, so a decreasing or too large
    // offset would lead it out of the data.
    if (offsets[i] < 0 || uint64_t(offsets[i]) > data_len || (i > 0 && offsets[i] < offsets[i - 1]))
      return pv::Err(Error::internal("variable-width block offsets decrease or point past its data"));
  }
  uint64_t max_len = 0;
  HyperLogLogPlus hll(kPrecision, kSparsePrecision);
  const uint8_t* bytes = block.data.data();
  // Written as i + 1 < size, since size - 1 would wrap around for an empty offset list.
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    uint64_t len = uint64_t(offsets[i + 1]) - uint64_t(offsets[i]);
    max_len = std::max(max_len, len);
    hll.insert_length_prefixed({bytes + uint64_t(offsets[i]), size_t(len)});
  }
  uint64_t card = block.num_values == 0 ? 0 : estimate_to_u64(hll.count());
  return std::make_pair(card, max_len);
}

// A missing record passes as empty, so this fails only once something has been stored.
Status check_not_computed(const BlockInfoRef& info) {
  if (!block_info_of(info).empty())
    return pv::Err(Error::internal("compute_stat should only be called once during DataBlock construction"));
  return {};
}

// The block's record, made when it has none yet.
BlockInfo& record_of(BlockInfoRef& info) {
  if (!info) info = new_block_info();
  return *info;
}

}  // namespace

// Stores BitWidth, DataSize and MaxLength, and Cardinality for 128-bit values alone; for other
// widths, asking for Cardinality finds nothing. A block without values is an error here, unlike a
// variable-width one.
Status compute_stat(data::FixedWidthDataBlock& block) {
  PV_TRY(check_not_computed(block.block_info));
  if (block.num_values == 0) return pv::Err(Error::internal("statistics of a fixed-width block without values"));
  const uint64_t bits = block.bits_per_value;
  uint64_t data_size = block.data.size();
  BlockInfo& info = record_of(block.block_info);
  switch (bits) {
    case 8:
      PV_TRY(store_bit_widths<uint8_t>(info, block.data, bits));
      break;
    case 16:
      PV_TRY(store_bit_widths<uint16_t>(info, block.data, bits));
      break;
    case 32:
      PV_TRY(store_bit_widths<uint32_t>(info, block.data, bits));
      break;
    case 64:
      PV_TRY(store_bit_widths<uint64_t>(info, block.data, bits));
      break;
    default: {
      // Other widths get one entry for the whole block, the declared width, instead of one per
      // chunk.
      Entry entry{Stat::BitWidth, {bits}};
      info.store({&entry, 1});
    }
  }
  boost::container::small_vector<Entry, 3> values = {{Stat::DataSize, {data_size}}, {Stat::MaxLength, {bits / 8}}};
  if (bits == 128) {
    HyperLogLogPlus hll(kPrecision, kSparsePrecision);
    auto bytes = block.data.as_bytes();
    for (size_t off = 0; off + 16 <= bytes.size(); off += 16) hll.insert_bytes(bytes.subspan(off, 16));
    values.push_back({Stat::Cardinality, {estimate_to_u64(hll.count())}});
  }
  info.store(values);
  return {};
}

Status compute_stat(data::VariableWidthBlock& block) {
  PV_TRY(check_not_computed(block.block_info));
  // The offsets count towards the size: 10 values with 32-bit offsets add 11 * 4 = 44 bytes to the
  // data.
  uint64_t data_size = block.data.size() + block.offsets.size();
  std::pair<uint64_t, uint64_t> card_max;
  if (block.bits_per_offset == 32) {
    card_max = PV_TRY(variable_width_stats<int32_t>(block));
  } else if (block.bits_per_offset == 64) {
    card_max = PV_TRY(variable_width_stats<int64_t>(block));
  } else {
    return pv::Err(Error::internal(fmt::format("variable-width block with {}-bit offsets", block.bits_per_offset)));
  }
  Entry values[] = {
      {Stat::DataSize, {data_size}}, {Stat::Cardinality, {card_max.first}}, {Stat::MaxLength, {card_max.second}}};
  // The record is made after the checks have passed, so a failed computation leaves a block that
  // had no record without one.
  record_of(block.block_info).store(values);
  return {};
}

// The children's statistics must be computed first, as their MaxLength is read here; a child
// without one makes the whole call fail.
Status compute_stat(data::StructDataBlock& block) {
  PV_TRY(check_not_computed(block.block_info));
  uint64_t data_size = 0;
  uint64_t max_length = 0;
  for (const auto& child : block.children) {
    data_size += PV_TRY(child.data_size());
    // A fixed-size list (a vector in a packed struct) is one value of its
    // items' width times its dimension.
    const data::DataBlock* items = &child;
    uint64_t dimension = 1;
    // Nested lists multiply: dimension 3 over dimension 2 over 32-bit items gives 6 * 4 = 24
    // bytes.
    while (const auto* l = std::get_if<data::FixedSizeListBlock>(&items->variant())) {
      dimension *= l->dimension;
      items = l->child.get();
    }
    max_length += PV_TRY(require_single_stat(*items, Stat::MaxLength)) * dimension;
  }
  Entry values[] = {{Stat::DataSize, {data_size}}, {Stat::MaxLength, {max_length}}};
  record_of(block.block_info).store(values);
  return {};
}

// Other kinds of block succeed without storing anything. For a nullable block this means that its
// inner block has to be passed to compute_stat itself.
Status compute_stat(data::DataBlock& block) {
  auto& v = block.variant();
  if (auto* b = std::get_if<data::FixedWidthDataBlock>(&v)) return compute_stat(*b);
  if (auto* b = std::get_if<data::VariableWidthBlock>(&v)) return compute_stat(*b);
  if (auto* b = std::get_if<data::StructDataBlock>(&v)) return compute_stat(*b);
  return {};
}

// There are three outcomes: an error if nothing was computed yet, no value if the block lacks this
// statistic, else the numbers. All-null blocks are answered from their value count, and nullable
// ones pass the question to their inner block, NullCount included.
Result<std::optional<StatNumbers>> get_stat_numbers(const data::DataBlock& block, Stat stat) {
  const auto& v = block.variant();
  if (const auto* b = std::get_if<data::AllNullDataBlock>(&v)) {
    if (stat == Stat::NullCount) return std::optional<StatNumbers>(StatNumbers{b->num_values});
    if (stat == Stat::DataSize) return std::optional<StatNumbers>(StatNumbers{0});
    return std::optional<StatNumbers>();
  }
  if (const auto* b = std::get_if<data::NullableDataBlock>(&v)) return get_stat_numbers(*b->data, stat);
  const BlockInfoRef* info = nullptr;
  if (const auto* b = std::get_if<data::FixedWidthDataBlock>(&v)) info = &b->block_info;
  if (const auto* b = std::get_if<data::VariableWidthBlock>(&v)) info = &b->block_info;
  if (const auto* b = std::get_if<data::OpaqueBlock>(&v)) info = &b->block_info;
  if (const auto* b = std::get_if<data::StructDataBlock>(&v)) info = &b->block_info;
  if (!info) return std::optional<StatNumbers>();
  const BlockInfo& record = block_info_of(*info);
  if (record.empty()) return pv::Err(Error::internal("get_stat should be called after statistics are computed."));
  // May run deferred work, so the first read of bit widths can cost a pass over the block's data.
  return record.numbers(stat);
}

Result<std::optional<StatValue>> get_stat(const data::DataBlock& block, Stat stat) {
  auto numbers = PV_TRY(get_stat_numbers(block, stat));
  if (!numbers) return std::optional<StatValue>();
  return std::optional<StatValue>(array_of(*numbers));
}

// Turns a missing statistic into an error, for callers that cannot go on without it.
Result<StatNumbers> require_stat_numbers(const data::DataBlock& block, Stat stat) {
  auto v = PV_TRY(get_stat_numbers(block, stat));
  if (!v)
    return pv::Err(Error::internal(
        fmt::format("{} DataBlock does not have `{}` statistics.", pv::debug_string(block), stat_name(stat))));
  return std::move(*v);
}

Result<StatValue> require_stat(const data::DataBlock& block, Stat stat) {
  return array_of(PV_TRY(require_stat_numbers(block, stat)));
}

// For statistics with one number per block. BitWidth of 8- to 64-bit values passes only while they
// fit in a single chunk, as it has one number per chunk.
Result<uint64_t> require_single_stat(const data::DataBlock& block, Stat stat) {
  auto v = PV_TRY(require_stat_numbers(block, stat));
  if (v.size() != 1)
    return pv::Err(Error::internal(fmt::format("{} DataBlock does not have exactly one value for `{}` statistics.",
                                               pv::debug_string(block), stat_name(stat))));
  return v[0];
}

}  // namespace vexil_encoding::statistics
