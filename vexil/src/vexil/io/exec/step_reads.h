// The reads of one scan that run a step where they decode, shared by the
// fragments the scan opens ahead of the one it hands on.
//
// The fragment the scan is at never waits for a permit: it runs a few reads
// at once, started as the scan takes their batches, and takes a permit for
// each while one is free. A fragment opened ahead starts a read only with a
// permit, and with none free waits for one to come back or for the scan to
// reach it. A permit comes back when the scan hands the read's batch on. So
// the reads of later fragments fill what the current fragment leaves of the
// machine, the batches they hold are bounded, and the scan itself never
// waits for them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vexil::io::exec {

class StepReads : public std::enable_shared_from_this<StepReads> {
 public:
  // A read's place among the permits, given back when it is destroyed.
  class Permit {
   public:
    explicit Permit(std::shared_ptr<StepReads> reads) : reads_(std::move(reads)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        reads_ = std::move(o.reads_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release() {
      if (auto r = std::move(reads_)) r->give_back();
    }

   private:
    std::shared_ptr<StepReads> reads_;
  };

  // Called (with no lock held) when a permit may have come back or the
  // scan has ended; a waiter that is gone returns false and is dropped.
  using Waker = std::function<bool()>;

  explicit StepReads(std::size_t permits) : free_(std::max<std::size_t>(permits, 1)) {}

  // A permit when one is free.
  std::optional<Permit> try_take() {
    std::lock_guard lock(mu_);
    if (closed_ || free_ == 0) return std::nullopt;
    --free_;
    return Permit(shared_from_this());
  }

  // A permit when one is free; else nothing, and `wake` is kept and called
  // once one comes back or the scan ends (at once when it has ended).
  std::optional<Permit> take_or_wait(Waker wake) {
    {
      std::lock_guard lock(mu_);
      if (!closed_ && free_ > 0) {
        --free_;
        return Permit(shared_from_this());
      }
      if (!closed_) {
        waiting_.push_back(std::move(wake));
        return std::nullopt;
      }
    }
    wake();
    return std::nullopt;
  }

  // The scan is gone: no read of a fragment opened ahead starts any more.
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // The scan is gone: every waiter is woken, and none is kept from now on.
  void close() {
    std::deque<Waker> woken;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      woken.swap(waiting_);
    }
    for (auto& w : woken) w();
  }

 private:
  void give_back() {
    for (;;) {
      Waker w;
      {
        std::lock_guard lock(mu_);
        if (waiting_.empty()) {
          ++free_;
          return;
        }
        w = std::move(waiting_.front());
        waiting_.pop_front();
        ++free_;
      }
      // The woken fragment asks again; one that is gone lets the next one
      // have the permit.
      if (w()) return;
      std::lock_guard lock(mu_);
      --free_;
    }
  }

  std::mutex mu_;
  std::size_t free_;
  bool closed_ = false;
  std::deque<Waker> waiting_;
};

}  // namespace vexil::io::exec
