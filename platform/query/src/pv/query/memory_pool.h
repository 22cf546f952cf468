// Memory accounting of query operators. A consumer registers with a pool
// and grows and shrinks a reservation; a bounded pool refuses growth past
// its capacity with a resources-exhausted error, so that an
// operator that can spill knows it must.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pv/query/error.h"

namespace pv::query {

class MemoryPool;

// A consumer's share of a pool; released on destruction.
class MemoryReservation {
 public:
  MemoryReservation(std::shared_ptr<MemoryPool> pool, std::string consumer, bool can_spill);
  ~MemoryReservation();
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;

  size_t size() const noexcept { return size_; }
  const std::string& consumer() const noexcept { return consumer_; }
  bool can_spill() const noexcept { return can_spill_; }
  // Grows by `bytes` or fails, leaving the reservation as it was.
  QResult<void> try_grow(size_t bytes);
  void shrink(size_t bytes);
  void free() { shrink(size_); }

 private:
  std::shared_ptr<MemoryPool> pool_;
  std::string consumer_;
  bool can_spill_;
  size_t size_ = 0;
};

class MemoryPool : public std::enable_shared_from_this<MemoryPool> {
 public:
  virtual ~MemoryPool() = default;
  virtual void register_consumer(bool can_spill) = 0;
  virtual void unregister_consumer(bool can_spill) = 0;
  virtual QResult<void> try_grow(const MemoryReservation& r, size_t bytes) = 0;
  virtual void shrink(const MemoryReservation& r, size_t bytes) = 0;
  virtual size_t reserved() const = 0;
  // Nothing when unbounded.
  virtual std::optional<size_t> capacity() const = 0;

  std::unique_ptr<MemoryReservation> reserve(std::string consumer, bool can_spill = false) {
    return std::make_unique<MemoryReservation>(shared_from_this(), std::move(consumer), can_spill);
  }
};

// Counts, never refuses.
std::shared_ptr<MemoryPool> unbounded_memory_pool();
// A bounded pool shared fairly: consumers that cannot spill take what they
// need from the whole capacity; each of the n consumers that can spill may
// hold at most (capacity - unspillable use) / n.
std::shared_ptr<MemoryPool> fair_spill_pool(size_t capacity);

}  // namespace pv::query
