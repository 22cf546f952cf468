// Aligned, uninitialised buffers for file reads and upload parts, kept once
// their last view is gone so that the next buffer of a like size lands in
// memory already mapped (a fresh large allocation faults in every page it
// touches).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "pv/base/bytes.h"

namespace vexil_io {

class ReadBufferPool : public std::enable_shared_from_this<ReadBufferPool> {
 public:
  static constexpr size_t kAlignment = 64;
  // Reads smaller than this take ordinary allocations: the heap reuses them
  // without faulting already.
  static constexpr size_t kMinPooled = 64 * 1024;
  // The idle bytes the process-wide pool keeps by default: local data files
  // are read through mappings, so only copied reads (ranges that are not
  // aligned, files read with mapping off) and the part buffers of uploads
  // come here.
  static constexpr size_t kDefaultIdleBytes = size_t(64) << 20;

  // At most `max_idle_bytes` of buffers wait for reuse; beyond that the
  // longest idle ones are freed.
  static std::shared_ptr<ReadBufferPool> make(size_t max_idle_bytes);
  // The pool every local read uses; VEXIL_READ_BUFFER_POOL_BYTES sets its
  // bound (0 turns reuse off).
  static const std::shared_ptr<ReadBufferPool>& global();

  // The capacity a request of `n` bytes is served with: sizes are rounded up
  // to one of eight steps per power of two, so like reads share buffers.
  static size_t capacity_for(size_t n);

  // Storage being filled: it goes back to the pool if dropped, and becomes
  // Bytes (whose owner returns it) once full.
  class Buffer {
   public:
    Buffer() = default;
    Buffer(Buffer&& o) noexcept;
    Buffer& operator=(Buffer&& o) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();
    uint8_t* data() { return data_; }
    size_t size() const { return size_; }
    // The first size() bytes; the buffer returns when the last slice goes.
    pv::Bytes into_bytes() &&;

   private:
    friend class ReadBufferPool;
    Buffer(std::shared_ptr<ReadBufferPool> pool, uint8_t* data, size_t size, size_t capacity, bool placed)
        : pool_(std::move(pool)), data_(data), size_(size), capacity_(capacity), placed_(placed) {}
    void release();
    std::shared_ptr<ReadBufferPool> pool_;  // null: not kept once released
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    // Whether the storage was placed by allocate_placed (else it is
    // ordinary memory aligned to kAlignment).
    bool placed_ = true;
  };

  // `n` bytes of uninitialised storage, reused when an idle buffer of its
  // capacity waits.
  Buffer acquire(size_t n);
  // The same, for storage held briefly: when no idle buffer of its own
  // capacity waits, the smallest idle one of at most `largest` bytes serves
  // it, rather than fresh memory whose every page faults in on its first
  // write. Its capacity stays its own, so it goes back to its like. Fresh
  // storage for it is ordinary memory, not placed for huge pages: what is
  // held briefly gains nothing from them, and on a machine that returns
  // free pages to its host a huge page never touched before costs far more
  // to fault in than the small pages it covers (4.5-6 ms for 2 MB, against
  // 0.7 ms on small pages). Such a buffer serves only brief requests again.
  Buffer acquire_up_to(size_t n, size_t largest);

  struct Stats {
    uint64_t reused = 0;     // requests served by an idle buffer
    uint64_t allocated = 0;  // pooled-size requests that allocated
    size_t idle_buffers = 0;
    size_t idle_bytes = 0;
  };
  Stats stats() const;

  ~ReadBufferPool();

 private:
  explicit ReadBufferPool(size_t max_idle_bytes) : max_idle_(max_idle_bytes) {}
  Buffer take(size_t n, size_t largest, bool brief);
  void give_back(uint8_t* data, size_t capacity, bool placed);
  struct Idle {
    uint8_t* data;
    size_t capacity;
    bool placed;
  };
  mutable std::mutex mu_;
  std::deque<Idle> idle_;  // oldest first
  size_t idle_bytes_ = 0;
  size_t max_idle_;
  uint64_t reused_ = 0, allocated_ = 0;
};

}  // namespace vexil_io
