// Memory for large buffers that may be kept and read at random: the local
// read buffers (a loaded graph's codes are views of the buffer the index
// file was read into) and a loaded graph's fixed-stride lists. On 4 KB pages
// nearly every random visit also misses the TLB and waits for a page walk
// before its line is even asked for. A block of at least one huge page
// starts on a 2 MB boundary and is offered to the kernel for transparent
// huge pages (madvise): where the kernel has them, each 2 MB of the block is
// one TLB entry. Measured on a graph search over the 8-bit codes of
// 200,000 x 128 vectors (codes and lists 52 MB): 137 -> 114 us a query (of
// which 1.7 % fewer instructions came from elsewhere in the same change).
// Where the kernel has no huge pages, or the advice fails, the block is
// ordinary memory.
//
// Blocks from an eighth of a huge page up to one (the reads of an IVF
// index's partitions are often of these sizes) are carved one after the
// other from shared 2 MB blocks offered for huge pages alike: a scan of
// such partitions then misses the TLB once in 2 MB, not once in 4 KB, and
// the hardware prefetcher runs on past the 4 KB pages. Measured on IVF_FLAT
// over 200,000 x 128 vectors (8 probes, eight callers): a tenth to a fifth
// more queries a second, for about a tenth more memory held. A shared
// block is given back to the kernel once every block carved from it is
// given back; the one being carved starts again from its beginning when
// all of its blocks are.
// Smaller blocks are ordinary memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace vexil_io {

inline constexpr size_t kHugePageBytes = size_t(2) << 20;

// The room at the start of a shared block that keeps its count of blocks.
inline constexpr size_t kSharedBlockHeaderBytes = 64;

// `n` bytes, zeroed when they come from the kernel (blocks of at least one
// huge page) and uninitialised otherwise; given back with the same `n`.
// Each starts on a 64-byte boundary. Throws std::bad_alloc when no memory
// is left.
uint8_t* allocate_placed(size_t n);
void free_placed(uint8_t* p, size_t n) noexcept;
// Whether allocate_placed(n) maps a block on a 2 MB boundary.
inline bool placed_on_huge_pages(size_t n) { return n >= kHugePageBytes; }
// Whether allocate_placed(n) carves the block from a shared 2 MB block.
inline bool shares_huge_pages(size_t n) {
  return n >= kHugePageBytes / 8 && n <= kHugePageBytes - kSharedBlockHeaderBytes;
}

// Zeroed bytes, owned; moves only.
class HugePageBlock {
 public:
  HugePageBlock() = default;
  // `bytes` zero bytes (an empty block for 0). Throws std::bad_alloc when
  // no memory is left, as an allocation does.
  static HugePageBlock allocate(size_t bytes);
  HugePageBlock(HugePageBlock&& o) noexcept { swap(o); }
  HugePageBlock& operator=(HugePageBlock&& o) noexcept {
    HugePageBlock(std::move(o)).swap(*this);
    return *this;
  }
  HugePageBlock(const HugePageBlock&) = delete;
  HugePageBlock& operator=(const HugePageBlock&) = delete;
  ~HugePageBlock() { release(); }

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Whether the block was mapped on a 2 MB boundary and advised for huge
  // pages (the kernel may still back it with small ones).
  bool advised() const { return advised_; }

 private:
  void swap(HugePageBlock& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(advised_, o.advised_);
  }
  void release() noexcept;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool advised_ = false;
};

// A fixed-length array of trivially copyable values in a HugePageBlock.
template <class T>
class HugePageArray {
 public:
  HugePageArray() = default;
  HugePageArray(size_t n, const T& value) : block_(HugePageBlock::allocate(n * sizeof(T))), size_(n) {
    T* p = data();
    for (size_t i = 0; i < n; ++i) p[i] = value;
  }
  T* data() { return reinterpret_cast<T*>(block_.data()); }
  const T* data() const { return reinterpret_cast<const T*>(block_.data()); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  std::span<const T> span() const { return {data(), size_}; }
  size_t heap_bytes() const { return block_.size(); }
  const HugePageBlock& block() const { return block_; }

 private:
  HugePageBlock block_;
  size_t size_ = 0;
};

}  // namespace vexil_io
