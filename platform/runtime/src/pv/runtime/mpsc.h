// Multi-producer, single-consumer channels. Values arrive in the order they
// were sent. Senders learn when the receiver is gone (the value comes back
// with the error); the receiver sees the end once every sender is gone and
// the queue is drained.
//
//   unbounded_channel<T>(): send never waits.
//   channel<T>(capacity):   send waits while `capacity` values are queued;
//                           waiting senders are served in arrival order.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pv/base/result.h"
#include "pv/runtime/detail/waiter.h"
#include "pv/runtime/oneshot.h"
#include "pv/runtime/runtime.h"

namespace pv::runtime {

enum class TryRecvError { empty, disconnected };

template <class T>
struct TrySendError {
  enum Kind { full, closed } kind;
  T value;
};

namespace detail {
template <class T>
struct ChannelState {
  struct PendingSend {
    WaiterPtr<bool> w;
    std::shared_ptr<std::optional<T>> value;
  };
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::deque<T> queue;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 0;
  bool closed = false;         // receiver closed or gone: no more sends
  bool receiver_gone = false;  // queued values were dropped
  WaiterPtr<std::optional<T>> receiver;
  std::deque<PendingSend> pending_sends;
  std::vector<WaiterPtr<bool>> closed_waiters;

  bool has_room_locked() {
    if (capacity == 0) return true;
    while (!pending_sends.empty() && pending_sends.front().w->done()) pending_sends.pop_front();
    return queue.size() < capacity && pending_sends.empty();
  }
  // Moves waiting senders' values into the freed room.
  std::vector<WaiterPtr<bool>> refill_locked() {
    std::vector<WaiterPtr<bool>> ready;
    while (!pending_sends.empty() && (capacity == 0 || queue.size() < capacity)) {
      auto p = std::move(pending_sends.front());
      pending_sends.pop_front();
      if (p.w->claim()) {
        queue.push_back(std::move(**p.value));
        p.value->reset();
        ready.push_back(std::move(p.w));
      }
    }
    return ready;
  }
  void add_sender() {
    std::lock_guard lock(mu);
    ++senders;
  }
  void drop_sender() {
    WaiterPtr<std::optional<T>> w;
    {
      std::lock_guard lock(mu);
      if (--senders == 0 && receiver && receiver->claim()) w = std::move(receiver);
    }
    if (w) w->finish({}, std::nullopt);
  }
  // Under the lock: hands v to a waiting receiver (returned, to finish
  // outside the lock) or queues it. The caller has checked `closed`.
  WaiterPtr<std::optional<T>> deliver_locked(T& v) {
    if (receiver && receiver->claim()) return std::move(receiver);
    queue.push_back(std::move(v));
    return nullptr;
  }
  // Delivers or queues v; returns it back when the receiver is gone.
  std::optional<T> offer(T v) {
    WaiterPtr<std::optional<T>> w;
    {
      std::lock_guard lock(mu);
      if (closed) return std::optional<T>(std::move(v));
      w = deliver_locked(v);
    }
    if (w) w->finish({}, std::optional<T>(std::move(v)));
    return std::nullopt;
  }
  void close(bool drop_queue) {
    std::deque<T> dropped;
    std::deque<PendingSend> refused;
    std::vector<WaiterPtr<bool>> waiters;
    WaiterPtr<std::optional<T>> pending_recv;
    {
      std::lock_guard lock(mu);
      closed = true;
      if (drop_queue) {
        receiver_gone = true;
        dropped.swap(queue);
        if (receiver && receiver->claim()) pending_recv = std::move(receiver);
      }
      refused.swap(pending_sends);
      waiters.swap(closed_waiters);
    }
    if (pending_recv) pending_recv->finish({}, std::nullopt);
    for (auto& p : refused)
      if (p.w->claim()) p.w->finish({}, false);
    for (auto& w : waiters)
      if (w->claim()) w->finish({}, true);
  }
  Task<void> wait_closed(std::shared_ptr<ChannelState> self) {
    auto op = wait_on<bool>([self](WaiterPtr<bool> w) {
      bool now = false;
      {
        std::lock_guard lock(self->mu);
        if (self->closed) {
          now = true;
        } else {
          self->closed_waiters.push_back(w);
        }
      }
      if (now && w->claim()) w->finish({}, true);
    });
    co_await std::move(op);
  }
};

template <class T>
class SenderBase {
 public:
  SenderBase(const SenderBase& o) : s_(o.s_) {
    if (s_) s_->add_sender();
  }
  SenderBase(SenderBase&& o) noexcept : s_(std::move(o.s_)) {}
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~SenderBase() {
    if (s_) s_->drop_sender();
  }

  // True once the receiver is closed or gone.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }
  // Completes when the receiver is closed or gone.
  Task<void> closed() {
    auto s = s_;
    if (!s) co_return;
    auto op = s->wait_closed(s);
    co_await std::move(op);
  }

 protected:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) { s_->add_sender(); }
  std::shared_ptr<ChannelState<T>> s_;
};
}  // namespace detail

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  UnboundedSender() = default;
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> s) : detail::SenderBase<T>(std::move(s)) {}

  Result<void, SendError<T>> send(T v) {
    if (!this->s_) return Err(SendError<T>{std::move(v)});
    if (auto back = this->s_->offer(std::move(v))) return Err(SendError<T>{std::move(*back)});
    return {};
  }
};

template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : detail::SenderBase<T>(std::move(s)) {}

  // Waits for room; fails with the value when the receiver is gone. A
  // cancelled send drops its value.
  Task<Result<void, SendError<T>>> send(T v) {
    auto s = this->s_;
    if (!s) co_return Err(SendError<T>{std::move(v)});
    {
      bool room = false;
      detail::WaiterPtr<std::optional<T>> r;
      {
        std::lock_guard lock(s->mu);
        if (s->closed) co_return Err(SendError<T>{std::move(v)});
        room = s->has_room_locked();
        if (room) r = s->deliver_locked(v);
      }
      if (room) {
        if (r) r->finish({}, std::optional<T>(std::move(v)));
        co_return Result<void, SendError<T>>();
      }
    }
    auto box = std::make_shared<std::optional<T>>(std::move(v));
    auto op = detail::wait_on<bool>([s, box](detail::WaiterPtr<bool> w) {
      bool refuse = false;
      bool sent = false;
      std::optional<T> direct;
      detail::WaiterPtr<std::optional<T>> r;
      {
        std::lock_guard lock(s->mu);
        if (s->closed) {
          refuse = true;
        } else if (s->has_room_locked()) {
          r = s->deliver_locked(**box);
          if (r) direct = std::move(*box);
          box->reset();
          sent = true;
        } else {
          s->pending_sends.push_back({w, box});
        }
      }
      if (r) r->finish({}, std::move(direct));
      if ((refuse || sent) && w->claim()) w->finish({}, sent);
    });
    bool delivered = co_await std::move(op);
    if (!delivered) co_return Err(SendError<T>{std::move(**box)});
    co_return Result<void, SendError<T>>();
  }

  Result<void, TrySendError<T>> try_send(T v) {
    if (!this->s_) return Err(TrySendError<T>{TrySendError<T>::closed, std::move(v)});
    detail::WaiterPtr<std::optional<T>> r;
    {
      std::lock_guard lock(this->s_->mu);
      if (this->s_->closed) return Err(TrySendError<T>{TrySendError<T>::closed, std::move(v)});
      if (!this->s_->has_room_locked()) return Err(TrySendError<T>{TrySendError<T>::full, std::move(v)});
      r = this->s_->deliver_locked(v);
    }
    if (r) r->finish({}, std::optional<T>(std::move(v)));
    return {};
  }
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  // Senders see the receiver gone; queued values are dropped.
  ~Receiver() { drop(); }

  // The next value, or nullopt once every sender is gone (or the channel
  // was closed) and nothing is queued.
  Task<std::optional<T>> recv() {
    auto s = s_;
    if (!s) co_return std::nullopt;
    std::vector<detail::WaiterPtr<bool>> ready;
    std::optional<T> v;
    bool ended = false;
    {
      std::lock_guard lock(s->mu);
      if (!s->queue.empty()) {
        v.emplace(std::move(s->queue.front()));
        s->queue.pop_front();
        ready = s->refill_locked();
      } else if (s->senders == 0 || s->closed) {
        ended = true;
      }
    }
    for (auto& w : ready) w->finish({}, true);
    if (v || ended) co_return v;
    auto op = detail::wait_on<std::optional<T>>([s](detail::WaiterPtr<std::optional<T>> w) {
      std::optional<T> now;
      bool ready_now = false;
      std::vector<detail::WaiterPtr<bool>> senders;
      {
        std::lock_guard lock(s->mu);
        if (!s->queue.empty()) {
          now.emplace(std::move(s->queue.front()));
          s->queue.pop_front();
          senders = s->refill_locked();
          ready_now = true;
        } else if (s->senders == 0 || s->closed) {
          ready_now = true;
        } else {
          s->receiver = w;
        }
      }
      for (auto& x : senders) x->finish({}, true);
      if (ready_now && w->claim()) w->finish({}, std::move(now));
    });
    co_return co_await std::move(op);
  }

  Result<T, TryRecvError> try_recv() {
    if (!s_) return Err(TryRecvError::disconnected);
    std::vector<detail::WaiterPtr<bool>> ready;
    std::optional<T> v;
    {
      std::lock_guard lock(s_->mu);
      if (s_->queue.empty()) {
        return Err(s_->senders == 0 || s_->closed ? TryRecvError::disconnected : TryRecvError::empty);
      }
      v.emplace(std::move(s_->queue.front()));
      s_->queue.pop_front();
      ready = s_->refill_locked();
    }
    for (auto& w : ready) w->finish({}, true);
    return std::move(*v);
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    if (s_) s_->close(false);
  }

  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->queue.size();
  }

 private:
  void drop() {
    if (auto s = std::exchange(s_, nullptr)) s->close(true);
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(0);
  return {UnboundedSender<T>(s), Receiver<T>(s)};
}

// `capacity` of at least 1 (0 is taken as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace pv::runtime
