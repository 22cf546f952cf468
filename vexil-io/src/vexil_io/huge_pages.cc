#include "vexil_io/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <new>

namespace vexil_io {

namespace {

size_t mapped_length(size_t n) {
  static const size_t page = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? size_t(p) : size_t(4096);
  }();
  return (n + page - 1) / page * page;
}

struct Placed {
  uint8_t* data;
  // Whether the block was mapped on a 2 MB boundary and took the advice.
  bool advised;
};

uint8_t* carve(size_t n);

Placed place(size_t n) {
  if (shares_huge_pages(n)) return {carve(n), false};
  if (!placed_on_huge_pages(n)) return {static_cast<uint8_t*>(::operator new(n, std::align_val_t(64))), false};
  // Mapped with one huge page of room so the block can start on a 2 MB
  // boundary; the room before and after it is given back at once. Only the
  // 2 MB stretches the block covers whole can become huge pages: the tail
  // stays on small pages, so nothing is rounded up to 2 MB.
  const size_t length = mapped_length(n);
  void* m = ::mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<uint8_t*>(m);
  auto* start = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(base) + kHugePageBytes - 1) &
                                           ~uintptr_t(kHugePageBytes - 1));
  if (start > base) ::munmap(base, size_t(start - base));
  const size_t after = size_t(base + length + kHugePageBytes - (start + length));
  if (after > 0) ::munmap(start + length, after);
  bool advised = false;
#if defined(MADV_HUGEPAGE)
  advised = ::madvise(start, length, MADV_HUGEPAGE) == 0;
#endif
  return {start, advised};
}

// The head of a shared 2 MB block, in its first bytes; guarded by
// shared_blocks_mutex.
struct SharedBlock {
  size_t used;  // bytes carved, the head's included
  size_t live;  // blocks carved and not given back
};
static_assert(sizeof(SharedBlock) <= kSharedBlockHeaderBytes);

// Constant-initialised and with nothing to undo at exit: blocks given back
// by other objects' destructors at exit (the read buffer pool's) find it.
constinit std::mutex shared_blocks_mutex;
// The block carved from now on (none before the first piece).
SharedBlock* carving = nullptr;

SharedBlock* shared_block_of(const uint8_t* p) {
  return reinterpret_cast<SharedBlock*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(kHugePageBytes - 1));
}

uint8_t* carve(size_t n) {
  const size_t rounded = (n + 63) / 64 * 64;
  std::lock_guard lock(shared_blocks_mutex);
  if (!carving || carving->used + rounded > kHugePageBytes) {
    // A block too full for the piece holds pieces (one with none starts
    // again from its beginning): it goes back once its last piece does.
    carving = nullptr;
    carving = reinterpret_cast<SharedBlock*>(place(kHugePageBytes).data);
    *carving = SharedBlock{kSharedBlockHeaderBytes, 0};
  }
  uint8_t* piece = reinterpret_cast<uint8_t*>(carving) + carving->used;
  carving->used += rounded;
  ++carving->live;
  return piece;
}

void give_back_piece(uint8_t* p) noexcept {
  SharedBlock* block = shared_block_of(p);
  std::lock_guard lock(shared_blocks_mutex);
  if (--block->live > 0) return;
  if (block == carving)
    block->used = kSharedBlockHeaderBytes;
  else
    ::munmap(block, kHugePageBytes);
}

}  // namespace

uint8_t* allocate_placed(size_t n) { return place(n).data; }

void free_placed(uint8_t* p, size_t n) noexcept {
  if (!p) return;
  if (shares_huge_pages(n))
    give_back_piece(p);
  else if (placed_on_huge_pages(n))
    ::munmap(p, mapped_length(n));
  else
    ::operator delete(p, std::align_val_t(64));
}

HugePageBlock HugePageBlock::allocate(size_t bytes) {
  HugePageBlock out;
  if (bytes == 0) return out;
  const Placed placed = place(bytes);
  out.data_ = placed.data;
  out.size_ = bytes;
  out.advised_ = placed.advised;
  if (!placed_on_huge_pages(bytes)) std::memset(out.data_, 0, bytes);
  return out;
}

void HugePageBlock::release() noexcept {
  free_placed(data_, size_);
  data_ = nullptr;
  size_ = 0;
  advised_ = false;
}

}  // namespace vexil_io
