// One asynchronous stream split into two halves that each see every item
// once, and a computation shared by several waiters.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "pv/runtime/oneshot.h"
#include "pv/runtime/runtime.h"
#include "pv/runtime/task_set.h"
#include "vexil_core/error.h"

namespace vexil_core::utils::futures {

// A pull stream: each call yields the next item, or none at the end.
template <class T>
using NextFn = std::function<pv::runtime::Task<std::optional<T>>()>;

// The copy of an item left for the other half. Results copy their value and
// turn an error into a Cloned error with its whole text.
template <class T>
struct ItemCopy {
  T operator()(const T& v) const { return v; }
};
template <class T>
struct ItemCopy<Result<T>> {
  Result<T> operator()(const Result<T>& r) const {
    if (r.has_value()) return r.value();
    return pv::Err(clone_error(r.error()));
  }
};

// What a half gets in place of an item once a poll of the inner stream
// failed with a fault: the inner stream is gone. A stream of results gets an
// Internal error; any other stream fails with the fault's text.
inline constexpr const char* kSharedStreamFault = "Other half of shared stream panic'd while polling inner stream";
template <class T>
struct FaultItem {
  T operator()() const { throw std::runtime_error(kSharedStreamFault); }
};
template <class T>
struct FaultItem<Result<T>> {
  Result<T> operator()() const { return pv::Err(Error::internal(kSharedStreamFault)); }
};

enum class StreamHalf { First = 0, Second = 1 };

namespace detail {
class Wakers {
 public:
  pv::runtime::OneshotReceiver<bool> park() {
    auto [tx, rx] = pv::runtime::oneshot<bool>();
    senders_.push_back(std::move(tx));
    return std::move(rx);
  }
  std::vector<pv::runtime::OneshotSender<bool>> take() { return std::exchange(senders_, {}); }

 private:
  std::vector<pv::runtime::OneshotSender<bool>> senders_;
};
inline void wake(std::vector<pv::runtime::OneshotSender<bool>> ws) {
  for (auto& w : ws) (void)w.send(true);
}
}  // namespace detail

template <class T>
struct SharedStreamState {
  std::mutex mu;
  NextFn<T> inner;
  std::deque<T> buffer;  // copies for the lagging half
  uint32_t buffered[2] = {0, 0};
  bool exhausted = false;
  bool faulted = false;  // a poll of `inner` failed with a fault; it is gone
  std::optional<StreamHalf> polling;
  bool dropped[2] = {false, false};
  std::optional<uint32_t> capacity;
  detail::Wakers waiters;
};

// One half; dropping it releases its claim on the inner stream and stops
// the copies kept for it, so the other half never waits on it.
template <class T>
class SharedStream {
 public:
  SharedStream(std::shared_ptr<SharedStreamState<T>> s, StreamHalf h) : s_(std::move(s)), h_(h) {}
  SharedStream(SharedStream&&) noexcept = default;
  SharedStream& operator=(SharedStream&&) noexcept = default;
  SharedStream(const SharedStream&) = delete;
  ~SharedStream() {
    if (!s_) return;
    std::vector<pv::runtime::OneshotSender<bool>> ws;
    {
      std::lock_guard lock(s_->mu);
      const int me = int(h_);
      s_->dropped[me] = true;
      if (s_->buffered[me]) {
        s_->buffer.clear();
        s_->buffered[me] = 0;
      }
      ws = s_->waiters.take();
    }
    detail::wake(std::move(ws));
  }

  StreamHalf half() const { return h_; }

  // The next item, or none at the end.
  pv::runtime::Task<std::optional<T>> next() { return poll_next(s_, h_); }

 private:
  static pv::runtime::Task<std::optional<T>> poll_next(std::shared_ptr<SharedStreamState<T>> s, StreamHalf h) {
    const int me = int(h), other = 1 - me;
    while (true) {
      std::unique_lock lock(s->mu);
      if (s->buffered[me] > 0) {
        T item = std::move(s->buffer.front());
        s->buffer.pop_front();
        --s->buffered[me];
        auto ws = s->waiters.take();
        lock.unlock();
        detail::wake(std::move(ws));
        co_return std::optional<T>(std::move(item));
      }
      if (s->exhausted) co_return std::nullopt;
      const bool full = s->capacity && !s->dropped[other] && s->buffer.size() >= *s->capacity;
      const bool other_polling = s->polling && *s->polling != h;
      if (full || other_polling) {
        auto rx = s->waiters.park();
        lock.unlock();
        (void)co_await rx.recv();
        continue;
      }
      if (s->faulted) {
        lock.unlock();
        co_return std::optional<T>(FaultItem<T>{}());
      }
      s->polling = h;
      NextFn<T> inner = s->inner;
      lock.unlock();

      // Releases the claim even when this wait is abandoned.
      struct Claim {
        SharedStreamState<T>* s;
        StreamHalf h;
        bool done = false;
        ~Claim() {
          if (done) return;
          std::vector<pv::runtime::OneshotSender<bool>> ws;
          {
            std::lock_guard l(s->mu);
            if (s->polling == h) s->polling.reset();
            ws = s->waiters.take();
          }
          detail::wake(std::move(ws));
        }
      } claim{s.get(), h};

      std::optional<T> item;
      try {
        item = co_await inner();
      } catch (...) {
        // A cancelled wait leaves the inner stream as it was; any other
        // failure leaves it broken, and the halves get the fault from now
        // on. The claim is released on the way out.
        if (!pv::runtime::detail::is_aborted(std::current_exception())) {
          std::lock_guard l(s->mu);
          s->faulted = true;
          s->inner = nullptr;
        }
        throw;
      }
      std::vector<pv::runtime::OneshotSender<bool>> ws;
      {
        std::lock_guard l(s->mu);
        s->polling.reset();
        if (!item) {
          s->exhausted = true;
        } else if (!s->dropped[other]) {
          s->buffer.push_back(ItemCopy<T>{}(*item));
          ++s->buffered[other];
        }
        ws = s->waiters.take();
      }
      claim.done = true;
      detail::wake(std::move(ws));
      co_return item;
    }
  }

  std::shared_ptr<SharedStreamState<T>> s_;
  StreamHalf h_;
};

template <class T>
std::pair<SharedStream<T>, SharedStream<T>> shared_stream_new(NextFn<T> inner, std::optional<uint32_t> capacity) {
  auto s = std::make_shared<SharedStreamState<T>>();
  s->inner = std::move(inner);
  s->capacity = capacity;
  return {SharedStream<T>(s, StreamHalf::First), SharedStream<T>(s, StreamHalf::Second)};
}

}  // namespace vexil_core::utils::futures

namespace vexil::utils::future {

// A computation started at once whose outcome any number of waiters read.
// A failure is kept as its text, so every waiter gets an error of its own.
template <class T>
class SharedPrerequisite {
  struct Cell {
    std::mutex mu;
    std::variant<std::monostate, T, std::string> state;  // empty, ready, failed
    vexil_core::utils::futures::detail::Wakers waiters;
  };

 public:
  static std::shared_ptr<SharedPrerequisite> start(boost::asio::any_io_executor ex,
                                                   pv::runtime::Task<vexil_core::Result<T>> computation) {
    auto p = std::shared_ptr<SharedPrerequisite>(new SharedPrerequisite());
    pv::runtime::spawn(ex, run(p->cell_, std::move(computation)));
    return p;
  }
  // The same, on the runtime's workers; called from inside the runtime.
  static std::shared_ptr<SharedPrerequisite> start(pv::runtime::Task<vexil_core::Result<T>> computation) {
    return start(pv::runtime::io_executor(), std::move(computation));
  }
  static std::shared_ptr<SharedPrerequisite> spawn(pv::runtime::Task<vexil_core::Result<T>> computation) {
    return start(std::move(computation));
  }

  pv::runtime::Task<vexil_core::Status> wait_ready() {
    auto cell = cell_;
    while (true) {
      std::unique_lock lock(cell->mu);
      if (std::holds_alternative<T>(cell->state)) co_return vexil_core::Status{};
      if (auto* text = std::get_if<std::string>(&cell->state))
        co_return pv::Err(vexil_core::Error::prerequisite_failed(*text));
      auto rx = cell->waiters.park();
      lock.unlock();
      (void)co_await rx.recv();
    }
  }

  vexil_core::Result<T> cached_value() const {
    std::lock_guard lock(cell_->mu);
    if (auto* v = std::get_if<T>(&cell_->state)) return *v;
    std::string msg = "SharedPrerequisite cached value accessed without call to wait_ready";
    if (auto* text = std::get_if<std::string>(&cell_->state)) msg += ": " + pv::debug_string(*text);
    return pv::Err(vexil_core::Error::internal(std::move(msg)));
  }
  // The value, as cached_value gives it.
  vexil_core::Result<T> get_ready() const { return cached_value(); }

 private:
  SharedPrerequisite() : cell_(std::make_shared<Cell>()) {}

  static pv::runtime::Task<void> run(std::shared_ptr<Cell> cell, pv::runtime::Task<vexil_core::Result<T>> computation) {
    vexil_core::Result<T> r = co_await std::move(computation);
    std::vector<pv::runtime::OneshotSender<bool>> ws;
    {
      std::lock_guard lock(cell->mu);
      if (r.has_value()) {
        cell->state.template emplace<1>(std::move(r).value());
      } else {
        cell->state.template emplace<2>(r.error().display());
      }
      ws = cell->waiters.take();
    }
    vexil_core::utils::futures::detail::wake(std::move(ws));
  }

  std::shared_ptr<Cell> cell_;
};

}  // namespace vexil::utils::future
