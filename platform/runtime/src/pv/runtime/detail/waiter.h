// The waiting side shared by every primitive of this library: a suspended
// task parked in a primitive's queue until someone completes it with a
// payload, or until its cancellation slot fires.
//
// Exactly one party completes a waiter: whoever wins claim(). The winner
// calls finish() outside the primitive's lock; the task resumes on its own
// executor.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "pv/runtime/runtime.h"
#include "pv/runtime/unique_function.h"

namespace pv::runtime::detail {

template <class P>
class Waiter {
 public:
  bool claim() noexcept { return !done_.exchange(true, std::memory_order_acq_rel); }
  bool done() const noexcept { return done_.load(std::memory_order_acquire); }

  // Only after a successful claim().
  void finish(boost::system::error_code ec, P payload) {
    auto fin = std::move(fin_);
    if (fin) fin(ec, std::move(payload));
  }

  template <class Handler>
  void set_handler(Handler handler) {
    fin_ = [h = std::move(handler)](boost::system::error_code ec, P p) mutable {
      auto ex = boost::asio::get_associated_executor(h);
      auto work = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
      boost::asio::post(ex, [h = std::move(h), work = std::move(work), ec, p = std::move(p)]() mutable {
        std::move(h)(ec, std::move(p));
      });
    };
  }

  // Run after a cancellation won the waiter, so the primitive can hand on
  // what the waiter would have blocked (the head of a fair queue).
  UniqueFunction<void()> on_cancel;

 private:
  std::atomic<bool> done_{false};
  UniqueFunction<void(boost::system::error_code, P)> fin_;
};

template <class P>
using WaiterPtr = std::shared_ptr<Waiter<P>>;

// Suspends until the waiter handed to `enqueue` is finished. `enqueue` runs
// when the returned task is awaited; it either finishes the waiter at once
// (claim + finish) or parks it in the primitive. `on_cancel` runs after a
// cancellation took the waiter.
//
// Callers keep the returned task in a named local and then co_await it:
// g++ 12 destroys a lambda temporary with non-trivial captures twice when
// it appears inside a co_await expression.
template <class P, class Enqueue>
Task<P> wait_on(Enqueue enqueue, UniqueFunction<void()> on_cancel = nullptr) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code, P)>(
      [enqueue = std::move(enqueue), on_cancel = std::move(on_cancel)](auto handler) mutable {
        auto w = std::make_shared<Waiter<P>>();
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        w->set_handler(std::move(handler));
        w->on_cancel = std::move(on_cancel);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Waiter<P>>(w)](boost::asio::cancellation_type) {
            auto s = weak.lock();
            if (s && s->claim()) {
              s->finish(boost::asio::error::operation_aborted, P{});
              if (s->on_cancel) s->on_cancel();
            }
          });
        }
        enqueue(std::move(w));
      },
      boost::asio::use_awaitable);
}

}  // namespace pv::runtime::detail
