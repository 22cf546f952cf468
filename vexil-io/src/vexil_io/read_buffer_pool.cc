/*
 * Hands out move-only buffers and takes their storage back into a bounded idle list. take() picks
 * idle storage or allocates, and release() or the owner made by into_bytes() returns it through
 * give_back(). One mutex guards the list, its byte total and the counters. The placed flag travels
 * with the storage all the way round, since it decides which of two deallocators must free it.
 */
#include "vexil_io/read_buffer_pool.h"

#include "vexil_io/huge_pages.h"

#include <bit>
#include <cstdlib>
#include <new>
#include <utility>

namespace vexil_io {

namespace {
// Buffers of a huge page or more start on a 2 MB boundary, offered for huge
// pages: what is read into them may be kept and read at random (a graph's
// codes are views of the buffer they were read into).
uint8_t* allocate(size_t n, bool placed) {
  if (placed) return allocate_placed(n);
  return static_cast<uint8_t*>(::operator new(n, std::align_val_t(ReadBufferPool::kAlignment)));
}
// `n` and `placed`: as the buffer was allocated.
void deallocate(uint8_t* p, size_t n, bool placed) {
  if (placed)
    free_placed(p, n);
  else
    ::operator delete(p, std::align_val_t(ReadBufferPool::kAlignment));
}

size_t idle_bound_from_env() {
  const char* v = std::getenv("VEXIL_READ_BUFFER_POOL_BYTES");
  if (!v || !*v) return ReadBufferPool::kDefaultIdleBytes;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  // The number must reach the end of the value: "64M" stops at the M and gives the default, while
  // "0" is accepted and makes take() bypass the pool.
  if (end == v || *end != '\0') return ReadBufferPool::kDefaultIdleBytes;
  return size_t(n);
}
}  // namespace

std::shared_ptr<ReadBufferPool> ReadBufferPool::make(size_t max_idle_bytes) {
  // make_shared cannot reach the private constructor; shared ownership is needed because take()
  // calls shared_from_this().
  return std::shared_ptr<ReadBufferPool>(new ReadBufferPool(max_idle_bytes));
}

const std::shared_ptr<ReadBufferPool>& ReadBufferPool::global() {
  static const std::shared_ptr<ReadBufferPool> pool = make(idle_bound_from_env());
  return pool;
}

size_t ReadBufferPool::capacity_for(size_t n) {
  if (n < kMinPooled) return n;
  // The step is an eighth of the largest power of two not above n: for n = 100000 it is 8192, and
  // the result is 13 * 8192 = 106496.
  const size_t step = size_t(1) << (std::bit_width(n) - 1 - 3);
  return (n + step - 1) / step * step;
}

ReadBufferPool::~ReadBufferPool() {
  for (const auto& e : idle_) deallocate(e.data, e.capacity, e.placed);
}

ReadBufferPool::Buffer ReadBufferPool::acquire(size_t n) { return take(n, 0, false); }

ReadBufferPool::Buffer ReadBufferPool::acquire_up_to(size_t n, size_t largest) { return take(n, largest, true); }

ReadBufferPool::Buffer ReadBufferPool::take(size_t n, size_t largest, bool brief) {
  if (n == 0) return Buffer();
  const bool placed = !brief;
  // No pool is attached here, so the storage is freed on release and neither counter moves.
  if (n < kMinPooled || max_idle_ == 0) return Buffer(nullptr, allocate(n, placed), n, n, placed);
  const size_t cap = capacity_for(n);
  {
    std::lock_guard lock(mu_);
    // The most recently returned buffer of the request's capacity, else the
    // smallest larger one allowed (the most recent among equals). Storage
    // that was not placed serves brief requests only.
    auto chosen = idle_.rend();
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (!it->placed && !brief) continue;
      if (it->capacity == cap) {
        chosen = it;
        break;
      }
      // acquire() passes 0 as largest, so for it only an exact capacity can match.
      if (it->capacity > cap && it->capacity <= largest &&
          (chosen == idle_.rend() || it->capacity < chosen->capacity))
        chosen = it;
    }
    if (chosen != idle_.rend()) {
      const Idle e = *chosen;
      // base() of a reverse iterator lies one element past the one it refers to, hence the step
      // first. The entry was copied above because erasing invalidates it.
      idle_.erase(std::next(chosen).base());
      idle_bytes_ -= e.capacity;
      ++reused_;
      return Buffer(shared_from_this(), e.data, n, e.capacity, e.placed);
    }
    ++allocated_;
  }
  return Buffer(shared_from_this(), allocate(cap, placed), n, cap, placed);
}

void ReadBufferPool::give_back(uint8_t* data, size_t capacity, bool placed) {
  std::deque<Idle> freed;
  {
    std::lock_guard lock(mu_);
    if (capacity > max_idle_) {
      freed.push_back({data, capacity, placed});
    } else {
      // idle_bytes_ is the sum of the listed capacities, so it is 0 once the list is empty; as
      // capacity fits the bound here, the loop ends before front() could meet an empty deque.
      while (idle_bytes_ + capacity > max_idle_) {
        freed.push_back(idle_.front());
        idle_bytes_ -= idle_.front().capacity;
        idle_.pop_front();
      }
      idle_.push_back({data, capacity, placed});
      idle_bytes_ += capacity;
    }
  }
  for (const auto& e : freed) deallocate(e.data, e.capacity, e.placed);
}

ReadBufferPool::Stats ReadBufferPool::stats() const {
  std::lock_guard lock(mu_);
  return Stats{reused_, allocated_, idle_.size(), idle_bytes_};
}

ReadBufferPool::Buffer::Buffer(Buffer&& o) noexcept
    : pool_(std::move(o.pool_)),
      data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      placed_(o.placed_) {}

ReadBufferPool::Buffer& ReadBufferPool::Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    // What this buffer held goes back first, or overwriting data_ would leak it.
    release();
    pool_ = std::move(o.pool_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    placed_ = o.placed_;
  }
  return *this;
}

ReadBufferPool::Buffer::~Buffer() { release(); }

void ReadBufferPool::Buffer::release() {
  if (!data_) return;
  uint8_t* p = std::exchange(data_, nullptr);
  if (pool_) {
    pool_->give_back(p, capacity_, placed_);
    pool_.reset();
  } else {
    deallocate(p, capacity_, placed_);
  }
}

pv::Bytes ReadBufferPool::Buffer::into_bytes() && {
  if (!data_) return pv::Bytes();
  // With data_ cleared the destructor finds nothing to release, so the storage goes back once,
  // through the owner's deleter.
  uint8_t* p = std::exchange(data_, nullptr);
  const size_t n = size_;
  std::shared_ptr<void> owner;
  if (pool_) {
    owner = std::shared_ptr<void>(p, [pool = std::move(pool_), cap = capacity_, placed = placed_](void* q) {
      pool->give_back(static_cast<uint8_t*>(q), cap, placed);
    });
  } else {
    owner = std::shared_ptr<void>(
        p, [cap = capacity_, placed = placed_](void* q) { deallocate(static_cast<uint8_t*>(q), cap, placed); });
  }
  return pv::Bytes::with_owner(std::move(owner), p, n);
}

}  // namespace vexil_io
