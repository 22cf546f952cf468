// Oneshot channel: one value from one sender to one receiver. The sender
// learns when the receiver is gone (send fails and hands the value back;
// closed() completes), the receiver learns when the sender is gone unsent.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pv/base/result.h"
#include "pv/runtime/detail/waiter.h"
#include "pv/runtime/runtime.h"

namespace pv::runtime {

// The sender was dropped without sending.
struct RecvError {
  std::string message = "channel closed";
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

// The receiver is gone; the value comes back.
template <class T>
struct SendError {
  T value;
};

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_gone = false;
  WaiterPtr<std::optional<T>> receiver;
  std::vector<WaiterPtr<bool>> closed_waiters;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Sends the value; fails with it when the receiver is gone.
  Result<void, SendError<T>> send(T v) {
    auto s = std::exchange(s_, nullptr);
    if (!s) return Err(SendError<T>{std::move(v)});
    detail::WaiterPtr<std::optional<T>> w;
    {
      std::lock_guard lock(s->mu);
      s->sender_done = true;
      if (s->receiver_gone) return Err(SendError<T>{std::move(v)});
      if (s->receiver && s->receiver->claim()) {
        w = std::move(s->receiver);
      } else {
        s->value.emplace(std::move(v));
      }
    }
    if (w) w->finish({}, std::optional<T>(std::move(v)));
    return {};
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->receiver_gone;
  }

  // Completes when the receiver is gone.
  Task<void> closed() {
    auto s = s_;
    if (!s) co_return;
    auto op = detail::wait_on<bool>([s](detail::WaiterPtr<bool> w) {
      bool now = false;
      {
        std::lock_guard lock(s->mu);
        if (s->receiver_gone) {
          now = true;
        } else {
          s->closed_waiters.push_back(w);
        }
      }
      if (now && w->claim()) w->finish({}, true);
    });
    co_await std::move(op);
  }

 private:
  void drop() {
    auto s = std::exchange(s_, nullptr);
    if (!s) return;
    detail::WaiterPtr<std::optional<T>> w;
    {
      std::lock_guard lock(s->mu);
      s->sender_done = true;
      if (s->receiver && s->receiver->claim()) w = std::move(s->receiver);
    }
    if (w) w->finish({}, std::nullopt);
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // Waits for the value; RecvError when the sender went away unsent.
  Task<Result<T, RecvError>> recv() {
    auto s = s_;
    if (!s) co_return Err(RecvError{});
    {
      std::lock_guard lock(s->mu);
      if (s->value) {
        Result<T, RecvError> r(std::in_place, std::move(*s->value));
        s->value.reset();
        co_return r;
      }
      if (s->sender_done) co_return Err(RecvError{});
    }
    auto op = detail::wait_on<std::optional<T>>([s](detail::WaiterPtr<std::optional<T>> w) {
      std::optional<T> now;
      bool ready = false;
      {
        std::lock_guard lock(s->mu);
        if (s->value) {
          now = std::move(s->value);
          s->value.reset();
          ready = true;
        } else if (s->sender_done) {
          ready = true;
        } else {
          s->receiver = w;
        }
      }
      if (ready && w->claim()) w->finish({}, std::move(now));
    });
    std::optional<T> got = co_await std::move(op);
    if (!got) co_return Err(RecvError{});
    co_return Result<T, RecvError>(std::in_place, std::move(*got));
  }

  // The value when it has arrived; nullopt otherwise (also after it was
  // taken or when the sender is gone).
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->mu);
    auto v = std::move(s_->value);
    s_->value.reset();
    return v;
  }

  // Gives up on the value: the sender sees the receiver gone.
  void close() {
    auto s = std::exchange(s_, nullptr);
    if (!s) return;
    std::vector<detail::WaiterPtr<bool>> waiters;
    detail::WaiterPtr<std::optional<T>> pending;
    std::optional<T> unread;
    {
      std::lock_guard lock(s->mu);
      s->receiver_gone = true;
      waiters.swap(s->closed_waiters);
      unread = std::move(s->value);
      s->value.reset();
      if (s->receiver && s->receiver->claim()) pending = std::move(s->receiver);
    }
    if (pending) pending->finish({}, std::nullopt);
    for (auto& w : waiters)
      if (w->claim()) w->finish({}, true);
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace pv::runtime
