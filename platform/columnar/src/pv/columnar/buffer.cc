#include "pv/columnar/buffer.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "pv/columnar/compact.h"
#include "pv/columnar/unwritten_buffer.h"

namespace pv::columnar {

namespace {

// Set bits of `words` 64-bit words from `p` (any alignment).
size_t count_words_portable(const uint8_t* p, size_t words) {
  size_t count = 0;
  for (size_t i = 0; i < words; ++i) {
    uint64_t w;
    std::memcpy(&w, p + i * 8, 8);
    count += size_t(std::popcount(w));
  }
  return count;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same with the processor's bit-count instruction, which the baseline
// instruction set lacks; used only where the processor has it.
__attribute__((target("popcnt"))) size_t count_words_popcnt(const uint8_t* p, size_t words) {
  size_t count = 0;
  for (size_t i = 0; i < words; ++i) {
    uint64_t w;
    std::memcpy(&w, p + i * 8, 8);
    count += size_t(__builtin_popcountll(w));
  }
  return count;
}

size_t count_words(const uint8_t* p, size_t words) {
  static const bool has_popcnt = __builtin_cpu_supports("popcnt");
  return has_popcnt ? count_words_popcnt(p, words) : count_words_portable(p, words);
}
#else
size_t count_words(const uint8_t* p, size_t words) { return count_words_portable(p, words); }
#endif

// Set bits among the `len` bits from bit `shift` of `p` (shift + len at
// most 64); reads only the bytes those bits lie in.
size_t count_short(const uint8_t* p, size_t shift, size_t len) {
  if (len == 0) return 0;
  uint64_t w = 0;
  std::memcpy(&w, p, bit_bytes(shift + len));
  w >>= shift;
  if (len < 64) w &= (uint64_t{1} << len) - 1;
  return size_t(std::popcount(w));
}

}  // namespace

size_t count_set_bits(const uint8_t* bits, size_t offset, size_t len) {
  const uint8_t* p = bits + offset / 8;
  const size_t shift = offset & 7;
  size_t count = 0;
  if (shift) {
    // Up to the next byte boundary.
    const size_t head = std::min(len, 8 - shift);
    count += count_short(p, shift, head);
    len -= head;
    ++p;
  }
  const size_t words = len / 64;
  count += count_words(p, words);
  return count + count_short(p + words * 8, 0, len % 64);
}

void copy_bits(uint8_t* dst, size_t dst_offset, const uint8_t* src, size_t src_offset, size_t len) {
  if ((dst_offset & 7) == 0 && (src_offset & 7) == 0) {
    size_t whole = len / 8;
    std::memcpy(dst + dst_offset / 8, src + src_offset / 8, whole);
    for (size_t i = whole * 8; i < len; ++i) set_bit_to(dst, dst_offset + i, get_bit(src, src_offset + i));
    return;
  }
  size_t i = 0;
  // Word-at-a-time when the source can be read in 64-bit chunks.
  while (i + 64 <= len) {
    size_t s = src_offset + i;
    uint64_t lo, hi = 0;
    std::memcpy(&lo, src + s / 8, 8);
    size_t shift = s & 7;
    if (shift) {
      uint8_t extra = src[s / 8 + 8];
      hi = uint64_t(extra);
      lo = (lo >> shift) | (hi << (64 - shift));
    }
    for (size_t b = 0; b < 64; ++b) set_bit_to(dst, dst_offset + i + b, (lo >> b) & 1);
    i += 64;
  }
  for (; i < len; ++i) set_bit_to(dst, dst_offset + i, get_bit(src, src_offset + i));
}

// ---------------------------------------------------------------------------
namespace {

size_t rounded_size(size_t capacity) { return (capacity + kAllocAlignment - 1) & ~(kAllocAlignment - 1); }

// Small blocks freed by a thread are kept for its next allocations of the
// same size: an aligned allocation from the C library costs several times a
// plain one, and short-lived arrays of a few rows make many of them. Blocks
// of up to kSmallBlockBytes, a few per size; a block freed on another thread
// than the one that allocated it goes to the freeing thread's blocks.
constexpr size_t kSmallBlockBytes = 1024;
constexpr size_t kSmallSizes = kSmallBlockBytes / kAllocAlignment;
constexpr size_t kBlocksPerSize = 8;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepSmallBlocks = false;  // the sanitizer sees every free
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kKeepSmallBlocks = false;
#else
constexpr bool kKeepSmallBlocks = true;
#endif
#else
constexpr bool kKeepSmallBlocks = true;
#endif

// Trivially destructible, so that it can be used until the thread ends;
// the guard below hands its blocks back and stops its use at thread exit.
struct SmallBlocks {
  void* blocks[kSmallSizes][kBlocksPerSize];
  uint8_t count[kSmallSizes];
  bool closed;
};
thread_local SmallBlocks tl_small{};

struct SmallBlocksGuard {
  bool armed = false;
  ~SmallBlocksGuard() {
    tl_small.closed = true;
    for (size_t c = 0; c < kSmallSizes; ++c) {
      for (size_t i = 0; i < tl_small.count[c]; ++i) std::free(tl_small.blocks[c][i]);
      tl_small.count[c] = 0;
    }
  }
};
thread_local SmallBlocksGuard tl_small_guard;

// The allocation of `rounded` bytes (a multiple of the alignment).
void* allocate_rounded(size_t rounded) {
  if (kKeepSmallBlocks && rounded <= kSmallBlockBytes) {
    const size_t c = rounded / kAllocAlignment - 1;
    if (tl_small.count[c] > 0) return tl_small.blocks[c][--tl_small.count[c]];
  }
  void* p = std::aligned_alloc(kAllocAlignment, rounded);
  if (!p) throw std::bad_alloc();
  return p;
}

// Frees a block of `rounded` bytes from allocate_rounded.
void release_rounded(void* p, size_t rounded) noexcept {
  if (!p) return;
  if (kKeepSmallBlocks && rounded <= kSmallBlockBytes && !tl_small.closed) {
    const size_t c = rounded / kAllocAlignment - 1;
    if (tl_small.count[c] < kBlocksPerSize) {
      // The guard's first use registers its clean-up at thread exit.
      tl_small_guard.armed = true;
      tl_small.blocks[c][tl_small.count[c]++] = p;
      return;
    }
  }
  std::free(p);
}

// The owner's deleter of a frozen allocation of `rounded` bytes.
struct RoundedRelease {
  size_t rounded;
  void operator()(const void* p) const noexcept { release_rounded(const_cast<void*>(p), rounded); }
};

uint8_t* allocate(size_t capacity) {
  if (capacity == 0) return nullptr;
  return static_cast<uint8_t*>(allocate_rounded(rounded_size(capacity)));
}

void release(uint8_t* data, size_t capacity) noexcept {
  if (data) release_rounded(data, rounded_size(capacity));
}

}  // namespace

MutableBuffer MutableBuffer::from_len_zeroed(size_t len) {
  MutableBuffer b(len);
  b.resize(len, 0);
  return b;
}

MutableBuffer::MutableBuffer(MutableBuffer&& o) noexcept : data_(o.data_), len_(o.len_), capacity_(o.capacity_) {
  o.data_ = nullptr;
  o.len_ = o.capacity_ = 0;
}

MutableBuffer& MutableBuffer::operator=(MutableBuffer&& o) noexcept {
  if (this != &o) {
    release(data_, capacity_);
    data_ = o.data_;
    len_ = o.len_;
    capacity_ = o.capacity_;
    o.data_ = nullptr;
    o.len_ = o.capacity_ = 0;
  }
  return *this;
}

MutableBuffer::~MutableBuffer() { release(data_, capacity_); }

void MutableBuffer::grow_to(size_t capacity) {
  uint8_t* p = allocate(capacity);
  if (len_) std::memcpy(p, data_, len_);
  release(data_, capacity_);
  data_ = p;
  capacity_ = capacity;
}

void MutableBuffer::reserve(size_t additional) {
  size_t required = len_ + additional;
  if (required <= capacity_) return;
  grow_to(std::max(round_up_to_64(required), capacity_ * 2));
}

void MutableBuffer::resize(size_t new_len, uint8_t value) {
  if (new_len > len_) {
    reserve(new_len - len_);
    std::memset(data_ + len_, value, new_len - len_);
  }
  len_ = new_len;
}

Buffer unwritten_buffer(size_t len, size_t capacity, uint8_t** data) {
  *data = nullptr;
  if (capacity == 0) return Buffer();
  const size_t rounded = rounded_size(round_up_to_64(capacity));
  void* p = allocate_rounded(rounded);
  std::shared_ptr<const void> owner(p, RoundedRelease{rounded});
  *data = static_cast<uint8_t*>(p);
  return Buffer(pv::Bytes::with_owner(std::move(owner), *data, len), rounded);
}

Buffer MutableBuffer::into_buffer() {
  if (!data_) {
    len_ = capacity_ = 0;
    return Buffer();
  }
  std::shared_ptr<const void> owner(static_cast<const void*>(data_), RoundedRelease{rounded_size(capacity_)});
  Buffer out(pv::Bytes::with_owner(owner, data_, len_), capacity_);
  data_ = nullptr;
  len_ = capacity_ = 0;
  return out;
}

Buffer Buffer::copy_from(std::span<const uint8_t> data) {
  // Through a mutable buffer, so the copy reports the capacity every other
  // buffer of its size does (page splits are sized by it).
  MutableBuffer m(data.size());
  m.extend_from_slice(data.data(), data.size());
  return m.into_buffer();
}

bool is_compact(const Buffer& buffer) noexcept {
  const pv::Bytes& bytes = buffer.bytes();
  const auto& owner = bytes.owner();
  if (!owner) return bytes.empty();
  if (owner.get() != bytes.data()) return false;
  // A copy is allocated as `MutableBuffer` allocates the bytes' size.
  const auto* release = std::get_deleter<RoundedRelease>(owner);
  return release && release->rounded <= rounded_size(round_up_to_64(bytes.size()));
}

Buffer Buffer::zeroed(size_t size) { return MutableBuffer::from_len_zeroed(size).into_buffer(); }

Buffer buffer_from_bytes_aligned(pv::Bytes bytes, size_t alignment) {
  if (alignment <= 1 || (reinterpret_cast<uintptr_t>(bytes.data()) & (alignment - 1)) == 0)
    return Buffer(std::move(bytes));
  return copy_to_aligned_buffer(bytes, bytes.size());
}

Buffer copy_to_aligned_buffer(const pv::Bytes& bytes, size_t size) {
  MutableBuffer m(std::max(size, bytes.size()));
  m.extend_from_slice(bytes.data(), bytes.size());
  if (size > bytes.size()) m.extend_zeros(size - bytes.size());
  return m.into_buffer();
}

// ---------------------------------------------------------------------------
BooleanBuffer BooleanBuffer::new_set(size_t len) {
  MutableBuffer m(bit_bytes(len));
  m.resize(bit_bytes(len), 0xFF);
  return BooleanBuffer(m.into_buffer(), 0, len);
}

BooleanBuffer BooleanBuffer::new_unset(size_t len) {
  return BooleanBuffer(MutableBuffer::from_len_zeroed(bit_bytes(len)).into_buffer(), 0, len);
}

BooleanBuffer BooleanBuffer::from_bools(std::span<const bool> values) {
  BooleanBufferBuilder b(values.size());
  b.append_slice(values);
  return b.finish();
}

Buffer BooleanBuffer::sliced_buffer() const {
  if (offset_ == 0) return buffer_.slice(0, bit_bytes(len_));
  MutableBuffer m = MutableBuffer::from_len_zeroed(bit_bytes(len_));
  copy_bits(m.data(), 0, buffer_.data(), offset_, len_);
  return m.into_buffer();
}

bool operator==(const BooleanBuffer& a, const BooleanBuffer& b) {
  if (a.len_ != b.len_) return false;
  for (size_t i = 0; i < a.len_; ++i)
    if (a.value(i) != b.value(i)) return false;
  return true;
}

std::optional<NullBuffer> NullBuffer::from_bits_if_nulls(BooleanBuffer bits) {
  NullBuffer n(std::move(bits));
  if (n.null_count() == 0) return std::nullopt;
  return n;
}

std::optional<NullBuffer> NullBuffer::union_(const std::optional<NullBuffer>& a, const std::optional<NullBuffer>& b) {
  if (!a) return b;
  if (!b) return a;
  size_t len = a->len();
  MutableBuffer m = MutableBuffer::from_len_zeroed(bit_bytes(len));
  uint8_t* out = m.data();
  const uint8_t* ab = a->buffer().data();
  const uint8_t* bb = b->buffer().data();
  size_t ao = a->offset(), bo = b->offset();
  if ((ao & 7) == 0 && (bo & 7) == 0) {
    for (size_t i = 0; i < bit_bytes(len); ++i) out[i] = ab[ao / 8 + i] & bb[bo / 8 + i];
  } else {
    for (size_t i = 0; i < len; ++i)
      if (get_bit(ab, ao + i) && get_bit(bb, bo + i)) set_bit(out, i);
  }
  return NullBuffer(BooleanBuffer(m.into_buffer(), 0, len));
}

// ---------------------------------------------------------------------------
void BooleanBufferBuilder::append_n(size_t n, bool v) {
  size_t start = len_;
  advance(n);
  if (!v || n == 0) return;
  size_t i = start, end = start + n;
  uint8_t* d = buf_.data();
  while (i < end && (i & 7)) set_bit(d, i++);
  if (i < end) {
    size_t whole = (end - i) / 8;
    std::memset(d + i / 8, 0xFF, whole);
    i += whole * 8;
  }
  while (i < end) set_bit(d, i++);
}

void BooleanBufferBuilder::append_packed_range(const uint8_t* bits, size_t offset, size_t len) {
  size_t start = len_;
  advance(len);
  copy_bits(buf_.data(), start, bits, offset, len);
}

void BooleanBufferBuilder::truncate(size_t n) {
  if (n >= len_) return;
  len_ = n;
  buf_.truncate(bit_bytes(n));
  if (n & 7) buf_.data()[n / 8] &= uint8_t((1u << (n & 7)) - 1);
}

BooleanBuffer BooleanBufferBuilder::finish() {
  size_t len = len_;
  len_ = 0;
  return BooleanBuffer(buf_.into_buffer(), 0, len);
}

void NullBufferBuilder::materialize() {
  if (bits_) return;
  bits_.emplace(std::max(capacity_, len_ + 1));
  bits_->append_n(len_, true);
}

void NullBufferBuilder::append_nulls_range(const std::optional<NullBuffer>& nulls, size_t offset, size_t len) {
  if (!nulls || nulls->null_count() == 0) {
    append_n_non_nulls(len);
    return;
  }
  materialize();
  bits_->append_packed_range(nulls->buffer().data(), nulls->offset() + offset, len);
}

std::optional<NullBuffer> NullBufferBuilder::finish() {
  len_ = 0;
  if (!bits_) return std::nullopt;
  BooleanBuffer b = bits_->finish();
  bits_.reset();
  return NullBuffer::from_bits_if_nulls(std::move(b));
}

}  // namespace pv::columnar
