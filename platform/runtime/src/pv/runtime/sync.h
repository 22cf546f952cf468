// Async synchronisation: counting semaphore, notify, fair reader-writer lock,
// mutex and once-cell. Waiters are served first come, first served; every
// wait is cancellable.
#pragma once

#include <cstddef>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pv/base/result.h"
#include "pv/runtime/detail/vector_queue.h"
#include "pv/runtime/detail/waiter.h"
#include "pv/runtime/runtime.h"

namespace pv::runtime {

// ---------------------------------------------------------------------------
// Semaphore

struct AcquireError {
  std::string message = "semaphore closed";
  friend bool operator==(const AcquireError&, const AcquireError&) = default;
};

namespace detail {
struct SemaphoreState;
}

// Permits held; given back to the semaphore when destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept : s_(std::move(o.s_)), n_(std::exchange(o.n_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }

  std::size_t count() const { return n_; }
  // Gives the permits back now.
  inline void release();
  // Keeps the permits out of the semaphore for good.
  void forget() {
    s_.reset();
    n_ = 0;
  }

 private:
  friend class Semaphore;
  friend struct detail::SemaphoreState;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> s, std::size_t n) : s_(std::move(s)), n_(n) {}
  std::shared_ptr<detail::SemaphoreState> s_;
  std::size_t n_ = 0;
};

namespace detail {
// A granted waiter receives its permits as a SemaphorePermit, so that
// permits in flight to a task that never resumes (its executor is gone)
// still come back. An empty optional means the semaphore is closed.
using PermitWaiter = WaiterPtr<std::optional<SemaphorePermit>>;

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  struct Pending {
    std::size_t n;
    PermitWaiter w;
  };
  std::mutex mu;
  std::size_t permits = 0;
  bool closed = false;
  std::deque<Pending> queue;

  void prune_locked() {
    while (!queue.empty() && queue.front().w->done()) queue.pop_front();
  }
  // Hands permits to the waiters at the head for as long as they fit.
  // Returns the waiters to finish (outside the lock).
  std::vector<Pending> grant_locked() {
    std::vector<Pending> ready;
    while (!queue.empty()) {
      auto& head = queue.front();
      if (head.w->done()) {
        queue.pop_front();
        continue;
      }
      if (head.n > permits) break;
      if (head.w->claim()) {
        permits -= head.n;
        ready.push_back(std::move(head));
      }
      queue.pop_front();
    }
    return ready;
  }
  void hand_out(std::vector<Pending>& ready) {
    for (auto& p : ready) p.w->finish({}, std::optional<SemaphorePermit>(SemaphorePermit(shared_from_this(), p.n)));
  }
  void release(std::size_t n) {
    std::vector<Pending> ready;
    {
      std::lock_guard lock(mu);
      permits += n;
      ready = grant_locked();
    }
    hand_out(ready);
  }
  void regrant() { release(0); }
};
}  // namespace detail

inline void SemaphorePermit::release() {
  if (s_ && n_ > 0) s_->release(n_);
  s_.reset();
  n_ = 0;
}

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : s_(std::make_shared<detail::SemaphoreState>()) { s_->permits = permits; }
  // Pending acquires fail; permits already held stay valid.
  ~Semaphore() {
    if (s_) close();
  }
  Semaphore(Semaphore&&) noexcept = default;
  Semaphore& operator=(Semaphore&&) noexcept = delete;

  // Waits (first come, first served) for `n` permits.
  Task<Result<SemaphorePermit, AcquireError>> acquire(std::size_t n = 1) {
    auto s = s_;
    {
      std::lock_guard lock(s->mu);
      if (s->closed) co_return Err(AcquireError{});
      s->prune_locked();
      if (s->queue.empty() && s->permits >= n) {
        s->permits -= n;
        co_return SemaphorePermit(s, n);
      }
    }
    std::weak_ptr<detail::SemaphoreState> weak = s;
    auto op = detail::wait_on<std::optional<SemaphorePermit>>(
        [s, n](detail::PermitWaiter w) {
          std::vector<detail::SemaphoreState::Pending> ready;
          bool closed = false;
          {
            std::lock_guard lock(s->mu);
            if (s->closed) {
              closed = true;
            } else {
              s->queue.push_back({n, w});
              ready = s->grant_locked();  // permits may have come back meanwhile
            }
          }
          if (closed && w->claim()) w->finish({}, std::nullopt);
          s->hand_out(ready);
        },
        [weak] {
          if (auto st = weak.lock()) st->regrant();
        });
    std::optional<SemaphorePermit> granted = co_await std::move(op);
    if (!granted) co_return Err(AcquireError{});
    co_return std::move(*granted);
  }

  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1) {
    std::lock_guard lock(s_->mu);
    s_->prune_locked();
    if (s_->closed || !s_->queue.empty() || s_->permits < n) return std::nullopt;
    s_->permits -= n;
    return SemaphorePermit(s_, n);
  }

  void add_permits(std::size_t n) { s_->release(n); }

  std::size_t available_permits() const {
    std::lock_guard lock(s_->mu);
    return s_->permits;
  }

  // Fails pending and later acquires.
  void close() {
    std::deque<detail::SemaphoreState::Pending> q;
    {
      std::lock_guard lock(s_->mu);
      s_->closed = true;
      q.swap(s_->queue);
    }
    for (auto& p : q)
      if (p.w->claim()) p.w->finish({}, std::nullopt);
  }
  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

 private:
  std::shared_ptr<detail::SemaphoreState> s_;
};

// ---------------------------------------------------------------------------
// Notify: wakes one waiter, or remembers a single signal for the next one.

class Notify {
 public:
  Notify() : s_(std::make_shared<State>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  // Tasks still waiting are resumed with operation_aborted rather than left
  // hanging.
  ~Notify() {
    std::vector<detail::WaiterPtr<bool>> q;
    {
      std::lock_guard lock(s_->mu);
      q = s_->take_all();
    }
    for (auto& w : q)
      if (w->claim()) w->finish(boost::asio::error::operation_aborted, false);
  }

  // Wakes the longest waiting task; with none waiting, stores one signal
  // (several calls still store one).
  void notify_one() {
    detail::WaiterPtr<bool> w;
    {
      std::lock_guard lock(s_->mu);
      while (!s_->queue.empty()) {
        auto head = s_->queue.pop();
        if (head->claim()) {
          w = std::move(head);
          break;
        }
      }
      if (!w) s_->permit = true;
    }
    if (w) w->finish({}, true);
  }

  // Wakes every task waiting now; stores nothing.
  void notify_waiters() {
    std::vector<detail::WaiterPtr<bool>> q;
    {
      std::lock_guard lock(s_->mu);
      q = s_->take_all();
    }
    for (auto& w : q)
      if (w->claim()) w->finish({}, true);
  }

  // Completes at once when a signal is stored (consuming it), else at the
  // next notify_one() or notify_waiters().
  Task<void> notified() {
    auto s = s_;
    {
      std::lock_guard lock(s->mu);
      if (s->permit) {
        s->permit = false;
        co_return;
      }
    }
    auto op = detail::wait_on<bool>([s](detail::WaiterPtr<bool> w) {
      bool take = false;
      {
        std::lock_guard lock(s->mu);
        if (s->permit) {
          s->permit = false;
          take = true;
        } else {
          s->push(std::move(w));
        }
      }
      if (take && w->claim()) w->finish({}, true);
    });
    co_await std::move(op);
  }

 private:
  // The waiters in arrival order.
  struct State {
    std::mutex mu;
    bool permit = false;
    detail::VectorQueue<detail::WaiterPtr<bool>> queue;

    void push(detail::WaiterPtr<bool> w) { queue.push(std::move(w)); }
    std::vector<detail::WaiterPtr<bool>> take_all() { return queue.take_all(); }
  };
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------
// RwLock<T>: fair reader-writer lock. Requests are served in arrival order:
// a waiting writer holds back the readers that come after it.

template <class T>
class RwLock;

namespace detail {
template <class T>
struct RwState;

// Access granted to a waiter. It is handed over as an owning token, so an
// access in flight to a task that never resumes is still given back.
template <class T>
class RwToken {
 public:
  RwToken() = default;
  RwToken(std::shared_ptr<RwState<T>> s, bool write) : s_(std::move(s)), write_(write) {}
  RwToken(RwToken&& o) noexcept : s_(std::move(o.s_)), write_(o.write_) {}
  RwToken& operator=(RwToken&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
      write_ = o.write_;
    }
    return *this;
  }
  ~RwToken() { reset(); }
  // Hands the access to a guard.
  std::shared_ptr<RwState<T>> take() { return std::move(s_); }

 private:
  void reset();
  std::shared_ptr<RwState<T>> s_;
  bool write_ = false;
};

template <class T>
struct RwState : std::enable_shared_from_this<RwState<T>> {
  struct Pending {
    bool write;
    WaiterPtr<RwToken<T>> w;
  };
  template <class... A>
  explicit RwState(A&&... a) : value(std::forward<A>(a)...) {}
  std::mutex mu;
  std::size_t readers = 0;
  bool writer = false;
  std::deque<Pending> queue;
  T value;

  bool queue_empty_locked() {
    while (!queue.empty() && queue.front().w->done()) queue.pop_front();
    return queue.empty();
  }
  std::vector<Pending> grant_locked() {
    std::vector<Pending> ready;
    while (!queue.empty() && !writer) {
      auto& head = queue.front();
      if (head.w->done()) {
        queue.pop_front();
        continue;
      }
      if (head.write) {
        if (readers > 0) break;
        if (head.w->claim()) {
          writer = true;
          ready.push_back(std::move(head));
        }
      } else if (head.w->claim()) {
        ++readers;
        ready.push_back(std::move(head));
      }
      queue.pop_front();
    }
    return ready;
  }
  void hand_out(std::vector<Pending>& ready) {
    for (auto& p : ready) p.w->finish({}, RwToken<T>(this->shared_from_this(), p.write));
  }
  void regrant() {
    std::vector<Pending> ready;
    {
      std::lock_guard lock(mu);
      ready = grant_locked();
    }
    hand_out(ready);
  }
  void release_read() {
    {
      std::lock_guard lock(mu);
      --readers;
    }
    regrant();
  }
  void release_write() {
    {
      std::lock_guard lock(mu);
      writer = false;
    }
    regrant();
  }
};

template <class T>
void RwToken<T>::reset() {
  if (auto s = std::move(s_)) {
    if (write_) {
      s->release_write();
    } else {
      s->release_read();
    }
  }
}
}  // namespace detail

template <class T>
class RwLockReadGuard {
 public:
  RwLockReadGuard(RwLockReadGuard&& o) noexcept : s_(std::move(o.s_)) {}
  RwLockReadGuard& operator=(RwLockReadGuard&&) = delete;
  ~RwLockReadGuard() {
    if (s_) s_->release_read();
  }
  const T& operator*() const { return s_->value; }
  const T* operator->() const { return &s_->value; }

 private:
  friend class RwLock<T>;
  explicit RwLockReadGuard(std::shared_ptr<detail::RwState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::RwState<T>> s_;
};

template <class T>
class RwLockWriteGuard {
 public:
  RwLockWriteGuard(RwLockWriteGuard&& o) noexcept : s_(std::move(o.s_)) {}
  RwLockWriteGuard& operator=(RwLockWriteGuard&&) = delete;
  ~RwLockWriteGuard() {
    if (s_) s_->release_write();
  }
  T& operator*() const { return s_->value; }
  T* operator->() const { return &s_->value; }

 private:
  friend class RwLock<T>;
  explicit RwLockWriteGuard(std::shared_ptr<detail::RwState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::RwState<T>> s_;
};

template <class T>
class RwLock {
 public:
  template <class... A>
  explicit RwLock(A&&... a) : s_(std::make_shared<detail::RwState<T>>(std::forward<A>(a)...)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  Task<RwLockReadGuard<T>> read() {
    auto token = co_await acquire(false);
    co_return RwLockReadGuard<T>(token.take());
  }
  Task<RwLockWriteGuard<T>> write() {
    auto token = co_await acquire(true);
    co_return RwLockWriteGuard<T>(token.take());
  }
  std::optional<RwLockReadGuard<T>> try_read() {
    std::lock_guard lock(s_->mu);
    if (s_->writer || !s_->queue_empty_locked()) return std::nullopt;
    ++s_->readers;
    return RwLockReadGuard<T>(s_);
  }
  std::optional<RwLockWriteGuard<T>> try_write() {
    std::lock_guard lock(s_->mu);
    if (s_->writer || s_->readers > 0 || !s_->queue_empty_locked()) return std::nullopt;
    s_->writer = true;
    return RwLockWriteGuard<T>(s_);
  }

 private:
  Task<detail::RwToken<T>> acquire(bool write) {
    auto s = s_;
    {
      std::lock_guard lock(s->mu);
      if (!s->writer && (!write || s->readers == 0) && s->queue_empty_locked()) {
        if (write) {
          s->writer = true;
        } else {
          ++s->readers;
        }
        co_return detail::RwToken<T>(s, write);
      }
    }
    std::weak_ptr<detail::RwState<T>> weak = s;
    auto op = detail::wait_on<detail::RwToken<T>>(
        [s, write](detail::WaiterPtr<detail::RwToken<T>> w) {
          std::vector<typename detail::RwState<T>::Pending> ready;
          {
            std::lock_guard lock(s->mu);
            s->queue.push_back({write, w});
            ready = s->grant_locked();
          }
          s->hand_out(ready);
        },
        [weak] {
          if (auto st = weak.lock()) st->regrant();
        });
    co_return co_await std::move(op);
  }

  std::shared_ptr<detail::RwState<T>> s_;
};

// Mutex<T>: exclusive access, first come, first served.
template <class T>
class Mutex {
 public:
  template <class... A>
  explicit Mutex(A&&... a) : lock_(std::forward<A>(a)...) {}
  Task<RwLockWriteGuard<T>> lock() { co_return co_await lock_.write(); }
  std::optional<RwLockWriteGuard<T>> try_lock() { return lock_.try_write(); }

 private:
  RwLock<T> lock_;
};

template <class T>
using MutexGuard = RwLockWriteGuard<T>;

// ---------------------------------------------------------------------------
// OnceCell<T>: set once, read many times. At most one initialiser runs at a
// time; if it fails or is cancelled the next waiter tries.

template <class T>
class OnceCell {
 public:
  OnceCell() : permit_(1) {}
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value when set, else null.
  const T* get() const {
    std::lock_guard lock(mu_);
    return value_ ? &*value_ : nullptr;
  }

  // Sets the value when the cell is empty and no initialiser runs; returns
  // whether it did.
  bool set(T v) {
    auto p = permit_.try_acquire();
    if (!p) return false;
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_.emplace(std::move(v));
    return true;
  }

  // `init` is a callable returning Task<T>.
  template <class F>
  Task<const T*> get_or_init(F init) {
    if (auto v = get()) co_return v;
    auto p = co_await permit_.acquire();
    if (auto v = get()) co_return v;
    T made = co_await init();
    std::lock_guard lock(mu_);
    value_.emplace(std::move(made));
    co_return &*value_;
  }

  // `init` is a callable returning Task<Result<T, E>>; an error leaves the
  // cell empty and is returned.
  template <class F>
  auto get_or_try_init(F init)
      -> Task<Result<const T*, typename decltype(std::declval<F&>()())::value_type::error_type>> {
    if (auto v = get()) co_return v;
    auto p = co_await permit_.acquire();
    if (auto v = get()) co_return v;
    auto made = co_await init();
    if (!made.has_value()) co_return Err(std::move(made).error());
    std::lock_guard lock(mu_);
    value_.emplace(std::move(made).value());
    co_return &*value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
  Semaphore permit_;
};

}  // namespace pv::runtime
