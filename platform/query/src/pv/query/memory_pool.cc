/*
 * Accounts for the bytes query operators claim from a pool; it hands out no memory itself. A
 * reservation registers on construction, asks its pool before recording growth, and returns what
 * it holds before unregistering. The pool keeps totals under a mutex while each reservation keeps
 * its own size, so the two agree only when changes go through the reservation.
 */
#include "pv/query/memory_pool.h"

#include <algorithm>

#include <fmt/format.h>

namespace pv::query {

MemoryReservation::MemoryReservation(std::shared_ptr<MemoryPool> pool, std::string consumer, bool can_spill)
    : pool_(std::move(pool)), consumer_(std::move(consumer)), can_spill_(can_spill) {
  pool_->register_consumer(can_spill_);
}

MemoryReservation::~MemoryReservation() {
  // The bytes go back before the consumer is uncounted, so the others' share does not rise while
  // these bytes are still held.
  free();
  pool_->unregister_consumer(can_spill_);
}

QResult<void> MemoryReservation::try_grow(size_t bytes) {
  PV_TRY(pool_->try_grow(*this, bytes));
  // Recorded only once the pool agrees; during its check the pool reads size() as the amount held
  // before this growth.
  size_ += bytes;
  return {};
}

void MemoryReservation::shrink(size_t bytes) {
  // Capped at what is held, which keeps the pool's unsigned totals from wrapping: with 100 bytes
  // held, shrink(150) returns 100.
  bytes = std::min(bytes, size_);
  if (bytes == 0) return;
  pool_->shrink(*this, bytes);
  size_ -= bytes;
}

namespace {

class UnboundedPool final : public MemoryPool {
 public:
  void register_consumer(bool) override {}
  void unregister_consumer(bool) override {}
  QResult<void> try_grow(const MemoryReservation&, size_t bytes) override {
    std::lock_guard lock(mutex_);
    used_ += bytes;
    return {};
  }
  void shrink(const MemoryReservation&, size_t bytes) override {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
  }
  size_t reserved() const override {
    std::lock_guard lock(mutex_);
    return used_;
  }
  std::optional<size_t> capacity() const override { return std::nullopt; }

 private:
  mutable std::mutex mutex_;
  size_t used_ = 0;
};

class FairSpillPool final : public MemoryPool {
 public:
  explicit FairSpillPool(size_t capacity) : capacity_(capacity) {}
  void register_consumer(bool can_spill) override {
    std::lock_guard lock(mutex_);
    if (can_spill) ++spillable_consumers_;
  }
  void unregister_consumer(bool can_spill) override {
    std::lock_guard lock(mutex_);
    if (can_spill) --spillable_consumers_;
  }
  QResult<void> try_grow(const MemoryReservation& r, size_t bytes) override {
    std::lock_guard lock(mutex_);
    if (r.can_spill()) {
      const size_t free_for_spill = capacity_ > unspillable_ ? capacity_ - unspillable_ : 0;
      // With capacity 100, 40 unspillable bytes and 2 spillable consumers, each may hold 60 / 2 =
      // 30; one that holds 20 and asks for 15 is refused.
      const size_t share = free_for_spill / std::max<size_t>(1, spillable_consumers_);
      // The second test covers shares that shrank later: if one consumer took 80 of 100 and a
      // second then registers, the second's share is 50, but only 20 bytes are left.
      if (r.size() + bytes > share || spillable_ + bytes > free_for_spill) {
        return pv::Err(exhausted(r, bytes, share > r.size() ? share - r.size() : 0));
      }
      spillable_ += bytes;
    } else {
      const size_t available = capacity_ - std::min(capacity_, unspillable_ + spillable_);
      if (bytes > available) return pv::Err(exhausted(r, bytes, available));
      unspillable_ += bytes;
    }
    return {};
  }
  void shrink(const MemoryReservation& r, size_t bytes) override {
    std::lock_guard lock(mutex_);
    (r.can_spill() ? spillable_ : unspillable_) -= bytes;
  }
  size_t reserved() const override {
    std::lock_guard lock(mutex_);
    return spillable_ + unspillable_;
  }
  std::optional<size_t> capacity() const override { return capacity_; }

 private:
  static QueryError exhausted(const MemoryReservation& r, size_t bytes, size_t available) {
    return QueryError::resources_exhausted(
        fmt::format("Failed to allocate additional {} bytes for {} with {} bytes already "
                    "allocated - maximum available is {}",
                    bytes, r.consumer(), r.size(), available));
  }

  size_t capacity_;
  mutable std::mutex mutex_;
  size_t spillable_consumers_ = 0;
  size_t spillable_ = 0;
  size_t unspillable_ = 0;
};

}  // namespace

std::shared_ptr<MemoryPool> unbounded_memory_pool() { return std::make_shared<UnboundedPool>(); }
std::shared_ptr<MemoryPool> fair_spill_pool(size_t capacity) { return std::make_shared<FairSpillPool>(capacity); }

}  // namespace pv::query
