// Bounded concurrency over a sequence of tasks: at most `limit` run at once.
// Buffered yields their values in the order the tasks were produced;
// BufferUnordered yields them as they complete. Destroying either cancels
// the tasks still running.
//
// A sequence of a single task runs it on the caller's task when its value is
// asked for: nothing could run beside it, and handing it to the executor
// would only add a wake-up of another thread to the wait.
//
// A task that throws makes next() rethrow its exception, in its turn.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pv/runtime/runtime.h"
#include "pv/runtime/sync.h"
#include "pv/runtime/task_set.h"
#include "pv/runtime/unique_function.h"

namespace pv::runtime {

namespace detail {

template <class T>
class BoundedRunner {
 public:
  // Produces the next task, or nullopt at the end of the sequence.
  using Source = UniqueFunction<std::optional<Task<T>>()>;

  BoundedRunner(std::size_t limit, Source source, Executor ex, bool ordered)
      : limit_(limit == 0 ? 1 : limit),
        source_(std::move(source)),
        ex_(std::move(ex)),
        ordered_(ordered),
        s_(std::make_shared<State>()) {}
  BoundedRunner(BoundedRunner&&) noexcept = default;
  ~BoundedRunner() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    for (auto& slot : s_->slots)
      if (!slot->done) slot->cancel.cancel();
  }

  // The next value; nullopt once the source is exhausted and every task
  // has been yielded.
  Task<std::optional<T>> next() {
    fill();
    if (only_) {
      Task<T> only = std::move(*only_);
      only_.reset();
      T value = co_await std::move(only);
      co_return std::optional<T>(std::move(value));
    }
    auto s = s_;
    for (;;) {
      std::shared_ptr<Slot> ready;
      {
        std::lock_guard lock(s->mu);
        if (s->slots.empty()) co_return std::nullopt;
        if (ordered_) {
          if (s->slots.front()->done) {
            ready = std::move(s->slots.front());
            s->slots.pop_front();
          }
        } else {
          for (auto it = s->slots.begin(); it != s->slots.end(); ++it) {
            if ((*it)->done) {
              ready = std::move(*it);
              s->slots.erase(it);
              break;
            }
          }
        }
      }
      if (ready) {
        if (ready->error) std::rethrow_exception(ready->error);
        co_return std::move(ready->value);
      }
      co_await s->changed.notified();
    }
  }

  std::size_t in_flight() const {
    std::lock_guard lock(s_->mu);
    std::size_t n = 0;
    for (auto& slot : s_->slots) n += slot->done ? 0 : 1;
    return n;
  }

 private:
  struct Slot {
    CancelHandle cancel;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  struct State {
    std::mutex mu;
    std::deque<std::shared_ptr<Slot>> slots;  // in production order
    Notify changed;
  };

  // The first call looks one task ahead: a sequence of one task is kept to
  // be run by next() itself.
  void fill() {
    if (!looked_ahead_) {
      looked_ahead_ = true;
      auto first = source_();
      if (!first) {
        exhausted_ = true;
        return;
      }
      held_ = source_();
      if (!held_) {
        exhausted_ = true;
        only_ = std::move(first);
        return;
      }
      spawn_slot(std::move(*first));
    }
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        if (s_->slots.size() >= limit_) return;
      }
      std::optional<Task<T>> t;
      if (held_) {
        t = std::move(held_);
        held_.reset();
      } else if (!exhausted_) {
        t = source_();
      }
      if (!t) {
        exhausted_ = true;
        return;
      }
      spawn_slot(std::move(*t));
    }
  }

  void spawn_slot(Task<T> t) {
    auto slot = std::make_shared<Slot>();
    slot->cancel = make_cancel_handle(ex_);
    {
      std::lock_guard lock(s_->mu);
      s_->slots.push_back(slot);
    }
    std::weak_ptr<State> weak = s_;
    spawn_cancellable<T>(slot->cancel, std::move(t), [weak, slot](std::exception_ptr e, Outcome<T>& out, bool) {
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard lock(s->mu);
        slot->error = e;
        if (!e) slot->value = std::move(out.value);
        slot->done = true;
      }
      s->changed.notify_one();
    });
  }

  std::size_t limit_;
  Source source_;
  Executor ex_;
  bool ordered_;
  bool exhausted_ = false;
  bool looked_ahead_ = false;
  std::optional<Task<T>> held_;  // produced, not yet started
  std::optional<Task<T>> only_;  // the whole sequence: run by next()
  std::shared_ptr<State> s_;
};

template <class T>
UniqueFunction<std::optional<Task<T>>()> from_vector(std::vector<Task<T>> tasks) {
  auto v = std::make_shared<std::vector<Task<T>>>(std::move(tasks));
  return [v, i = std::size_t{0}]() mutable -> std::optional<Task<T>> {
    if (i == v->size()) return std::nullopt;
    return std::optional<Task<T>>(std::move((*v)[i++]));
  };
}

}  // namespace detail

// At most `limit` tasks at once; values in production order. A slot counts
// against the limit until its value has been yielded.
template <class T>
class Buffered : public detail::BoundedRunner<T> {
 public:
  using Source = typename detail::BoundedRunner<T>::Source;
  Buffered(std::size_t limit, Source source, Executor ex = io_executor())
      : detail::BoundedRunner<T>(limit, std::move(source), std::move(ex), true) {}
  Buffered(std::size_t limit, std::vector<Task<T>> tasks, Executor ex = io_executor())
      : Buffered(limit, detail::from_vector(std::move(tasks)), std::move(ex)) {}
};

// At most `limit` tasks at once; values in completion order.
template <class T>
class BufferUnordered : public detail::BoundedRunner<T> {
 public:
  using Source = typename detail::BoundedRunner<T>::Source;
  BufferUnordered(std::size_t limit, Source source, Executor ex = io_executor())
      : detail::BoundedRunner<T>(limit, std::move(source), std::move(ex), false) {}
  BufferUnordered(std::size_t limit, std::vector<Task<T>> tasks, Executor ex = io_executor())
      : BufferUnordered(limit, detail::from_vector(std::move(tasks)), std::move(ex)) {}
};

}  // namespace pv::runtime
