/*
 * Hands out uninitialized memory for decoded output and recycles larger blocks through one
 * process-wide pool guarded by a mutex. The constructor picks the route by size: pooled requests
 * are rounded up to a power of two and served from a free list when it has a block, others are
 * allocated directly. A nonzero capacity_ marks the pooled route, and the destructor and finish
 * use it to choose between give_back and free.
 */
#include "vexil_encoding/encodings/structural/output_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace vexil_encoding::encodings::structural {

namespace {

constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kAlignment = 64;
// Outputs below this size come from malloc as they are.
constexpr size_t kPooledFrom = size_t(64) << 10;
constexpr int kClasses = 48;

struct Pool {
  std::mutex mutex;
  std::vector<uint8_t*> free[kClasses];
  size_t bytes = 0;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: buffers may be released during exit
  return *p;
}

// Needs a power of two, whose trailing zero count is its exponent: 65536 maps to list 16.
int class_of(size_t capacity) { return __builtin_ctzll(capacity); }

uint8_t* allocate(size_t capacity) {
  const size_t align = capacity >= kHugePage ? kHugePage : kAlignment;
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(align, std::max(capacity, align)));
  if (!p) throw std::bad_alloc();
  // Advice only: without huge pages the memory is mapped as usual.
  if (capacity >= 2 * kHugePage) (void)madvise(p, capacity, MADV_HUGEPAGE);
  return p;
}

uint8_t* take(size_t capacity) {
  auto& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    auto& list = p.free[class_of(capacity)];
    if (!list.empty()) {
      uint8_t* b = list.back();
      list.pop_back();
      p.bytes -= capacity;
      return b;
    }
  }
  return allocate(capacity);
}

void give_back(uint8_t* b, size_t capacity) {
  auto& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    // bytes counts idle blocks only, so buffers in use do not weigh on the cap.
    if (p.bytes + capacity <= OutputBuffer::kPoolBytes) {
      p.free[class_of(capacity)].push_back(b);
      p.bytes += capacity;
      return;
    }
  }
  std::free(b);
}

}  // namespace

OutputBuffer::OutputBuffer(size_t size) : size_(size) {
  // The upper bound of 2^47 keeps the class at 47, the last list.
  if (size >= kPooledFrom && size <= (size_t(1) << (kClasses - 1))) {
    capacity_ = std::bit_ceil(size);
    data_ = take(capacity_);
    return;
  }
  // aligned_alloc takes a multiple of the alignment: sizes 0 and 1 become 64, 65 becomes 128.
  const size_t rounded = (std::max<size_t>(size, 1) + kAlignment - 1) / kAlignment * kAlignment;
  data_ = static_cast<uint8_t*>(std::aligned_alloc(kAlignment, rounded));
  if (!data_) throw std::bad_alloc();
}

OutputBuffer::~OutputBuffer() {
  if (!data_) return;
  if (capacity_)
    give_back(data_, capacity_);
  else
    std::free(data_);
}

OutputBuffer::OutputBuffer(OutputBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
}

pv::Bytes OutputBuffer::finish(size_t used) && {
  uint8_t* p = data_;
  const size_t capacity = capacity_;
  // From here the release callback owns the block; cleared members keep the destructor from
  // releasing it again.
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  if (capacity) return pv::Bytes::wrap(p, used, [p, capacity] { give_back(p, capacity); });
  return pv::Bytes::wrap(p, used, [p] { std::free(p); });
}

size_t OutputBuffer::pooled_bytes() {
  auto& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.bytes;
}

}  // namespace vexil_encoding::encodings::structural
